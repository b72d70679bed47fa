// SPDX-License-Identifier: MIT
// The shares of a serving process, by user: connections, bytes held and serving threads. No
// sockets here: the connection code asks "may I charge this?" and says "this was freed".
//
// Users other than root and the process's own are "others". The own user and root have no
// connection share (only the server's maxConnections bounds them) and are not counted with the
// others; their bytes are held to bytesPerUser like anyone's.
//
// Connections: an other user may have maxConnectionsPerUser at once, and all others together
// maxConnectionsOfOthers; a connection beyond either is refused.
//
// Bytes: each connection's first kConnectionAllowanceBytes come with its place (which the
// connection shares bound already) and are never charged, so small calls never take the lock.
// What a connection holds beyond that is charged to its user, and for an other user to all
// others together: a user may hold at most bytesPerUser, the others together bytesOfOthers. A
// user that holds nothing yet is always granted what it asks (one largest call always fits),
// so a full budget of others can slow a newcomer but never shut it out.
//
// Descriptors: those a connection holds (received with frames not yet taken, and carried by its
// requests waiting or in service) are counted to its user, who may hold descriptorsPerUser in
// all. They are in the process by the time they are counted, so a connection that takes its user
// over the share is closed, which closes them.
//
// Threads are shared max-min fairly between the users with calls running or waiting. A user's
// equal share is the threads in use divided by those users. While a user below its share has a
// call waiting, a user holding more than its share starts none; a user below its share may start
// one even when the pool is past maxThreads, up to kThreadsBound x maxThreads in all: a thread
// deep in a long call cannot be taken back, so a newcomer gets threads of its own beside it
// rather than waiting for it. A user alone never grows the pool past maxThreads (it is never
// below its own share). The own user and root are users like the others here.
//
// Beneath that lies a floor: of maxThreads, the last reservedThreads (never more than a
// quarter, so that a small pool still serves one user's calls side by side) serve only users
// with no call in progress: while fewer than maxThreads - reserved calls run anyone may start one.
//
// A call refused waits in its user's list until a call ends; then the waiting users are served
// fewest threads first, each list in its order, and handed back to be tried again. So with K
// users asking, each has a thread within about one call's time, and its share (in use / K) soon
// after; no user can keep another's below its share for longer than the calls it already runs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "zyvel/ipc.h"

namespace zyvel::ipc {

constexpr size_t kConnectionAllowanceBytes = 16 * 1024;

class Shares {
 public:
  struct User {
    size_t connections = 0;              // under the shares' lock
    size_t bytes = 0;                    // under the shares' lock
    size_t descriptors = 0;              // under the shares' lock
    std::atomic<unsigned> inService{0};  // calls of the user being served
    std::deque<sp<RefBase>> waiting;     // under the waiting lock: its connections refused
  };

  // The most calls in service at once, as a multiple of maxThreads.
  static constexpr unsigned kThreadsBound = 2;
  // What one connection is charged, kept by its owner; changed under the shares' lock.
  struct Charge {
    User* user = nullptr;  // stays while the connection does
    uid_t uid = 0;
    bool other = false;
    size_t charged = 0;      // beyond the allowance
    uint64_t fallsSeen = 0;  // fallsSoFar() when a grant last failed
    size_t descriptors = 0;
  };

  // `trimDue` is called (under the shares' lock: it must only note it) when the bytes charged
  // were high and have fallen low again.
  Shares(uid_t ownUid, std::function<void()> trimDue)
      : ownUid_(ownUid), trimDue_(std::move(trimDue)) {}
  Shares(const Shares&) = delete;
  Shares& operator=(const Shares&) = delete;

  // Takes the limits of `options` (at once, also while serving).
  void setLimits(const ServeOptions& options);

  // A connection of `uid`: false when beyond its user's share (nothing is charged then).
  [[nodiscard]] bool admit(uid_t uid, Charge* charge);
  // Its connection is gone: the bytes it held and its place are given back.
  void release(Charge* charge);

