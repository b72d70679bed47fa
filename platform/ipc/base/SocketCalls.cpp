// SPDX-License-Identifier: MIT
#include "ipc/base/SocketCalls.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zyvel::ipc {

// Sends and receives socket bytes together with file descriptors, which travel as SCM_RIGHTS
// control messages. Both functions make their system call through this one table, so replacing an
// entry changes it for the whole process. Each makes a single call and may move fewer bytes than
// asked; going on with the rest is up to the caller.
SocketCalls socketCalls = {::sendmsg, ::recvmsg};

namespace {

constexpr size_t kControlBytes = CMSG_SPACE(sizeof(int) * Parcel::kMaxDescriptors);

union Control {
  char bytes[kControlBytes];
  cmsghdr align;
};

}  // namespace

ssize_t receiveSome(int fd, void* space, size_t room, int flags, ReceivedFds* received) {
  received->count = 0;
  iovec iov{space, room};
  Control control;
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof(control.bytes);
  const ssize_t got = socketCalls.recvmsg(fd, &message, flags | MSG_CMSG_CLOEXEC);
  if (got < 0) return got;
  // MSG_CTRUNC means control data was cut off, so descriptors may be lost and the ones that came
  // are not a full set.
  bool bad = (message.msg_flags & MSG_CTRUNC) != 0;
  if (message.msg_controllen != 0) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
        bad = true;
        continue;
      }
      // The length includes the header: on 64-bit Linux, 28 less 16 leaves 12 bytes, or three
      // descriptors.
      const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const uint8_t* data = CMSG_DATA(c);
      for (size_t i = 0; i < n; ++i) {
        int one = -1;
        std::memcpy(&one, data + i * sizeof(int), sizeof(int));
        if (received->count < Parcel::kMaxDescriptors) {
          received->fds[received->count++] = one;
        } else {
          ::close(one);
          bad = true;
        }
      }
    }
  }
  // All or nothing: the descriptors already taken are closed, and the bytes that came with them
  // are reported as an error.
  if (bad) {
    for (size_t i = 0; i < received->count; ++i) ::close(received->fds[i]);
    received->count = 0;
    // Set after the close() calls, which may change errno themselves.
    errno = EPROTO;
    return -1;
  }
  return got;
}

ssize_t sendSome(int fd, iovec* iov, size_t count, std::span<const int> fds, int flags) {
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = count;
  Control control;
  if (!fds.empty()) {
    if (fds.size() > Parcel::kMaxDescriptors) {
      errno = EINVAL;
      return -1;
    }
    std::memset(control.bytes, 0, sizeof(control.bytes));
    message.msg_control = control.bytes;
    // The space includes alignment padding while cmsg_len below does not: for one descriptor on
    // 64-bit Linux, 24 against 20.
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  // The kernel passes on duplicates, so the caller still owns fds and has to close them.
  return socketCalls.sendmsg(fd, &message, flags);
}

}  // namespace zyvel::ipc
