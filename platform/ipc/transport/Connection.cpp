// SPDX-License-Identifier: MIT
#include "ipc/transport/Connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "ipc/base/SocketCalls.h"
#include "ipc/base/Wire.h"

namespace zyvel::ipc {

namespace {

// A child forked without exec must not talk on its parent's sockets: their byte streams would
// interleave. Each connection notes the generation it was made in and is of no use in another.
std::atomic<uint32_t> forkGeneration{0};

// Idle connections kept per endpoint beyond those that carry counted references.
constexpr size_t kMaxIdle = 8;

timeval toTimeval(int64_t ns) {
  const int64_t us = (ns + 999) / 1000;
  timeval tv;
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // 0 would mean "for ever"
  return tv;
}

}  // namespace

void forgetConnectionsInChild() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

Connection::Connection(std::string_view path, std::string_view endpoint, Peers& peers)
    : Link(peers.references()), peers_(peers), path_(path), endpoint_(endpoint) {}

Connection::~Connection() = default;

status_t Connection::open(const Deadline& deadline, Connect connect) {
  IoScope scope(*this);
  std::lock_guard lock(io_);
  sockaddr_un address{};
  socklen_t addressLength = 0;
  // Through a relay, every endpoint is reached at the relay's socket, which the first bytes tell
  // where to go: the directory (no name), or an endpoint of its folder. The relay's far end checks
  // the pid a name says.
  const String8& relay = peers_.endpoint().relayPath();
  std::string preamble;
  if (!relay.empty()) {
    const bool directory = path_.view() == peers_.endpoint().directoryPath().view();
    const std::string_view name = directory ? std::string_view() : endpoint_.view();
    preamble.push_back(static_cast<char>(name.size()));
    preamble.append(name);
  }
  if (!socketAddress(relay.empty() ? path_.view() : relay.view(), &address, &addressLength)) {
    return UNREACHABLE;
  }
  const bool atOnce = connect == Connect::kAtOnce;
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (atOnce ? SOCK_NONBLOCK : 0), 0));
    if (!fd) return errno == EMFILE || errno == ENFILE ? OUT_OF_RESOURCES : UNREACHABLE;
    // A listener whose queue is full keeps connect() waiting; the deadline bounds that too.
    if (deadline.limited() && !atOnce) {
      const timeval tv = toTimeval(deadline.remainingNs());
      if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
        return OUT_OF_RESOURCES;
      }
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), addressLength) == 0) {
      // A name that says which process listens is believed only when that process does: a
      // stranger who took the name first is no host of ours.
      if (const pid_t named = relay.empty() ? pidNamedBy(endpoint_.view()) : 0; named != 0) {
        ucred peer{};
        socklen_t size = sizeof(peer);
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            peer.pid != named) {
          return PEER_MISMATCH;
        }
      }
      // A local socket connects at once or not at all (its listener's queue is full); from
      // here on its calls wait as every connection's do, bounded by their deadlines.
      if (atOnce && ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
        return OUT_OF_RESOURCES;
      }
      std::lock_guard sending(send_);  // fd_ changes only under both locks
      fd_ = std::move(fd);
      break;
    }
    if (errno == EAGAIN || errno == EINPROGRESS) return TIMED_OUT;
    // An interrupted connect carries on in the background; starting afresh is simpler.
    if (errno != EINTR) return UNREACHABLE;
    if (deadline.passed()) return TIMED_OUT;
  }
  generation_ = forkGeneration.load(std::memory_order_relaxed);
  connected_.store(true);
  announced_ = peers_.endpoint().ownEndpoint();
  relayed_ = !relay.empty();
  uint8_t hello[kMaxHelloFrameBytes];
  const size_t size = encodeHello(hello, announced_.view());
  std::lock_guard pending(pendingMutex_);
  // Goes out with the first frame: connecting costs no round trip of its own.
  pending_ = std::move(preamble);
  pending_.append(reinterpret_cast<const char*>(hello), size);
  return OK;
}

bool Connection::usable() const {
  return connected_.load() && !broken_.load() && !stale_.load() &&
         generation_ == forkGeneration.load(std::memory_order_relaxed);
}

bool Connection::open() const {
  return connected_.load() && !broken_.load() &&
         generation_ == forkGeneration.load(std::memory_order_relaxed);
}

void Connection::breakLocked() {
  broken_.store(true);
  failAll(UNREACHABLE);
  // The peer sees the end of the stream and gives back what it counted; so must this side.
  if (fd_ && generation_ == forkGeneration.load(std::memory_order_relaxed)) {
    ::shutdown(fd_.get(), SHUT_RDWR);
  }
}

void Connection::close() {
  {
    IoScope scope(*this);
    std::lock_guard lock(io_);
    breakLocked();
    {
      // A writer of the shared connection holds only the send lock: it never writes to a
      // descriptor closed under it, which by then may be another file's.
      std::lock_guard sending(send_);
      fd_.reset();
    }
    // What the stream brought and no frame took, descriptors among them, goes with it.
    reader_ = FrameReader(FrameReader::Side::kClient);
    std::lock_guard pending(pendingMutex_);
    pending_.clear();
  }
  references().linkClosed(*this);
}

