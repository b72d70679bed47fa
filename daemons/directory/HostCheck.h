// SPDX-License-Identifier: MIT
// After a restart, the check of the hosts whose names the directory reloaded: each held name's
// host is asked, by a call on the very object the name was registered for, whether it still
// serves it. Off the serving path, on threads of its own, a few endpoints at a time, each call
// bounded by the check's timeout and by what is left of the grace; at the end of the grace, on
// time whatever the calls in progress do, it ends the directory's hold on what was not taken
// back, and asks no host after it.
//
// Contract: a HostCheck borrows its directory, which outlives it; its threads are joined when it
// goes (a call in progress is bounded as above; a query of the caller's own must be bounded too).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "Directory.h"

namespace zyvel {

// Asks the host of a held name whether it still serves the name's object, in `timeout` at most:
// the call's status, and in *service the handle it was asked on. Tests put a host of their own.
using HostQuery = std::function<status_t(const StateRecord& record,
                                         std::chrono::milliseconds timeout, sp<IVorrel>* service)>;
status_t askHost(const StateRecord& record, std::chrono::milliseconds timeout,
                 sp<IVorrel>* service);

class HostCheck {
 public:
  // How long each call to a host may take, and how many hosts are asked at once.
  static constexpr std::chrono::milliseconds kCallTimeout{2000};
  static constexpr unsigned kThreads = 8;

  explicit HostCheck(Directory& directory, HostQuery query = askHost);
  ~HostCheck();
  HostCheck(const HostCheck&) = delete;
  HostCheck& operator=(const HostCheck&) = delete;

 private:
  void run();
  bool stopping();

  Directory& directory_;
  const HostQuery query_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// A handle on object `object` at `endpoint`, as a reference in a parcel names it; null for an
// endpoint that no reference may name.
sp<IVorrel> referenceAt(const String8& endpoint, uint64_t object);

}  // namespace zyvel
