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

// The largest frame a raw peer of the benchmarks takes: the largest parcel and a header.
constexpr size_t kMaxBenchFrame =
    test::kLengthBytes + test::kRequestHeaderBytes + test::kMaxParcelBytes;

// Cuts the byte stream of one connection into frames with plain reads. A read takes whatever
// has arrived, so frames that came together (a hello and a reply) are kept for the next call.
class FrameStream {
 public:
  explicit FrameStream(int fd) : fd_(fd), buffer_(64 * 1024) {}

  // The next whole frame, length prefix included, valid until the next call; null at the end
  // of the stream, on an error, or for a length beyond kMaxBenchFrame.
  const uint8_t* next(size_t* size) {
    start_ += taken_;
    taken_ = 0;
    if (start_ == end_) start_ = end_ = 0;
    size_t want = test::kLengthBytes;
    for (;;) {
      size_t have = end_ - start_;
      if (want == test::kLengthBytes && have >= test::kLengthBytes) {
        want += size_t{test::readU32le(buffer_.data() + start_)};
        if (want > kMaxBenchFrame) return nullptr;
      }
      if (have >= want) break;
      if (start_ + want > buffer_.size()) {
        // Moved to the front, and grown when the frame needs more.
        memmove(buffer_.data(), buffer_.data() + start_, have);
        start_ = 0;
        end_ = have;
        if (want > buffer_.size()) buffer_.resize(want);
      }
      ssize_t r = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return nullptr;
      end_ += static_cast<size_t>(r);
    }
    taken_ = want;
    *size = want;
    return buffer_.data() + start_;
  }

  // The next frame that is not a hello.
  const uint8_t* nextCall(size_t* size) {
    for (;;) {
      const uint8_t* f = next(size);
      if (f == nullptr || *size <= test::kLengthBytes ||
          f[test::kLengthBytes] != test::kHelloType) {
        return f;
      }
    }
  }

 private:
  int fd_;
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
  size_t taken_ = 0;
};

// Builds the reply the platform would send to an echo request: status OK, the request's call
// id, and every value after the interface token. Empty when the request is not one.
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
  if (kPrefix + rest > reply->size()) reply->resize(kPrefix + rest);
  uint32_t call = test::readU32le(request + test::kLengthBytes + 1);
  test::putReplyPrefix(reply->data(), 0, rest, call);
  memcpy(reply->data() + kPrefix, request + afterToken, rest);
  return kPrefix + rest;
}

// Serves echo frames on one connection until it closes: its hello first, as the platform's
// server sends one on accepting, then a reply to every request; the client's hello is taken
// and passed over.
inline void serveRawEcho(int fd) {
  std::string hello = test::helloFrame();
  if (!writeAll(fd, hello.data(), hello.size())) return;
  FrameStream in(fd);
  std::vector<uint8_t> out(64 * 1024);
  for (;;) {
    size_t n = 0;
    const uint8_t* request = in.nextCall(&n);
    if (request == nullptr) return;
    size_t m = echoReply(request, n, &out);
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

// A raw client's connection: it says hello first, as the platform's client does (which sends
// it with its first request), here on connecting, so that every round trip after it is one
// send and (for a reply of up to a socket buffer) one read.
class RawCaller {
 public:
  explicit RawCaller(const std::string& path) : fd_(connectRaw(path)), in_(fd_) {
    std::string hello = test::helloFrame();
    if (fd_ >= 0 && !writeAll(fd_, hello.data(), hello.size())) close();
  }
  ~RawCaller() { close(); }
  RawCaller(const RawCaller&) = delete;
  RawCaller& operator=(const RawCaller&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Sends `request` and waits for the frame that answers it; the server's hello is passed over.
  bool roundTrip(const std::string& request) {
    size_t size = 0;
    return fd_ >= 0 && writeAll(fd_, request.data(), request.size()) &&
           in_.nextCall(&size) != nullptr;
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_;
  FrameStream in_;
};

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
    std::vector<uint8_t> in(64 * 1024), out(64 * 1024);
    const std::string hello = test::helloFrame();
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
        if (!writeAll(c, hello.data(), hello.size()) || epoll_ctl(ep, EPOLL_CTL_ADD, c, &add) < 0) {
          ::close(c);
        }
        continue;
      }
      int c = got.data.fd;
      // A request this small arrives whole; a real server would keep what came so far. The
      // client's hello comes first, alone or in front of its first request.
      ssize_t r = ::recv(c, in.data(), in.size(), MSG_DONTWAIT);
      size_t bytes = r > 0 ? static_cast<size_t>(r) : 0;
      const uint8_t* request = in.data();
      bool helloOnly = false;
      if (bytes > test::kLengthBytes && request[test::kLengthBytes] == test::kHelloType) {
        size_t helloBytes = test::kLengthBytes + size_t{test::readU32le(request)};
        if (helloBytes > bytes) helloBytes = bytes;
        request += helloBytes;
        bytes -= helloBytes;
        helloOnly = bytes == 0;
      }
      bool whole = bytes >= test::kLengthBytes &&
                   bytes == test::kLengthBytes + size_t{test::readU32le(request)};
      size_t m = whole ? echoReply(request, bytes, &out) : 0;
      if (!helloOnly && (m == 0 || !writeAll(c, out.data(), m))) {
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
