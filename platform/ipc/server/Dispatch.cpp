// SPDX-License-Identifier: MIT
// The dispatch: what a serving thread does with one event of its home, or with the next
// connection of its home's ready list. It reads what the connection sent as far as the budgets
// allow, serves at most one request of it itself and goes back for the next, so that no
// connection keeps a thread from the others.
//
// Who owns what, for every part of the server:
// - The listener's descriptor belongs to whoever gave it (the endpoint); the run only watches
//   it, one-shot, in the first home, and takes it out of the set at a stop. The stop eventfd
//   belongs to the Server, the timer and the spare descriptor to the run, the epoll and kick
//   descriptors to their home.
// - An accepted socket belongs to its ServerConnection, which the run's connection map holds
//   until it is closed (closeConnection, or the stop); its home holds it too, to find it by id.
// - A connection is armed one-shot, so that exactly one party owns it at any moment: armed in its
//   home's set, handled by a thread, or waiting in a ready list (Homes.cpp), the paused list
//   (here) or the waiting list (Shares). Only the owner reads the socket, touches the served
//   state's input, the stash and the charge, or arms it; once it is armed, or queued, the thread
//   that did so touches nothing of it again. The output alone is shared: flush() takes fdMutex,
//   which also guards the close, so a drop from another thread or a stop's last replies never
//   write a number that was closed and given to another connection.
// - Its first owner is the thread that accepted it (Accepting.cpp), which arms it, or handles
//   the newest of a wake's newcomers itself as if its home had given it its first event: a first
//   request sent with the hello costs no wake-up of another thread. It enters its home's set
//   only at its first arming (arm, park, or the hang-up watch of a call that asks whether it is
//   cancelled, whichever comes first; `inSet` says whether it did), so no thread of its home
//   can take it while the accepting thread still handles it.
// - A connection is armed for input (and for output while it has some) when it has no request
//   waiting; parked, only for its end and its output; not at all while a request waits for a
//   thread or in service, or after a stop began.
// - A callback to the host (serving a call, the observer, "this link closed", the closed handler)
//   runs on the owning thread with no lock of the server held: it may call back into the process
//   and take its own locks, but must not wait on a client, and must not expect the connection to
//   be armed meanwhile. Locks nest as the run's lock, then a home's, a connection's fdMutex or
//   the shares'; the shares' lock then the timer's.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "ipc/base/Deadline.h"
#include "ipc/base/SocketCalls.h"
#include "ipc/server/Serving.h"
#include "ipc/wire/ParcelAccess.h"

