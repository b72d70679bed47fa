// SPDX-License-Identifier: MIT
// The socket calls the transport makes for each call, reached through one table so that tests
// can interrupt them (EINTR) and cut them short; and the one way bytes and the descriptors that
// travel with them are sent and received on a connection.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <span>

#include "zyvel/ipc.h"

namespace zyvel::ipc {

struct SocketCalls {
  ssize_t (*sendmsg)(int fd, const msghdr* message, int flags);
  ssize_t (*recvmsg)(int fd, msghdr* message, int flags);
};

// The system's own by default.
extern SocketCalls socketCalls;

// What one read brought beside its bytes: descriptors, close-on-exec, owned by whoever takes them
// (FrameReader::commit).
struct ReceivedFds {
  int fds[Parcel::kMaxDescriptors];
  size_t count = 0;
  std::span<const int> view() const { return {fds, count}; }
};

// Receives up to `room` bytes into `space`, as recvmsg does, and the descriptors sent with them
// into *received. More descriptors than a parcel carries, or a control message the kernel cut
// short (MSG_CTRUNC), close what did come and fail with EPROTO: the stream is out of step.
ssize_t receiveSome(int fd, void* space, size_t room, int flags, ReceivedFds* received);

// Sends the iovecs as sendmsg does, with `fds` as one SCM_RIGHTS message on them (none when
// empty). The descriptors go with the first byte sent: once a call took any bytes they are sent.
ssize_t sendSome(int fd, iovec* iov, size_t count, std::span<const int> fds, int flags);

}  // namespace zyvel::ipc
