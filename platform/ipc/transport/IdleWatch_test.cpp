// SPDX-License-Identifier: MIT
// The hand-over between a thread that holds an idle client connection's I/O lock and the watch
// that reads what its peer sends meanwhile.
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
#include "NoReferences.h"
#include "gtest/gtest.h"
#include "ipc/base/Deadline.h"
#include "ipc/base/SocketCalls.h"
#include "ipc/base/UniqueFd.h"
#include "ipc/transport/Connection.h"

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
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);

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

}  // namespace
}  // namespace zyvel::ipc
