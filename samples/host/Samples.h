// SPDX-License-Identifier: MIT
// The sample services: small objects with known behaviour, for trying out and testing clients.
#pragma once

#include <vector>

#include "zyvel/ipc.h"

namespace zyvel {

struct SampleService {
  const char* name;
  sp<IVorrel> object;
};

// sample.counter, sample.echo, sample.failing, sample.mute, sample.slow and sample.wide, in
// that order, each a fresh object.
std::vector<SampleService> makeSampleServices();

// sample.files and sample.kinds, which only a host asked for them (--kinds) registers: the sample
// services every listing shows stay as they were.
std::vector<SampleService> makeKindSamples();

// The descriptor of sample.wide: text that is not plain printable ASCII.
String16 wideDescriptor();

// One of the bulk.N services. They all answer every call with an empty reply; `descriptor` is
// meant to be one String16 shared by all of them.
sp<IVorrel> makeBulkService(const String16& descriptor);

constexpr const char kBulkDescriptor[] = "zyvel.sample.IBulk";
constexpr const char kFailingText[] = "this call always fails";
constexpr int32_t kMaxSlowMs = 60000;
constexpr char kFilesText[] = "zyvel\n";

}  // namespace zyvel
