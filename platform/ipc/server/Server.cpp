// SPDX-License-Identifier: MIT
// The server loop. Connections are spread over a few homes, each an epoll set with one owning
// thread that waits on it, so that threads do not queue up on one set. Every connection is armed
// one-shot, so that exactly one thread, or one queue, owns it at any moment: armed in its home's
// epoll set, handled by a thread, or waiting in a ready, paused or waiting list.
//
// A thread takes one event, reads what the connection sent, serves at most one request of it
// itself and goes back for the next event or the next connection in its home's ready list, so
// that no connection keeps a thread from the others. A call that takes long keeps only its own
// thread: a watchdog hands the home to another thread once its owner has been in a call for
// kHandOver. Connections, bytes and threads are shared out by user: see ServeOptions.
#include "ipc/server/Server.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ipc/transport/Connection.h"
#include "ipc/base/Deadline.h"
#include "ipc/transport/Endpoint.h"
#include "ipc/objects/ObjectTable.h"
#include "ipc/wire/ParcelAccess.h"
#include "ipc/server/ServedConnection.h"
#include "ipc/server/Shares.h"
#include "ipc/base/SocketCalls.h"
#include "ipc/base/UniqueFd.h"

namespace zyvel {
namespace ipc {

namespace {

// Epoll tokens of the server's own descriptors; link ids fill the rest.
constexpr uint64_t kTokenBit = uint64_t{1} << 63;
constexpr uint64_t kListenToken = kTokenBit | 1;
constexpr uint64_t kStopToken = kTokenBit | 2;
constexpr uint64_t kTimerToken = kTokenBit | 3;
constexpr uint64_t kKickToken = kTokenBit | 4;
// A connection parked while a budget keeps it waiting is armed with its link id and this bit.
constexpr uint64_t kParkedBit = uint64_t{1} << 62;

// How often the housekeeping runs while something needs it (a frame begun, a drop deferred).
constexpr int64_t kTickNs = 250 * 1000000LL;
// The descriptors a serving process wants: its connections and the ones it makes itself.
constexpr rlim_t kWantedDescriptors = 16384;
// How long a home's owner may be in a call before another thread takes the home over, and the
// most homes a server spreads its connections over.
constexpr int64_t kHandOverNs = 2 * 1000000LL;
constexpr unsigned kMaxHomes = 16;
// Looks at the homes with no call in progress before the watchdog sleeps until one begins.
constexpr int kWatchdogQuietLooks = 25;

std::mutex optionsMutex;
ServeOptions currentOptions;

std::mutex closedHandlerMutex;
std::function<void(uint64_t)> closedHandler;

std::atomic<int> stopFd{-1};
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "stopServing() runs in signal handlers");

int stopEventFd() {
  static const int fd = [] {
    int created = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stopFd.store(created);
    return created;
  }();
  return fd;
}

struct ServerConnection final : Link {
  ServerConnection(int socket, pid_t pid, uid_t uid)
      : fd(socket), state(*this, Caller{pid, uid, linkId()}) {}

  void sendDrop(uint64_t id, uint32_t count) override {
    uint8_t frame[kDropFrameBytes];
    encodeDrop(frame, id, count);
    state.queue(frame, sizeof(frame));
    // Sent now when the socket takes it; otherwise it goes with the connection's next output.
    (void)flush();
  }
  String8 peerEndpoint() const override { return state.peerEndpoint(); }