namespace zyvel::ipc {

namespace {

// ---------------------------------------------------------------------------------------------
// Budgets: bytes a connection holds are charged to its user (and to all others together).

// What the connection holds: its buffers, the request in service or waiting, unread replies.
size_t heldBy(ServerConnection& c) {
  return c.state.reader().budgetBytes() + c.state.outputBytes() + c.inServiceBytes +
         (c.stashed ? ParcelAccess::storageBytes(c.stash.parcel) : 0);
}

// The descriptors it holds: received and not yet taken, and those of its requests.
size_t descriptorsHeldBy(ServerConnection& c) {
  return c.state.reader().pendingDescriptors() + c.inServiceDescriptors +
         (c.stashed ? c.stash.parcel.descriptors().size() : 0);
}

// Brings the connection's charge up to date; paused connections get another go when it fell.
void recharge(Serving& s, ServerConnection& c) {
  if (s.shares.recharge(&c.share, heldBy(c))) resumePaused(s);
}

// Whether the connection may take `more` bytes of storage now; they are charged when it may.
bool grant(Serving& s, ServerConnection& c, size_t more) {
  return s.shares.grant(&c.share, heldBy(c) + more);
}

// The connection's owner watches it in its home's set for `events`: added at the first arming,
// changed after. Armed for input or parked, it is given up by this, and its thread touches
// nothing of it after but on failure, when nobody else can have it; the hang-up watch keeps it.
bool watchInHome(ServerConnection& c, uint32_t events, uint64_t token) {
  const int fd = c.fd.get();
  const int epoll = c.home->epoll.get();
  const bool added = c.inSet;
  c.inSet = true;
  c.handOver.fetch_add(1, std::memory_order_release);
  if (added) return modifyInEpoll(epoll, fd, events, token);
  if (addToEpoll(epoll, fd, events, token)) return true;
  c.inSet = false;  // refused: it is still this thread's
  return false;
}

// Hands the connection back to epoll, for more bytes (and room for its output, when it has any).
void arm(Serving& s, const sp<ServerConnection>& c) {
  setClock(s, *c, c->state.reader().midFrame());
  uint32_t events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  if (c->state.hasOutput()) events |= EPOLLOUT;
  if (!watchInHome(*c, events, c->linkId())) closeConnection(s, c);
}

}  // namespace

// Only its end is watched: the event goes to no owner and changes nothing but the call's
// cancellation; arming the connection for input once the call is done replaces this. An event
// that comes, or is taken, after the call is over names a call no longer in service and cancels
// nothing. Should the kernel refuse, the call runs to its end or its deadline, as one that never
// asks.
void ServerConnection::watchForHangUp(uint64_t call) {
  watchedCall.store(call, std::memory_order_release);
  (void)watchInHome(*this, EPOLLONESHOT, linkId() | kHangUpBit);
}

namespace {

// Waits for a budget to free. Meanwhile only the connection's end and room for its output are
// watched (a hang-up is reported whatever the mask): a client that went away gives back what
// its connection holds even while the budget keeps it waiting, and replies it waits for still go.
void park(Serving& s, const sp<ServerConnection>& c) {
  const uint64_t fallsSeen = c->share.fallsSeen;
  {
    std::lock_guard lock(s.mutex);
    const uint32_t events = EPOLLONESHOT | (c->state.hasOutput() ? EPOLLOUT : 0u);
    if (!watchInHome(*c, events, c->linkId() | kParkedBit)) {
      ::shutdown(c->fd.get(), SHUT_RDWR);  // its next turn closes it
    }
    c->parked = true;
    s.paused.push_back(c);
    s.pausedCount.store(s.paused.size());
  }
  // A budget freed since the grant failed went by this list before the connection was in it.
  if (s.shares.fallsSoFar() != fallsSeen) resumePaused(s);
}

void handleOwned(Serving& s, PoolThread* self, const sp<ServerConnection>& c);

// An event of a parked connection, unless a freed budget took it back meanwhile.
void handleParked(Serving& s, PoolThread* self, uint64_t id, uint32_t events) {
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
Read readSome(Serving& s, ServerConnection& c) {
  FrameReader& reader = c.state.reader();
  for (int round = 0; round < 4; ++round) {
    const size_t more = reader.growthNeeded();
    if (more != 0 && !grant(s, c, more)) return Read::kPaused;
    size_t room = 0;
    uint8_t* space = reader.space(&room);
    if (space == nullptr) return Read::kClosed;  // no memory for it: the connection goes
    ReceivedFds fds;
    ssize_t got = receiveSome(c.fd.get(), space, room, MSG_DONTWAIT, &fds);
    if (got > 0) {
      reader.commit(static_cast<size_t>(got), fds.view());
      // Descriptors are in the process already: over its user's share, the connection goes.
      if (fds.count != 0 && !s.shares.holdDescriptors(&c.share, descriptorsHeldBy(c))) {
        return Read::kClosed;
      }
      // A read that did not fill the room emptied the socket: epoll reports what comes next.
      if (static_cast<size_t>(got) < room) return Read::kDrained;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::kDrained;
    // The end of the stream: frames that came before it are still the client's (one-way calls
    // it sent just before it went, say). A client that closed with this side's bytes unread
    // (the hello) ends it with a reset, told once all it sent was read.
    if ((got == 0 || (got < 0 && errno == ECONNRESET)) && reader.buffered() != 0) {
      c.ended = true;
      return Read::kDrained;
    }
    return Read::kClosed;
  }
  return Read::kMore;
}

// Serves the request taken, when a thread may be had for it.
void serveStashed(Serving& s, PoolThread* self, const sp<ServerConnection>& c) {
  ServerConnection& conn = *c;
  bool first = false;
  if (!s.shares.startCall(*conn.share.user, &first)) {
    // Its frame is whole: the server holds it up now, and no frame deadline runs meanwhile.
    setClock(s, conn, false);
    recharge(s, conn);
    // Handed back when a call ends; at once when one ended meanwhile.
    if (s.shares.waitForThread(c, *conn.share.user)) pushReady(c);
    return;
  }
  if (first) firstCallBegins(s);
  if (self != nullptr) self->callSinceNs.store(monotonicNs());

  Frame request = std::move(conn.stash);
  conn.stashed = false;
  conn.inServiceBytes = ParcelAccess::storageBytes(request.parcel);
  conn.inServiceDescriptors = request.parcel.descriptors().size();
  setClock(s, conn, false);  // the server holds the stream up now
  recharge(s, conn);
  const sp<IVorrel> target = request.object == 0 ? s.root : s.host.exportedObject(request.object);
  conn.state.serve(request, target, s.host, conn.stashDeadline);
  request.parcel.clear();
  conn.inServiceBytes = 0;
  conn.inServiceDescriptors = 0;
  (void)s.shares.holdDescriptors(&conn.share, descriptorsHeldBy(conn));
  // Sent before the call counts as done: a stop waits for this reply, not only for the call.
  const bool gone = conn.flush() == ServedConnection::Io::kClosed;
  if (self != nullptr) {
    self->callSinceNs.store(0);
    const int64_t poll = s.pollNs.load(std::memory_order_relaxed);
    self->pollUntilNs = poll > 0 ? monotonicNs() + poll : 0;
  }

  s.shares.endCall(*conn.share.user);
  for (sp<RefBase>& e : s.shares.wakeWaiting()) {
    pushReady(sp<ServerConnection>(static_cast<ServerConnection*>(e.get())));
  }
  if (s.stopping.load()) {
    std::lock_guard lock(s.mutex);  // the stop checks for calls under it
    s.callEnded.notify_all();
  }

  if (gone) return closeConnection(s, c);
  recharge(s, conn);
  // Back to the event loop: a connection with more requests queued waits its turn behind
  // the others rather than keeping this thread.
  if (conn.state.reader().buffered() != 0) return pushReady(c);
  if (conn.ended) return closeConnection(s, c);
  arm(s, c);
}

void handleConnection(Serving& s, PoolThread* self, const sp<ServerConnection>& c) {
  ServerConnection& conn = *c;
  if (conn.flush() == ServedConnection::Io::kClosed) return closeConnection(s, c);  // by a stop

  Read read = Read::kDrained;
  // A request taken in an earlier turn waited (for a thread, or for its client to take a reply).
  const bool waited = conn.stashed;
  // Asked to stop, nothing more is read or started, even before the stop tears down.
  const bool stopping = s.stopping.load() || s.stop->requested.load();
  // A request already taken is served before more is read; a stop reads nothing new.
  if (!conn.stashed && !stopping && !conn.ended) read = readSome(s, conn);
  if (read == Read::kClosed) return closeConnection(s, c);

  if (!conn.stashed) {
    switch (conn.state.next(&conn.stash)) {
      case ServedConnection::Step::kBroken:
        // What the peer may still take (this side's hello) says why the stream ends.
        conn.flush();
        return closeConnection(s, c);
      case ServedConnection::Step::kMore:
        // Nothing whole is left of a stream that ended: nothing more will come.
        if (conn.ended) return closeConnection(s, c);
        recharge(s, conn);
        if (read == Read::kPaused) {
          setClock(s, conn, false);  // the server holds the stream up, not the client
          return park(s, c);
        }
        if (read == Read::kMore) return pushReady(c);
        return arm(s, c);
      case ServedConnection::Step::kRequest:
        conn.stashed = true;
        // Its caller counts from when it sent it: a wait for a thread comes out of its time.
        conn.stashDeadline = ServedConnection::deadlineOf(conn.stash);
        break;
    }
  }
  if (stopping) return;  // taken by no thread: the stop closes it
  if (conn.state.hasOutput()) {
    // The client has not taken the previous reply: one unread reply is all it may cost.
    recharge(s, conn);
    return arm(s, c);
  }
  // A request that had to wait its turn (unless the socket was found empty just now) is looked
  // at again: a client gone meanwhile takes no reply, so one that waits for a reply is dropped
  // with the connection, unserved; a one-way one is served, for what it does.
  if ((waited || read == Read::kMore || conn.ended) && (conn.stash.flags & FLAG_ONEWAY) == 0 &&
      (conn.ended || clientGone(conn.fd.get()))) {
    closeConnection(s, c);
    // Woken as a call ended, it hands its turn on to the next that waits.
    for (sp<RefBase>& e : s.shares.wakeWaiting()) {
      pushReady(sp<ServerConnection>(static_cast<ServerConnection*>(e.get())));
    }
    return;
  }
  serveStashed(s, self, c);
}

// The thread is marked as busy meanwhile, so that a stop does not wait for it to finish a call
// that outlives the grace.
void handleOwned(Serving& s, PoolThread* self, const sp<ServerConnection>& c) {
  self->inCall.store(true);
  handleConnection(s, self, c);
  self->inCall.store(false);
}

}  // namespace

void armAccepted(Serving& s, const sp<ServerConnection>& c) {
  // The hello goes out at once; the socket is new, so it takes it.
  c->flush();
  arm(s, c);
}

void serveAccepted(Serving& s, PoolThread* self, const sp<ServerConnection>& c) {
  handleOwned(s, self, c);
}

// Paused connections get another go: a few at a time, each tries again, and those still over
// their budget wait again.
void resumePaused(Serving& s) {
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
  for (sp<ServerConnection>& p : resumed) pushReady(std::move(p));
}

void closeConnection(Serving& s, const sp<ServerConnection>& c) {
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
  s.host.linkClosed(*c);
  // After a stop the handler may belong to whatever serves next in this process.
  if (s.stopped.load()) return;
  s.host.connectionClosed(c->linkId());
  resumePaused(s);  // the budget this one held is free again
}

// One event of `home`, or its next ready connection; false when the thread is to end.
bool serveOnce(Serving& s, PoolThread* self, Home& home) {
  if (sp<ServerConnection> next = takeReady(home)) {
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
  return serveEvent(s, self, home, event);
}

bool serveEvent(Serving& s, PoolThread* self, Home& home, const epoll_event& event) {
  switch (event.data.u64) {
    case kStopToken:
      return false;  // stays readable, so it reaches every thread
    case kListenToken:
      acceptConnections(s, self);
      return true;
    case kTimerToken:
      housekeeping(s);
      return true;
    case kCallTimerToken:
      expireWatched(s);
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
  if ((event.data.u64 & kHangUpBit) != 0) {
    // The client of a watched call is gone; that call is cancelled if it is still in service.
    if (sp<ServerConnection> c = ownConnection(home, event.data.u64 & ~kHangUpBit)) {
      c->state.cancelCall(c->watchedCall.load(std::memory_order_acquire));
    }
    return true;
  }
  if (sp<ServerConnection> connection = ownConnection(home, event.data.u64)) {
    connection->handOver.load(std::memory_order_acquire);
    handleOwned(s, self, connection);
    return true;
  }
  sp<Connection> watched;
  {
    std::lock_guard lock(s.mutex);
    if (auto w = s.watched.find(event.data.u64); w != s.watched.end()) watched = w->second;
  }
  if (watched) handleWatched(s, watched);
  return true;
}

}  // namespace zyvel::ipc
