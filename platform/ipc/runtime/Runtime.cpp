// SPDX-License-Identifier: MIT
#include "ipc/runtime/Runtime.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "ipc/base/Bytes.h"
#include "ipc/base/Deadline.h"
#include "ipc/objects/RemoteVorrel.h"
#include "ipc/server/Observer.h"
#include "ipc/server/ServedConnection.h"
#include "ipc/server/Server.h"
#include "ipc/wire/ParcelAccess.h"

namespace zyvel::ipc {
namespace {

// A whole number of microseconds up to 100000; anything else is 0.
int64_t parsePollUs(const char* text) {
  if (text == nullptr || *text == 0) return 0;
  int64_t value = 0;
  for (const char* c = text; *c != 0; ++c) {
    if (*c < '0' || *c > '9') return 0;
    value = value * 10 + (*c - '0');
    if (value > 100000) return 0;
  }
  return value;
}

// Constant-initialised (no code runs to make them), so that they are valid before any static
// initialiser of any unit, and stopServing() may read them from a signal handler at any time:
// the process's runtime once made, and a stop asked for before it was.
std::atomic<Runtime*> processRuntime{nullptr};
std::atomic<bool> stopBeforeRuntime{false};
static_assert(std::atomic<Runtime*>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "read in signal handlers");

thread_local Runtime* threadRuntime = nullptr;

}  // namespace

RuntimeOptions RuntimeOptions::parse(const char* (*get)(const char* name)) {
  RuntimeOptions options;
  if (const char* text = get(kCallTimeoutEnv); text != nullptr) {
    if (const int64_t ms = parseTimeoutMs(text); ms >= 0) options.callTimeoutMs = ms;
  }
  if (const char* path = get(kServiceManagerEnv); path != nullptr && path[0] != 0) {
    options.directoryPath = String8(path);
  }
  options.pollAfterCallUs = parsePollUs(get(kPollAfterCallEnv));
  const char* relay = get(kRelayEnv);
  const char* relayEndpoint = get(kRelayEndpointEnv);
  if (relay != nullptr && relay[0] != 0 && relayEndpoint != nullptr &&
      validEndpointName(relayEndpoint)) {
    options.relayPath = String8(relay);
    options.relayEndpoint = String8(relayEndpoint);
  }
  return options;
}

RuntimeOptions RuntimeOptions::fromEnvironment() {
  return parse([](const char* name) -> const char* { return std::getenv(name); });
}

Runtime::Runtime(RuntimeOptions options, RuntimeRole role, bool removeSocketAtExit)
    : options_(std::move(options)),
      role_(role),
      endpoint_(options_.directoryPath.view(), removeSocketAtExit),
      references_(*this),
      peers_(endpoint_, references_, options_.callTimeoutMs),
      directory_(peers_, endpoint_),
      // Only a runtime that serves has calls to watch; its server asks it, not the observer.
      monitors_(peers_, role == RuntimeRole::kServes ? ipc::observeCall : nullptr),
      server_(*this, std::chrono::microseconds(options_.pollAfterCallUs)) {
  peers_.setIdleConnectionEnded(this);
  if (!options_.relayPath.empty()) {
    endpoint_.setRelay(options_.relayPath.view(), options_.relayEndpoint.view());
  }
}

Runtime::~Runtime() {
  // Its calls in progress still use the tables, the monitors and the handler.
  peers_.setIdleWatch(nullptr);
  server_.stop();
  std::unique_lock lock(flushMutex_);
  stopping_ = true;
  flushWake_.notify_all();
  // Bounded by the flusher's own: it only ever sends without waiting.
  flushWake_.wait(lock, [this] { return !flushRunning_; });
  lock.unlock();
  // A hold still waiting goes with the runtime: its handles fail while the Peers still stand.
  references_.failWaitingHolds();
}

// Everything a child forked without exec must forget of its parent, in one place: the lock of
// the kept buffers and the other threads' kept storage, the connections, the listener, the server's
// run (its threads are not there), the flusher thread that is not there either, the monitors and
// their sender, the lock of the connection-closed handler.
void runtimeChildAfterFork() {
  renewKeptBytesInChild();
  renewKeptStorageInChild();
  forgetConnectionsInChild();
  if (Runtime* r = processRuntime.load()) {
    r->endpoint_.forgetInChild();
    r->server_.forgetAfterFork();
    new (&r->flushMutex_) std::mutex;
    new (&r->flushWake_) std::condition_variable;
    r->flushRunning_ = false;
    r->monitors_.forgetInChild();
    new (&r->closedMutex_) std::mutex;
  }
}

Runtime& Runtime::process() {
  // Never destroyed: serving threads and handles may still use it while the process exits.
  static Runtime* const instance = [] {
    Runtime* made = new Runtime(RuntimeOptions::fromEnvironment(), RuntimeRole::kServes, true);
    // Published before the flag is read, as stopServing() sets the flag before it looks again:
    // whichever order they come in, one of the two sees the other.
    processRuntime.store(made);
    if (stopBeforeRuntime.exchange(false)) made->server_.requestStop();
    ::pthread_atfork(nullptr, nullptr, runtimeChildAfterFork);
    return made;
  }();
  return *instance;
}

Runtime& Runtime::current() { return threadRuntime != nullptr ? *threadRuntime : process(); }

void Runtime::setDirectoryPath(std::string_view path) { endpoint_.setDirectoryPath(path); }

status_t Runtime::startServing() {
  if (role_ == RuntimeRole::kCallsOnly) return UNREACHABLE;
  if (server_.serving()) return OK;
  if (driven_.load()) {
    if (status_t status = server_.startDriven(endpoint_.listenerFd(), endpoint_.rootObject());
        status != OK) {
      return status;
    }
    return addServerToLoop() ? OK : OUT_OF_RESOURCES;
  }
  if (status_t status = server_.start(endpoint_.listenerFd(), endpoint_.rootObject());
      status != OK) {
    return status;
  }
  // Its own client connections are watched by its own server.
  peers_.setIdleWatch(&server_);
  return OK;
}

status_t Runtime::serveUntilStopped() {
  if (status_t status = server_.armStop(); status != OK) return status;
  status_t status = OK;
  if (!server_.stopRequested()) status = ensureEndpoint();
  if (status == OK) {
    server_.waitForStop();
    server_.stop();
    peers_.setIdleWatch(nullptr);
    endpoint_.closeListener();
  }
  server_.clearStop();
  return status;
}

void Runtime::setConnectionClosedHandler(std::function<void(uint64_t)> handler) {
  std::lock_guard lock(closedMutex_);
  closedHandler_ = std::move(handler);
}

void Runtime::connectionClosed(uint64_t link) {
  std::function<void(uint64_t)> handler;
  {
    std::lock_guard lock(closedMutex_);
    handler = closedHandler_;
  }
  if (handler) handler(link);
}

void Runtime::servingThreadStarts() { threadRuntime = this; }

void Runtime::idleConnectionEnded(const Connection& connection) {
  if (directory_.reachesDirectory(connection.path().view())) directory_.directoryLost();
}

bool Runtime::answerControl(const Parcel& data, Parcel* reply, status_t* status) {
  *status = monitors_.answerControl(data, reply);
  return true;
}

status_t Runtime::ensureEndpoint() {
  // A runtime that serves nothing cannot be called back: its objects stay its own.
  if (role_ == RuntimeRole::kCallsOnly) return UNREACHABLE;
  if (status_t status = endpoint_.ensureHostListener(); status != OK) return status;
  // Served from the moment it exists: an object passed on may be called right away.
  return startServing();
}

sp<IVorrel> Runtime::remoteObjectAt(std::string_view path, uint64_t object) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return make<RemoteVorrel>(peers_.forPath(path, name), object);
}

