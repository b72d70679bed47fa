// SPDX-License-Identifier: MIT
#include "ipc/Connection.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "ipc/Endpoint.h"
#include "ipc/RemoteVorrel.h"
#include "ipc/SocketCalls.h"

namespace zyvel::ipc {

SocketCalls socketCalls = {::sendmsg, ::recv};

namespace {

// A child forked without exec must not talk on its parent's sockets: their byte streams would
// interleave. Each connection notes the generation it was made in and reconnects in a new one.
std::atomic<uint32_t> forkGeneration{0};
void newForkGeneration() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

struct ConnectionTable {
  std::mutex mutex;
  std::map<std::string, sp<Connection>, std::less<>> byPath;
  size_t pruneAt = 64;
};

ConnectionTable& table() {
  static ConnectionTable* const instance = new ConnectionTable;  // outlives every handle
  return *instance;
}

// Connections no handle uses any more are dropped once the table has doubled, so a directory
// that outlives many hosts does not collect them. Only the table holds such an entry, and new
// holders come only through it, under its lock.
void pruneLocked(ConnectionTable& t) {
  for (auto it = t.byPath.begin(); it != t.byPath.end();) {
    it = it->second->strongCount() == 1 ? t.byPath.erase(it) : std::next(it);
  }
  t.pruneAt = t.byPath.size() * 2 > 64 ? t.byPath.size() * 2 : 64;
}

// Sends every byte of `iov`, however the kernel splits it.
bool sendAll(int fd, iovec* iov, size_t count) {
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = count;
  while (message.msg_iovlen > 0) {
    ssize_t sent = socketCalls.sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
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
  return true;
}

}  // namespace

sp<Connection> Connection::forPath(std::string_view path, std::string_view endpoint) {
  ConnectionTable& t = table();
  std::lock_guard lock(t.mutex);
  static const bool forkHandlerSet = ::pthread_atfork(nullptr, nullptr, newForkGeneration) == 0;
  (void)forkHandlerSet;
  if (auto it = t.byPath.find(path); it != t.byPath.end()) return it->second;
  if (t.byPath.size() >= t.pruneAt) pruneLocked(t);
  sp<Connection> connection = make<Connection>(path, endpoint);
  t.byPath.emplace(std::string(path), connection);
  return connection;
}

sp<Connection> Connection::forEndpoint(std::string_view endpoint) {
  return forPath(endpointPath(endpoint).view(), endpoint);
}

Connection::Connection(std::string_view path, std::string_view endpoint)
    : path_(path), endpoint_(endpoint) {}

status_t Connection::connect() {
  std::lock_guard lock(mutex_);
  return connectedLocked() ? OK : connectLocked();
}

bool Connection::connectedLocked() {
  if (fd_ && generation_ != forkGeneration.load(std::memory_order_relaxed)) dropLocked();
  return fd_.valid();
}

status_t Connection::connectLocked() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path_.empty() || path_.size() >= sizeof(address.sun_path)) return UNREACHABLE;
  std::memcpy(address.sun_path, path_.c_str(), path_.size());
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return errno == EMFILE || errno == ENFILE ? OUT_OF_RESOURCES : UNREACHABLE;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      fd_ = std::move(fd);
      generation_ = forkGeneration.load(std::memory_order_relaxed);
      return OK;
    }
    // An interrupted connect carries on in the background; starting afresh is simpler.
    if (errno != EINTR) return UNREACHABLE;
  }
}

void Connection::dropLocked() {
  fd_.reset();
  replies_ = FrameAssembler(FrameType::kReply);
}

status_t Connection::call(uint64_t object, uint32_t code, const Parcel& data, Parcel* reply,
                              uint32_t flags) {
  if (data.byteCount() > Parcel::kMaxBytes) return TOO_LARGE;
  std::lock_guard lock(mutex_);
  if (!connectedLocked()) {
    if (status_t status = connectLocked(); status != OK) return status;
  }

  uint8_t prefix[kRequestPrefixBytes];
  encodeRequestPrefix(prefix, code, flags, object, data.byteCount());
  iovec iov[2] = {{prefix, sizeof(prefix)}, {const_cast<uint8_t*>(data.bytes()), data.byteCount()}};
  if (!sendAll(fd_.get(), iov, data.byteCount() > 0 ? 2 : 1)) {
    dropLocked();
    return UNREACHABLE;
  }

  const uint8_t* body = nullptr;
  size_t size = 0;
  for (;;) {
    size_t room = 0;
    uint8_t* space = replies_.space(&room);
    ssize_t got = socketCalls.recv(fd_.get(), space, room, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      dropLocked();
      return UNREACHABLE;
    }
    replies_.commit(static_cast<size_t>(got));
    FrameAssembler::Result result = replies_.next(&body, &size);
    if (result == FrameAssembler::Result::kFrame) break;
    if (result == FrameAssembler::Result::kBadFrame) {
      dropLocked();
      return BAD_PARCEL;
    }
  }

  ReplyView view = parseReply(body, size);
  status_t status = view.status;
  if (reply != nullptr) {
    if (status_t set = reply->setBytes(view.parcel, view.parcelSize); set != OK) status = set;
  }
  // Bytes nobody asked for mean the peer is out of step; the next call starts afresh.
  if (replies_.buffered() != 0) dropLocked();
  return status;
}

sp<IVorrel> remoteObjectAt(const char* path, uint64_t object) {
  std::string_view full(path);
  size_t slash = full.rfind('/');
  std::string_view name = slash == std::string_view::npos ? full : full.substr(slash + 1);
  return make<RemoteVorrel>(Connection::forPath(full, name), object);
}

}  // namespace zyvel::ipc
