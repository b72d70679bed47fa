// SPDX-License-Identifier: MIT
// A client connection that speaks the wire format by hand (Wire.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zyvel::test {

// A raw client connection; closed at the end of the scope. Every wait is bounded.
class RawClient {
 public:
  RawClient() = default;
  ~RawClient();
  RawClient(RawClient&& other) noexcept;
  RawClient& operator=(RawClient&& other) noexcept;
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Connects to the socket at `path` and says hello (unless `greet` is false), ready for
  // requests; false when nothing accepts there.
  bool connect(const std::string& path, bool greet = true);
  int fd() const { return fd_; }
  void close();
  // Writes all of `bytes` (blocking), false on any failure.
  bool send(const std::string& bytes);
  // Reads exactly `n` bytes into `out` within `timeoutMs`; false on end of file or a timeout.
  bool readExactly(size_t n, std::string* out, int timeoutMs = 20000);
  // Reads one reply frame within `timeoutMs`: its status and parcel bytes; the server's hello and
  // any drop before it are passed over. False on a closed connection, a timeout or a malformed
  // reply.
  bool readReply(int32_t* status, std::string* parcel, int timeoutMs = 20000);
  // Reads the next frame's body, whatever it is; false on a closed connection or a timeout.
  bool readFrame(std::string* body, int timeoutMs = 20000);
  // True once the peer has closed the connection (end of file or reset) within `timeoutMs`;
  // anything it sends before is discarded.
  bool closedByPeer(int timeoutMs = 20000);

 private:
  int fd_ = -1;
};

}  // namespace zyvel::test
