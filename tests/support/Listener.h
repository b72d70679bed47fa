// SPDX-License-Identifier: MIT
// A listening Unix socket, for tests that play a connection's far end by hand.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "ipc/base/UniqueFd.h"

namespace zyvel::test {

// A socket listening at the file `path`, with room for `backlog` clients nobody accepted yet;
// `flags` adds to its type (SOCK_NONBLOCK, say). Invalid when it cannot be made, a path too long
// for a socket among the reasons.
inline ipc::UniqueFd listenAt(const std::string& path, int backlog = 4, int flags = 0) {
  ipc::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!fd || path.size() >= sizeof(address.sun_path)) return ipc::UniqueFd();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    return ipc::UniqueFd();
  }
  return fd;
}

}  // namespace zyvel::test