Connection::Io Connection::sendAll(iovec* iov, size_t count, const Deadline& deadline,
                                   std::span<const int> fds) {
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = count;
  while (message.msg_iovlen > 0) {
    ssize_t sent =
        sendSome(fd_.get(), message.msg_iov, message.msg_iovlen, fds, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::kClosed;
      // The peer is not reading: wait for room, no longer than the call may take.
      pollfd p{fd_.get(), POLLOUT, 0};
      int ready = ::poll(&p, 1, deadline.remainingMs());
      if (ready == 0 || (ready < 0 && errno != EINTR && deadline.passed())) return Io::kTimedOut;
      if (ready < 0 && errno != EINTR) return Io::kFailed;
      if (deadline.passed()) return Io::kTimedOut;
      continue;
    }
    fds = {};  // they went with the first bytes
    auto left = static_cast<size_t>(sent);
    while (message.msg_iovlen > 0 && left >= message.msg_iov->iov_len) {
      left -= message.msg_iov->iov_len;
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen > 0) {
      message.msg_iov->iov_base = static_cast<uint8_t*>(message.msg_iov->iov_base) + left;
      message.msg_iov->iov_len -= left;
    }
  }
  return Io::kOk;
}

Connection::Io Connection::receive(const Deadline& deadline) {
  size_t room = 0;
  uint8_t* space = reader_.space(&room);
  if (space == nullptr) return Io::kFailed;
  for (;;) {
    // The socket's own timeout bounds the wait, so that waiting costs no poll() beside the
    // recv(); it is set again only when it no longer fits what is left of the deadline.
    const int64_t left = deadline.limited() ? deadline.remainingNs() : 0;
    if (deadline.limited() && left == 0) return Io::kTimedOut;
    constexpr int64_t kLate = 1000000;  // waking up to 1 ms after the deadline is on time
    if (left != receiveTimeoutNs_ &&
        (left == 0 || receiveTimeoutNs_ == 0 || receiveTimeoutNs_ > left + kLate ||
         receiveTimeoutNs_ < left / 2)) {
      timeval tv{};
      if (left != 0) tv = toTimeval(left);
      if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
        return Io::kFailed;
      }
      receiveTimeoutNs_ = left;
    }
    ReceivedFds fds;
    ssize_t got = receiveSome(fd_.get(), space, room, 0, &fds);
    if (got > 0) {
      reader_.commit(static_cast<size_t>(got), fds.view());
      return Io::kOk;
    }
    if (got == 0) return Io::kClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (deadline.passed()) return Io::kTimedOut;
      continue;  // the socket's timeout was the shorter one
    }
    return Io::kClosed;
  }
}

bool Connection::takeOther(Frame& frame) {
  switch (frame.type) {
    case FrameType::kHello:
      if (frame.version != kProtocolVersion) return false;
      peerRole_ = frame.role;
      return true;
    case FrameType::kDrop:
      references().dropCounted(*this, frame.object, frame.count);
      return true;
    case FrameType::kAnnounce:
      return true;  // the endpoint this connection reaches is known already
    case FrameType::kReply: {
      if (multiplexed_.load(std::memory_order_relaxed)) {
        sp<AsyncCall> call;
        {
          std::lock_guard table(table_);
          if (auto it = inFlight_.find(frame.call); it != inFlight_.end()) {
            call = std::move(it->second);
            inFlight_.erase(it);
          }
        }
        if (call) {
          references().takeIncoming(&frame.parcel, *this, &call->holds_);
          call->status_ = frame.status;
          call->reply_ = std::move(frame.parcel);
          std::lock_guard table(table_);
          call->taken_.store(true, std::memory_order_release);
          finished_.push_back(std::move(call));
          return true;
        }
      }
      // A reply to a call that gave up: recognised by its call id, and dropped. The references it
      // carries were counted for this process, so they are taken and given back at once; those
      // of third processes need no hold for that.
      PendingHolds none;
      references().takeIncoming(&frame.parcel, *this, &none);
      return true;
    }
    case FrameType::kRequest:
    case FrameType::kHold:
      return false;
  }
  return false;
}

status_t Connection::nextReply(uint32_t call, Parcel* reply, status_t* status,
                               const Deadline& deadline) {
  for (;;) {
    Frame frame;
    FrameReader::Result result = reader_.next(&frame);
    if (result == FrameReader::Result::kBadFrame) {
      return reader_.error() == TOO_LARGE ? TOO_LARGE : BAD_PROTOCOL;
    }
    if (result == FrameReader::Result::kFrame) {
      if (frame.type == FrameType::kReply && frame.call == call) {
        references().takeIncoming(&frame.parcel, *this, &holds_);
        *status = frame.status;
        if (reply != nullptr) *reply = std::move(frame.parcel);
        return OK;
      }
      if (!takeOther(frame)) return BAD_PROTOCOL;
      continue;
    }
    switch (receive(deadline)) {
      case Io::kOk:
        break;
      case Io::kTimedOut:
        return TIMED_OUT;
      case Io::kClosed:
      case Io::kFailed:
        return UNREACHABLE;
    }
  }
}

bool Connection::flushPendingLocked() {
  std::string bytes;
  {
    std::lock_guard lock(pendingMutex_);
    bytes.swap(pending_);
  }
  if (bytes.empty()) return true;
  if (!open() || !fd_) return false;
  size_t sent = 0;
  while (sent < bytes.size()) {
    iovec iov{bytes.data() + sent, bytes.size() - sent};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    ssize_t n = socketCalls.sendmsg(fd_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      // The peer is gone: nobody is left to tell, and a sender must not try again for ever.
      breakLocked();
      return false;
    } else {
      break;
    }
  }
  if (sent < bytes.size()) {
    // Kept in front of anything queued since, so that the stream stays whole; it goes out with
    // the next frame.
    std::lock_guard lock(pendingMutex_);
    pending_.insert(0, bytes, sent, std::string::npos);
    return false;
  }
  return true;
}

