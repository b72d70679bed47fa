// SPDX-License-Identifier: MIT
// The serving side of one connection, apart from its socket: bytes in, frames cut, holds and drops
// counted, requests served, replies and control frames queued out. The server loop drives it on
// a real socket; tests and the frames fuzzer drive it with bytes of their own.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "ipc/server/Observer.h"
#include "ipc/server/ServerHost.h"
#include "ipc/transport/Link.h"
#include "ipc/wire/Frame.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {

class ServedConnection {
 public:
  // `link` is how the connection counts references (it outlives this); `caller` is who made the
  // connection. The server's hello is queued at once.
  ServedConnection(Link& link, const Caller& caller);
  ServedConnection(const ServedConnection&) = delete;
  ServedConnection& operator=(const ServedConnection&) = delete;

  const Caller& caller() const { return caller_; }
  FrameReader& reader() { return reader_; }

  enum class Step {
    kRequest,  // *request holds the next request
    kMore,     // more bytes are needed
    kBroken,   // a protocol error: error() says which; the connection is to be closed
  };
  // Takes complete frames: the hello is checked, holds, drops and announcements are dealt with;
  // stops at the next request.
  Step next(Frame* request);
  status_t error() const { return error_; }

  // Serves `request` on `target` (NOT_FOUND when null) with its caller as currentCaller(), lets
  // `host` answer the monitor control and watch the call, and queues the reply.
  void serve(Frame& request, const sp<IVorrel>& target, ServerHost& host);
  // The same on `root` for object 0, else on the process's exported object it names, with the
  // process's runtime as the host.
  void serve(Frame& request, const sp<IVorrel>& root);

  // Queues a frame made elsewhere (a drop) behind what is queued already.
  void queue(const uint8_t* bytes, size_t size);

  // What waits to go out. `send` writes an iovec array without waiting and returns the bytes it
  // took, or -1 with errno set. kDone: everything went; kBlocked: the socket is full.
  enum class Io { kDone, kBlocked, kClosed };
  template <typename Send>
  Io flush(Send send);
  bool hasOutput() const;
  size_t outputBytes() const;
  // Drops what waits to go out: the client reads no more.
  void discardOutput();

  // The endpoint the client announced for its own objects; empty when none.
  String8 peerEndpoint() const;

 private:
  struct Chunk {
    std::string bytes;  // a whole small frame, or a reply's prefix
    Parcel parcel;      // a reply's parcel
    size_t size() const { return bytes.size() + parcel.byteCount(); }
  };
  void queueReply(uint32_t call, status_t status, Parcel reply);
  // The iovecs of what is queued, at most `max`; their count.
  size_t fillLocked(iovec* iov, size_t max) const;
  void consumedLocked(size_t bytes);

  Link& link_;
  const Caller caller_;
  FrameReader reader_{FrameReader::Side::kServer};
  status_t error_ = OK;

  mutable std::mutex mutex_;  // the output queue and the announced endpoint
  std::deque<Chunk> out_;
  size_t headSent_ = 0;
  size_t outBytes_ = 0;
  String8 peerEndpoint_;
};

template <typename Send>
ServedConnection::Io ServedConnection::flush(Send send) {
  std::lock_guard lock(mutex_);
  while (!out_.empty()) {
    iovec iov[16];
    const size_t count = fillLocked(iov, std::size(iov));
    const ssize_t sent = send(iov, count);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::kBlocked;
      return Io::kClosed;
    }
    consumedLocked(static_cast<size_t>(sent));
  }
  return Io::kDone;
}

// The caller of the call being served on this thread.
void setCurrentCaller(const Caller& caller);

// Whether the client at the other end of the socket `fd` has gone (closed or shut down its end,
// or the socket failed), seen without reading or waiting. A request of a client that has gone,
// not started yet, is dropped: nobody is left to take its reply.
bool clientGone(int fd);

}  // namespace zyvel::ipc
