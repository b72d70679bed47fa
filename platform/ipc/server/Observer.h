// SPDX-License-Identifier: MIT
// What watching a served call sees, and the shapes of the process's runtime's observer and
// monitor control handler. A server reaches both through its host (ServerHost.h), each runtime's
// its own; with no call watched, serving a call costs the host one atomic load.
#pragma once

#include <atomic>
#include <cstdint>

#include "zyvel/ipc.h"

namespace zyvel::ipc {

struct ServedCall {
  const Caller& caller;
  const IVorrel& target;
  uint64_t object;  // the id it was called by: 0 for the process's root object
  uint32_t code;
  uint32_t flags;
  status_t status;
  int64_t startedNs;  // CLOCK_MONOTONIC
  int64_t durationNs;
  const Parcel& request;
  const Parcel& reply;
};

// Called on the serving thread, after the call and before its reply goes out: it must be quick
// and must not wait on anything a client does.
using CallObserver = void (*)(const ServedCall& call);

// The process's runtime's observer while a monitor watches it, else null (defined by the
// runtime, for tests and the benchmarks).
CallObserver currentCallObserver();

// Answers MONITOR_CONTROL_CODE in place of the object it is sent to, on the serving thread with
// the caller set.
using ControlHandler = status_t (*)(const Parcel& data, Parcel* reply);
// The process's runtime's (defined by the runtime, which makes it).
ControlHandler currentControlHandler();

}  // namespace zyvel::ipc
