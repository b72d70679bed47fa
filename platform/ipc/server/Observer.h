// SPDX-License-Identifier: MIT
// Who may watch the calls a process serves: one observer at a time, told of every call as it
// ends, and the one handler of the monitor control. With no observer set, serving a call costs one
// atomic load more than without this.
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

void setCallObserver(CallObserver observer);
CallObserver currentCallObserver();

// Answers MONITOR_CONTROL_CODE in place of the object it is sent to, on the serving thread with
// the caller set; the monitor layer sets it once. With none set the object answers that code as
// any other.
using ControlHandler = status_t (*)(const Parcel& data, Parcel* reply);
void setControlHandler(ControlHandler handler);
ControlHandler currentControlHandler();

}  // namespace zyvel::ipc
