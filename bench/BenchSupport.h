// SPDX-License-Identifier: MIT
// Plumbing shared by the benchmarks and their driver: a raw echo server written with plain
// system calls, and forked children. Frames come from the test support's Wire.h, folders and
// programs in the background from its Folder.h and Background.h.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Wire.h"

namespace zyvel::bench {

// The descriptor every echo object of the benchmarks answers to.
constexpr char16_t kEchoDescriptor[] = u"zyvel.bench.IEcho";

inline int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// The parcel of an echo request: the interface token, then an int32 or a string16.
inline std::string echoParcel(int32_t value, size_t stringUnits) {
  std::string p = test::pToken(kEchoDescriptor);
  if (stringUnits == 0) return p + test::pInt32(value);
  return p + test::pString16(std::u16string(stringUnits, u'x'));
}

inline bool writeAll(int fd, const void* bytes, size_t n) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads one length-prefixed frame into `buf` (which must hold it); its total size, or 0.
inline size_t readFrame(int fd, std::vector<uint8_t>* buf) {
  size_t have = 0;
  size_t want = test::kLengthBytes;
  while (have < want) {
    ssize_t r = ::read(fd, buf->data() + have, buf->size() - have);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;
    have += static_cast<size_t>(r);
    if (want == test::kLengthBytes && have >= test::kLengthBytes) {
      want = test::kLengthBytes + size_t{test::readU32le(buf->data())};
      if (want > buf->size()) return 0;
    }
  }
  return want;
}

// Builds the reply the platform would send to an echo request: status OK and every value after
// the interface token. Empty when the request is not one.
inline size_t echoReply(const uint8_t* request, size_t size, std::vector<uint8_t>* reply) {
  // The frame's header, then the token: u8 kind, u32 units, the units.
  constexpr size_t kHeader = test::kLengthBytes + test::kRequestHeaderBytes;
  if (size < kHeader + 5 || request[test::kLengthBytes] != test::kRequestType ||
      request[kHeader] != test::kTokenKind) {
    return 0;
  }
  size_t afterToken = kHeader + 5 + 2 * size_t{test::readU32le(request + kHeader + 1)};
  if (afterToken > size) return 0;
  size_t rest = size - afterToken;
  constexpr size_t kPrefix = test::kLengthBytes + test::kReplyHeaderBytes;
  if (kPrefix + rest > reply->size()) return 0;
  test::putReplyPrefix(reply->data(), 0, rest);
  memcpy(reply->data() + kPrefix, request + afterToken, rest);
  return kPrefix + rest;
}

constexpr size_t kMaxBenchFrame = 512 * 1024;

// Serves echo frames on one connection until it closes.
inline void serveRawEcho(int fd) {
  std::vector<uint8_t> in(kMaxBenchFrame), out(kMaxBenchFrame);
  for (;;) {
    size_t n = readFrame(fd, &in);
    if (n == 0) return;
    size_t m = echoReply(in.data(), n, &out);
    if (m == 0 || !writeAll(fd, out.data(), m)) return;
  }
}

inline bool fillAddress(const std::string& path, sockaddr_un* addr) {
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof addr->sun_path) return false;
  memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

inline int listenRaw(const std::string& path) {
  sockaddr_un addr;
  if (!fillAddress(path, &addr)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 64) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int connectRaw(const std::string& path) {
  sockaddr_un addr;
  if (!fillAddress(path, &addr)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A forked server or client of a benchmark: it goes when the benchmark does, however that ends.
inline pid_t forkChild() {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
  }
  return pid;
}

// Forks a raw echo server listening at `path`, serving one connection after another. Returns
// once it listens; its pid, or -1.
inline pid_t startRawEchoServer(const std::string& path) {
  int listener = listenRaw(path);
  if (listener < 0) return -1;
  pid_t pid = forkChild();
  if (pid == 0) {
    for (;;) {
      int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        _exit(1);
      }
      serveRawEcho(c);
      ::close(c);
    }
  }
  ::close(listener);
  return pid;
}

// Forks a raw echo server that waits the way the platform's server loop does: epoll_wait for
// one ready connection, a non-blocking read, the reply, and an epoll_ctl to rearm its one-shot
// event. It shows what that pattern costs over plain blocking reads. Returns once it listens.
inline pid_t startRawEpollEchoServer(const std::string& path) {
  int listener = listenRaw(path);
  if (listener < 0) return -1;
  pid_t pid = forkChild();
  if (pid == 0) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = -1;
    if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev) < 0) _exit(1);
    std::vector<uint8_t> in(kMaxBenchFrame), out(kMaxBenchFrame);
    for (;;) {
      epoll_event got{};
      int n = epoll_wait(ep, &got, 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) _exit(1);
      if (n == 0) continue;
      if (got.data.fd == -1) {
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) continue;
        epoll_event add{};
        add.events = EPOLLIN | EPOLLONESHOT;
        add.data.fd = c;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, c, &add) < 0) ::close(c);
        continue;
      }
      int c = got.data.fd;
      // A request this small arrives whole; a real server would keep what came so far.
      ssize_t r = ::recv(c, in.data(), in.size(), MSG_DONTWAIT);
      size_t bytes = r > 0 ? static_cast<size_t>(r) : 0;
      bool whole = bytes >= test::kLengthBytes &&
                   bytes == test::kLengthBytes + size_t{test::readU32le(in.data())};
      size_t m = whole ? echoReply(in.data(), bytes, &out) : 0;
      if (m == 0 || !writeAll(c, out.data(), m)) {
        ::close(c);
        continue;
      }
      epoll_event again{};
      again.events = EPOLLIN | EPOLLONESHOT;
      again.data.fd = c;
      if (epoll_ctl(ep, EPOLL_CTL_MOD, c, &again) < 0) ::close(c);
    }
  }
  ::close(listener);
  return pid;
}

// Ends a child of ours and reaps it.
inline void stopChild(pid_t pid, int sig = SIGTERM) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace zyvel::bench