status_t Connection::call(uint64_t object, uint32_t code, const Parcel& data, Parcel* reply,
                          uint32_t flags, const Deadline& deadline) {
  if (data.byteCount() > Parcel::kMaxBytes) return TOO_LARGE;
  IoScope scope(*this);
  std::unique_lock lock(io_);
  undelivered_ = false;
  if (!usable()) return UNREACHABLE;
  const uint32_t id = nextCall_++;
  if (nextCall_ == 0) nextCall_ = 1;

  // Counted before the request goes out, so that a drop from the peer finds the count there.
  if (references().countOutgoing(data, *this)) {
    const String8 own = peers_.endpoint().ownEndpoint();
    if (own != announced_) {
      uint8_t announce[kMaxAnnounceFrameBytes];
      const size_t size = encodeAnnounce(announce, own.view());
      std::lock_guard pending(pendingMutex_);
      pending_.append(reinterpret_cast<const char*>(announce), size);
      announced_ = own;
    }
  }
  // The control frames queued and the request go out together, and nothing else in between.
  std::unique_lock sendLock(send_);
  std::string control;
  {
    std::lock_guard pending(pendingMutex_);
    control.swap(pending_);
  }
  const std::span<const int> fds = data.descriptors();
  uint8_t prefix[kRequestPrefixBytes];
  encodeRequestPrefix(prefix, id, code, flags, object, deadline.leftForPeerMs(), data.byteCount(),
                      fds.size());
  iovec iov[3];
  size_t count = 0;
  if (!control.empty()) iov[count++] = {control.data(), control.size()};
  // Descriptors go with the request's first byte, which the peer tells them by: what is queued
  // before it goes on its own.
  Io io = Io::kOk;
  if (!fds.empty() && count != 0) {
    io = sendAll(iov, count, deadline);
    count = 0;
  }
  iov[count++] = {prefix, sizeof(prefix)};
  if (data.byteCount() > 0) iov[count++] = {const_cast<uint8_t*>(data.bytes()), data.byteCount()};
  if (io == Io::kOk) io = sendAll(iov, count, deadline, fds);
  sendLock.unlock();
  switch (io) {
    case Io::kOk:
      break;
    case Io::kTimedOut:
      breakLocked();  // cut in the middle of a frame: the stream cannot go on
      return TIMED_OUT;
    case Io::kClosed:
    case Io::kFailed:
      // The peer had closed its end: not a byte of a whole request reached it.
      undelivered_ = true;
      breakLocked();
      return UNREACHABLE;
  }

  status_t status = OK;
  if ((flags & FLAG_ONEWAY) != 0) {
    // No reply comes; what the peer sent meanwhile (drops) is read by the next call or the watch.
    lock.unlock();
    flushPendingSoon();
    return OK;
  }
  const status_t received = nextReply(id, reply, &status, deadline);
  if (received == TIMED_OUT) {
    stale_.store(true);
    return TIMED_OUT;
  }
  if (received != OK) {
    breakLocked();
    return received;
  }
  // Whole frames that came in the same read as the reply (a drop sent right after it) are taken
  // now: the idle watch hears only of bytes still in the socket.
  for (Frame other; reader_.next(&other) == FrameReader::Result::kFrame;) {
    if (!takeOther(other)) {
      breakLocked();
      break;
    }
  }
  PendingHolds holds = std::move(holds_);
  holds_.handles.clear();
  lock.unlock();
  // The reply holds its references already; their hosts hear of it now, with nobody waiting
  // for this connection meanwhile.
  if (!holds.handles.empty()) references().sendHolds(&holds);
  flushPendingSoon();
  return status;
}

void Connection::flushPendingSoon() {
  // A drop queued by another thread after a flush is sent here, or by that thread.
  for (;;) {
    {
      std::lock_guard pending(pendingMutex_);
      if (pending_.empty()) break;
    }
    if (!send_.try_lock()) break;
    const bool sent = flushPendingLocked();
    send_.unlock();
    if (!sent) break;
  }
}

void Connection::sendDrop(uint64_t id, uint32_t count) {
  if (generation_ != forkGeneration.load(std::memory_order_relaxed)) return;
  uint8_t frame[kDropFrameBytes];
  encodeDrop(frame, id, count);
  {
    std::lock_guard pending(pendingMutex_);
    pending_.append(reinterpret_cast<const char*>(frame), sizeof(frame));
  }
  // Whoever holds the socket sends it when done; otherwise this thread does, without waiting.
  // A socket that takes no more now keeps it for the next frame. A shared connection is held
  // for writing only: its reader may wait long for a reply, and writes go on meanwhile.
  IoScope scope(*this);
  std::mutex& held = multiplexed() ? send_ : io_;
  while (held.try_lock()) {
    bool sent;
    if (&held == &io_) {
      std::lock_guard sending(send_);
      sent = flushPendingLocked();
    } else {
      sent = flushPendingLocked();
    }
    held.unlock();
    if (!sent) break;
    std::lock_guard pending(pendingMutex_);
    if (pending_.empty() || !open()) break;
  }
}

bool Connection::sendHold(uint64_t id) {
  uint8_t frame[kHoldFrameBytes];
  encodeHold(frame, id);
  IoScope scope(*this);
  std::lock_guard lock(send_);
  if (!usable() || !fd_) return false;
  {
    std::lock_guard pending(pendingMutex_);
    pending_.append(reinterpret_cast<const char*>(frame), sizeof(frame));
  }
  // What the socket does not take now goes out first with the next call; a socket its host
  // closed took none of it.
  return flushPendingLocked() || open();
}