  ssize_t writeSome(iovec* iov, size_t count) {
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = count;
    return socketCalls.sendmsg(fd.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // Sends what waits to go out. A client that stopped reading (it closed, or shut its end)
  // still has the requests it sent served, for what they do; their replies are dropped.
  ServedConnection::Io flush() {
    std::lock_guard lock(fdMutex);
    if (closed) return ServedConnection::Io::kClosed;
    if (writeGone) {
      state.discardOutput();
      return ServedConnection::Io::kDone;
    }
    ServedConnection::Io io =
        state.flush([this](iovec* iov, size_t n) { return writeSome(iov, n); });
    if (io == ServedConnection::Io::kClosed) {
      writeGone = true;
      state.discardOutput();
      return ServedConnection::Io::kDone;
    }
    return io;
  }

  UniqueFd fd;
  ServedConnection state;
  // Held while the descriptor is written from another thread than the owner, and while it is
  // closed: a number closed here may belong to another connection a moment later.
  std::mutex fdMutex;
  bool closed = false;
  bool writeGone = false;  // the client reads no more

  // Owned by whoever owns the connection.
  bool stashed = false;  // a request taken that waits for a thread or for the previous reply
  Frame stash;
  size_t inServiceBytes = 0;
  // Its owner's, changed by the shares under their lock.
  Shares::Charge share;
  // When the frame being received began, while the server waits for the rest; 0 otherwise.
  std::atomic<int64_t> frameClockNs{0};
  struct Home* home = nullptr;
  // Passed between threads through epoll (one-shot): the kernel orders the hand-over, this
  // says so to the language and to race checkers, for nothing on x86.
  std::atomic<uint32_t> handOver{0};
  // In the server's paused list; changed under the server's lock only.
  bool parked = false;
};

struct Server;
void setClock(Server& s, ServerConnection& c, bool running);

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

struct Server;
void ensureTimer(Server& s);

struct Server : RefBase {
  Server() : shares(::geteuid(), [this] { ensureTimer(*this); }) {}

  std::mutex mutex;
  std::condition_variable callEnded;
  std::condition_variable assigned;  // a waiting thread was given a home, or the server stops
  std::condition_variable watch;     // a call began while the watchdog slept, or the server stops
  ServeOptions options;
  std::vector<std::unique_ptr<Home>> homes;
  std::atomic<size_t> nextHome{0};
  UniqueFd timer;
  int listenFd = -1;
  sp<IVorrel> root;

  std::vector<std::unique_ptr<PoolThread>> pool;
  std::vector<PoolThread*> spares;  // threads waiting for a home
  pthread_t watchdog{};
  bool watchdogRunning = false;
  // Set while the watchdog sleeps until a call begins: only then does a call wake it.
  std::atomic<bool> watchdogAsleep{false};
  std::atomic<bool> watchdogStarted{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> stopped{false};

  std::unordered_map<uint64_t, sp<ServerConnection>> connections;
  Shares shares;
  // What the hot paths read of the options, without the lock.
  std::atomic<int64_t> pollNs{0};
  std::atomic<int64_t> frameDeadlineNs{0};
  std::atomic<int64_t> stopGraceNs{0};
  bool acceptPaused = false;
  std::deque<sp<ServerConnection>> paused;
  std::atomic<size_t> pausedCount{0};  // paused.size(), for a look without the lock
  std::unordered_map<uint64_t, sp<Connection>> watched;
  // The housekeeping timer runs while frames are being waited for or drops are deferred.
  std::mutex timerMutex;
  bool timerArmed = false;
  std::atomic<size_t> clocksRunning{0};
  // Held open so that running out of descriptors still lets a connection be accepted and shut.
  UniqueFd spare;
};

std::mutex currentMutex;
sp<Server> current;

sp<Server> currentServer() {
  std::lock_guard lock(currentMutex);
  return current;
}

bool addToEpoll(int epoll, int fd, uint32_t events, uint64_t token) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool modifyInEpoll(int epoll, int fd, uint32_t events, uint64_t token) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  return ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event) == 0;
}

void kick(Home& home) {
  uint64_t one = 1;
  ssize_t ignored = ::write(home.kick.get(), &one, sizeof(one));
  (void)ignored;
}

void ensureTimer(Server& s) {
  std::lock_guard lock(s.timerMutex);
  if (s.timerArmed) return;
  itimerspec tick{};
  tick.it_value.tv_nsec = kTickNs;
  tick.it_interval.tv_nsec = kTickNs;
  ::timerfd_settime(s.timer.get(), 0, &tick, nullptr);
  s.timerArmed = true;
}

// Stops the timer unless something started needing it meanwhile.
void stopTimerUnlessNeeded(Server& s, bool deferred) {
  std::lock_guard lock(s.timerMutex);
  if (!s.timerArmed || deferred || s.clocksRunning.load() != 0) return;
  itimerspec off{};
  ::timerfd_settime(s.timer.get(), 0, &off, nullptr);
  s.timerArmed = false;
}

void setClock(Server& s, ServerConnection& c, bool running) {
  if (running) {
    int64_t none = 0;
    if (c.frameClockNs.compare_exchange_strong(none, monotonicNs())) {
      s.clocksRunning.fetch_add(1);
      ensureTimer(s);
    }
  } else if (c.frameClockNs.exchange(0) != 0) {
    s.clocksRunning.fetch_sub(1);
  }
}

// Queues the connection behind the others of its home; an owner that waits on the home's set
// is woken for it, one busy in a call is relieved by the watchdog.
void pushReady(Server&, sp<ServerConnection> c) {
  Home& home = *c->home;
  {
    std::lock_guard lock(home.mutex);
    home.ready.push_back(std::move(c));
  }
  if (home.waiting.load() != 0) kick(home);
}

// ---------------------------------------------------------------------------------------------
// Budgets: bytes a connection holds are charged to its user (and to all others together).

// What the connection holds: its buffers, the request in service or waiting, unread replies.
size_t heldBy(ServerConnection& c) {
  return c.state.reader().budgetBytes() + c.state.outputBytes() + c.inServiceBytes +
         (c.stashed ? ParcelAccess::storageBytes(c.stash.parcel) : 0);
}

// Paused connections get another go: a few at a time, each tries again, and those still over
// their budget wait again.
void resumePaused(Server& s) {
  if (s.pausedCount.load() == 0) return;
  std::vector<sp<ServerConnection>> resumed;
  {
    std::lock_guard lock(s.mutex);
    for (int i = 0; i < 8 && !s.paused.empty(); ++i) {
      resumed.push_back(std::move(s.paused.front()));
      s.paused.pop_front();
      resumed.back()->parked = false;
    }
    s.pausedCount.store(s.paused.size());
  }
  for (sp<ServerConnection>& p : resumed) pushReady(s, std::move(p));
}

// Brings the connection's charge up to date; paused connections get another go when it fell.
void recharge(Server& s, ServerConnection& c) {
  if (s.shares.recharge(&c.share, heldBy(c))) resumePaused(s);
}

// Whether the connection may take `more` bytes of storage now; they are charged when it may.
bool grant(Server& s, ServerConnection& c, size_t more) {
  return s.shares.grant(&c.share, heldBy(c) + more);
}

// ---------------------------------------------------------------------------------------------
// Threads.

void* poolThreadMain(void* argument);
void* watchdogMain(void* argument);

struct ThreadStart {
  sp<Server> server;
  PoolThread* self;
};

// A thread for `home`: one waiting for a home, or a new one while there is room. Called with the
// server's lock held; false when none can be had now.
bool ownerForLocked(Server& s, Home& home) {
  if (s.stopping.load()) return false;
  PoolThread* thread = nullptr;
  if (!s.spares.empty()) {
    thread = s.spares.back();
    s.spares.pop_back();
    thread->home.store(&home);
    home.owner.store(thread);
    s.assigned.notify_all();
    return true;
  }
  // The calls in progress, and one owner for each home besides.
  if (s.pool.size() >= s.options.maxThreads + s.homes.size()) return false;
  auto record = std::make_unique<PoolThread>();
  record->home.store(&home);
  auto* start = new ThreadStart{sp<Server>(&s), record.get()};
  if (::pthread_create(&record->thread, nullptr, poolThreadMain, start) != 0) {
    delete start;
    return false;
  }
  // Named for whoever looks at the process (top, a debugger).
  ::pthread_setname_np(record->thread, "zyvel-serve");
  home.owner.store(record.get());
  s.pool.push_back(std::move(record));
  return true;
}

// The first call after none: the watchdog keeps an eye on the calls. Calls back to back find it
// awake, looking every kHandOverNs, and cost it nothing.
void firstCallBegins(Server& s) {
  // Read after the call was counted in busy, as the watchdog reads busy after saying it sleeps:
  // one of the two sees the other.
  if (s.watchdogStarted.load() && !s.watchdogAsleep.load()) return;
  std::lock_guard lock(s.mutex);
  if (!s.watchdogRunning && !s.stopping.load()) {
    auto* start = new ThreadStart{sp<Server>(&s), nullptr};
    if (::pthread_create(&s.watchdog, nullptr, watchdogMain, start) == 0) {
      ::pthread_setname_np(s.watchdog, "zyvel-watchdog");
      s.watchdogRunning = true;
      s.watchdogStarted.store(true);
    } else {
      delete start;
    }
  }
  s.watch.notify_one();
}

// Hands every home whose owner has been in a call for kHandOver to another thread.
void* watchdogMain(void* argument) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
  Server& s = *start->server;
  std::unique_lock lock(s.mutex);
  int quiet = kWatchdogQuietLooks;
  for (;;) {
    if (quiet >= kWatchdogQuietLooks) {
      // No call for a while: asleep until one begins, so that an idle server costs nothing.
      s.watchdogAsleep.store(true);
      s.watch.wait(lock, [&] { return s.stopped.load() || s.shares.busy() != 0; });
      s.watchdogAsleep.store(false);
      quiet = 0;
    }
    if (s.stopped.load()) return nullptr;
    s.watch.wait_for(lock, std::chrono::nanoseconds(kHandOverNs));
    if (s.stopped.load()) return nullptr;
    quiet = s.shares.busy() == 0 ? quiet + 1 : 0;
    const int64_t now = monotonicNs();
    for (auto& home : s.homes) {
      PoolThread* owner = home->owner.load();
      if (owner == nullptr) continue;
      const int64_t since = owner->callSinceNs.load();
      if (since != 0 && now - since >= kHandOverNs) {
        // The owner finds the home gone when its call is over, and waits for another.
        owner->home.store(nullptr);
        if (!ownerForLocked(s, *home)) {
          owner->home.store(home.get());  // no thread to spare: the owner keeps it
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Connections.

// The epoll set the listener, the timer and idle client connections are watched in.
int firstEpoll(const Server& s) { return s.homes.front()->epoll.get(); }

void closeConnection(Server& s, const sp<ServerConnection>& c) {
  ::epoll_ctl(c->home->epoll.get(), EPOLL_CTL_DEL, c->fd.get(), nullptr);
  {
    std::lock_guard lock(c->fdMutex);
    c->closed = true;
    c->fd.reset();
  }
  setClock(s, *c, false);
  {
    std::lock_guard lock(c->home->mutex);
    c->home->connections.erase(c->linkId());
  }
  bool rearmListener = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.connections.erase(c->linkId()) != 0) s.shares.release(&c->share);
    if (s.acceptPaused && s.connections.size() < s.options.maxConnections && !s.stopping.load()) {
      s.acceptPaused = false;
      rearmListener = true;
    }
  }
  if (rearmListener) {
    modifyInEpoll(firstEpoll(s), s.listenFd, EPOLLIN | EPOLLONESHOT, kListenToken);
  }
  linkClosed(*c);
  // After a stop the handler may belong to whatever serves next in this process.
  if (s.stopped.load()) return;
  std::function<void(uint64_t)> handler;
  {
    std::lock_guard lock(closedHandlerMutex);
    handler = closedHandler;
  }
  if (handler) handler(c->linkId());
  resumePaused(s);  // the budget this one held is free again
}

// Hands the connection back to epoll, for more bytes (and room for its output, when it has any).
void arm(Server& s, const sp<ServerConnection>& c) {
  setClock(s, *c, c->state.reader().midFrame());
  uint32_t events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  if (c->state.hasOutput()) events |= EPOLLOUT;
  // Once armed, another thread may own (and close) the connection: nothing of it is touched
  // after the hand-over but on failure, when nobody else can have it.
  const int fd = c->fd.get();
  const int epoll = c->home->epoll.get();
  c->handOver.fetch_add(1, std::memory_order_release);
  if (!modifyInEpoll(epoll, fd, events, c->linkId())) closeConnection(s, c);
}

// Waits for a budget to free. Meanwhile only the connection's end and room for its output are
// watched (a hang-up is reported whatever the mask): a client that went away gives back what
// its connection holds even while the budget keeps it waiting, and replies it waits for still go.
void park(Server& s, const sp<ServerConnection>& c) {
  const uint64_t fallsSeen = c->share.fallsSeen;
  {
    std::lock_guard lock(s.mutex);
    const uint32_t events = EPOLLONESHOT | (c->state.hasOutput() ? EPOLLOUT : 0u);
    c->handOver.fetch_add(1, std::memory_order_release);
    if (!modifyInEpoll(c->home->epoll.get(), c->fd.get(), events, c->linkId() | kParkedBit)) {
      ::shutdown(c->fd.get(), SHUT_RDWR);  // its next turn closes it
    }
    c->parked = true;
    s.paused.push_back(c);
    s.pausedCount.store(s.paused.size());
  }
  // A budget freed since the grant failed went by this list before the connection was in it.
  if (s.shares.fallsSoFar() != fallsSeen) resumePaused(s);
}

void handleOwned(Server& s, PoolThread* self, const sp<ServerConnection>& c);

// An event of a parked connection, unless a freed budget took it back meanwhile.
void handleParked(Server& s, PoolThread* self, uint64_t id, uint32_t events) {
  sp<ServerConnection> c;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.connections.find(id);
    if (it == s.connections.end() || !it->second->parked) return;
    c = it->second;
    c->parked = false;
    for (auto p = s.paused.begin(); p != s.paused.end(); ++p) {
      if (*p == c) {
        s.paused.erase(p);
        break;
      }
    }
    s.pausedCount.store(s.paused.size());
  }
  c->handOver.load(std::memory_order_acquire);
  // Gone, with the requests still unread in the socket: nobody is there to take their replies.
  if ((events & (EPOLLHUP | EPOLLERR)) != 0) return closeConnection(s, c);
  handleOwned(s, self, c);
}

enum class Read { kDrained, kMore, kPaused, kClosed };

// Reads what the socket holds, as far as the budgets allow.
Read readSome(Server& s, ServerConnection& c) {
  FrameReader& reader = c.state.reader();
  for (int round = 0; round < 4; ++round) {
    const size_t more = reader.growthNeeded();
    if (more != 0 && !grant(s, c, more)) return Read::kPaused;
    size_t room = 0;
    uint8_t* space = reader.space(&room);
    if (space == nullptr) return Read::kClosed;  // no memory for it: the connection goes
    ssize_t got = socketCalls.recv(c.fd.get(), space, room, MSG_DONTWAIT);
    if (got > 0) {
      reader.commit(static_cast<size_t>(got));
      // A read that did not fill the room emptied the socket: epoll reports what comes next.
      if (static_cast<size_t>(got) < room) return Read::kDrained;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::kDrained;
    return Read::kClosed;
  }
  return Read::kMore;
}

void handleConnection(Server& s, PoolThread* self, const sp<ServerConnection>& c) {
  ServerConnection& conn = *c;
  if (conn.flush() == ServedConnection::Io::kClosed) return closeConnection(s, c);  // by a stop

  Read read = Read::kDrained;
  // Asked to stop, nothing more is read or started, even before serveForever tears down.
  const bool stopping = s.stopping.load() || stopRequested.load();
  // A request already taken is served before more is read; a stop reads nothing new.
  if (!conn.stashed && !stopping) read = readSome(s, conn);
  if (read == Read::kClosed) return closeConnection(s, c);

  if (!conn.stashed) {
    switch (conn.state.next(&conn.stash)) {
      case ServedConnection::Step::kBroken:
        // What the peer may still take (this side's hello) says why the stream ends.
        conn.flush();
        return closeConnection(s, c);
      case ServedConnection::Step::kMore:
        recharge(s, conn);
        if (read == Read::kPaused) {
          setClock(s, conn, false);  // the server holds the stream up, not the client
          return park(s, c);
        }
        if (read == Read::kMore) return pushReady(s, c);
        return arm(s, c);
      case ServedConnection::Step::kRequest:
        conn.stashed = true;
        break;
    }
  }
  if (stopping) return;  // taken by no thread: the stop closes it
  if (conn.state.hasOutput()) {
    // The client has not taken the previous reply: one unread reply is all it may cost.
    recharge(s, conn);
    return arm(s, c);
  }
  bool first = false;
  if (!s.shares.startCall(*conn.share.user, &first)) {
    recharge(s, conn);
    // Handed back when a call ends; at once when one ended meanwhile.
    if (s.shares.waitForThread(c, *conn.share.user)) pushReady(s, c);
    return;
  }
  if (first) firstCallBegins(s);
  if (self != nullptr) self->callSinceNs.store(monotonicNs());

  Frame request = std::move(conn.stash);
  conn.stashed = false;
  conn.inServiceBytes = ParcelAccess::storageBytes(request.parcel);
  setClock(s, conn, false);  // the server holds the stream up now
  recharge(s, conn);
  conn.state.serve(request, s.root);
  request.parcel.clear();
  conn.inServiceBytes = 0;
  // Sent before the call counts as done: a stop waits for this reply, not only for the call.
  const bool gone = conn.flush() == ServedConnection::Io::kClosed;
  if (self != nullptr) {
    self->callSinceNs.store(0);
    const int64_t poll = s.pollNs.load(std::memory_order_relaxed);
    self->pollUntilNs = poll > 0 ? monotonicNs() + poll : 0;
  }

  s.shares.endCall(*conn.share.user);
  for (sp<RefBase>& e : s.shares.wakeWaiting()) {
    pushReady(s, sp<ServerConnection>(static_cast<ServerConnection*>(e.get())));
  }
  if (s.stopping.load()) {
    std::lock_guard lock(s.mutex);  // the stop checks for calls under it
    s.callEnded.notify_all();
  }

  if (gone) return closeConnection(s, c);
  recharge(s, conn);
  // Back to the event loop: a connection with more requests queued waits its turn behind
  // the others rather than keeping this thread.
  if (conn.state.reader().buffered() != 0) return pushReady(s, c);
  arm(s, c);
}

void acceptConnections(Server& s) {
  for (;;) {
    {
      std::lock_guard lock(s.mutex);
      if (s.stopping.load()) return;
      // Full: the listener is left unarmed and newcomers wait in the kernel's queue.
      if (s.connections.size() >= s.options.maxConnections) {
        s.acceptPaused = true;
        return;
      }
    }
    int fd = ::accept4(s.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE) && s.spare) {
        // Out of descriptors: take the client with the spare one and shut it, rather than leave
        // it queued and the listener ready for ever.
        s.spare.reset();
        UniqueFd refused(::accept4(s.listenFd, nullptr, nullptr, SOCK_CLOEXEC));
        const bool tookOne = refused.valid();
        refused.reset();
        s.spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (tookOne && s.spare) continue;
      }
      break;
    }
    UniqueFd socket(fd);
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) continue;
    sp<ServerConnection> c;
    {
      std::lock_guard lock(s.mutex);
      // Beyond its share a connection is accepted and closed at once: left in the kernel's
      // queue it would hold up everyone queued behind it.
      Shares::Charge share;
      if (!s.shares.admit(credentials.uid, &share)) continue;
      c = make<ServerConnection>(socket.release(), credentials.pid, credentials.uid);
      c->share = share;
      // Spread over the homes in turn; a home gets its owner with its first connection.
      Home& home = *s.homes[s.nextHome.fetch_add(1) % s.homes.size()];
      c->home = &home;
      if (home.owner.load() == nullptr && !ownerForLocked(s, home)) c->home = s.homes.front().get();
      s.connections.emplace(c->linkId(), c);
      std::lock_guard homeLock(c->home->mutex);
      c->home->connections.emplace(c->linkId(), c);
    }
    // The hello goes out at once; the socket is new, so it takes it.
    c->flush();
    const int socketFd = c->fd.get();
    c->handOver.fetch_add(1, std::memory_order_release);
    if (!addToEpoll(c->home->epoll.get(), socketFd, EPOLLIN | EPOLLRDHUP | EPOLLONESHOT,
                    c->linkId())) {
      closeConnection(s, c);
    }
  }
  modifyInEpoll(firstEpoll(s), s.listenFd, EPOLLIN | EPOLLONESHOT, kListenToken);
}

// ---------------------------------------------------------------------------------------------
// Housekeeping: frames begun and not finished, drops deferred, idle client connections.

void housekeeping(Server& s) {
  uint64_t expirations;
  while (::read(s.timer.get(), &expirations, sizeof(expirations)) > 0) {
  }
  const int64_t now = monotonicNs();
  const int64_t limit = s.frameDeadlineNs.load(std::memory_order_relaxed);
  bool clocks = false;
  std::vector<sp<ServerConnection>> late;
  {
    std::lock_guard lock(s.mutex);
    for (auto& [id, c] : s.connections) {
      const int64_t began = c->frameClockNs.load(std::memory_order_relaxed);
      if (began == 0) continue;
      if (limit > 0 && now - began > limit) {
        late.push_back(c);
      } else {
        clocks = true;
      }
    }
    for (auto it = s.watched.begin(); it != s.watched.end();) {
      it = it->second->open() ? std::next(it) : s.watched.erase(it);
    }
  }
  // Shut down, not closed: whoever owns the connection then sees its end and closes it.
  for (const sp<ServerConnection>& c : late) {
    setClock(s, *c, false);
    std::lock_guard lock(c->fdMutex);
    if (!c->closed) ::shutdown(c->fd.get(), SHUT_RDWR);
  }
  (void)clocks;
#ifdef __GLIBC__
  // Only once large calls have stopped for a tick: between calls that come one after another,
  // what is given back would be fetched again at once.
  if (s.shares.takeTrimWanted(now, kTickNs)) {
    releaseKeptBytes();
    ::malloc_trim(0);
  }
#endif
  const bool deferred = flushDeferredDrops() != 0;
  stopTimerUnlessNeeded(s, deferred || s.shares.trimWanted());
}

void watchIdle(const sp<Connection>& connection) {
  sp<Server> s = currentServer();
  if (!s || s->stopped.load()) return;
  bool added;
  {
    std::lock_guard lock(s->mutex);
    added = s->watched.emplace(connection->linkId(), connection).second;
  }
  connection->watch(firstEpoll(*s), added);
}

// The client side's idle connections, watched in the first home for the current server; a
// server that has stopped watches none.
class DefaultIdleWatch final : public IdleWatch {
 public:
  void watchIdle(const sp<Connection>& connection) override { ipc::watchIdle(connection); }
};

void handleWatched(Server& s, const sp<Connection>& connection) {
  bool closed = false;
  // Busy with a call: that call reads what came, and arms the watch again when it is done.
  if (!connection->readIdle(&closed, firstEpoll(s))) return;
  if (closed) {
    {
      std::lock_guard lock(s.mutex);
      s.watched.erase(connection->linkId());
    }
    connection->endIdle();
  }
}

// The thread is marked as busy meanwhile, so that a stop does not wait for it to finish a call
// that outlives the grace.
void handleOwned(Server& s, PoolThread* self, const sp<ServerConnection>& c) {
  self->inCall.store(true);
  handleConnection(s, self, c);
  self->inCall.store(false);
}

bool hasReady(Home& home) {
  std::lock_guard lock(home.mutex);
  return !home.ready.empty();
}

// One event of `home`, or its next ready connection; false when the thread is to end.
bool serveOnce(Server& s, PoolThread* self, Home& home) {
  sp<ServerConnection> next;
  {
    std::lock_guard lock(home.mutex);
    if (!home.ready.empty()) {
      next = std::move(home.ready.front());
      home.ready.pop_front();
    }
  }
  if (next) {
    handleOwned(s, self, next);
    return true;
  }
  epoll_event event{};
  int n = 0;
  if (self != nullptr && self->pollUntilNs != 0) {
    // A call came lately: the next is looked for a while before the thread sleeps, so that
    // calls back to back are taken without a wake-up.
    for (;;) {
      n = ::epoll_wait(home.epoll.get(), &event, 1, 0);
      if (n != 0) break;
      if (hasReady(home)) return true;
      if (monotonicNs() >= self->pollUntilNs) {
        self->pollUntilNs = 0;
        break;
      }
    }
  }
  if (n == 0) {
    home.waiting.fetch_add(1);
    n = ::epoll_wait(home.epoll.get(), &event, 1, -1);
    home.waiting.fetch_sub(1);
  }
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  switch (event.data.u64) {
    case kStopToken:
      return false;  // stays readable, so it reaches every thread
    case kListenToken:
      acceptConnections(s);
      return true;
    case kTimerToken:
      housekeeping(s);
      return true;
    case kKickToken: {
      uint64_t count;
      ssize_t ignored = ::read(home.kick.get(), &count, sizeof(count));
      (void)ignored;
      return true;
    }
    default:
      break;
  }
  if ((event.data.u64 & kParkedBit) != 0) {
    handleParked(s, self, event.data.u64 & ~kParkedBit, event.events);
    return true;
  }
  sp<ServerConnection> connection;
  sp<Connection> watched;
  {
    std::lock_guard lock(home.mutex);
    if (auto it = home.connections.find(event.data.u64); it != home.connections.end()) {
      connection = it->second;
    }
  }
  if (!connection) {
    std::lock_guard lock(s.mutex);
    if (auto w = s.watched.find(event.data.u64); w != s.watched.end()) watched = w->second;
  }
  if (connection) {
    connection->handOver.load(std::memory_order_acquire);
    handleOwned(s, self, connection);
  } else if (watched) {
    handleWatched(s, watched);
  }
  return true;
}

void serveHomes(Server& s, PoolThread* self) {
  for (;;) {
    if (s.stopped.load()) return;
    Home* home = self->home.load();
    if (home == nullptr || home->owner.load() != self) {
      // Relieved of its home while it was in a call: it waits until one needs it.
      std::unique_lock lock(s.mutex);
      if (self->home.load() == nullptr || self->home.load()->owner.load() != self) {
        self->home.store(nullptr);
        s.spares.push_back(self);
        s.assigned.wait(lock, [&] { return s.stopped.load() || self->home.load() != nullptr; });
        if (s.stopped.load()) return;
      }
      continue;
    }
    if (!serveOnce(s, self, *home)) return;
  }
}

void* poolThreadMain(void* argument) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
  serveHomes(*start->server, start->self);
  return nullptr;
}

// kPollAfterCallEnv, read once: a whole number of microseconds up to 100000; anything else is 0.
int64_t pollFromEnvironmentUs() {
  static const int64_t us = [] {
    const char* text = std::getenv(kPollAfterCallEnv);
    if (text == nullptr || *text == 0) return int64_t{0};
    int64_t value = 0;
    for (const char* c = text; *c != 0; ++c) {
      if (*c < '0' || *c > '9') return int64_t{0};
      value = value * 10 + (*c - '0');
      if (value > 100000) return int64_t{0};
    }
    return value;
  }();
  return us;
}

void mirrorOptions(Server& s) {
  s.shares.setLimits(s.options);
  const int64_t us = s.options.pollAfterCall.count() > 0 ? s.options.pollAfterCall.count()
                                                         : pollFromEnvironmentUs();
  s.pollNs.store(us > 0 ? us * 1000 : 0);
  s.frameDeadlineNs.store(std::chrono::nanoseconds(s.options.frameDeadline).count());
  s.stopGraceNs.store(std::chrono::nanoseconds(s.options.stopGrace).count());
}

// Replies of calls that ended go out as their clients take them, until the grace is over. The
// serving threads have left on the stop; a thread still busy with a connection's output shares
// it under the connection's descriptor lock. A descriptor polled here may have closed meanwhile
// (its number taken by another): that costs a wake-up, as the flush looks under the lock again.
void sendRepliesLeft(const std::vector<sp<ServerConnection>>& all, int64_t untilNs) {
  for (;;) {
    std::vector<pollfd> blocked;
    for (const sp<ServerConnection>& c : all) {
      if (c->flush() != ServedConnection::Io::kBlocked) continue;
      std::lock_guard lock(c->fdMutex);
      if (!c->closed) blocked.push_back(pollfd{c->fd.get(), POLLOUT, 0});
    }
    const int64_t left = untilNs - monotonicNs();
    if (blocked.empty() || left <= 0) return;
    ::poll(blocked.data(), blocked.size(), static_cast<int>((left + 999999) / 1000000));
  }
}

void raiseDescriptorLimit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kWantedDescriptors) return;
  limit.rlim_cur = limit.rlim_max < kWantedDescriptors ? limit.rlim_max : kWantedDescriptors;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// A forked child has none of its parent's threads: it starts afresh when it serves.
