// SPDX-License-Identifier: MIT
#include "ipc/Server.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "ipc/Endpoint.h"
#include "ipc/SocketCalls.h"
#include "ipc/UniqueFd.h"

namespace zyvel {
namespace ipc {
namespace {

thread_local Caller currentCall;

// Sets the caller for the length of one served call; nested in-process calls restore theirs.
class CallerScope {
 public:
  explicit CallerScope(const Caller& caller) : saved_(currentCall) { currentCall = caller; }
  ~CallerScope() { currentCall = saved_; }
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  Caller saved_;
};

}  // namespace

status_t serveRequest(const uint8_t* body, size_t size, const sp<IVorrel>& context,
                      const Caller& caller, Parcel* reply) {
  RequestView request = parseRequest(body, size);
  sp<IVorrel> target = request.object == 0 ? context : localObject(request.object);
  if (!target) return NOT_FOUND;
  Parcel data;
  if (status_t status = data.setBytes(request.parcel, request.parcelSize); status != OK) {
    return status;
  }
  CallerScope scope(caller);
  return target->invoke(request.code, data, reply, request.flags);
}

status_t RequestHandler::receive(const uint8_t* bytes, size_t size, std::vector<uint8_t>* out) {
  for (;;) {
    const uint8_t* body = nullptr;
    size_t length = 0;
    FrameAssembler::Result result;
    while ((result = requests_.next(&body, &length)) == FrameAssembler::Result::kFrame) {
      Parcel reply;
      status_t status = serveRequest(body, length, context_, caller_, &reply);
      uint8_t prefix[kReplyPrefixBytes];
      encodeReplyPrefix(prefix, status, reply.byteCount());
      out->insert(out->end(), prefix, prefix + sizeof(prefix));
      out->insert(out->end(), reply.bytes(), reply.bytes() + reply.byteCount());
    }
    if (result == FrameAssembler::Result::kBadFrame) return requests_.error();
    if (size == 0) return OK;
    size_t room = 0;
    uint8_t* space = requests_.space(&room);
    size_t take = room < size ? room : size;
    std::memcpy(space, bytes, take);
    requests_.commit(take);
    bytes += take;
    size -= take;
  }
}

namespace {

// ---------------------------------------------------------------------------------------------
// The server loop.

struct ServerConnection {
  UniqueFd fd;
  Caller caller;
  FrameAssembler requests{FrameType::kRequest};
  // A reply the client has not taken yet: its prefix and parcel, and how much of both went out.
  uint8_t pendingPrefix[kReplyPrefixBytes] = {};
  Parcel pendingReply;
  size_t pendingSent = 0;
  bool pending = false;
  // Passed between threads through epoll (EPOLLONESHOT): the kernel orders the hand-over, this
  // says so to the language and to race checkers, for nothing on x86.
  std::atomic<uint32_t> handOver{0};
};

struct Server {
  std::mutex mutex;
  bool running = false;
  bool stopping = false;
  UniqueFd epoll;
  int listenFd = -1;
  sp<IVorrel> context;
  ServeOptions options;
  unsigned threads = 0;
  std::vector<pthread_t> extraThreads;
  std::unordered_map<uint64_t, std::unique_ptr<ServerConnection>> connections;
  // Held open so that running out of descriptors still lets a connection be accepted and shut.
  UniqueFd spare;
  std::atomic<unsigned> idle{0};
  std::atomic<uint32_t> listenerHandOver{0};  // as ServerConnection::handOver
};

Server& server() {
  static Server* const instance = new Server;  // serving threads may outlive main()
  return *instance;
}

std::atomic<uint64_t> nextConnectionId{1};
std::atomic<int> stopFd{-1};
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "stopServing() runs in signal handlers");

// Distinguish the listener and the stop event from connections in epoll's data.
char listenToken;
char stopToken;

std::mutex closedHandlerMutex;
std::function<void(uint64_t)> closedHandler;

bool rearm(Server& s, ServerConnection* c, uint32_t events) {
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.ptr = c;
  // Once rearmed, another thread may own (and close) the connection: nothing of it is touched
  // after the hand-over.
  int fd = c->fd.get();
  c->handOver.fetch_add(1, std::memory_order_release);
  return ::epoll_ctl(s.epoll.get(), EPOLL_CTL_MOD, fd, &event) == 0;
}

void closeConnection(Server& s, ServerConnection* c) {
  uint64_t id = c->caller.connection;
  ::epoll_ctl(s.epoll.get(), EPOLL_CTL_DEL, c->fd.get(), nullptr);
  {
    std::lock_guard lock(s.mutex);
    s.connections.erase(id);
  }
  std::function<void(uint64_t)> handler;
  {
    std::lock_guard lock(closedHandlerMutex);
    handler = closedHandler;
  }
  if (handler) handler(id);
}

enum class Io { kDone, kBlocked, kClosed };

// Sends what is left of the pending reply without waiting.
Io flushPending(ServerConnection* c) {
  const size_t total = sizeof(c->pendingPrefix) + c->pendingReply.byteCount();
  while (c->pendingSent < total) {
    iovec iov[2];
    size_t count = 0;
    if (c->pendingSent < sizeof(c->pendingPrefix)) {
      iov[count++] = {c->pendingPrefix + c->pendingSent, sizeof(c->pendingPrefix) - c->pendingSent};
      if (c->pendingReply.byteCount() > 0) {
        iov[count++] = {const_cast<uint8_t*>(c->pendingReply.bytes()), c->pendingReply.byteCount()};
      }
    } else {
      size_t offset = c->pendingSent - sizeof(c->pendingPrefix);
      iov[count++] = {const_cast<uint8_t*>(c->pendingReply.bytes()) + offset,
                      c->pendingReply.byteCount() - offset};
    }
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = count;
    ssize_t sent = socketCalls.sendmsg(c->fd.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::kBlocked;
      return Io::kClosed;
    }
    c->pendingSent += static_cast<size_t>(sent);
  }
  c->pending = false;
  c->pendingSent = 0;
  c->pendingReply = Parcel();  // gives back the buffer of a large reply
  return Io::kDone;
}

void growPoolIfBusy(Server& s);

// Serves every complete request already received, one reply at a time: the next request waits
// until the client has taken the previous reply, so a client that does not read costs one reply.
Io serveBuffered(Server& s, ServerConnection* c) {
  for (;;) {
    // Once stopping, requests already received wait: a client that keeps them coming (slow calls
    // back to back) would otherwise hold this thread, and so the stop, for as long as it likes.
    if (stopRequested.load(std::memory_order_relaxed)) return Io::kDone;
    const uint8_t* body = nullptr;
    size_t size = 0;
    FrameAssembler::Result result = c->requests.next(&body, &size);
    if (result == FrameAssembler::Result::kIncomplete) return Io::kDone;
    if (result == FrameAssembler::Result::kBadFrame) return Io::kClosed;
    growPoolIfBusy(s);
    Parcel reply;
    status_t status = serveRequest(body, size, s.context, c->caller, &reply);
    encodeReplyPrefix(c->pendingPrefix, status, reply.byteCount());
    c->pendingReply = std::move(reply);
    c->pendingSent = 0;
    c->pending = true;
    if (Io io = flushPending(c); io != Io::kDone) return io;
  }
}

// Runs on the one thread that took this connection's event (EPOLLONESHOT).
void handleConnection(Server& s, ServerConnection* c) {
  bool drained = false;
  for (;;) {
    Io io = c->pending ? flushPending(c) : Io::kDone;
    if (io == Io::kDone) io = serveBuffered(s, c);
    if (io == Io::kBlocked) {
      if (!rearm(s, c, EPOLLOUT)) closeConnection(s, c);
      return;
    }
    if (io == Io::kClosed) return closeConnection(s, c);
    // A read that did not fill the room emptied the socket; epoll reports whatever comes next,
    // which saves a read that would only say EAGAIN.
    if (drained || stopRequested.load(std::memory_order_relaxed)) break;
    size_t room = 0;
    uint8_t* space = c->requests.space(&room);
    ssize_t got = socketCalls.recv(c->fd.get(), space, room, MSG_DONTWAIT);
    if (got > 0) {
      c->requests.commit(static_cast<size_t>(got));
      drained = static_cast<size_t>(got) < room;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return closeConnection(s, c);
  }
  if (!rearm(s, c, EPOLLIN)) closeConnection(s, c);
}

void acceptConnections(Server& s) {
  for (;;) {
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
        // EMFILE comes before the check for a waiting client: when nobody was waiting, going
        // round again would spin for as long as the descriptors stay taken.
        if (tookOne && s.spare) continue;
      }
      break;
    }
    UniqueFd connection(fd);
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) continue;
    auto c = std::make_unique<ServerConnection>();
    c->fd = std::move(connection);
    c->caller.pid = credentials.pid;
    c->caller.uid = credentials.uid;
    c->caller.connection = nextConnectionId.fetch_add(1, std::memory_order_relaxed);
    ServerConnection* raw = c.get();
    {
      std::lock_guard lock(s.mutex);
      if (s.connections.size() >= s.options.maxConnections) continue;  // closed at once
      s.connections.emplace(raw->caller.connection, std::move(c));
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.ptr = raw;
    raw->handOver.fetch_add(1, std::memory_order_release);
    if (::epoll_ctl(s.epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
      std::lock_guard lock(s.mutex);
      s.connections.erase(raw->caller.connection);
    }
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.ptr = &listenToken;
  s.listenerHandOver.fetch_add(1, std::memory_order_release);
  ::epoll_ctl(s.epoll.get(), EPOLL_CTL_MOD, s.listenFd, &event);
}

void serveEvents(Server& s) {
  for (;;) {
    epoll_event event{};
    s.idle.fetch_add(1, std::memory_order_relaxed);
    int n = ::epoll_wait(s.epoll.get(), &event, 1, -1);
    s.idle.fetch_sub(1, std::memory_order_relaxed);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) continue;
    // The stop event stays readable, so it reaches every thread of the pool.
    if (event.data.ptr == &stopToken) return;
    if (event.data.ptr == &listenToken) {
      s.listenerHandOver.load(std::memory_order_acquire);
      acceptConnections(s);
      continue;
    }
    auto* connection = static_cast<ServerConnection*>(event.data.ptr);
    connection->handOver.load(std::memory_order_acquire);
    handleConnection(s, connection);
  }
}

void* poolThread(void*) {
  serveEvents(server());
  return nullptr;
}

// About to make a call: when no other thread waits for events, start one (up to the maximum),
// so that a long call does not hold up the other clients.
void growPoolIfBusy(Server& s) {
  if (s.idle.load(std::memory_order_relaxed) != 0) return;
  std::lock_guard lock(s.mutex);
  if (s.stopping || s.threads >= s.options.maxThreads) return;
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, poolThread, nullptr) != 0) return;
  s.extraThreads.push_back(thread);
  ++s.threads;
}