bool Connection::hungUp() {
  IoScope scope(*this);
  std::lock_guard lock(io_);
  if (!open()) return true;
  pollfd p{fd_.get(), POLLRDHUP, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return false;
  breakLocked();
  return true;
}

status_t Connection::awaitHello(const Deadline& deadline, HelloRole* role) {
  IoScope scope(*this);
  std::lock_guard lock(io_);
  if (!usable()) return UNREACHABLE;
  if (relayed_) {
    std::lock_guard sending(send_);
    if (!flushPendingLocked() && !open()) return UNREACHABLE;
  }
  while (!reader_.greeted()) {
    Frame frame;
    const FrameReader::Result result = reader_.next(&frame);
    if (result == FrameReader::Result::kFrame && takeOther(frame)) continue;
    if (result != FrameReader::Result::kIncomplete) {
      breakLocked();
      return reader_.error() == TOO_LARGE ? TOO_LARGE : BAD_PROTOCOL;
    }
    const Io io = receive(deadline);
    if (io == Io::kOk) continue;
    breakLocked();
    return io == Io::kTimedOut ? TIMED_OUT : UNREACHABLE;
  }
  *role = peerRole_;
  return OK;
}

void Connection::armLocked(int epoll, bool add) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = linkId();
  if (::epoll_ctl(epoll, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd_.get(), &event) == 0) return;
  // A watch handed to a holder (below) may find the descriptor in the set already, or not yet.
  if (add && errno == EEXIST) ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd_.get(), &event);
  if (!add && errno == ENOENT) ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd_.get(), &event);
}

void Connection::watch(int epoll, bool add) {
  IoScope scope(*this);
  watchEpoll_.store(epoll);
  // A waiter may hold the lock for as long as its wait: the watch is then left to it, as an
  // event that finds it held is, rather than waited for.
  if (!io_.try_lock()) {
    missed_.store(true);
    if (!io_.try_lock()) return;
  }
  std::lock_guard lock(io_, std::adopt_lock);
  if (!open()) return;
  armLocked(epoll, add);
}

void Connection::rearmMissed() {
  while (missed_.load()) {
    // Held again: its holder comes here too when it lets go.
    if (!io_.try_lock()) return;
    std::lock_guard lock(io_, std::adopt_lock);
    const int epoll = watchEpoll_.load();
    if (!missed_.exchange(false) || epoll < 0 || !open()) continue;
    armLocked(epoll, false);
  }
}

bool Connection::readIdle(bool* closed, int epoll) {
  *closed = false;
  IoScope scope(*this);  // an event that comes once this one armed the set again
  if (!io_.try_lock()) {
    // Noted before the lock is looked at again: a holder that let go in between has either
    // been seen letting go here, or sees the note after it did.
    missed_.store(true);
    if (!io_.try_lock()) return false;
  }
  missed_.store(false);
  std::unique_lock lock(io_, std::adopt_lock);
  if (!open()) {
    *closed = true;
    return true;
  }
  for (;;) {
    Frame frame;
    FrameReader::Result result = reader_.next(&frame);
    if (result == FrameReader::Result::kFrame) {
      if (!takeOther(frame)) {
        breakLocked();
        *closed = true;
        return true;
      }
      continue;
    }
    if (result == FrameReader::Result::kBadFrame) {
      breakLocked();
      *closed = true;
      return true;
    }
    size_t room = 0;
    uint8_t* space = reader_.space(&room);
    if (space == nullptr) {
      breakLocked();
      *closed = true;
      return true;
    }
    ReceivedFds fds;
    ssize_t got = receiveSome(fd_.get(), space, room, MSG_DONTWAIT, &fds);
    if (got > 0) {
      reader_.commit(static_cast<size_t>(got), fds.view());
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    breakLocked();
    *closed = true;
    return true;
  }
  if (std::unique_lock sending(send_, std::try_to_lock); sending.owns_lock()) flushPendingLocked();
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  event.data.u64 = linkId();
  ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd_.get(), &event);
  return true;
}

void Connection::endIdle() {
  bool retired;
  {
    std::lock_guard table(table_);
    retired = retired_;
  }
  close();
  // One this process retired did not end from the far side.
  if (IdleConnectionEnded* ended = peers_.idleConnectionEnded(); ended != nullptr && !retired) {
    ended->idleConnectionEnded(*this);
  }
}

// ---------------------------------------------------------------------------------------------
// Multiplexing.

