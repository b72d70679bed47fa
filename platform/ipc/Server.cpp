// SPDX-License-Identifier: MIT
// The server loop. A pool of threads shares one epoll set in which every connection is armed
// one-shot, so that exactly one thread, or one queue, owns a connection at any moment: armed in
// epoll, handled by a thread, or waiting in the ready, paused or waiting list.
//
// A thread takes one event, reads what the connection sent, serves at most one request of it and
// goes back for the next event or the next connection in the ready list, so that no connection
// keeps a thread from the others. Connections, bytes and threads are shared out by user: see
// ServeOptions.
#include "ipc/Server.h"

#include <fcntl.h>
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
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "ipc/Connection.h"
#include "ipc/Deadline.h"
#include "ipc/DirectoryClient.h"
#include "ipc/Endpoint.h"
#include "ipc/ObjectTable.h"
#include "ipc/ParcelAccess.h"
#include "ipc/ServedConnection.h"
#include "ipc/SocketCalls.h"
#include "ipc/UniqueFd.h"

namespace zyvel {
namespace ipc {

extern std::atomic<void (*)(const sp<Connection>&)> idleConnectionWatcher;

namespace {

// Epoll tokens of the server's own descriptors; link ids fill the rest.
constexpr uint64_t kTokenBit = uint64_t{1} << 63;
constexpr uint64_t kListenToken = kTokenBit | 1;
constexpr uint64_t kStopToken = kTokenBit | 2;
constexpr uint64_t kTimerToken = kTokenBit | 3;
constexpr uint64_t kKickToken = kTokenBit | 4;

// How often the housekeeping runs while something needs it (a frame begun, a drop deferred).
constexpr int64_t kTickNs = 250 * 1000000LL;
// The descriptors a serving process wants: its connections and the ones it makes itself.
constexpr rlim_t kWantedDescriptors = 16384;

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
    std::lock_guard lock(fdMutex);
    if (!closed) (void)state.flush([this](iovec* iov, size_t n) { return writeSome(iov, n); });
  }
  String8 peerEndpoint() const override { return state.peerEndpoint(); }

