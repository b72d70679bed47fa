// SPDX-License-Identifier: MIT
// The hand-over between a thread that holds an idle client connection's I/O lock and the watch
// that reads what its peer sends meanwhile; and what the watch cannot see, frames read already.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "Folder.h"
#include "Listener.h"
#include "NoReferences.h"
#include "gtest/gtest.h"
#include "ipc/base/Deadline.h"
#include "ipc/base/SocketCalls.h"
#include "ipc/base/UniqueFd.h"
#include "ipc/transport/Connection.h"
#include "ipc/wire/Frame.h"

namespace zyvel::ipc {
namespace {

constexpr int kBoundMs = 20000;  // generous: only a lost event gets near it

// A send that waits until the test lets it go, holding the connection's I/O lock meanwhile.
struct HeldSend {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
};
HeldSend held;

ssize_t heldSendmsg(int fd, const msghdr* message, int flags) {
  {
    std::unique_lock lock(held.mutex);
    held.entered = true;
    held.changed.notify_all();
    held.changed.wait_for(lock, std::chrono::milliseconds(kBoundMs), [] { return held.released; });
  }
  return ::sendmsg(fd, message, flags);
}

// Waits (bounded) for the watched connection's one-shot event.
bool watchFires(int epoll) {
  epoll_event event{};
  return ::epoll_wait(epoll, &event, 1, kBoundMs) == 1;
}

// A drop sent from another thread holds the lock when the peer's end of stream arrives: the
// watch finds the connection busy, and the event must come again once the lock is let go.
TEST(IdleWatch, AnEventThatFindsTheConnectionBusyIsNotLost) {
  test::Folder folder;
  const std::string path = folder.file("peer");
  UniqueFd listener = test::listenAt(path);
  ASSERT_TRUE(listener);

  EndpointState endpoint(folder.file("directory"), false);
  test::NoReferences references;
  Peers peers(endpoint, references, kBoundMs);
  sp<Connection> connection = make<Connection>(path, "peer", peers);
  ASSERT_EQ(connection->open(Deadline::in(kBoundMs)), OK);
  UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(peer);
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  ASSERT_TRUE(epoll);
  connection->watch(epoll.get(), true);

  socketCalls.sendmsg = heldSendmsg;
  std::thread dropper([&] { connection->sendDrop(7, 1); });
  {
    std::unique_lock lock(held.mutex);
    ASSERT_TRUE(held.changed.wait_for(lock, std::chrono::milliseconds(kBoundMs),
                                      [] { return held.entered; }));
  }
  ::shutdown(peer.get(), SHUT_WR);
  ASSERT_TRUE(watchFires(epoll.get()));
  bool closed = false;
  EXPECT_FALSE(connection->readIdle(&closed, epoll.get())) << "the drop holds the connection";
  {
    std::lock_guard lock(held.mutex);
    held.released = true;
    held.changed.notify_all();
  }
  dropper.join();
  socketCalls.sendmsg = ::sendmsg;

  ASSERT_TRUE(watchFires(epoll.get())) << "the end of stream went unread";
  EXPECT_TRUE(connection->readIdle(&closed, epoll.get()));
  EXPECT_TRUE(closed);
  connection->close();
}

// Reference tables that only note the drops their links are given.
class NotedDrops final : public LinkReferences {
 public:
  bool countOutgoing(const Parcel&, Link&) override { return false; }
  void takeIncoming(Parcel*, Link&, PendingHolds*) override {}
  void sendHolds(PendingHolds*) override {}
  void dropCounted(Link&, uint64_t, uint32_t count) override { dropped += count; }
  void holdCounted(Link&, uint64_t) override {}
  void linkClosed(Link&) override {}
  int64_t flushDeferredDrops() override { return 0; }
  uint32_t dropped = 0;  // by the calling thread only
};

// A drop the peer sent right after the reply comes in the same read as the reply: it is taken
// with the reply, as no event of the watch will ever tell of bytes read already.
TEST(IdleWatch, ADropThatCameWithTheReplyIsTakenWithIt) {
  test::Folder folder;
  const std::string path = folder.file("peer");
  UniqueFd listener = test::listenAt(path);
  ASSERT_TRUE(listener);
  EndpointState endpoint(folder.file("directory"), false);
  NotedDrops references;
  Peers peers(endpoint, references, kBoundMs);
  sp<Connection> connection = make<Connection>(path, "peer", peers);
  ASSERT_EQ(connection->open(Deadline::in(kBoundMs)), OK);
  UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(peer);

  // In the socket before the call reads a byte: its first read takes all three frames.
  uint8_t hello[kMaxHelloFrameBytes];
  std::string out(reinterpret_cast<const char*>(hello), encodeHello(hello, ""));
  uint8_t prefix[kReplyPrefixBytes];
  encodeReplyPrefix(prefix, 1, OK, 0);
  out.append(reinterpret_cast<const char*>(prefix), sizeof(prefix));
  uint8_t drop[kDropFrameBytes];
  encodeDrop(drop, 7, 2);
  out.append(reinterpret_cast<const char*>(drop), sizeof(drop));
  ASSERT_EQ(::send(peer.get(), out.data(), out.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(out.size()));

  Parcel data, reply;
  ASSERT_EQ(connection->call(0, 1, data, &reply, 0, Deadline::in(kBoundMs)), OK);
  EXPECT_EQ(references.dropped, 2u) << "the drop waits in the buffer for a call that may not come";
  EXPECT_TRUE(connection->usable());
  connection->close();
}

}  // namespace
}  // namespace zyvel::ipc
