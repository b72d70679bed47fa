// SPDX-License-Identifier: MIT
// The run driven from outside: a server that starts no thread. It has one home, whose epoll set
// (the listener, the timer, the stop, its connections) the process's event loop polls; the loop's
// thread calls driveReady(), which stands in for the home's owner and serves, one at a time, what
// is ready then, without waiting. Every part keeps the dispatch's ownership contract
// (Dispatch.cpp) as it is: the loop's thread is the one owner, so a connection is never handled
// by two threads, and no home is handed over (no watchdog runs). A call served here holds the
// loop for its length.
#include <sys/epoll.h>
#include <unistd.h>

#include "ipc/server/Server.h"
#include "ipc/server/Serving.h"

namespace zyvel::ipc {

namespace {

// Events taken per driveReady(), so that a busy listener cannot keep the loop from the rest of
// the program for long; what is left stays ready in the set.
constexpr int kEventsPerDrive = 64;

}  // namespace

status_t Server::startDriven(int listenFd, sp<IVorrel> root) {
  std::lock_guard lock(mutex_);
  if (current_) return current_->driven ? OK : BAD_VALUE;
  if (stop_->ensureFd() < 0 || listenFd < 0) return OUT_OF_RESOURCES;
  ServeOptions options;
  {
    std::lock_guard optionsLock(optionsMutex_);
    options = options_;
  }
  sp<Serving> s = make<Serving>(host_, stop_, options, pollAfterCallUs_);
  s->driven = true;
  if (!makeHomes(*s, 1) || !makeTimer(*s)) return OUT_OF_RESOURCES;
  s->root = std::move(root);
  if (!startAccepting(*s, listenFd) ||
      !addToEpoll(firstEpoll(*s), s->keeping.timer.get(), EPOLLIN, kTimerToken)) {
    return OUT_OF_RESOURCES;
  }
  raiseDescriptorLimit();
  s->homes.front()->owner.store(&s->driver);
  s->driver.home.store(s->homes.front().get());
  current_ = std::move(s);
  return OK;
}

int Server::drivenFd() const {
  sp<Serving> s = current();
  return s && s->driven ? firstEpoll(*s) : -1;
}

int Server::stopFd() const { return stop_->fd.load(); }

bool Server::driveReady() {
  sp<Serving> s = current();
  if (!s || !s->driven) return !stop_->requested.load();
  Home& home = *s->homes.front();
  for (int i = 0; i < kEventsPerDrive; ++i) {
    if (s->stopped.load() || stop_->requested.load()) return false;
    // Never looks for the next event in a loop: the program's own loop waits.
    s->driver.pollUntilNs = 0;
    if (hasReady(home)) {
      serveOnce(*s, &s->driver, home);
      continue;
    }
    epoll_event event{};
    const int n = ::epoll_wait(home.epoll.get(), &event, 1, 0);
    if (n <= 0) break;
    if (!serveEvent(*s, &s->driver, home, event)) return false;
  }
  // Connections left ready (more requests read already) have no event of their own: the kick
  // keeps the set readable, so that the program's loop comes back for them.
  if (hasReady(home)) {
    uint64_t one = 1;
    ssize_t ignored = ::write(home.kick.get(), &one, sizeof(one));
    (void)ignored;
  }
  return !stop_->requested.load();
}

}  // namespace zyvel::ipc
