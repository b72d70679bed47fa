// SPDX-License-Identifier: MIT
// One run of a server, from its start to its stop: the state its parts share and the functions
// each part offers the others. A Server makes one per start; its threads hold it (sp), so a call
// that outlives a stop keeps what it uses until it is done.
//
// The parts, a file each:
//   Homes.cpp           the epoll sets, their owners, the ready lists
//   ServingThreads.cpp  the pool, the spares, the watchdog's hand-over
//   Dispatch.cpp        one event or ready connection at a time: reading, budgets, serving,
//                       arming; its opening comment is the ownership contract of them all
//   Housekeeping.cpp    frame deadlines, memory trimming, deferred drops, idle client connections
//                       and the deadlines of the asynchronous calls on them
//   Accepting.cpp       new connections, their users' shares, running out of descriptors; the
//                       newest one's first request served by the thread that accepted it
//   Shares.cpp          the connections, bytes and threads each user may take (no sockets)
//   Driven.cpp          the run driven from outside: no thread of its own, one home whose set
//                       the process's event loop polls
// Server.cpp gives the whole its life cycle and API.
#pragma once

#include <pthread.h>
#include <sys/epoll.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "ipc/base/UniqueFd.h"
#include "ipc/server/ServerConnection.h"
#include "ipc/server/ServerHost.h"
#include "ipc/server/Shares.h"
#include "ipc/transport/Connection.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {

// Epoll tokens of the server's own descriptors; link ids fill the rest.
constexpr uint64_t kTokenBit = uint64_t{1} << 63;
constexpr uint64_t kListenToken = kTokenBit | 1;
constexpr uint64_t kStopToken = kTokenBit | 2;
constexpr uint64_t kTimerToken = kTokenBit | 3;
constexpr uint64_t kKickToken = kTokenBit | 4;
constexpr uint64_t kCallTimerToken = kTokenBit | 5;
// A connection parked while a budget keeps it waiting is armed with its link id and this bit.
constexpr uint64_t kParkedBit = uint64_t{1} << 62;

// How often the housekeeping runs while something needs it (a frame begun, a drop deferred).
constexpr int64_t kTickNs = 250 * 1000000LL;
// How long a home's owner may be in a call before another thread takes the home over, and the
// most homes a server spreads its connections over.
constexpr int64_t kHandOverNs = 2 * 1000000LL;
constexpr unsigned kMaxHomes = 16;

// A stop asked for, and the eventfd that wakes whoever waits for one. Written from signal
// handlers: atomics only, made once and kept (shared by a server and its runs).
struct StopSignal : RefBase {
  ~StopSignal() override;
  // The eventfd, made on first use; -1 when none can be had.
  int ensureFd();
  // Safe in a signal handler.
  void raise();
  // Forgets a stop once it was acted on.
  void clear();

  std::atomic<bool> requested{false};
  std::atomic<int> fd{-1};
  static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
                "a stop is raised in signal handlers");
};

struct PoolThread {
  pthread_t thread;
  std::atomic<bool> inCall{false};
  // The home it owns (null while it waits to be given one), and when its current call began.
  std::atomic<struct Home*> home{nullptr};
  std::atomic<int64_t> callSinceNs{0};
  // Until when it looks for the next event before it sleeps (0: it sleeps at once); its own.
  int64_t pollUntilNs = 0;
};

// An epoll set and the thread that waits on it.
struct Home {
  UniqueFd epoll;
  UniqueFd kick;  // written when its ready list has work for an owner waiting on the set
  std::mutex mutex;
  std::deque<sp<ServerConnection>> ready;
  std::unordered_map<uint64_t, sp<ServerConnection>> connections;  // its own, by link id
  std::atomic<PoolThread*> owner{nullptr};
  std::atomic<unsigned> waiting{0};  // threads in its epoll_wait
};

struct Serving : RefBase {
  // `pollDefaultUs`: what ServeOptions::pollAfterCall 0 stands for.
  Serving(ServerHost& host, sp<StopSignal> stop, const ServeOptions& options,
          int64_t pollDefaultUs);

  ServerHost& host;
  const int64_t pollDefaultUs;
  const sp<StopSignal> stop;
  sp<IVorrel> root;
  int listenFd = -1;  // the listener's, owned by whoever gave it; watched in the first home
  // Driven.cpp: served from outside on the caller's thread, which `driver` stands for; the
  // run starts no thread, and no home is handed to another.
  bool driven = false;
  PoolThread driver{};

