// SPDX-License-Identifier: MIT
#include "SystemService.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace zyvel {
namespace {

// A whole decimal number without sign or spaces, as the variables carry them; -1 for anything
// else.
long long decimal(const char* text) {
  if (text == nullptr || *text == '\0') return -1;
  long long value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + (*p - '0');
    if (value > INT32_MAX) return -1;
  }
  return value;
}

// How long the readiness datagram may wait for room in the manager's queue.
constexpr timeval kNotifyTimeout = {2, 0};

// A descriptor closed at the end of its scope.
struct ScopedFd {
  explicit ScopedFd(int fd) : fd(fd) {}
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  const int fd;
};

}  // namespace

int handedSocketCount(const char* listenPid, const char* listenFds, pid_t self) {
  if (listenPid == nullptr || listenFds == nullptr) return 0;
  // Inherited from a process that was started with sockets: they are not this one's.
  if (decimal(listenPid) != self) return 0;
  const long long count = decimal(listenFds);
  return count < 0 ? -1 : static_cast<int>(count);
}

int takeHandedSockets() {
  const int count =
      handedSocketCount(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), ::getpid());
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) ::unsetenv(name);
  return count;
}

bool boundPath(int fd, std::string* path) {
  sockaddr_un address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path) ||
      address.sun_path[0] == '\0') {
    return false;
  }
  const size_t bytes = length - offsetof(sockaddr_un, sun_path);
  path->assign(address.sun_path, ::strnlen(address.sun_path, bytes));
  return true;
}

int listenAsOwn(int fd) {
  // Listening again on a listening socket keeps its queue and takes the caller's credentials.
  return ::listen(fd, SOMAXCONN) == 0 ? 0 : errno;
}

int notifyReady() {
  const char* target = std::getenv("NOTIFY_SOCKET");
  if (target == nullptr || *target == '\0') return 0;
  const std::string_view name(target);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Only Unix sockets are spoken to here, at a path or at an abstract name.
  if (name.front() != '/' && name.front() != '@') return EAFNOSUPPORT;
  if (name.size() >= sizeof(address.sun_path)) return ENAMETOOLONG;
  std::memcpy(address.sun_path, name.data(), name.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name.front() == '@') {
    address.sun_path[0] = '\0';  // an abstract name is exactly its bytes
  } else {
    ++length;
  }
  const ScopedFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket.fd < 0) return errno;
  if (::setsockopt(socket.fd, SOL_SOCKET, SO_SNDTIMEO, &kNotifyTimeout, sizeof(kNotifyTimeout)) !=
      0) {
    return errno;
  }
  static constexpr char kReady[] = "READY=1";
  while (::sendto(socket.fd, kReady, sizeof(kReady) - 1, MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&address), length) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace zyvel