void Connection::start(uint64_t object, uint32_t code, const Parcel& data, uint32_t flags,
                       const sp<AsyncCall>& call) {
  if (data.byteCount() > Parcel::kMaxBytes) return call->finishNow(TOO_LARGE, Parcel());
  const bool oneWay = (flags & FLAG_ONEWAY) != 0;
  IoScope scope(*this);
  std::unique_lock sendLock(send_);
  if (!open() || !fd_) {
    sendLock.unlock();
    return call->finishNow(UNREACHABLE, Parcel());
  }
  const uint32_t id = nextAsyncCall_++;
  if (nextAsyncCall_ == 0) nextAsyncCall_ = 1;
  call->id_ = id;
  call->connection_ = this;
  if (!oneWay) {
    // In the table before a byte goes out: the reply may come before this thread goes on.
    std::lock_guard table(table_);
    if (ended_) {
      sendLock.unlock();
      return call->finishNow(UNREACHABLE, Parcel());
    }
    inFlight_.emplace(id, call);
  }
  if (references().countOutgoing(data, *this)) {
    const String8 own = peers_.endpoint().ownEndpoint();
    std::lock_guard pending(pendingMutex_);
    if (own != announced_) {
      uint8_t announce[kMaxAnnounceFrameBytes];
      const size_t size = encodeAnnounce(announce, own.view());
      pending_.append(reinterpret_cast<const char*>(announce), size);
      announced_ = own;
    }
  }
  std::string control;
  {
    std::lock_guard pending(pendingMutex_);
    control.swap(pending_);
  }
  const std::span<const int> fds = data.descriptors();
  uint8_t prefix[kRequestPrefixBytes];
  encodeRequestPrefix(prefix, id, code, flags, object, call->deadline().leftForPeerMs(),
                      data.byteCount(), fds.size());
  iovec iov[3];
  size_t count = 0;
  if (!control.empty()) iov[count++] = {control.data(), control.size()};
  // Descriptors go with the request's own first byte, as call() sends them.
  Io sent = Io::kOk;
  if (!fds.empty() && count != 0) {
    sent = sendAll(iov, count, call->deadline());
    count = 0;
  }
  iov[count++] = {prefix, sizeof(prefix)};
  if (data.byteCount() > 0) iov[count++] = {const_cast<uint8_t*>(data.bytes()), data.byteCount()};
  if (sent == Io::kOk) sent = sendAll(iov, count, call->deadline(), fds);
  if (sent != Io::kOk) {
    // Cut short, or the peer is gone: the stream cannot go on, and this call says why.
    if (!oneWay) giveUpLocked(*call, sent == Io::kTimedOut ? TIMED_OUT : UNREACHABLE);
    breakLocked();
    sendLock.unlock();
    if (oneWay) call->finishNow(sent == Io::kTimedOut ? TIMED_OUT : UNREACHABLE, Parcel());
    return;
  }
  sendLock.unlock();
  if (oneWay) return call->finishNow(OK, Parcel());
  if (call->deadline().limited()) {
    if (IdleWatch* watch = peers_.idleWatch(); watch != nullptr) {
      watch->wakeAt(call->deadline().atNs());
    }
  }
}

void Connection::giveUpLocked(AsyncCall& call, status_t status) {
  std::lock_guard table(table_);
  auto it = inFlight_.find(call.id_);
  if (it == inFlight_.end() || it->second.get() != &call) return;  // another took it first
  call.status_ = status;
  call.taken_.store(true, std::memory_order_release);
  finished_.push_back(std::move(it->second));
  inFlight_.erase(it);
}

void Connection::giveUp(AsyncCall& call, status_t status) {
  giveUpLocked(call, status);
  finishTaken();
}

void Connection::failAll(status_t status) {
  std::lock_guard table(table_);
  ended_ = true;
  for (auto& [id, call] : inFlight_) {
    call->status_ = status;
    call->taken_.store(true, std::memory_order_release);
    finished_.push_back(std::move(call));
  }
  inFlight_.clear();
  for (sp<GoneWatch>& watch : goneWatches_) {
    watch->taken_.store(true, std::memory_order_release);
    fired_.push_back(std::move(watch));
  }
  goneWatches_.clear();
}

int64_t Connection::expireLate() {
  int64_t earliest = 0;
  {
    std::lock_guard table(table_);
    for (auto it = inFlight_.begin(); it != inFlight_.end();) {
      const Deadline& deadline = it->second->deadline();
      if (deadline.limited() && deadline.passed()) {
        it->second->status_ = TIMED_OUT;
        it->second->taken_.store(true, std::memory_order_release);
        finished_.push_back(std::move(it->second));
        it = inFlight_.erase(it);
        continue;
      }
      if (deadline.limited() && (earliest == 0 || deadline.atNs() < earliest)) {
        earliest = deadline.atNs();
      }
      ++it;
    }
  }
  finishTaken();
  return earliest;
}

bool Connection::awaited() {
  std::lock_guard table(table_);
  return !inFlight_.empty() || !goneWatches_.empty();
}

bool Connection::pin() {
  std::lock_guard table(table_);
  if (retired_) return false;
  ++users_;
  return true;
}

void Connection::unpin() {
  {
    std::lock_guard table(table_);
    --users_;
  }
  noteIfIdle();
}

bool Connection::idleLocked() const {
  return users_ == 0 && inFlight_.empty() && goneWatches_.empty() && finished_.empty() &&
         fired_.empty() && !carriesCounts();
}

bool Connection::retireIfIdle() {
  std::lock_guard table(table_);
  if (!retired_ && idleLocked()) retired_ = ended_ = true;
  return retired_;
}

void Connection::noteIfIdle() {
  if (!multiplexed() || !open()) return;
  {
    std::lock_guard table(table_);
    if (retired_ || !idleLocked()) return;
  }
  if (!idleListed_.exchange(true)) peers_.keepIdleShared(sp<Connection>(this));
}

bool Connection::watchGone(const sp<GoneWatch>& watch) {
  std::lock_guard table(table_);
  if (ended_ || !open()) return false;
  watch->connection_ = this;
  goneWatches_.push_back(watch);
  return true;
}

void Connection::unwatchGone(GoneWatch* watch) {
  sp<GoneWatch> removed;  // let go outside the lock
  {
    std::lock_guard table(table_);
    for (auto it = goneWatches_.begin(); it != goneWatches_.end(); ++it) {
      if (it->get() == watch) {
        removed = std::move(*it);
        goneWatches_.erase(it);
        break;
      }
    }
  }
  noteIfIdle();
}