  ssize_t writeSome(iovec* iov, size_t count) {
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = count;
    return socketCalls.sendmsg(fd.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ServedConnection::Io flush() {
    return state.flush([this](iovec* iov, size_t n) { return writeSome(iov, n); });
  }

  UniqueFd fd;
  ServedConnection state;
  // Held while the descriptor is written from another thread than the owner, and while it is
  // closed: a number closed here may belong to another connection a moment later.
  std::mutex fdMutex;
  bool closed = false;

  // Owned by whoever owns the connection.
  bool stashed = false;  // a request taken that waits for a thread or for the previous reply
  Frame stash;
  size_t inServiceBytes = 0;
  bool other = false;
  // Guarded by the server's lock.
  size_t charged = 0;
  // When the frame being received began, while the server waits for the rest; 0 otherwise.
  std::atomic<int64_t> frameClockNs{0};
};

struct Server;
void setClock(Server& s, ServerConnection& c, bool running);

struct User {
  size_t connections = 0;
  size_t bytes = 0;
  unsigned inService = 0;
};

struct PoolThread {
  pthread_t thread;
  bool inCall = false;
};

struct Server : RefBase {
  std::mutex mutex;
  std::condition_variable callEnded;
  ServeOptions options;
  UniqueFd epoll;
  UniqueFd timer;
  UniqueFd kick;
  int listenFd = -1;
  sp<IVorrel> root;
  uid_t ownUid = 0;

  std::vector<std::unique_ptr<PoolThread>> pool;
  unsigned busy = 0;
  std::atomic<unsigned> idle{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> stopped{false};

  std::unordered_map<uint64_t, sp<ServerConnection>> connections;
  std::unordered_map<uid_t, User> users;
  size_t otherConnections = 0;
  size_t otherBytes = 0;
  size_t chargedBytes = 0;
  bool acceptPaused = false;
  std::deque<sp<ServerConnection>> ready;
  std::deque<sp<ServerConnection>> paused;
  std::deque<sp<ServerConnection>> waiting;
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

void wakeOne(Server& s) {
  uint64_t one = 1;
  ssize_t ignored = ::write(s.kick.get(), &one, sizeof(one));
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

void pushReady(Server& s, sp<ServerConnection> c) {
  bool wake = false;
  {
    std::lock_guard lock(s.mutex);
    s.ready.push_back(std::move(c));
    wake = s.idle.load(std::memory_order_relaxed) != 0;
  }
  if (wake) wakeOne(s);
}

// ---------------------------------------------------------------------------------------------
// Budgets: bytes a connection holds are charged to its user (and to all others together).

bool isOther(const Server& s, uid_t uid) { return uid != 0 && uid != s.ownUid; }

void applyChargeLocked(Server& s, ServerConnection& c, size_t charge) {
  User& user = s.users[c.state.caller().uid];
  if (charge >= c.charged) {
    const size_t more = charge - c.charged;
    user.bytes += more;
    s.chargedBytes += more;
    if (c.other) s.otherBytes += more;
  } else {
    const size_t less = c.charged - charge;
    user.bytes -= less;
    s.chargedBytes -= less;
    if (c.other) s.otherBytes -= less;
  }
  c.charged = charge;
}

size_t chargeOf(ServerConnection& c) {
  return c.state.reader().storageBytes() + c.state.outputBytes() + c.inServiceBytes +
         (c.stashed ? ParcelAccess::storageBytes(c.stash.parcel) : 0);
}

// Paused connections get another go: a few at a time, each tries again, and those still over
// their budget wait again.
void resumePaused(Server& s) {
  std::vector<sp<ServerConnection>> resumed;
  {
    std::lock_guard lock(s.mutex);
    for (int i = 0; i < 8 && !s.paused.empty(); ++i) {
      resumed.push_back(std::move(s.paused.front()));
      s.paused.pop_front();
    }
  }
  for (sp<ServerConnection>& p : resumed) pushReady(s, std::move(p));
}

// Brings the connection's charge up to date; paused connections get another go when it fell.
void recharge(Server& s, ServerConnection& c) {
  const size_t charge = chargeOf(c);
  bool fell;
  {
    std::lock_guard lock(s.mutex);
    fell = charge < c.charged;
    applyChargeLocked(s, c, charge);
  }
  if (fell) resumePaused(s);
}

// Whether the connection may take `more` bytes of storage now; they are charged when it may.
bool grant(Server& s, ServerConnection& c, size_t more) {
  std::lock_guard lock(s.mutex);
  const User& user = s.users[c.state.caller().uid];
  // A user with nothing held yet always gets one largest frame's worth.
  const bool first = user.bytes == 0;
  if (!first && user.bytes + more > s.options.bytesPerUser) return false;
  if (!first && c.other && s.otherBytes + more > s.options.bytesOfOthers) return false;
  applyChargeLocked(s, c, c.charged + more);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Threads.

void* poolThreadMain(void* argument);

struct ThreadStart {
  sp<Server> server;
  PoolThread* self;
};

// Called with the server's lock held.
void startThreadLocked(Server& s) {
  if (s.stopping.load() || s.pool.size() >= s.options.maxThreads) return;
  auto record = std::make_unique<PoolThread>();
  auto* start = new ThreadStart{sp<Server>(&s), record.get()};
  if (::pthread_create(&record->thread, nullptr, poolThreadMain, start) != 0) {
    delete start;
    return;
  }
  s.pool.push_back(std::move(record));
}

// About to serve a call: when no other thread waits for events, start one (up to the maximum),
// so that a long call does not hold up the other clients.
void growPoolIfBusy(Server& s) {
  if (s.idle.load(std::memory_order_relaxed) != 0) return;
  std::lock_guard lock(s.mutex);
  startThreadLocked(s);
}

// Whether a call of `uid` may start: the last threads are kept for users with no call going.
bool mayStartCallLocked(const Server& s, uid_t uid) {
  const unsigned max = s.options.maxThreads;
  // Never more than a quarter: a small pool still serves one user's calls side by side.
  const unsigned reserved =
      s.options.reservedThreads < max / 4 ? s.options.reservedThreads : max / 4;
  if (s.busy + reserved < max) return true;
  auto it = s.users.find(uid);
  return s.busy < max && (it == s.users.end() || it->second.inService == 0);
}

// ---------------------------------------------------------------------------------------------
// Connections.

void closeConnection(Server& s, const sp<ServerConnection>& c) {
  ::epoll_ctl(s.epoll.get(), EPOLL_CTL_DEL, c->fd.get(), nullptr);
  {
    std::lock_guard lock(c->fdMutex);
    c->closed = true;
    c->fd.reset();
  }
  setClock(s, *c, false);
  bool rearmListener = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.connections.erase(c->linkId()) != 0) {
      User& user = s.users[c->state.caller().uid];
      --user.connections;
      if (c->other) --s.otherConnections;
      applyChargeLocked(s, *c, 0);
      if (user.connections == 0 && user.bytes == 0 && user.inService == 0) {
        s.users.erase(c->state.caller().uid);
      }
    }
    if (s.acceptPaused && s.connections.size() < s.options.maxConnections && !s.stopping.load()) {
      s.acceptPaused = false;
      rearmListener = true;
    }
  }
  if (rearmListener) {
    modifyInEpoll(s.epoll.get(), s.listenFd, EPOLLIN | EPOLLONESHOT, kListenToken);
  }
  linkClosed(*c);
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
  if (!modifyInEpoll(s.epoll.get(), c->fd.get(), events, c->linkId())) closeConnection(s, c);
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

void handleConnection(Server& s, const sp<ServerConnection>& c) {
  ServerConnection& conn = *c;
  if (conn.flush() == ServedConnection::Io::kClosed) return closeConnection(s, c);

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
          std::lock_guard lock(s.mutex);
          s.paused.push_back(c);
          return;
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
  const uid_t uid = conn.state.caller().uid;
  {
    std::lock_guard lock(s.mutex);
    if (!mayStartCallLocked(s, uid)) {
      applyChargeLocked(s, conn, chargeOf(conn));
      s.waiting.push_back(c);
      return;
    }
    ++s.busy;
    ++s.users[uid].inService;
  }
  growPoolIfBusy(s);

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

  std::vector<sp<ServerConnection>> eligible;
  {
    std::lock_guard lock(s.mutex);
    --s.busy;
    --s.users[uid].inService;
    for (auto it = s.waiting.begin(); it != s.waiting.end();) {
      if (mayStartCallLocked(s, (*it)->state.caller().uid)) {
        eligible.push_back(std::move(*it));
        it = s.waiting.erase(it);
      } else {
        ++it;
      }
    }
  }
  s.callEnded.notify_all();
  for (sp<ServerConnection>& e : eligible) pushReady(s, std::move(e));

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
      const bool other = isOther(s, credentials.uid);
      User& user = s.users[credentials.uid];
      // Beyond its share a connection is accepted and closed at once: left in the kernel's
      // queue it would hold up everyone queued behind it.
      if (other && (user.connections >= s.options.maxConnectionsPerUser ||
                    s.otherConnections >= s.options.maxConnectionsOfOthers)) {
        if (user.connections == 0 && user.bytes == 0) s.users.erase(credentials.uid);
        continue;
      }
      c = make<ServerConnection>(socket.release(), credentials.pid, credentials.uid);
      c->other = other;
      ++user.connections;
      if (other) ++s.otherConnections;
      s.connections.emplace(c->linkId(), c);
    }
    // The hello goes out at once; the socket is new, so it takes it.
    c->flush();
    if (!addToEpoll(s.epoll.get(), c->fd.get(), EPOLLIN | EPOLLRDHUP | EPOLLONESHOT,
                    c->linkId())) {
      closeConnection(s, c);
    }
  }
  modifyInEpoll(s.epoll.get(), s.listenFd, EPOLLIN | EPOLLONESHOT, kListenToken);
}

// ---------------------------------------------------------------------------------------------
// Housekeeping: frames begun and not finished, drops deferred, idle client connections.

void housekeeping(Server& s) {
  uint64_t expirations;
  while (::read(s.timer.get(), &expirations, sizeof(expirations)) > 0) {
  }
  const int64_t now = monotonicNs();
  const int64_t limit = static_cast<int64_t>(s.options.frameDeadline.count()) * 1000000;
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
  const bool deferred = flushDeferredDrops() != 0;
  stopTimerUnlessNeeded(s, deferred);
}

void watchIdle(const sp<Connection>& connection) {
  sp<Server> s = currentServer();
  if (!s || s->stopped.load()) return;
  bool added;
  {
    std::lock_guard lock(s->mutex);
    added = s->watched.emplace(connection->linkId(), connection).second;
  }
  const uint32_t events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  if (added) {
    addToEpoll(s->epoll.get(), connection->fd(), events, connection->linkId());
  } else {
    modifyInEpoll(s->epoll.get(), connection->fd(), events, connection->linkId());
  }
}

void handleWatched(Server& s, const sp<Connection>& connection) {
  bool closed = false;
  // Busy with a call: that call reads what came, and arms the watch again when it is done.
  if (!connection->readIdle(&closed)) return;
  if (closed) {
    {
      std::lock_guard lock(s.mutex);
      s.watched.erase(connection->linkId());
    }
    connection->close();
    // The directory went away with this process's names: they go to the next one.
    if (reachesDirectory(connection->path().view())) directoryLost();
    return;
  }
  modifyInEpoll(s.epoll.get(), connection->fd(), EPOLLIN | EPOLLRDHUP | EPOLLONESHOT,
                connection->linkId());
}

// The thread is marked as busy meanwhile, so that a stop does not wait for it to finish a call
// that outlives the grace.
void handleOwned(Server& s, PoolThread* self, const sp<ServerConnection>& c) {
  {
    std::lock_guard lock(s.mutex);
    self->inCall = true;
  }
  handleConnection(s, c);
  std::lock_guard lock(s.mutex);
  self->inCall = false;
}

void serveEvents(Server& s, PoolThread* self) {
  for (;;) {
    if (s.stopped.load(std::memory_order_relaxed)) return;
    sp<ServerConnection> next;
    bool more = false;
    {
      std::lock_guard lock(s.mutex);
      if (!s.ready.empty()) {
        next = std::move(s.ready.front());
        s.ready.pop_front();
        more = !s.ready.empty();
      }
    }
    if (next) {
      if (more && s.idle.load(std::memory_order_relaxed) != 0) wakeOne(s);
      handleOwned(s, self, next);
      continue;
    }
    epoll_event event{};
    s.idle.fetch_add(1, std::memory_order_relaxed);
    int n = ::epoll_wait(s.epoll.get(), &event, 1, -1);
    s.idle.fetch_sub(1, std::memory_order_relaxed);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    switch (event.data.u64) {
      case kStopToken:
        return;  // stays readable, so it reaches every thread of the pool
      case kListenToken:
        acceptConnections(s);
        continue;
      case kTimerToken:
        housekeeping(s);
        continue;
      case kKickToken: {
        uint64_t count;
        ssize_t ignored = ::read(s.kick.get(), &count, sizeof(count));
        (void)ignored;
        continue;
      }
      default:
        break;
    }
    sp<ServerConnection> connection;
    sp<Connection> watched;
    {
      std::lock_guard lock(s.mutex);
      if (auto it = s.connections.find(event.data.u64); it != s.connections.end()) {
        connection = it->second;
      } else if (auto w = s.watched.find(event.data.u64); w != s.watched.end()) {
        watched = w->second;
      }
    }
    if (connection) {
      handleOwned(s, self, connection);
    } else if (watched) {
      handleWatched(s, watched);
    }
  }
}

void* poolThreadMain(void* argument) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
  serveEvents(*start->server, start->self);
  return nullptr;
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
  ::epoll_ctl(s->epoll.get(), EPOLL_CTL_DEL, s->listenFd, nullptr);
  {
    // Calls in progress get the grace; their replies go out as they finish.
    std::unique_lock lock(s->mutex);
    s->callEnded.wait_for(lock, s->options.stopGrace, [&] { return s->busy == 0; });
  }
  std::vector<sp<ServerConnection>> all;
  std::vector<pthread_t> joinable;
  std::vector<pthread_t> detached;
  {
    std::lock_guard lock(s->mutex);
    for (auto& [id, c] : s->connections) all.push_back(c);
    s->ready.clear();
    s->paused.clear();
    s->waiting.clear();
    s->watched.clear();
    for (auto& t : s->pool) (t->inCall ? detached : joinable).push_back(t->thread);
    s->stopped.store(true);
  }
  // Their clients see the end of the stream at once and give up with UNREACHABLE.
  for (const sp<ServerConnection>& c : all) {
    std::lock_guard lock(c->fdMutex);
    if (!c->closed) ::shutdown(c->fd.get(), SHUT_RDWR);
  }
  for (pthread_t t : joinable) ::pthread_join(t, nullptr);
  // A call that outlives the grace keeps its thread; the process goes on without it.
  for (pthread_t t : detached) ::pthread_detach(t);
  for (const sp<ServerConnection>& c : all) {
    linkClosed(*c);
    std::lock_guard lock(c->fdMutex);
    c->closed = true;
    c->fd.reset();
  }
  {
    std::lock_guard lock(s->mutex);
    s->connections.clear();
    s->pool.clear();
  }
  std::lock_guard lock(currentMutex);
  if (current == s) current = nullptr;
  idleConnectionWatcher.store(nullptr);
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
  s->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  s->timer.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  s->kick.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  s->listenFd = listenerFd();
  s->root = rootObject();
  s->ownUid = ::geteuid();
  s->spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (stop < 0 || !s->epoll || !s->timer || !s->kick || s->listenFd < 0) return OUT_OF_RESOURCES;
  if (!addToEpoll(s->epoll.get(), s->listenFd, EPOLLIN | EPOLLONESHOT, kListenToken) ||
      !addToEpoll(s->epoll.get(), stop, EPOLLIN, kStopToken) ||
      !addToEpoll(s->epoll.get(), s->timer.get(), EPOLLIN, kTimerToken) ||
      !addToEpoll(s->epoll.get(), s->kick.get(), EPOLLIN | EPOLLET, kKickToken)) {
    return OUT_OF_RESOURCES;
  }
  raiseDescriptorLimit();
  {
    std::lock_guard serverLock(s->mutex);
    startThreadLocked(*s);
    if (s->pool.empty()) return OUT_OF_RESOURCES;
  }
  current = s;
  idleConnectionWatcher.store(watchIdle);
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
  counts.threads = s->pool.size();
  counts.busy = s->busy;
  counts.chargedBytes = s->chargedBytes;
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
  }
}

status_t listenAt(const char* socketPath, const sp<IVorrel>& rootObject) {
  if (socketPath == nullptr) return BAD_VALUE;
  if (status_t status = ipc::createListener(socketPath, rootObject); status != OK) return status;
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
