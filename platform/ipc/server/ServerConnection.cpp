// SPDX-License-Identifier: MIT
#include "ipc/server/ServerConnection.h"

#include <sys/socket.h>

#include "ipc/base/SocketCalls.h"

namespace zyvel::ipc {

// Puts a connection's output on its socket: a drop is queued in the served state, then flush()
// writes what waits while holding fdMutex.
void ServerConnection::sendDrop(uint64_t id, uint32_t count) {
  uint8_t frame[kDropFrameBytes];
  encodeDrop(frame, id, count);
  state.queue(frame, sizeof(frame));
  // Otherwise it goes with the connection's next output.
  (void)flush();
}

ssize_t ServerConnection::writeSome(iovec* iov, size_t count, std::span<const int> fds) {
  // A full socket gives EAGAIN instead of blocking with fdMutex held, and a vanished reader gives
  // EPIPE instead of a SIGPIPE that could end the process.
  return sendSome(fd.get(), iov, count, fds, MSG_NOSIGNAL | MSG_DONTWAIT);
}

ServedConnection::Io ServerConnection::flush() {
  std::lock_guard lock(fdMutex);
  if (closed) return ServedConnection::Io::kClosed;
  if (writeGone) {
    state.discardOutput();
    return ServedConnection::Io::kDone;
  }
  ServedConnection::Io io = state.flush(
      [this](iovec* iov, size_t n, std::span<const int> fds) { return writeSome(iov, n, fds); });
  // Reported as kDone, so callers get kClosed only once `closed` is set; writeGone makes later
  // flushes discard their output without trying the socket again.
  if (io == ServedConnection::Io::kClosed) {
    writeGone = true;
    state.discardOutput();
    return ServedConnection::Io::kDone;
  }
  return io;
}

}  // namespace zyvel::ipc