void Connection::finishTaken() {
  if (!multiplexed()) return;
  std::vector<sp<AsyncCall>> calls;
  std::vector<sp<GoneWatch>> gone;
  {
    std::lock_guard table(table_);
    calls.swap(finished_);
    gone.swap(fired_);
    ++readerTurns_;
  }
  // Waiters look again: their call may be among these, or the reader's turn is free.
  readerDone_.notify_all();
  for (sp<AsyncCall>& call : calls) {
    // The reply holds its references already; their hosts hear of it before anyone sees it.
    if (!call->holds_.handles.empty()) references().sendHolds(&call->holds_);
    CallCompletion completion = std::move(call->completion_);
    call->done_.store(true, std::memory_order_release);
    call->runCompletion(completion);
  }
  if (!calls.empty()) {
    std::lock_guard table(table_);
    ++readerTurns_;
  }
  if (!calls.empty()) readerDone_.notify_all();
  for (sp<GoneWatch>& watch : gone) {
    std::function<void()> onGone = std::move(watch->onGone_);
    watch->gone_.store(true, std::memory_order_release);
    if (onGone && !watch->cancelled_.load()) onGone();
  }
  if (!gone.empty()) {
    {
      std::lock_guard table(table_);
      ++readerTurns_;
    }
    readerDone_.notify_all();
  }
  noteIfIdle();
}

int Connection::takeBufferedLocked() {
  for (int taken = 0;; ++taken) {
    Frame frame;
    const FrameReader::Result result = reader_.next(&frame);
    if (result == FrameReader::Result::kIncomplete) return taken;
    if (result == FrameReader::Result::kBadFrame || !takeOther(frame)) {
      breakLocked();
      return -1;
    }
  }
}

void Connection::drive(const Deadline& deadline, const std::function<bool()>& finished,
                       const std::function<bool()>& taken) {
  // Kept alive for the length of the drive, whatever its calls let go.
  const sp<Connection> self(this);
  const auto until = [&] {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(deadline.limited()
                                                                           ? deadline.remainingNs()
                                                                           : int64_t{1000000000});
  };
  for (;;) {
    const int64_t earliest = expireLate();
    if (finished() || deadline.passed()) return;
    if (taken()) {
      // Out of the table: the thread that took it is finishing it.
      std::unique_lock table(table_);
      readerDone_.wait_until(table, until(), finished);
      continue;
    }
    uint64_t turn;
    {
      std::lock_guard table(table_);
      turn = readerTurns_;
    }
    if (io_.try_lock()) {
      IoScope scope(*this);
      std::unique_lock lock(io_, std::adopt_lock);
      if (!open()) {
        failAll(UNREACHABLE);
      } else if (takeBufferedLocked() == 0 && !taken()) {
        // Frames read already (by a reader before) are taken first: the call may be among them.
        // No longer than the earliest call in flight may wait, so that it times out on time.
        Deadline until = deadline;
        if (earliest != 0 && earliest < until.atNs()) {
          until = Deadline::in((earliest - monotonicNs()) / 1000000 + 1);
        }
        switch (receive(until)) {
          case Io::kOk:
            takeBufferedLocked();
            break;
          case Io::kTimedOut:
            break;
          case Io::kClosed:
          case Io::kFailed:
            breakLocked();
            break;
        }
      }
      lock.unlock();
      flushPendingSoon();
      continue;
    }
    // Another thread reads: it finishes this call, or lets go, and says so.
    std::unique_lock table(table_);
    readerDone_.wait_until(table, until(), [&] { return readerTurns_ != turn || finished(); });
  }
}

status_t AsyncCall::wait() {
  while (!done()) {
    if (deadline_.passed()) {
      connection_->giveUp(*this, TIMED_OUT);
      if (done()) break;
    }
    // Without a deadline, waits in rounds: each ends when a reader lets go or a call finishes.
    connection_->drive(
        deadline_.limited() ? deadline_ : Deadline::in(1000), [this] { return done(); },
        [this] { return taken_.load(std::memory_order_acquire); });
  }
  return status_;
}

status_t AsyncCall::wait(std::chrono::milliseconds timeout) {
  if (done()) return status_;
  const Deadline until =
      Deadline::earlier(Deadline::in(timeout.count() > 0 ? timeout.count() : 1), deadline_);
  connection_->drive(
      until, [this] { return done(); }, [this] { return taken_.load(std::memory_order_acquire); });
  if (done()) return status_;
  if (deadline_.passed()) return wait();  // finishes it with TIMED_OUT, or with what came
  return TIMED_OUT;
}

void AsyncCall::cancel() {
  if (!cancelled_.exchange(true) && !done() && connection_) connection_->giveUp(*this, TIMED_OUT);
  // A completion that began before the cancel was seen is let finish: once this returns, the
  // caller may free what it uses. Its own thread cannot wait for itself.
  std::unique_lock lock(runMutex_);
  if (running_ && runner_ == std::this_thread::get_id()) return;
  runEnded_.wait(lock, [this] { return !running_; });
}

void AsyncCall::runCompletion(CallCompletion& completion) {
  if (!completion) return;
  {
    std::lock_guard lock(runMutex_);
    if (cancelled_.load()) return;
    running_ = true;
    runner_ = std::this_thread::get_id();
  }
  completion(*this);
  {
    std::lock_guard lock(runMutex_);
    running_ = false;
  }
  runEnded_.notify_all();
}

void AsyncCall::finishNow(status_t status, Parcel reply) {
  status_ = status;
  reply_ = std::move(reply);
  CallCompletion completion = std::move(completion_);
  done_.store(true, std::memory_order_release);
  runCompletion(completion);
}