void forgetServerInChild() {
  new (&currentMutex) std::mutex;
  // Leaked on purpose: the parent's threads that it refers to do not exist here.
  new (&current) sp<Server>();
}

void teardown(const sp<Server>& s) {
  s->stopping.store(true);
  ::epoll_ctl(firstEpoll(*s), EPOLL_CTL_DEL, s->listenFd, nullptr);
  const int64_t graceNs = s->stopGraceNs.load();
  const int64_t graceEndsNs = monotonicNs() + graceNs;
  {
    // Calls in progress get the grace.
    std::unique_lock lock(s->mutex);
    s->callEnded.wait_for(lock, std::chrono::nanoseconds(graceNs),
                          [&] { return s->shares.busy() == 0; });
  }
  {
    std::vector<sp<ServerConnection>> open;
    {
      std::lock_guard lock(s->mutex);
      for (auto& [id, c] : s->connections) open.push_back(c);
    }
    sendRepliesLeft(open, graceEndsNs);
  }
  std::vector<sp<ServerConnection>> all;
  std::vector<PoolThread*> threads;
  std::vector<pthread_t> joinable;
  std::vector<pthread_t> detached;
  {
    std::lock_guard lock(s->mutex);
    for (auto& [id, c] : s->connections) all.push_back(c);
    for (auto& home : s->homes) {
      std::lock_guard homeLock(home->mutex);
      home->ready.clear();
      home->connections.clear();
    }
    s->paused.clear();
    s->pausedCount.store(0);
    s->shares.clearWaiting();
    s->watched.clear();
    for (auto& t : s->pool) threads.push_back(t.get());
    if (s->watchdogRunning) joinable.push_back(s->watchdog);
    s->stopped.store(true);
    s->assigned.notify_all();
    s->watch.notify_all();
  }
  // What was sent, or the grace ran out on: their clients see the end of the stream now and
  // give up with UNREACHABLE.
  for (const sp<ServerConnection>& c : all) {
    std::lock_guard lock(c->fdMutex);
    if (!c->closed) ::shutdown(c->fd.get(), SHUT_RDWR);
  }
  // A thread busy with a connection's input or output is done in moments and is waited for, or
  // it would close its connection while the process exits; only one in a call that outlived
  // the grace is left to it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(graceNs);
  for (PoolThread* t : threads) {
    while (t->inCall.load() && t->callSinceNs.load() == 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (t->inCall.load() ? detached : joinable).push_back(t->thread);
  }
  for (pthread_t t : joinable) ::pthread_join(t, nullptr);
  // A call that outlives the grace keeps its thread; the process goes on without it.
  for (pthread_t t : detached) ::pthread_detach(t);
  // Closed as each connection goes: one still owned by a call that outlived the grace closes
  // when that call is done, never under it.
  for (const sp<ServerConnection>& c : all) linkClosed(*c);
  {
    // The thread records stay with the server: a call that outlived the grace still uses its
    // own, and the server goes when the last of its threads does.
    std::lock_guard lock(s->mutex);
    s->connections.clear();
  }
  std::lock_guard lock(currentMutex);
  if (current == s) current = nullptr;
  setIdleWatch(nullptr);
}

}  // namespace

