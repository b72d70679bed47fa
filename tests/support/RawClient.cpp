// SPDX-License-Identifier: MIT
#include "RawClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Eventually.h"
#include "Wire.h"

namespace zyvel::test {

// Holds one Unix stream connection in a descriptor that the object owns, where -1 stands for none.
// connect() comes first, then send() writes bytes such as the frames Wire builds. Reading is
// layered: readReply() loops over readFrame(), which takes the length and then the body through
// readExactly(). Each timed read turns its timeout into a deadline on entry and passes down only
// what is left, so nested and repeated waits do not add up.
RawClient::~RawClient() { close(); }

RawClient::RawClient(RawClient&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

RawClient& RawClient::operator=(RawClient&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawClient::connect(const std::string& path, bool greet) {
  close();
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // The terminating null must fit too, so a path as long as sun_path is already refused; the copy
  // below takes size() + 1 bytes.
  if (path.size() >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  int rc;
  do {
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) close();
  // A server that refuses the connection may close it before the hello is written: the
  // connection was made all the same, and what follows on it shows the refusal.
  if (fd_ >= 0 && greet) (void)send(helloFrame());
  return fd_ >= 0;
}

bool RawClient::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, where a SIGPIPE could end
    // the whole test program.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool RawClient::readExactly(size_t n, std::string* out, int timeoutMs) {
  const long long deadline = monotonicMs() + timeoutMs;
  const size_t start = out->size();
  // New bytes go after what `out` already holds. The resize at the end trims it to what really
  // came: with 4 bytes held, 8 asked for and 3 received, 7 remain and the result is false.
  out->resize(start + n);
  size_t done = 0;
  while (done < n) {
    long long left = deadline - monotonicMs();
    if (left <= 0) break;
    pollfd pfd = {fd_, POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t got = read(fd_, out->data() + start + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  out->resize(start + done);
  return done == n;
}

bool RawClient::readFrame(std::string* body, int timeoutMs) {
  const long long deadline = monotonicMs() + timeoutMs;
  std::string header;
  if (!readExactly(kLengthBytes, &header, timeoutMs)) return false;
  const uint32_t length = readU32le(header.data());
  // The limit is checked before readExactly() allocates the body. The request header is the larger
  // one (21 bytes against 9 for a reply), so it bounds both. Refusing zero lets readReply() look
  // at body[0].
  if (length == 0 || length > kMaxParcelBytes + kRequestHeaderBytes) return false;
  body->clear();
  long long left = deadline - monotonicMs();
  return left > 0 && readExactly(length, body, static_cast<int>(left));
}

bool RawClient::readReply(int32_t* status, std::string* parcel, int timeoutMs) {
  const long long deadline = monotonicMs() + timeoutMs;
  for (;;) {
    std::string body;
    long long left = deadline - monotonicMs();
    if (left <= 0 || !readFrame(&body, static_cast<int>(left))) return false;
    if (static_cast<uint8_t>(body[0]) == kReplyType) return parseReply(body, status, parcel);
  }
}

bool RawClient::closedByPeer(int timeoutMs) {
  const long long deadline = monotonicMs() + timeoutMs;
  char buf[65536];
  for (;;) {
    long long left = deadline - monotonicMs();
    if (left <= 0) return false;
    pollfd pfd = {fd_, POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t got = read(fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // Zero is end of file and a negative result a failed read, such as a reset; both count as
    // closed.
    if (got <= 0) return true;
  }
}

}  // namespace zyvel::test
