// SPDX-License-Identifier: MIT
// The serving side of one connection, apart from its socket: bytes in, frames cut, holds and drops
// counted, requests served, replies and control frames queued out. The server loop drives it on
// a real socket; tests and the frames fuzzer drive it with bytes of their own.
//
// A call in service can be cancelled: when its caller's deadline passes, or when whoever drives
// the connection says its client has gone (cancelCall, from any thread). Its handler sees it
// through callCancelled() and waitUntilCancelled() (zyvel/ipc.h); the first time it asks, the
// connection's HangUpWatch is asked to watch for the client's end. A cancelled call's reply is
// dropped: its caller has stopped waiting for it.
//
// Calls are numbered per connection, and a watch is for one call: a client's end seen after that
// call is over, by a watch still armed or an event taken late, cancels nothing that follows it
// (a one-way call least of all, which its sender's going never cancels).
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>

#include "ipc/base/Deadline.h"
#include "ipc/server/Observer.h"
#include "ipc/server/ServerHost.h"
#include "ipc/transport/Link.h"
#include "ipc/wire/Frame.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {

// Watches a connection for its client's end while one of its calls is in service; called on the
// serving thread, at most once per call, when the handler first asks whether it is cancelled.
// The client's end seen then is passed on as cancelCall(call), whatever call is in service by
// then: only `call` is cancelled by it.
class HangUpWatch {
 public:
  virtual void watchForHangUp(uint64_t call) = 0;

 protected:
  ~HangUpWatch() = default;
};

// One call in service, as its handler and the connection see it. Lives on the serving thread's
// stack for the length of the call.
class CallInService {
 public:
  // `number`: the call's on its connection, never 0.
  CallInService(const Deadline& deadline, HangUpWatch* watch, uint64_t number)
      : deadline_(deadline), watch_(watch), number_(number) {}
  CallInService(const CallInService&) = delete;
  CallInService& operator=(const CallInService&) = delete;

  const Deadline& deadline() const { return deadline_; }
  uint64_t number() const { return number_; }
  // Any thread: the caller has gone.
  void cancel();
  // The serving thread: cancelled, or its deadline passed.
  bool cancelled();
  // The serving thread: sleeps up to `timeoutMs` or until the call is cancelled, and says
  // whether it is.
  bool waitCancelled(int64_t timeoutMs);
  // The same as cancelled(), without starting the watch: for the server once the call is done.
  bool over() const { return cancelled_.load() || deadline_.passed(); }

 private:
  void watch();

  const Deadline deadline_;
  HangUpWatch* const watch_;
  const uint64_t number_;
  bool watched_ = false;  // the serving thread's
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::condition_variable woken_;
};

class ServedConnection {
 public:
  // `link` is how the connection counts references (it outlives this); `caller` is who made the
  // connection; `watch`, when given, watches for the client's end during a call (it outlives
  // this). The server's hello is queued at once, saying it is `role`: the directory only for a
  // server whose own options make it one (ServeOptions::asDirectory), never by default.
  ServedConnection(Link& link, const Caller& caller, HangUpWatch* watch = nullptr,
                   HelloRole role = HelloRole::kEndpoint);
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

  // Serves `request` on `target` (NOT_FOUND when null) with its caller as currentCaller() and
  // `deadline` as the thread's inherited one, lets `host` answer the monitor control and watch
  // the call, and queues the reply unless the call was cancelled meanwhile.
  void serve(Frame& request, const sp<IVorrel>& target, ServerHost& host, const Deadline& deadline);
  // The deadline the request's caller gave, counted from now.
  static Deadline deadlineOf(const Frame& request);
  // Cancels the call in service if it is the one numbered `call`; any thread.
  void cancelCall(uint64_t call);
  // The same on `root` for object 0, else on the process's exported object it names, with the
  // process's runtime as the host.
  void serve(Frame& request, const sp<IVorrel>& root);

  // Queues a frame made elsewhere (a drop) behind what is queued already.
  void queue(const uint8_t* bytes, size_t size);

  // What waits to go out. `send` writes an iovec array, with the descriptors given on its first
  // byte, without waiting and returns the bytes it took, or -1 with errno set. A reply's
  // descriptors go with its own first byte, so a send never starts before one and goes past it.
  // kDone: everything went; kBlocked: the socket is full.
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
  // The iovecs of what is queued, at most `max`, and the descriptors to send on them; their count.
  size_t fillLocked(iovec* iov, size_t max, std::span<const int>* fds) const;
  void consumedLocked(size_t bytes);

  Link& link_;
  const Caller caller_;
  HangUpWatch* const watch_;
  std::mutex callMutex_;  // inService_, against cancelCall from another thread
  CallInService* inService_ = nullptr;
  uint64_t callsServed_ = 0;  // its owner's: numbers the calls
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
    std::span<const int> fds;
    const size_t count = fillLocked(iov, std::size(iov), &fds);
    const ssize_t sent = send(iov, count, fds);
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