status_t startServing() {
  std::lock_guard lock(currentMutex);
  if (current) return OK;
  static const bool forkHandlerSet = ::pthread_atfork(nullptr, nullptr, forgetServerInChild) == 0;
  (void)forkHandlerSet;
  const int stop = stopEventFd();
  sp<Server> s = make<Server>();
  {
    std::lock_guard optionsLock(optionsMutex);
    s->options = currentOptions;
  }
  if (s->options.maxThreads == 0) s->options.maxThreads = 1;
  mirrorOptions(*s);
  // As many homes as the machine runs threads at once, within reason and the thread limit.
  unsigned homes = std::thread::hardware_concurrency();
  if (homes == 0) homes = 1;
  if (homes > kMaxHomes) homes = kMaxHomes;
  if (homes > s->options.maxThreads) homes = s->options.maxThreads;
  for (unsigned i = 0; i < homes; ++i) {
    auto home = std::make_unique<Home>();
    home->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    home->kick.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!home->epoll || !home->kick || !addToEpoll(home->epoll.get(), stop, EPOLLIN, kStopToken) ||
        !addToEpoll(home->epoll.get(), home->kick.get(), EPOLLIN | EPOLLET, kKickToken)) {
      return OUT_OF_RESOURCES;
    }
    s->homes.push_back(std::move(home));
  }
  s->timer.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  s->listenFd = listenerFd();
  s->root = rootObject();
  s->spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (stop < 0 || !s->timer || s->listenFd < 0) return OUT_OF_RESOURCES;
  if (!addToEpoll(firstEpoll(*s), s->listenFd, EPOLLIN | EPOLLONESHOT, kListenToken) ||
      !addToEpoll(firstEpoll(*s), s->timer.get(), EPOLLIN, kTimerToken)) {
    return OUT_OF_RESOURCES;
  }
  raiseDescriptorLimit();
  {
    std::lock_guard serverLock(s->mutex);
    if (!ownerForLocked(*s, *s->homes.front())) return OUT_OF_RESOURCES;
  }
  current = s;
  static DefaultIdleWatch idleWatch;
  setIdleWatch(&idleWatch);
  return OK;
}

