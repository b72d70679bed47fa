// SPDX-License-Identifier: MIT
// After a restart, the check of the hosts whose names the directory reloaded: each held name's
// host is asked, by a call on the very object the name was registered for, whether it still
// serves it. Off the serving path, on threads of its own, a few endpoints at a time, each call
// bounded; at the end of the grace it ends the directory's hold on what was not taken back.
//
// Contract: a HostCheck borrows its directory, which outlives it; its threads are joined when it
// goes (a call in progress is bounded by the check's timeout).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Directory.h"

namespace zyvel {

class HostCheck {
 public:
  // How long each call to a host may take, and how many hosts are asked at once.
  static constexpr std::chrono::milliseconds kCallTimeout{2000};
  static constexpr unsigned kThreads = 8;

  explicit HostCheck(Directory& directory);
  ~HostCheck();
  HostCheck(const HostCheck&) = delete;
  HostCheck& operator=(const HostCheck&) = delete;

 private:
  void run();
  bool stopping();

  Directory& directory_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// A handle on object `object` at `endpoint`, as a reference in a parcel names it; null for an
// endpoint that no reference may name.
sp<IVorrel> referenceAt(const String8& endpoint, uint64_t object);

}  // namespace zyvel