status_t GoneWatch::wait(std::chrono::milliseconds timeout) {
  const Deadline until = timeout.count() > 0 ? Deadline::in(timeout.count()) : Deadline::none();
  while (!gone()) {
    if (until.passed()) return TIMED_OUT;
    connection_->drive(
        until.limited() ? until : Deadline::in(1000), [this] { return gone(); },
        [this] { return taken_.load(std::memory_order_acquire); });
  }
  return OK;
}

void GoneWatch::cancel() {
  if (cancelled_.exchange(true) || !connection_) return;
  connection_->unwatchGone(this);
}

// ---------------------------------------------------------------------------------------------

Peers::Peers(EndpointState& endpoint, LinkReferences& references, int64_t callTimeoutMs)
    : endpoint_(endpoint), references_(references), callTimeoutMs_(callTimeoutMs) {}

// Peers nothing uses any more are dropped once the table has doubled, so a directory that
// outlives many hosts does not collect them. Only the table holds such an entry, and new
// holders come only through it, under its lock.
void Peers::pruneLocked() {
  for (auto it = byPath_.begin(); it != byPath_.end();) {
    it = it->second->strongCount() == 1 ? byPath_.erase(it) : std::next(it);
  }
  pruneAt_ = byPath_.size() * 2 > 64 ? byPath_.size() * 2 : 64;
}

sp<Peer> Peers::forPath(std::string_view path, std::string_view endpoint) {
  std::lock_guard lock(mutex_);
  if (auto it = byPath_.find(path); it != byPath_.end()) return it->second;
  if (byPath_.size() >= pruneAt_) pruneLocked();
  sp<Peer> peer = make<Peer>(path, endpoint, *this);
  byPath_.emplace(std::string(path), peer);
  return peer;
}

sp<Peer> Peers::forEndpoint(std::string_view endpoint) {
  if (!validEndpointName(endpoint)) return nullptr;
  return forPath(endpoint_.endpointPath(endpoint).view(), endpoint);
}

void Peers::setIdleWatch(IdleWatch* watch) {
  idleWatch_.store(watch);
  if (watch == nullptr) return;
  std::vector<sp<Peer>> peers;
  {
    std::lock_guard lock(mutex_);
    peers.reserve(byPath_.size());
    for (auto& [path, peer] : byPath_) peers.push_back(peer);
  }
  // One opened from now on is watched by whoever opens it; one opened before is taken on here,
  // and one opened in between may be both, which watching again allows.
  for (const sp<Peer>& peer : peers) {
    sp<Connection> connection = peer->sharedIfOpen();
    if (!connection) continue;
    watch->watchIdle(connection);
    // Its calls' deadlines were told to nobody: the watch looks now and keeps the earliest.
    if (connection->awaited()) watch->wakeAt(monotonicNs());
  }
}

size_t Peers::size() {
  std::lock_guard lock(mutex_);
  return byPath_.size();
}

void Peers::keepIdleShared(sp<Connection> connection) {
  std::vector<sp<Connection>> oldest;
  {
    std::lock_guard lock(idleSharedMutex_);
    idleShared_.push_back(std::move(connection));
    while (idleShared_.size() > kMaxIdleShared) {
      // Listed again when next idle, if it is in use now.
      idleShared_.front()->idleListed_.store(false);
      oldest.push_back(std::move(idleShared_.front()));
      idleShared_.pop_front();
    }
  }
  for (sp<Connection>& c : oldest) {
    if (!c->retireIfIdle()) continue;
    if (IdleWatch* watch = idleWatch(); watch != nullptr) watch->unwatchIdle(*c);
    c->close();
  }
}

Peer::Peer(std::string_view path, std::string_view endpoint, Peers& peers)
    : peers_(peers), path_(path), endpoint_(endpoint) {}

LinkReferences& Peer::references() const { return peers_.references(); }

int64_t Peer::callTimeoutMs() const { return peers_.callTimeoutMs(); }

sp<Connection> Peer::take(const Deadline& deadline, status_t* status, bool* fresh,
                          Connection::Connect connect) {
  if (fresh != nullptr) *fresh = false;
  for (;;) {
    sp<Connection> connection;
    {
      std::lock_guard lock(mutex_);
      if (idle_.empty()) break;
      connection = std::move(idle_.back());
      idle_.pop_back();
    }
    if (connection->usable()) return connection;
    if (connection->open() && !closable(*connection)) {
      keepForCounts(std::move(connection));
    } else {
      connection->close();
    }
  }
  sp<Connection> made = make<Connection>(path_.view(), endpoint_.view(), peers_);
  *status = made->open(deadline, connect);
  if (*status != OK) return nullptr;
  if (fresh != nullptr) *fresh = true;
  return made;
}

bool Peer::closable(const Connection& connection) {
  // In this order: a hold is counted on the link before it stops being in flight.
  return !connection.holdsInFlight() && !connection.carriesCounts();
}

void Peer::dropIdle() {
  std::vector<sp<Connection>> old;
  {
    std::lock_guard lock(mutex_);
    old.swap(idle_);
  }
  for (sp<Connection>& c : old) {
    if (c->open() && !closable(*c)) {
      keepForCounts(std::move(c));
    } else {
      c->close();
    }
  }
}

void Peer::giveBack(sp<Connection> connection) {
  if (!connection->usable()) {
    if (connection->open() && !closable(*connection)) {
      keepForCounts(std::move(connection));
    } else {
      connection->close();
    }
    return;
  }
  // The peer may give back what this process counted there at any time; whoever serves here
  // reads those drops, and notices the end of the connection, while nobody calls on it.
  if (IdleWatch* watch = peers_.idleWatch();
      watch != nullptr && connection->exportsCounted.load(std::memory_order_relaxed) != 0) {
    watch->watchIdle(connection);
  }
  sp<Connection> surplus;
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(connection));
    if (idle_.size() > kMaxIdle) {
      // The oldest that carries nothing: a burst of threads leaves no crowd of sockets behind.
      for (auto it = idle_.begin(); it + 1 != idle_.end(); ++it) {
        if (closable(**it)) {
          surplus = std::move(*it);
          idle_.erase(it);
          break;
        }
      }
    }
  }
  if (surplus) surplus->close();
}