void needHousekeeping() {
  if (sp<Server> s = currentServer()) ensureTimer(*s);
}

void runDetached(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  pthread_t thread;
  auto run = [](void* argument) -> void* {
    std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(argument));
    (*owned)();
    return nullptr;
  };
  if (::pthread_create(&thread, nullptr, run, heap) != 0) {
    delete heap;
    return;
  }
  ::pthread_detach(thread);
}

ServerCounts serverCounts() {
  ServerCounts counts;
  sp<Server> s = currentServer();
  if (!s) return counts;
  std::lock_guard lock(s->mutex);
  counts.connections = s->connections.size();
  counts.threads = s->pool.size();  // every thread it started, owners and spares alike
  counts.busy = s->shares.busy();
  counts.chargedBytes = s->shares.chargedBytes();
  return counts;
}

}  // namespace ipc

void setConnectionClosedHandler(std::function<void(uint64_t connection)> handler) {
  std::lock_guard lock(ipc::closedHandlerMutex);
  ipc::closedHandler = std::move(handler);
}

void setServeOptions(const ServeOptions& options) {
  {
    std::lock_guard lock(ipc::optionsMutex);
    ipc::currentOptions = options;
  }
  if (sp<ipc::Server> s = ipc::currentServer()) {
    std::lock_guard lock(s->mutex);
    s->options = options;
    if (s->options.maxThreads == 0) s->options.maxThreads = 1;
    mirrorOptions(*s);
  }
}

