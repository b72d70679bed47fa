// SPDX-License-Identifier: MIT
// What the directory tells others of, beyond answering: the watches of names not registered yet,
// the monitors of served calls, and the thread that calls them. Nothing of it is called from a
// thread serving a registration: each call to a watcher, a host or a monitor is a job of the
// notifier's own thread, made with a short deadline.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zyvel/ipc.h"

namespace zyvel {

// The calls the directory describes itself with.
std::span<const CallDescription> directoryCalls();

class Watchers {
 public:
  // At most this many watches and monitors each user has at once, and names in one request.
  static constexpr size_t kMaxWatchesPerUser = 64;
  static constexpr size_t kMaxMonitorsPerUser = 8;
  static constexpr size_t kMaxNames = kMaxRequestNames;
  // Jobs waiting for the notifier; beyond, a job is dropped (a watch then runs out of time).
  static constexpr size_t kMaxJobs = 65536;
  // What a watcher, a host or a monitor has to answer within.
  static constexpr std::chrono::milliseconds kCallTimeout{1000};

  Watchers() = default;
  ~Watchers();
  Watchers(const Watchers&) = delete;
  Watchers& operator=(const Watchers&) = delete;

  // A service registered, by a user: its watchers are told, and the monitors that watch it are
  // attached to its host.
  void registered(const String16& name, const sp<IVorrel>& service, uid_t uid);
  // A connection closed: its watches and monitors go, the monitors detached from their hosts.
  void connectionClosed(uint64_t connection);

  // A new watch of `names` for `caller`; 0 and OUT_OF_RESOURCES when its user has as many as it
  // may.
  [[nodiscard]] status_t addWatch(const sp<IVorrel>& watcher, const std::set<String16>& names,
                                  const Caller& caller, uint32_t* watch);
  // NOT_FOUND unless `caller`'s user (or root) holds the watch.
  [[nodiscard]] status_t removeWatch(uint32_t watch, const Caller& caller);

  // A new monitor; OUT_OF_RESOURCES when its user has as many as it may.
  [[nodiscard]] status_t addMonitor(const sp<IVorrel>& sink, const std::set<String16>& names,
                                    bool directory, const Caller& caller, uint32_t* monitor);
  // Attaches the monitor to the hosts of `services` (name, handle), then tells its sink how many
  // took it and how many did not, counting from `attached` and `refused`.
  void startMonitor(uint32_t monitor, std::vector<std::pair<String16, sp<IVorrel>>> services,
                    int32_t attached, int32_t refused);

  // The command name of the process on `caller`'s connection, read once per connection, and
  // `endpoint` as text: both shared by every registration of the connection that has the same,
  // as a host registers many names and all of them live at its one endpoint.
  void originOf(const Caller& caller, std::string_view endpoint, String16* command,
                String16* endpointText);

  size_t watchCount() const;
  size_t monitorCount() const;

 private:
  struct Watch {
    sp<IVorrel> watcher;
    uid_t uid = 0;
    uint64_t connection = 0;
    std::set<String16> pending;
  };
  struct Monitor {
    sp<IVorrel> sink;
    uid_t uid = 0;
    pid_t pid = 0;
    uint64_t connection = 0;
    std::set<String16> names;  // empty: every service
    bool directory = false;
    // The hosts it was attached to, one handle each, by endpoint: a detach ends it for the host.
    std::map<std::string, sp<IVorrel>> hosts;
  };

  // Queues `job` for the notifier, starting it the first time. Called with the lock held.
  void postLocked(std::function<void()> job);
  void run();
  static void* threadMain(void* self);
  // Asks the host of `services` (all of one host) to report their calls to the monitor; true
  // when it does.
  bool attach(uint32_t monitor, const std::vector<std::pair<String16, sp<IVorrel>>>& services);
  void notify(uint32_t watch, const sp<IVorrel>& watcher, const String16& name);
  bool mayWatch(const Monitor& monitor, uid_t hostUid) const;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::function<void()>> discarded_;
  bool started_ = false;
  bool stopping_ = false;
  pthread_t thread_{};
  uint32_t nextId_ = 1;
  std::map<uint32_t, Watch> watches_;
  std::map<uint32_t, Monitor> monitors_;
  std::unordered_map<uid_t, size_t> watchesByUser_;
  std::unordered_map<uid_t, size_t> monitorsByUser_;
  struct Origin {
    String16 command;
    String16 endpoint;
  };
  std::unordered_map<uint64_t, Origin> origins_;  // by connection
};

}  // namespace zyvel