// ---------------------------------------------------------------------------------------------
// The event loop.

namespace {

// Tokens of the loop's own descriptors; link ids fill the rest.
constexpr uint64_t kLoopServer = (uint64_t{1} << 63) | 1;
constexpr uint64_t kLoopStop = (uint64_t{1} << 63) | 2;
constexpr uint64_t kLoopTimer = (uint64_t{1} << 63) | 3;

bool addToLoop(int epoll, int fd, uint64_t token) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = token;
  return ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

int Runtime::eventLoopFd() {
  {
    std::lock_guard lock(loopMutex_);
    if (loopEpoll_) return loopEpoll_.get();
    // A server with threads of its own already serves: two drivers would share its connections.
    if (server_.serving()) return -1;
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!epoll || !timer || server_.armStop() != OK ||
        !addToLoop(epoll.get(), server_.stopFd(), kLoopStop) ||
        !addToLoop(epoll.get(), timer.get(), kLoopTimer)) {
      return -1;
    }
    loopEpoll_ = std::move(epoll);
    loopTimer_ = std::move(timer);
    driven_.store(true);
  }
  // Outside the loop's lock: taking on the shared connections made so far watches each here.
  peers_.setIdleWatch(this);
  return loopEpoll_.get();
}

bool Runtime::addServerToLoop() {
  std::lock_guard lock(loopMutex_);
  if (serverInLoop_) return true;
  serverInLoop_ = addToLoop(loopEpoll_.get(), server_.drivenFd(), kLoopServer);
  return serverInLoop_;
}

