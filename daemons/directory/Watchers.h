// SPDX-License-Identifier: MIT
// What the directory tells others of, beyond answering: the watches of names not registered yet,
// the monitors of served calls, and the threads that call them. Nothing of it is called from a
// thread serving a registration: each call to a watcher, a host or a monitor is a job of the
// notifiers' own threads, made with a short deadline.
//
// Fairness: jobs are queued per user (the user of the watch or monitor they serve), each queue
// bounded in jobs and charged to its user's budget. The notifiers take users in turn, one job at
// a time, and no two serve one user at once: a user whose watchers are slow or stuck holds at
// most one notifier, never another user's queue. One notifier serves root and the directory's
// own user only, so their notices go out whatever the others' watchers do. Everything a user
// keeps here (watches, monitors, their names, queued jobs) is charged to UserBudgets, and memory
// freed in bulk is given back to the system by a notifier, at most once per kTrimInterval.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <chrono>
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

#include "Budget.h"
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
  // Jobs waiting for one user's turn; beyond, or beyond its budget, a job is dropped (a watch
  // then runs out of time, and its waiter looks once more itself).
  static constexpr size_t kMaxJobsPerUser = 4096;
  // Notifiers serving anyone, and the one kept for root and the directory's user.
  static constexpr size_t kSharedNotifiers = 4;
  // What a watcher, a host or a monitor has to answer within.
  static constexpr std::chrono::milliseconds kCallTimeout{1000};
  // Memory is given back once this much was freed, and at most once per interval.
  static constexpr size_t kTrimAfterBytes = 1u << 20;
  static constexpr std::chrono::milliseconds kTrimInterval{1000};

  Watchers(uid_t ownerUid, size_t budgetPerUser);
  ~Watchers();
  Watchers(const Watchers&) = delete;
  Watchers& operator=(const Watchers&) = delete;

  // A service registered, by a user: its watchers are told, and the monitors that watch it are
  // attached to its host.
  void registered(const String16& name, const sp<IVorrel>& service, uid_t uid);
  // A connection closed: its watches and monitors go, the monitors detached from their hosts.
  void connectionClosed(uint64_t connection);

  // A new watch of `names` for `caller`; OUT_OF_RESOURCES, keeping nothing, when its user has as
  // many as it may or its budget has no room for it.
  [[nodiscard]] status_t addWatch(const sp<IVorrel>& watcher, const std::set<String16>& names,
                                  const Caller& caller, uint32_t* watch);
  // NOT_FOUND unless `caller`'s user (or root) holds the watch.
  [[nodiscard]] status_t removeWatch(uint32_t watch, const Caller& caller);

  // A new monitor; OUT_OF_RESOURCES, keeping nothing, when its user has as many as it may or its
  // budget has no room for it.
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

  // The directory let go of about `bytes` of its own (registrations): counted towards giving
  // memory back.
  void freed(size_t bytes);

  size_t watchCount() const;
  size_t monitorCount() const;
  const UserBudgets& budgets() const { return budgets_; }
  // Times memory was given back to the system.
  size_t trimCount() const;

 private:
  struct Watch {
    sp<IVorrel> watcher;
    uid_t uid = 0;
    uint64_t connection = 0;
    std::set<String16> pending;
    size_t bytes = 0;  // charged to its user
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
    size_t bytes = 0;  // charged to its user
  };
  struct Job {
    std::function<void()> run;
    size_t bytes = 0;  // charged to the queue's user
  };
  // One user's jobs; `queued` while it waits in turns_, `busy` while a notifier runs one.
  struct Queue {
    std::deque<Job> jobs;
    bool queued = false;
    bool busy = false;
  };
  struct Notifier {
    Watchers* self = nullptr;
    bool privileged = false;
    pthread_t thread{};
  };

  // Queues `job` for `uid`'s turn, charging `extra` bytes besides the job's own, and starts the
  // notifiers the first time; false, keeping nothing, beyond the user's queue or budget. Called
  // with the lock held.
  bool postLocked(uid_t uid, std::function<void()> job, size_t extra = 0);
  void startLocked();
  void run(bool privileged);
  static void* threadMain(void* notifier);
  // The user whose job a notifier takes next, taken out of turn; false when none may be served.
  bool nextUserLocked(bool privileged, uid_t* uid);
  bool trimDueLocked(std::chrono::steady_clock::time_point now) const;
  void releaseLocked(uid_t uid, size_t bytes);
  void freedLocked(size_t bytes);
  bool privileged(uid_t uid) const { return uid == 0 || uid == ownerUid_; }
  // Asks the host of `services` (all of one host) to report their calls to the monitor; true
  // when it does.
  bool attach(uint32_t monitor, const std::vector<std::pair<String16, sp<IVorrel>>>& services);
  void notify(uint32_t watch, const sp<IVorrel>& watcher, const String16& name);
  bool mayWatch(const Monitor& monitor, uid_t hostUid) const;

  const uid_t ownerUid_;
  UserBudgets budgets_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::unordered_map<uid_t, Queue> queues_;
  std::deque<uid_t> turns_;  // users with jobs and no notifier on them, in the order served
  std::vector<std::function<void()>> discarded_;
  bool started_ = false;
  bool stopping_ = false;
  std::vector<Notifier> notifiers_;
  size_t freedSinceTrim_ = 0;
  std::chrono::steady_clock::time_point lastTrim_{};
  size_t trims_ = 0;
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
