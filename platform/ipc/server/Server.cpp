// SPDX-License-Identifier: MIT
// The server's life cycle: a start makes a run (Serving.h) of its parts, a stop takes it apart,
// with the grace the options give; options set meanwhile reach the run at once. A Server holds
// its current run and its stop signal; its threads hold the run, so that what a call outliving
// the stop uses stays until it ends. Nothing here is process-wide. And runDetached(), the
// server's way to start a thread that waits without holding a serving one.
#include "ipc/server/Server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "ipc/base/Deadline.h"
#include "ipc/server/Serving.h"

namespace zyvel::ipc {

namespace {

// Under the run's lock.
void applyOptions(Serving& s, const ServeOptions& options) {
  s.options = options;
  if (s.options.maxThreads == 0) s.options.maxThreads = 1;
  s.shares.setLimits(s.options);
  const int64_t us =
      s.options.pollAfterCall.count() > 0 ? s.options.pollAfterCall.count() : s.pollDefaultUs;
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

void teardown(Serving& s) {
  s.stopping.store(true);
  stopAccepting(s);
  const int64_t graceNs = s.stopGraceNs.load();
  const int64_t graceEndsNs = monotonicNs() + graceNs;
  {
    // Calls in progress get the grace.
    std::unique_lock lock(s.mutex);
    s.callEnded.wait_for(lock, std::chrono::nanoseconds(graceNs),
                         [&] { return s.shares.busy() == 0; });
  }
  {
    std::vector<sp<ServerConnection>> open;
    {
      std::lock_guard lock(s.mutex);
      for (auto& [id, c] : s.connections) open.push_back(c);
    }
    sendRepliesLeft(open, graceEndsNs);
  }
  std::vector<sp<ServerConnection>> all;
  std::vector<PoolThread*> threads;
  std::vector<pthread_t> joinable;
  {
    std::lock_guard lock(s.mutex);
    for (auto& [id, c] : s.connections) all.push_back(c);
    forgetHomes(s);
    s.paused.clear();
    s.pausedCount.store(0);
    s.shares.clearWaiting();
    s.watched.clear();
    for (auto& t : s.threads.pool) threads.push_back(t.get());
    if (s.threads.watchdogRunning) joinable.push_back(s.threads.watchdog);
    s.stopped.store(true);
    s.threads.assigned.notify_all();
    s.threads.watch.notify_all();
  }
  // What was sent, or the grace ran out on: their clients see the end of the stream now and
  // give up with UNREACHABLE.
  for (const sp<ServerConnection>& c : all) {
    std::lock_guard lock(c->fdMutex);
    if (!c->closed) ::shutdown(c->fd.get(), SHUT_RDWR);
  }
  stopThreads(threads, std::move(joinable), graceNs);
  // Closed as each connection goes: one still owned by a call that outlived the grace closes
  // when that call is done, never under it.
  for (const sp<ServerConnection>& c : all) s.host.linkClosed(*c);
  {
    // The thread records stay with the run: a call that outlived the grace still uses its
    // own, and the run goes when the last of its threads does.
    std::lock_guard lock(s.mutex);
    s.connections.clear();
  }
}

}  // namespace

StopSignal::~StopSignal() {
  if (int made = fd.load(); made >= 0) ::close(made);
}

int StopSignal::ensureFd() {
  int made = fd.load();
  if (made >= 0) return made;
  const int created = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (created < 0) return -1;
  if (fd.compare_exchange_strong(made, created)) return created;
  ::close(created);  // another thread made one first
  return made;
}

void StopSignal::raise() {
  requested.store(true);
  if (int made = fd.load(); made >= 0) {
    uint64_t one = 1;
    ssize_t ignored = ::write(made, &one, sizeof(one));
    (void)ignored;
  }
}

void StopSignal::clear() {
  if (int made = fd.load(); made >= 0) {
    uint64_t count;
    while (::read(made, &count, sizeof(count)) > 0) {
    }
  }
  requested.store(false);
}

Serving::Serving(ServerHost& host, sp<StopSignal> stop, const ServeOptions& options,
                 int64_t pollDefaultUs)
    : host(host),
      pollDefaultUs(pollDefaultUs),
      stop(std::move(stop)),
      shares(::geteuid(), [this] { ensureTimer(*this); }) {
  applyOptions(*this, options);
}

Server::Server(ServerHost& host, std::chrono::microseconds pollAfterCall)
    : host_(host), pollAfterCallUs_(pollAfterCall.count()), stop_(make<StopSignal>()) {}

Server::~Server() { stop(); }

sp<Serving> Server::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

bool Server::serving() const { return static_cast<bool>(current()); }

void Server::setOptions(const ServeOptions& options) {
  {
    std::lock_guard lock(optionsMutex_);
    options_ = options;
  }
  if (sp<Serving> s = current()) {
    std::lock_guard lock(s->mutex);
    applyOptions(*s, options);
  }
}

status_t Server::start(int listenFd, sp<IVorrel> root) {
  std::lock_guard lock(mutex_);
  if (current_) return OK;
  if (stop_->ensureFd() < 0 || listenFd < 0) return OUT_OF_RESOURCES;
  ServeOptions options;
  {
    std::lock_guard optionsLock(optionsMutex_);
    options = options_;
  }
  sp<Serving> s = make<Serving>(host_, stop_, options, pollAfterCallUs_);
  // As many homes as the machine runs threads at once, within reason and the thread limit.
  unsigned homes = std::thread::hardware_concurrency();
  if (homes == 0) homes = 1;
  if (homes > kMaxHomes) homes = kMaxHomes;
  if (homes > s->options.maxThreads) homes = s->options.maxThreads;
  if (!makeHomes(*s, homes) || !makeTimer(*s)) return OUT_OF_RESOURCES;
  s->root = std::move(root);
  if (!startAccepting(*s, listenFd) ||
      !addToEpoll(firstEpoll(*s), s->keeping.timer.get(), EPOLLIN, kTimerToken) ||
      !addToEpoll(firstEpoll(*s), s->keeping.callTimer.get(), EPOLLIN, kCallTimerToken)) {
    return OUT_OF_RESOURCES;
  }
  raiseDescriptorLimit();
  {
    std::lock_guard serverLock(s->mutex);
    if (!ownerForLocked(*s, *s->homes.front())) return OUT_OF_RESOURCES;
  }
  current_ = std::move(s);
  return OK;
}

void Server::stop() {
  sp<Serving> s = current();
  if (!s) return;
  // Written, the stop's eventfd stays readable and so wakes every thread of the run in its
  // home's set; a stop that was not asked for is forgotten once done.
  const bool asked = stop_->requested.load();
  if (!asked) stop_->raise();
  teardown(*s);
  {
    std::lock_guard lock(mutex_);
    if (current_ == s) current_ = nullptr;
  }
  if (!asked) stop_->clear();
}

void Server::requestStop() { stop_->raise(); }

status_t Server::armStop() { return stop_->ensureFd() >= 0 ? OK : OUT_OF_RESOURCES; }

bool Server::stopRequested() const { return stop_->requested.load(); }

void Server::waitForStop() {
  while (!stop_->requested.load()) {
    pollfd p{stop_->fd.load(), POLLIN, 0};
    ::poll(&p, 1, -1);
  }
}

void Server::clearStop() { stop_->clear(); }

void Server::needHousekeeping() {
  if (sp<Serving> s = current()) ensureTimer(*s);
}

ServerCounts Server::counts() const {
  ServerCounts counts;
  sp<Serving> s = current();
  if (!s) return counts;
  std::lock_guard lock(s->mutex);
  counts.connections = s->connections.size();
  counts.threads = s->threads.pool.size();  // every thread it started, owners and spares alike
  counts.busy = s->shares.busy();
  counts.chargedBytes = s->shares.chargedBytes();
  return counts;
}

void Server::watchIdle(const sp<Connection>& connection) {
  if (sp<Serving> s = current()) ipc::watchIdle(*s, connection);
}

void Server::wakeAt(int64_t ns) {
  // A driven run's loop keeps that time itself (the runtime is its watch).
  if (sp<Serving> s = current(); s && !s->driven) ipc::wakeAt(*s, ns);
}

void Server::unwatchIdle(const Connection& connection) {
  if (sp<Serving> s = current()) ipc::unwatchIdle(*s, connection);
}

void Server::forgetAfterFork() {
  new (&mutex_) std::mutex;
  new (&optionsMutex_) std::mutex;
  new (&current_) sp<Serving>();
  // The parent's role is not the child's: a child that serves says it is the directory only
  // when it sets that itself.
  options_.asDirectory = false;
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

}  // namespace zyvel::ipc