status_t listenAt(const char* socketPath, const sp<IVorrel>& rootObject) {
  return listenAt(socketPath, rootObject, 0600);
}

status_t listenAt(const char* socketPath, const sp<IVorrel>& rootObject, mode_t mode) {
  if (socketPath == nullptr) return BAD_VALUE;
  if (status_t status = ipc::createListener(socketPath, rootObject, mode); status != OK) {
    return status;
  }
  return ipc::startServing();
}

status_t listenOn(int socket, const sp<IVorrel>& rootObject) {
  if (socket < 0) return BAD_VALUE;
  if (status_t status = ipc::adoptListener(socket, rootObject); status != OK) return status;
  return ipc::startServing();
}

void stopServing() {
  ipc::stopRequested.store(true);
  int fd = ipc::stopFd.load();
  if (fd >= 0) {
    uint64_t one = 1;
    ssize_t ignored = ::write(fd, &one, sizeof(one));
    (void)ignored;
  }
}

status_t serveForever(const ServeOptions& options) {
  setServeOptions(options);
  return serveForever();
}

status_t serveForever() {
  using namespace ipc;
  // Made before the stop flag is read, so that a stop that comes in between is seen either way.
  const int stop = stopEventFd();
  if (stop < 0) return OUT_OF_RESOURCES;
  status_t status = OK;
  if (!stopRequested.load()) {
    status = ensureListener();
    if (status == OK) status = startServing();
  }
  sp<Server> s = currentServer();
  while (status == OK && !stopRequested.load()) {
    pollfd p{stop, POLLIN, 0};
    ::poll(&p, 1, -1);
  }
  if (s && status == OK) teardown(s);
  if (status == OK) closeListener();
  uint64_t count;
  while (::read(stop, &count, sizeof(count)) > 0) {
  }
  stopRequested.store(false);
  return status;
}

}  // namespace zyvel
