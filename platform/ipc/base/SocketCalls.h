// SPDX-License-Identifier: MIT
// The socket calls the transport makes for each call, reached through one table so that tests
// can interrupt them (EINTR) and cut them short.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

namespace zyvel::ipc {

struct SocketCalls {
  ssize_t (*sendmsg)(int fd, const msghdr* message, int flags);
  ssize_t (*recv)(int fd, void* buffer, size_t size, int flags);
};

// The system's own by default.
extern SocketCalls socketCalls;

}  // namespace zyvel::ipc