  // Whether the connection may hold `held` bytes in all now; charged when it may.
  [[nodiscard]] bool grant(Charge* charge, size_t held);
  // The connection holds `held` bytes now. True when its charge fell (a budget freed).
  bool recharge(Charge* charge, size_t held);
  // The connection holds `held` descriptors now; false (and its count as it was) when that
  // takes its user beyond the share.
  [[nodiscard]] bool holdDescriptors(Charge* charge, size_t held);

  // Counts every fall of a charge, so that a connection that waits for a budget since a grant
  // failed can tell that one freed in between.
  uint64_t fallsSoFar() const { return falls_.load(); }
  // Set once the bytes charged were high and have fallen low again, until taken: the
  // allocator may give the memory back. Taken only when they were last high `quietNs` ago or
  // more, so that memory is not given back between large calls that follow one another.
  bool takeTrimWanted(int64_t nowNs, int64_t quietNs);
  bool trimWanted() const { return trimWanted_.load(); }
  size_t chargedBytes() const;

  // Counts a call of `user` in, when it may start now; *first when none was running.
  [[nodiscard]] bool startCall(User& user, bool* first);
  void endCall(User& user);
  unsigned busy() const { return busy_.load(); }
  // The most calls in service at once: what the pool may grow to.
  unsigned threadsBound() const { return kThreadsBound * maxThreads_.load(); }
  // Whether `user` may start a call now, by the rules above.
  bool mayStart(const User& user);

  // A connection refused a thread waits for a call to end. False: it is in the waiting list
  // and handed out by wakeWaiting(); true: a call ended meanwhile, and it is not queued but to
  // be tried again at once.
  template <typename T>
  [[nodiscard]] bool waitForThread(sp<T> waiter, User& user) {
    return waitLocked(sp<RefBase>(std::move(waiter)), user);
  }
  // After a call ended: the waiting connections that may start a call now, out of the list.
  std::vector<sp<RefBase>> wakeWaiting();
  void clearWaiting();

  // Once the bytes charged have been above the first and are back below the second, the
  // allocator is asked to give its free memory back: large buffers freed into its heap would
  // otherwise stay with the process.
  static constexpr size_t kTrimAfterBytes = 8u << 20;
  static constexpr size_t kTrimBelowBytes = 1u << 20;

 private:
  bool isOther(uid_t uid) const { return uid != 0 && uid != ownUid_; }
  // Under the waiting lock; `more` calls of `user` and `moreBusy` in all counted as started.
  bool mayStartLocked(const User& user, unsigned more, unsigned moreBusy) const;
  unsigned reserved() const;
  void countIn(User& user, unsigned before, bool* first);
  void applyLocked(Charge* charge, size_t counted);
  bool waitLocked(sp<RefBase> waiter, User& user);

  const uid_t ownUid_;
  const std::function<void()> trimDue_;
  std::atomic<size_t> maxConnectionsPerUser_{0};
  std::atomic<size_t> maxConnectionsOfOthers_{0};
  std::atomic<size_t> bytesPerUser_{0};
  std::atomic<size_t> bytesOfOthers_{0};
  std::atomic<size_t> descriptorsPerUser_{0};
  std::atomic<unsigned> maxThreads_{1};
  std::atomic<unsigned> reservedThreads_{0};

  mutable std::mutex mutex_;
  std::unordered_map<uid_t, User> users_;
  size_t otherConnections_ = 0;
  size_t otherBytes_ = 0;
  size_t chargedBytes_ = 0;
  size_t chargedPeak_ = 0;  // since the allocator last gave memory back
  std::atomic<int64_t> lastLargeNs_{0};
  std::atomic<bool> trimWanted_{false};
  std::atomic<uint64_t> falls_{0};

  std::atomic<unsigned> busy_{0};     // calls being served
  std::atomic<unsigned> running_{0};  // users with a call being served
  std::mutex waitingMutex_;
  std::vector<User*> waitingUsers_;  // those with a call waiting, in the order they came
  std::atomic<size_t> waitingCount_{0};
};

}  // namespace zyvel::ipc
