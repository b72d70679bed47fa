// SPDX-License-Identifier: MIT
// Accepting: new connections from the listener, which is watched one-shot in the first home so
// that one thread at a time accepts (and so owns the spare descriptor meanwhile). Each newcomer
// is charged to its user by the shares, or closed at once when beyond them; past maxConnections
// the listener is left unarmed and newcomers wait in the kernel's queue until one closes. A
// process out of descriptors accepts with the spare one and shuts the newcomer, rather than
// leave it queued and the listener ready for ever. A connection accepted here belongs to the
// run's connection map and to the home it is spread to, and to the accepting thread until that
// arms it, once its hello is out. The newest of a wake's newcomers is not armed but served here,
// after the listener is armed again: a client sends its hello and first request as it connects,
// and they are read and answered without waking its home's thread. The others are armed at
// once, so that a burst of newcomers waits on no one of them; and a first call that takes long
// holds up the next accept no longer than any call holds its home, until the watchdog hands
// the first home to another thread.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>

#include "ipc/server/Serving.h"

namespace zyvel::ipc {

namespace {

// The descriptors a serving process wants: its connections and the ones it makes itself.
constexpr rlim_t kWantedDescriptors = 16384;

UniqueFd openSpare() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

}  // namespace

void raiseDescriptorLimit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kWantedDescriptors) return;
  limit.rlim_cur = limit.rlim_max < kWantedDescriptors ? limit.rlim_max : kWantedDescriptors;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

bool startAccepting(Serving& s, int listenFd) {
  s.listenFd = listenFd;
  s.spare = openSpare();
  return addToEpoll(firstEpoll(s), listenFd, EPOLLIN | EPOLLONESHOT, kListenToken);
}

void stopAccepting(Serving& s) { ::epoll_ctl(firstEpoll(s), EPOLL_CTL_DEL, s.listenFd, nullptr); }

void acceptConnections(Serving& s, PoolThread* self) {
  sp<ServerConnection> newest;
  bool rearm = true;
  for (;;) {
    {
      std::lock_guard lock(s.mutex);
      if (s.stopping.load()) {
        rearm = false;
        break;
      }
      // Full: the listener is left unarmed and newcomers wait in the kernel's queue.
      if (s.connections.size() >= s.options.maxConnections) {
        s.acceptPaused = true;
        rearm = false;
        break;
      }
    }
    int fd = ::accept4(s.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if ((errno == EMFILE || errno == ENFILE) && s.spare) {
        s.spare.reset();
        UniqueFd refused(::accept4(s.listenFd, nullptr, nullptr, SOCK_CLOEXEC));
        const bool tookOne = refused.valid();
        refused.reset();
        s.spare = openSpare();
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
      c = make<ServerConnection>(
          s.host.linkReferences(), socket.release(), credentials.pid, credentials.uid,
          s.options.asDirectory ? HelloRole::kDirectory : HelloRole::kEndpoint);
      c->share = share;
      // Spread over the homes in turn; a home gets its owner with its first connection.
      Home& home = nextHome(s);
      c->home = &home;
      if (home.owner.load() == nullptr && !ownerForLocked(s, home)) c->home = s.homes.front().get();
      s.connections.emplace(c->linkId(), c);
      std::lock_guard homeLock(c->home->mutex);
      c->home->connections.emplace(c->linkId(), c);
    }
    if (newest) armAccepted(s, newest);
    newest = std::move(c);
  }
  if (rearm) modifyInEpoll(firstEpoll(s), s.listenFd, EPOLLIN | EPOLLONESHOT, kListenToken);
  if (newest) serveAccepted(s, self, newest);
}

}  // namespace zyvel::ipc