void Runtime::watchIdle(const sp<Connection>& connection) {
  bool added;
  {
    std::lock_guard lock(loopMutex_);
    if (!loopEpoll_) return;
    added = loopWatched_.emplace(connection->linkId(), connection).second;
  }
  connection->watch(loopEpoll_.get(), added);
}

void Runtime::unwatchIdle(const Connection& connection) {
  std::lock_guard lock(loopMutex_);
  loopWatched_.erase(connection.linkId());
}

void Runtime::wakeAt(int64_t ns) {
  std::lock_guard lock(loopMutex_);
  if (!loopTimer_ || (timerAtNs_ != 0 && timerAtNs_ <= ns)) return;
  timerAtNs_ = ns;
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  ::timerfd_settime(loopTimer_.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

void Runtime::expireCalls() {
  std::vector<sp<Connection>> watched;
  {
    std::lock_guard lock(loopMutex_);
    uint64_t expirations;
    while (::read(loopTimer_.get(), &expirations, sizeof(expirations)) > 0) {
    }
    timerAtNs_ = 0;
    for (auto& [id, c] : loopWatched_) watched.push_back(c);
  }
  int64_t next = 0;
  for (const sp<Connection>& c : watched) {
    const int64_t earliest = c->expireLate();
    if (earliest != 0 && (next == 0 || earliest < next)) next = earliest;
  }
  if (next != 0) wakeAt(next);
}

bool Runtime::dispatchReady() {
  if (!loopEpoll_) return !server_.stopRequested();
  epoll_event events[32];
  const int n = ::epoll_wait(loopEpoll_.get(), events, 32, 0);
  bool stop = server_.stopRequested();
  for (int i = 0; i < n && !stop; ++i) {
    const uint64_t token = events[i].data.u64;
    if (token == kLoopStop) {
      stop = true;
    } else if (token == kLoopServer) {
      stop = !server_.driveReady();
    } else if (token == kLoopTimer) {
      expireCalls();
    } else {
      sp<Connection> connection;
      {
        std::lock_guard lock(loopMutex_);
        if (auto it = loopWatched_.find(token); it != loopWatched_.end()) connection = it->second;
      }
      bool closed = false;
      // Busy with a call on another thread: that one arms the watch again when done.
      if (!connection || !connection->readIdle(&closed, loopEpoll_.get()) || !closed) continue;
      {
        std::lock_guard lock(loopMutex_);
        loopWatched_.erase(token);
      }
      connection->endIdle();
    }
  }
  if (!stop) return true;
  // As serveForever ends: the run stops, the listener goes, and the stop is forgotten.
  if (server_.serving()) {
    server_.stop();
    endpoint_.closeListener();
    std::lock_guard lock(loopMutex_);
    serverInLoop_ = false;
  }
  server_.clearStop();
  return false;
}

void Runtime::dropDeferred(int64_t dueMs) {
  std::lock_guard lock(flushMutex_);
  if (flushDueMs_ == 0 || dueMs < flushDueMs_) flushDueMs_ = dueMs;
  if (flushRunning_) {
    flushWake_.notify_all();
    return;
  }
  pthread_t thread;
  auto run = [](void* self) -> void* {
    static_cast<Runtime*>(self)->flushLoop();
    return nullptr;
  };
  if (::pthread_create(&thread, nullptr, run, this) != 0) return;  // the next call flushes them
  ::pthread_detach(thread);
  flushRunning_ = true;
}

void Runtime::flushLoop() {
  std::unique_lock lock(flushMutex_);
  while (!stopping_ && flushDueMs_ != 0) {
    const int64_t wait = flushDueMs_ - monotonicMs();
    if (wait > 0) {
      flushWake_.wait_for(lock, std::chrono::milliseconds(wait));
      continue;
    }
    flushDueMs_ = 0;
    lock.unlock();
    const int64_t drops = references_.flushDeferredDrops();
    const int64_t holds = references_.retryHolds(monotonicMs());
    lock.lock();
    for (const int64_t next : {drops, holds}) {
      if (next != 0 && (flushDueMs_ == 0 || next < flushDueMs_)) flushDueMs_ = next;
    }
  }
  // Ends with nothing waiting; the next deferral starts it again.
  flushRunning_ = false;
  flushWake_.notify_all();
}

RuntimeScope::RuntimeScope(Runtime& runtime) : saved_(threadRuntime) { threadRuntime = &runtime; }

RuntimeScope::~RuntimeScope() { threadRuntime = saved_; }

// ---------------------------------------------------------------------------------------------
// The lower layers' entry points of the process's runtime.

LinkReferences& processLinkReferences() { return Runtime::process().references(); }
ParcelReferences& currentParcelReferences() { return Runtime::current().references(); }

const String8& directoryPath() { return Runtime::process().endpoint().directoryPath(); }
String8 ownEndpoint() { return Runtime::process().endpoint().ownEndpoint(); }
sp<IVorrel> rootObject() { return Runtime::process().endpoint().rootObject(); }
void closeListener() { Runtime::process().endpoint().closeListener(); }

sp<Peer> Peer::forPath(std::string_view path, std::string_view endpoint) {
  return Runtime::process().peers().forPath(path, endpoint);
}
sp<Peer> Peer::forEndpoint(std::string_view endpoint) {
  return Runtime::process().peers().forEndpoint(endpoint);
}
sp<IVorrel> remoteObjectAt(const char* path, uint64_t object) {
  return Runtime::process().remoteObjectAt(path, object);
}

status_t addressOf(const sp<IVorrel>& object, ObjectAddress* address) {
  return Runtime::process().references().addressOf(object, &address->endpoint, &address->id);
}
sp<IVorrel> exportedObject(uint64_t id) {
  return Runtime::process().references().exportedObject(id);
}
sp<IVorrel> importReference(std::string_view endpoint, uint64_t id) {
  return Runtime::process().references().importReference(endpoint, id);
}
size_t exportedCount() { return Runtime::process().references().exportedCount(); }
int64_t flushDeferredDrops() { return Runtime::process().references().flushDeferredDrops(); }

status_t answerMonitorControl(const Parcel& data, Parcel* reply) {
  return Runtime::process().monitors().answerControl(data, reply);
}
status_t attachMonitor(const MonitorAttachment& attachment) {
  return Runtime::process().monitors().attach(attachment);
}
bool detachMonitor(uint32_t monitor) { return Runtime::process().monitors().detach(monitor); }
void observeCall(const ServedCall& call) { Runtime::process().monitors().observe(call); }
CallObserver currentCallObserver() { return Runtime::process().monitors().observer(); }
ControlHandler currentControlHandler() {
  Runtime::process();  // whose monitors answer it
  return answerMonitorControl;
}
ServerHost& processServerHost() { return Runtime::process().serverHost(); }
MonitorCounts monitorCounts() { return Runtime::process().monitors().counts(); }

ServerCounts serverCounts() { return Runtime::process().server().counts(); }

}  // namespace zyvel::ipc

namespace zyvel {

std::chrono::milliseconds defaultCallTimeout() {
  return std::chrono::milliseconds(ipc::Runtime::process().options().callTimeoutMs);
}

const char* directorySocketPath() {
  return ipc::Runtime::process().endpoint().directoryPath().c_str();
}

void setDirectorySocketPath(const char* path) { ipc::Runtime::process().setDirectoryPath(path); }

status_t reportOwnCalls(uint32_t monitor, pid_t monitorPid, const sp<IVorrel>& sink) {
  ipc::MonitorAttachment own;
  own.monitor = monitor;
  own.monitorPid = monitorPid;
  own.object = 0;
  own.sink = sink;
  return ipc::Runtime::process().monitors().attach(own);
}

bool stopReportingOwnCalls(uint32_t monitor) {
  return ipc::Runtime::process().monitors().detach(monitor);
}

sp<ServiceDirectory> defaultServiceManager() {
  return ipc::Runtime::process().directory().serviceManager();
}

// ---------------------------------------------------------------------------------------------
// Serving, by the process's runtime.

void setConnectionClosedHandler(std::function<void(uint64_t connection)> handler) {
  ipc::Runtime::process().setConnectionClosedHandler(std::move(handler));
}

void setServeOptions(const ServeOptions& options) {
  ipc::Runtime::process().server().setOptions(options);
}

status_t listenAt(const char* socketPath, const sp<IVorrel>& rootObject) {
  return listenAt(socketPath, rootObject, 0600);
}

status_t listenAt(const char* socketPath, const sp<IVorrel>& rootObject, mode_t mode) {
  if (socketPath == nullptr) return BAD_VALUE;
  ipc::Runtime& runtime = ipc::Runtime::process();
  if (status_t status = runtime.endpoint().createListener(socketPath, rootObject, mode);
      status != OK) {
    return status;
  }
  return runtime.startServing();
}

status_t listenOn(int socket, const sp<IVorrel>& rootObject) {
  if (socket < 0) return BAD_VALUE;
  ipc::Runtime& runtime = ipc::Runtime::process();
  if (status_t status = runtime.endpoint().adoptListener(socket, rootObject); status != OK) {
    return status;
  }
  return runtime.startServing();
}

// Only atomics and the server's requestStop() (atomics and a write): safe in a signal handler,
// also before the process's runtime is made, which this never makes.
void stopServing() {
  if (ipc::Runtime* runtime = ipc::processRuntime.load()) return runtime->server().requestStop();
  ipc::stopBeforeRuntime.store(true);
  // Made meanwhile, it may have read the flag already.
  if (ipc::Runtime* runtime = ipc::processRuntime.load()) runtime->server().requestStop();
}

status_t serveForever(const ServeOptions& options) {
  setServeOptions(options);
  return serveForever();
}

status_t serveForever() { return ipc::Runtime::process().serveUntilStopped(); }

int eventLoopFd() { return ipc::Runtime::process().eventLoopFd(); }

bool dispatchReady() { return ipc::Runtime::process().dispatchReady(); }

}  // namespace zyvel
