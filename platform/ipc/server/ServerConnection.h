// SPDX-License-Identifier: MIT
// One connection a client made to the listener: its socket, its served state, and what the
// server's parts keep of it. It is owned by one party at a time, as the dispatching part
// (Dispatch.cpp) describes; only its output is shared, under fdMutex, with whoever sends a drop
// or a stop's last replies from another thread.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "ipc/base/UniqueFd.h"
#include "ipc/server/ServedConnection.h"
#include "ipc/server/Shares.h"
#include "ipc/transport/Link.h"
#include "ipc/wire/Frame.h"

namespace zyvel::ipc {

struct Home;

// While a call of the connection is in service and its handler asked whether it is cancelled,
// the connection is armed in its home's set with this bit on its link id, for its end alone: the
// thread that takes the event cancels that call (watchedCall), if it is still in service, and
// touches nothing else of the connection.
constexpr uint64_t kHangUpBit = uint64_t{1} << 61;

struct ServerConnection final : Link, HangUpWatch {
  // What it carries is counted in `references`, its server's host's; its hello says `role`, as
  // its server's options have it when it is accepted.
  ServerConnection(LinkReferences& references, int socket, pid_t pid, uid_t uid, HelloRole role)
      : Link(references), fd(socket), state(*this, Caller{pid, uid, linkId()}, this, role) {}

  // Queued behind the output, and sent now when the socket takes it.
  void sendDrop(uint64_t id, uint32_t count) override;
  String8 peerEndpoint() const override { return state.peerEndpoint(); }

  // Sends what waits to go out. A client that stopped reading (it closed, or shut its end)
  // still has the requests it sent served, for what they do, but those that had to wait their
  // turn and wait for a reply (Dispatch.cpp); their replies are dropped.
  ServedConnection::Io flush();
  // On the thread serving its call (Dispatch.cpp, beside the rest of the arming).
  void watchForHangUp(uint64_t call) override;

  UniqueFd fd;
  ServedConnection state;
  // Held while the descriptor is written from another thread than the owner, and while it is
  // closed: a number closed here may belong to another connection a moment later.
  std::mutex fdMutex;
  bool closed = false;
  bool writeGone = false;  // the client reads no more

  // Owned by whoever owns the connection.
  bool stashed = false;  // a request taken that waits for a thread or for the previous reply
  // The client's end of the stream was read: what it sent before is still taken, nothing more is
  // read, and the connection closes once no whole frame is left.
  bool ended = false;
  Frame stash;
  Deadline stashDeadline = Deadline::none();  // its caller's, counted from when it was taken
  size_t inServiceBytes = 0;
  size_t inServiceDescriptors = 0;
  // Its owner's, changed by the shares under their lock.
  Shares::Charge share;
  // When the frame being received began, while the server waits for the rest; 0 otherwise.
  std::atomic<int64_t> frameClockNs{0};
  Home* home = nullptr;  // set once, before it is first armed
  // Passed between threads through epoll (one-shot): the kernel orders the hand-over, this
  // says so to the language and to race checkers, for nothing on x86.
  std::atomic<uint32_t> handOver{0};
  // In the server's paused list; changed under the server's lock only.
  bool parked = false;
  // In its home's set: its owner adds it at its first arming (or its first hang-up watch), as
  // the thread that accepted it may serve its first request before it is ever armed.
  bool inSet = false;
  // The call whose handler last asked for the watch of the client's end: stored by the serving
  // thread before it arms the watch, read by the thread that takes the event.
  std::atomic<uint64_t> watchedCall{0};

 private:
  ssize_t writeSome(iovec* iov, size_t count, std::span<const int> fds);
};

}  // namespace zyvel::ipc
