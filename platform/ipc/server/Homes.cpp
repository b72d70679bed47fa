// SPDX-License-Identifier: MIT
// The homes: connections are spread over a few epoll sets, each with one owning thread that
// waits on it, so that threads do not queue up on one set. A home holds its connections by link
// id, from their accept on (its set watches each only from its first arming), and a ready list
// of those that have work but no event (more bytes already read, a thread freed for them, a
// budget freed); the owner takes the ready list before it waits. A home and its descriptors
// last as long as the run; its lock guards its connections and ready list only, and is never
// held while calling out.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "ipc/server/Serving.h"

namespace zyvel::ipc {

bool makeHomes(Serving& s, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    auto home = std::make_unique<Home>();
    home->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    home->kick.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // The stop eventfd stays readable once written, so that it reaches every owner.
    if (!home->epoll || !home->kick ||
        !addToEpoll(home->epoll.get(), s.stop->fd.load(), EPOLLIN, kStopToken) ||
        !addToEpoll(home->epoll.get(), home->kick.get(), EPOLLIN | EPOLLET, kKickToken)) {
      return false;
    }
    s.homes.push_back(std::move(home));
  }
  return true;
}

// The epoll set the listener, the timer and idle client connections are watched in.
int firstEpoll(const Serving& s) { return s.homes.front()->epoll.get(); }

Home& nextHome(Serving& s) { return *s.homes[s.nextHome.fetch_add(1) % s.homes.size()]; }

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

namespace {

void kick(Home& home) {
  uint64_t one = 1;
  ssize_t ignored = ::write(home.kick.get(), &one, sizeof(one));
  (void)ignored;
}

}  // namespace

// Queues the connection behind the others of its home; an owner that waits on the home's set
// is woken for it, one busy in a call is relieved by the watchdog.
void pushReady(sp<ServerConnection> c) {
  Home& home = *c->home;
  {
    std::lock_guard lock(home.mutex);
    home.ready.push_back(std::move(c));
  }
  if (home.waiting.load() != 0) kick(home);
}

sp<ServerConnection> takeReady(Home& home) {
  std::lock_guard lock(home.mutex);
  if (home.ready.empty()) return nullptr;
  sp<ServerConnection> next = std::move(home.ready.front());
  home.ready.pop_front();
  return next;
}

bool hasReady(Home& home) {
  std::lock_guard lock(home.mutex);
  return !home.ready.empty();
}

sp<ServerConnection> ownConnection(Home& home, uint64_t id) {
  std::lock_guard lock(home.mutex);
  auto it = home.connections.find(id);
  return it != home.connections.end() ? it->second : nullptr;
}

// At a stop: the homes let go of their connections (the server's map keeps them to be closed).
void forgetHomes(Serving& s) {
  for (auto& home : s.homes) {
    std::lock_guard homeLock(home->mutex);
    home->ready.clear();
    home->connections.clear();
  }
}

}  // namespace zyvel::ipc
