// SPDX-License-Identifier: MIT
// The tool's command line: argument vectors from the input (words separated by NUL bytes) run
// through the tool's driver against an in-process directory hosting the sample services (all
// but sample.slow, whose wait is no work). Whatever the words, the run ends with 0 or 10.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FakeServices.h"
#include "FuzzSupport.h"
#include "Samples.h"
#include "olvet.h"
#include "zyvel/ipc.h"

extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace {

using zyvel::sp;
using zyvel::String16;

sp<zyvel::ServiceDirectory> directory() {
  static sp<zyvel::ServiceDirectory> instance = [] {
    sp<zyvel::test::FakeDirectory> d = zyvel::make<zyvel::test::FakeDirectory>();
    for (const zyvel::SampleService& s : zyvel::makeSampleServices())
      if (strcmp(s.name, "sample.slow") != 0) (void)d->registerService(String16(s.name), s.object);
    return sp<zyvel::ServiceDirectory>(d);
  }();
  return instance;
}

constexpr size_t kMaxWords = 256;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Under the engine with -close_fd_mask=3 the streams are already silenced, and its own
  // reports kept; otherwise silence them here, keeping the sanitizers' reports.
  for (int i = 1; i < *argc; ++i)
    if (strncmp((*argv)[i], "-close_fd_mask=", 15) == 0) return 0;
  int keep = fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (keep >= 0 && __sanitizer_set_report_fd)
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(keep)));
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 1);
    dup2(null, 2);
    close(null);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zyvel::fuzz::CpuBudget budget;
  // The words, each its own writable buffer: the intent arguments are cut in place.
  std::vector<std::string> words = {"olvet"};
  std::string word;
  for (size_t i = 0; i < size && words.size() < kMaxWords; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  if (words.size() < kMaxWords && (size == 0 || data[size - 1] != 0)) words.push_back(word);
  if (size == 0) words.pop_back();
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int status = zyvel::runOlvet(directory(), static_cast<int>(words.size()), argv.data());
  if (status != 0 && status != 10) {
    fprintf(stderr, "olvet fuzz: exit status %d\n", status);
    abort();
  }
  return 0;
}
