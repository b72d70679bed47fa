// SPDX-License-Identifier: MIT
#include "ipc/server/ServedConnection.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "ipc/base/Deadline.h"
#include "ipc/objects/ReferenceTables.h"
#include "ipc/server/Observer.h"
#include "ipc/transport/Endpoint.h"
#include "ipc/wire/ParcelAccess.h"

namespace zyvel {
namespace ipc {
namespace {

thread_local Caller currentCall;
thread_local CallInService* currentService = nullptr;

// Sets the caller for the length of one served call; nested in-process calls restore theirs.
// The service state and inherited deadline as well.
class CallerScope {
 public:
  CallerScope(const Caller& caller, CallInService* service)
      : saved_(currentCall), savedService_(currentService), inherited_(service->deadline()) {
    currentCall = caller;
    currentService = service;
  }
  ~CallerScope() {
    currentCall = saved_;
    currentService = savedService_;
  }
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  Caller saved_;
  CallInService* savedService_;
  InheritedDeadline inherited_;
};

void sleepMs(int64_t ms) {
  if (ms <= 0) return;
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

void setCurrentCaller(const Caller& caller) { currentCall = caller; }

bool clientGone(int fd) {
  pollfd watched{fd, POLLRDHUP, 0};
  int ready;
  do {
    ready = ::poll(&watched, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void CallInService::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_.store(true);
  }
  woken_.notify_all();
}

void CallInService::watch() {
  if (watched_) return;
  watched_ = true;
  if (watch_ != nullptr) watch_->watchForHangUp(number_);
}

bool CallInService::cancelled() {
  watch();
  return over();
}

bool CallInService::waitCancelled(int64_t timeoutMs) {
  watch();
  if (timeoutMs <= 0) return over();
  const Deadline until = Deadline::earlier(Deadline::in(timeoutMs), deadline_);
  std::unique_lock lock(mutex_);
  while (!cancelled_.load() && !until.passed()) {
    woken_.wait_for(lock, std::chrono::nanoseconds(until.remainingNs()));
  }
  return over();
}

ServedConnection::ServedConnection(Link& link, const Caller& caller, HangUpWatch* watch,
                                   HelloRole role)
    : link_(link), caller_(caller), watch_(watch) {
  uint8_t hello[kMaxHelloFrameBytes];
  queue(hello, encodeHello(hello, {}, kProtocolVersion, role));
}

ServedConnection::Step ServedConnection::next(Frame* request) {
  for (;;) {
    Frame frame;
    switch (reader_.next(&frame)) {
      case FrameReader::Result::kIncomplete:
        return Step::kMore;
      case FrameReader::Result::kBadFrame:
        error_ = reader_.error();
        return Step::kBroken;
      case FrameReader::Result::kFrame:
        break;
    }
    switch (frame.type) {
      case FrameType::kHello:
        // The other version got this side's hello first, and so knows why the stream ends.
        if (frame.version != kProtocolVersion) {
          error_ = BAD_PROTOCOL;
          return Step::kBroken;
        }
        [[fallthrough]];
      case FrameType::kAnnounce: {
        std::lock_guard lock(mutex_);
        peerEndpoint_ = String8(frame.endpointName());
        break;
      }
      case FrameType::kHold:
        holdCounted(link_, frame.object);
        break;
      case FrameType::kDrop:
        dropCounted(link_, frame.object, frame.count);
        break;
      case FrameType::kRequest:
        *request = std::move(frame);
        return Step::kRequest;
      case FrameType::kReply:
        error_ = BAD_PROTOCOL;  // the reader lets none through on this side
        return Step::kBroken;
    }
  }
}

void ServedConnection::serve(Frame& request, const sp<IVorrel>& root) {
  ServerHost& host = processServerHost();
  serve(request, request.object == 0 ? root : host.exportedObject(request.object), host,
        deadlineOf(request));
}

Deadline ServedConnection::deadlineOf(const Frame& request) {
  return request.timeLeftMs == 0 ? Deadline::none() : Deadline::in(request.timeLeftMs);
}

void ServedConnection::cancelCall(uint64_t call) {
  std::lock_guard lock(callMutex_);
  if (inService_ != nullptr && inService_->number() == call) inService_->cancel();
}

void ServedConnection::serve(Frame& request, const sp<IVorrel>& target, ServerHost& host,
                             const Deadline& deadline) {
  Parcel reply;
  status_t status = NOT_FOUND;
  if ((request.flags & ~kKnownCallFlags) != 0) {
    // A bit this side does not know may change what the call means: refused, whatever else.
    takeIncoming(&request.parcel, link_);
    queueReply(request.call, BAD_VALUE, Parcel());
    return;
  }
  // Nobody waits for a one-way call's reply by design: its sender going away cancels nothing.
  const bool oneWay = (request.flags & FLAG_ONEWAY) != 0;
  CallInService call(deadline, oneWay ? nullptr : watch_, ++callsServed_);
  if (target) {
    // Before the object's code sees the request: the references in it are this process's now.
    takeIncoming(&request.parcel, link_);
    // Its caller gave up while it waited for a thread: nobody waits for what the object's code
    // would do. A one-way call is still made; nobody was to wait for it.
    if (!oneWay && deadline.passed()) return;
    const bool watched = host.watchesCalls();
    const int64_t started = watched ? monotonicNs() : 0;
    {
      std::lock_guard lock(callMutex_);
      inService_ = &call;
    }
    {
      CallerScope scope(caller_, &call);
      if (request.code != MONITOR_CONTROL_CODE ||
          !host.answerControl(request.parcel, &reply, &status)) {
        status = target->invoke(request.code, request.parcel, &reply, request.flags);
      }
    }
    {
      std::lock_guard lock(callMutex_);
      inService_ = nullptr;
    }
    if (watched) {
      host.observeCall(ServedCall{caller_, *target, request.object, request.code, request.flags,
                                  status, started, monotonicNs() - started, request.parcel, reply});
    }
  }
  // A one-way call has nobody waiting for its reply, and a cancelled one nobody any more: a
  // reply now would only cost the client a frame to skip.
  if (oneWay || call.over()) return;
  queueReply(request.call, status, std::move(reply));
}

void ServedConnection::queueReply(uint32_t call, status_t status, Parcel reply) {
  // Counted before a byte goes out, so that the client's drop always finds the count.
  countOutgoing(reply, link_);
  Chunk chunk;
  uint8_t prefix[kReplyPrefixBytes];
  encodeReplyPrefix(prefix, call, status, reply.byteCount(), reply.descriptors().size());
  chunk.bytes.assign(reinterpret_cast<const char*>(prefix), sizeof(prefix));
  chunk.parcel = std::move(reply);
  std::lock_guard lock(mutex_);
  outBytes_ += chunk.size();
  out_.push_back(std::move(chunk));
}

void ServedConnection::queue(const uint8_t* bytes, size_t size) {
  Chunk chunk;
  chunk.bytes.assign(reinterpret_cast<const char*>(bytes), size);
  std::lock_guard lock(mutex_);
  outBytes_ += size;
  out_.push_back(std::move(chunk));
}

void ServedConnection::discardOutput() {
  std::lock_guard lock(mutex_);
  out_.clear();
  headSent_ = 0;
  outBytes_ = 0;
}

bool ServedConnection::hasOutput() const {
  std::lock_guard lock(mutex_);
  return !out_.empty();
}

size_t ServedConnection::outputBytes() const {
  std::lock_guard lock(mutex_);
  size_t bytes = 0;
  // A reply's parcel may sit in storage larger than its bytes (kept from an earlier call).
  for (const Chunk& chunk : out_) {
    bytes += chunk.bytes.capacity() + ParcelAccess::storageBytes(chunk.parcel);
  }
  return bytes;
}

String8 ServedConnection::peerEndpoint() const {
  std::lock_guard lock(mutex_);
  return peerEndpoint_;
}

size_t ServedConnection::fillLocked(iovec* iov, size_t max, std::span<const int>* fds) const {
  size_t count = 0;
  size_t skip = headSent_;
  *fds = {};
  for (const Chunk& chunk : out_) {
    if (count + 2 > max) break;
    if (!chunk.parcel.descriptors().empty()) {
      // Its descriptors go with its first byte: it starts a send of its own.
      if (count != 0) break;
      if (skip == 0) *fds = chunk.parcel.descriptors();
    }
    if (skip < chunk.bytes.size()) {
      iov[count++] = {const_cast<char*>(chunk.bytes.data()) + skip, chunk.bytes.size() - skip};
      skip = 0;
    } else {
      skip -= chunk.bytes.size();
    }
    if (skip < chunk.parcel.byteCount()) {
      iov[count++] = {const_cast<uint8_t*>(chunk.parcel.bytes()) + skip,
                      chunk.parcel.byteCount() - skip};
    }
    skip = 0;
  }
  return count;
}

void ServedConnection::consumedLocked(size_t bytes) {
  while (bytes > 0 && !out_.empty()) {
    const size_t left = out_.front().size() - headSent_;
    if (bytes < left) {
      headSent_ += bytes;
      return;
    }
    bytes -= left;
    outBytes_ -= out_.front().size();
    // Gives a large reply's memory back as soon as its last byte went.
    out_.pop_front();
    headSent_ = 0;
  }
}

}  // namespace ipc

Caller currentCaller() { return ipc::currentCall; }

bool callCancelled() { return ipc::currentService != nullptr && ipc::currentService->cancelled(); }

bool waitUntilCancelled(int64_t timeoutMs) {
  if (ipc::currentService == nullptr) {
    ipc::sleepMs(timeoutMs);
    return false;
  }
  return ipc::currentService->waitCancelled(timeoutMs);
}

int64_t callTimeLeftMs() {
  const ipc::Deadline deadline = ipc::Deadline::inherited();
  return deadline.limited() ? deadline.remainingNs() / 1000000 : -1;
}

}  // namespace zyvel