  // Guards what follows it unless said otherwise.
  std::mutex mutex;
  ServeOptions options;
  std::unordered_map<uint64_t, sp<ServerConnection>> connections;
  Shares shares;  // a lock of its own
  std::condition_variable callEnded;
  std::atomic<bool> stopping{false};  // a stop began: nothing new is read, started or accepted
  std::atomic<bool> stopped{false};   // the threads are to leave
  // What the hot paths read of the options, without the lock.
  std::atomic<int64_t> pollNs{0};
  std::atomic<int64_t> frameDeadlineNs{0};
  std::atomic<int64_t> stopGraceNs{0};

  // Homes.cpp. Made at the start and kept to the end; each home has its own lock.
  std::vector<std::unique_ptr<Home>> homes;
  std::atomic<size_t> nextHome{0};

  // ServingThreads.cpp.
  struct Threads {
    std::vector<std::unique_ptr<PoolThread>> pool;
    std::vector<PoolThread*> spares;   // threads waiting for a home
    std::condition_variable assigned;  // a waiting thread was given a home, or the server stops
    std::condition_variable watch;     // a call began while the watchdog slept, or it stops
    pthread_t watchdog{};
    bool watchdogRunning = false;
    // Set while the watchdog sleeps until a call begins: only then does a call wake it.
    std::atomic<bool> watchdogAsleep{false};
    std::atomic<bool> watchdogStarted{false};
  } threads;

  // Dispatch.cpp: connections a budget keeps waiting.
  std::deque<sp<ServerConnection>> paused;
  std::atomic<size_t> pausedCount{0};  // paused.size(), for a look without the lock

  // Housekeeping.cpp. The timer runs while frames are being waited for or drops are deferred.
  struct Keeping {
    UniqueFd timer;
    std::mutex timerMutex;  // timerArmed and the timer's setting
    bool timerArmed = false;
    std::atomic<size_t> clocksRunning{0};
    // Set for the earliest deadline of an asynchronous call on a watched connection, when the
    // run has threads (a driven run's loop keeps that time itself); its lock is timerMutex.
    UniqueFd callTimer;
    int64_t callTimerAtNs = 0;  // 0: unarmed
  } keeping;
  std::unordered_map<uint64_t, sp<Connection>> watched;  // idle client connections

  // Accepting.cpp.
  bool acceptPaused = false;
  // Held open so that running out of descriptors still lets a connection be accepted and shut.
  UniqueFd spare;  // the accepting thread's (one at a time: the listener is one-shot)
};

// Homes.cpp
[[nodiscard]] bool makeHomes(Serving& s, unsigned count);
int firstEpoll(const Serving& s);
Home& nextHome(Serving& s);
bool addToEpoll(int epoll, int fd, uint32_t events, uint64_t token);
bool modifyInEpoll(int epoll, int fd, uint32_t events, uint64_t token);
void pushReady(sp<ServerConnection> c);
sp<ServerConnection> takeReady(Home& home);
bool hasReady(Home& home);
sp<ServerConnection> ownConnection(Home& home, uint64_t id);
void forgetHomes(Serving& s);

// ServingThreads.cpp
[[nodiscard]] bool ownerForLocked(Serving& s, Home& home);
void firstCallBegins(Serving& s);
void stopThreads(const std::vector<PoolThread*>& threads, std::vector<pthread_t> joinable,
                 int64_t graceNs);

// Dispatch.cpp
bool serveOnce(Serving& s, PoolThread* self, Home& home);
// One event of `home`'s set; false for the stop.
bool serveEvent(Serving& s, PoolThread* self, Home& home, const epoll_event& event);
void closeConnection(Serving& s, const sp<ServerConnection>& c);
void resumePaused(Serving& s);
// A connection just accepted, and still its accepting thread's: its hello goes out and it is
// armed; or it is handled on `self` at once, as if its home had given it its first event.
void armAccepted(Serving& s, const sp<ServerConnection>& c);
void serveAccepted(Serving& s, PoolThread* self, const sp<ServerConnection>& c);

// Housekeeping.cpp
[[nodiscard]] bool makeTimer(Serving& s);
void ensureTimer(Serving& s);
void setClock(Serving& s, ServerConnection& c, bool running);
void housekeeping(Serving& s);
void watchIdle(Serving& s, const sp<Connection>& connection);
void unwatchIdle(Serving& s, const Connection& connection);
void handleWatched(Serving& s, const sp<Connection>& connection);
// The call timer fires at `ns` (monotonic), unless it does sooner already.
void wakeAt(Serving& s, int64_t ns);
// The call timer fired: the watched connections finish their calls whose deadline passed.
void expireWatched(Serving& s);

// Accepting.cpp
void raiseDescriptorLimit();
[[nodiscard]] bool startAccepting(Serving& s, int listenFd);
// On `self`, the thread that took the listener's event, which may serve the newest newcomer's
// first request itself.
void acceptConnections(Serving& s, PoolThread* self);
void stopAccepting(Serving& s);

}  // namespace zyvel::ipc
