// SPDX-License-Identifier: MIT
#include "ipc/server/ServerConnection.h"

#include <sys/socket.h>

#include "ipc/base/SocketCalls.h"

namespace zyvel::ipc {

void ServerConnection::sendDrop(uint64_t id, uint32_t count) {
  uint8_t frame[kDropFrameBytes];
  encodeDrop(frame, id, count);
  state.queue(frame, sizeof(frame));
  // Otherwise it goes with the connection's next output.
  (void)flush();
}

ssize_t ServerConnection::writeSome(iovec* iov, size_t count) {
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = count;
  return socketCalls.sendmsg(fd.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

ServedConnection::Io ServerConnection::flush() {
  std::lock_guard lock(fdMutex);
  if (closed) return ServedConnection::Io::kClosed;
  if (writeGone) {
    state.discardOutput();
    return ServedConnection::Io::kDone;
  }
  ServedConnection::Io io = state.flush([this](iovec* iov, size_t n) { return writeSome(iov, n); });
  if (io == ServedConnection::Io::kClosed) {
    writeGone = true;
    state.discardOutput();
    return ServedConnection::Io::kDone;
  }
  return io;
}

}  // namespace zyvel::ipc