void Peer::keepForCounts(sp<Connection> connection) {
  std::lock_guard lock(mutex_);
  // Those whose counts have all been given back meanwhile go now.
  for (auto it = stale_.begin(); it != stale_.end();) {
    if (!(*it)->open() || closable(**it)) {
      (*it)->close();
      it = stale_.erase(it);
    } else {
      ++it;
    }
  }
  stale_.push_back(std::move(connection));
}

status_t Peer::call(uint64_t object, uint32_t code, const Parcel& data, Parcel* reply,
                    uint32_t flags) {
  const Deadline deadline = Deadline::forCall(peers_.callTimeoutMs());
  peers_.references().flushDeferredDrops();
  status_t status = OK;
  bool fresh = false;
  sp<Connection> connection = take(deadline, &status, &fresh);
  if (!connection) return status;
  status = connection->call(object, code, data, reply, flags, deadline);
  const bool again = status == UNREACHABLE && connection->undelivered() && !fresh;
  giveBack(std::move(connection));
  if (again) {
    // An idle connection the peer had closed (it went away, or came back anew): the request
    // never reached it, so it goes on a new connection; the other idle ones are as old.
    dropIdle();
    connection = take(deadline, &status);
    if (!connection) return status;
    status = connection->call(object, code, data, reply, flags, deadline);
    giveBack(std::move(connection));
  }
  return status;
}

status_t Peer::awaitHello(HelloRole* role) {
  const Deadline deadline = Deadline::forCall(peers_.callTimeoutMs());
  status_t status = OK;
  bool fresh = false;
  sp<Connection> connection = take(deadline, &status, &fresh);
  if (!connection) return status;
  if (!fresh && connection->hungUp()) {
    // Its hello was that of whoever answered before; whoever answers now says what it is.
    giveBack(std::move(connection));
    dropIdle();
    connection = take(deadline, &status);
    if (!connection) return status;
  }
  status = connection->awaitHello(deadline, role);
  giveBack(std::move(connection));
  return status;
}

SentHold Peer::sendHold(uint64_t id, status_t* status) {
  // Sent on behalf of a call being served, or by the runtime's timer: neither may wait for
  // a host that takes no connections (a tarpit's full queue).
  bool fresh = false;
  sp<Connection> connection = take(Deadline::none(), status, &fresh, Connection::Connect::kAtOnce);
  if (!connection) return SentHold();
  bool sent = connection->sendHold(id);
  if (!sent && !fresh) {
    // An idle connection its host had closed: once more on a new one, as a call would.
    giveBack(std::move(connection));
    dropIdle();
    connection = take(Deadline::none(), status, nullptr, Connection::Connect::kAtOnce);
    if (!connection) return SentHold();
    sent = connection->sendHold(id);
  }
  // In flight before it is idle again: until the caller counted the hold on it, no thread that
  // takes it, trims the idle ones or gives them up as old closes it.
  SentHold hold = sent ? SentHold(connection) : SentHold();
  giveBack(std::move(connection));
  if (!sent) *status = UNREACHABLE;
  return hold;
}

sp<Connection> Peer::shared(const Deadline& deadline, status_t* status) {
  sp<Connection> old;
  sp<Connection> made;
  {
    std::lock_guard lock(sharedMutex_);
    if (shared_ && shared_->open() && shared_->pin()) return shared_;
    old = std::move(shared_);
    made = make<Connection>(path_.view(), endpoint_.view(), peers_);
    made->setMultiplexed();
    (void)made->pin();  // not idle while it opens
    *status = made->open(deadline);
    if (*status != OK) made = nullptr;
    shared_ = made;
  }
  if (old) {
    if (old->open() && old->carriesCounts()) {
      keepForCounts(std::move(old));
    } else {
      old->close();
    }
  }
  // Read by whoever watches the runtime's connections, for replies, drops and its end.
  if (made) {
    if (IdleWatch* watch = peers_.idleWatch(); watch != nullptr) watch->watchIdle(made);
  }
  return made;
}

sp<Connection> Peer::sharedIfOpen() {
  std::lock_guard lock(sharedMutex_);
  return shared_ && shared_->open() ? shared_ : nullptr;
}

void Peer::startCall(uint64_t object, uint32_t code, const Parcel& data, uint32_t flags,
                     const sp<AsyncCall>& call) {
  peers_.references().flushDeferredDrops();
  status_t status = OK;
  sp<Connection> connection = shared(call->deadline(), &status);
  if (!connection) return call->finishNow(status, Parcel());
  connection->start(object, code, data, flags, call);
  connection->unpin();
}

status_t Peer::watchGone(const sp<GoneWatch>& watch) {
  status_t status = OK;
  sp<Connection> connection = shared(Deadline::forCall(peers_.callTimeoutMs()), &status);
  if (!connection) return UNREACHABLE;
  const bool watched = connection->watchGone(watch);
  connection->unpin();
  return watched ? OK : UNREACHABLE;
}

size_t Peer::connectionCount() {
  std::lock_guard lock(mutex_);
  return idle_.size() + stale_.size();
}

}  // namespace zyvel::ipc