int stopEventFd() {
  static const int fd = [] {
    int created = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stopFd.store(created);
    return created;
  }();
  return fd;
}

bool addToEpoll(int epoll, int fd, uint32_t events, void* token) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = token;
  return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace
}  // namespace ipc

Caller currentCaller() { return ipc::currentCall; }

void setConnectionClosedHandler(std::function<void(uint64_t connection)> handler) {
  std::lock_guard lock(ipc::closedHandlerMutex);
  ipc::closedHandler = std::move(handler);
}

status_t listenAt(const char* socketPath, const sp<IVorrel>& rootObject) {
  if (socketPath == nullptr) return BAD_VALUE;
  return ipc::createListener(socketPath, rootObject);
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
  using namespace ipc;
  Server& s = server();
  {
    std::lock_guard lock(s.mutex);
    if (s.running) return BAD_VALUE;
    s.running = true;
    s.stopping = false;
  }
  // Created before the stop flag is read, so a stop that comes in between is seen either way.
  int stop = stopEventFd();
  status_t status = stop >= 0 ? ensureListener() : OUT_OF_RESOURCES;
  UniqueFd epoll(status == OK ? ::epoll_create1(EPOLL_CLOEXEC) : -1);
  if (status == OK && !epoll) status = OUT_OF_RESOURCES;
  if (status == OK) {
    std::lock_guard lock(s.mutex);
    s.epoll = std::move(epoll);
    s.listenFd = listenerFd();
    s.context = rootObject();
    s.options = options;
    if (s.options.maxThreads == 0) s.options.maxThreads = 1;
    s.threads = 1;
    s.spare.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!addToEpoll(s.epoll.get(), s.listenFd, EPOLLIN | EPOLLONESHOT, &listenToken) ||
        !addToEpoll(s.epoll.get(), stop, EPOLLIN, &stopToken)) {
      status = OUT_OF_RESOURCES;
    }
  }
  if (status == OK && !stopRequested.load()) serveEvents(s);

  // Wait for the pool; a thread busy in a call finishes it first.
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
  }
  for (;;) {
    pthread_t thread;
    {
      std::lock_guard lock(s.mutex);
      if (s.extraThreads.empty()) break;
      thread = s.extraThreads.back();
      s.extraThreads.pop_back();
    }
    ::pthread_join(thread, nullptr);
  }

  std::lock_guard lock(s.mutex);
  s.connections.clear();
  s.epoll.reset();
  s.spare.reset();
  s.context = nullptr;
  s.listenFd = -1;
  s.threads = 0;
  if (status == OK) closeListener();
  uint64_t count;
  while (stop >= 0 && ::read(stop, &count, sizeof(count)) > 0) {
  }
  stopRequested.store(false);
  s.running = false;
  return status;
}

}  // namespace zyvel
