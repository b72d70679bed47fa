// SPDX-License-Identifier: MIT
// A Peer's connections against a host written by hand: a hold is reported as sent only when it
// went, a connection its host had closed is given up for a fresh one, the connection a hold went
// by is not closed before the hold is counted on it (and is, once nothing is in flight or counted
// there, whoever else holds it); and the hello it waits for is that of whoever answers now.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Folder.h"
#include "Listener.h"
#include "NoReferences.h"
#include "gtest/gtest.h"
#include "ipc/base/Deadline.h"
#include "ipc/base/UniqueFd.h"
#include "ipc/transport/Connection.h"
#include "ipc/wire/Frame.h"

namespace zyvel::ipc {
namespace {

constexpr int kBoundMs = 20000;  // generous: only a fault gets near it

// A host written by hand: the test accepts, reads and answers each connection itself.
class HandHost {
 public:
  explicit HandHost(const std::string& path) : listener_(test::listenAt(path, 8)) {}
  bool valid() const { return listener_.valid(); }

  // The next connection made to it; none within the bound gives an invalid one.
  UniqueFd accept() {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, kBoundMs) != 1) return UniqueFd();
    return UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  // Reads exactly `n` bytes, within the bound.
  static std::string read(int fd, size_t n) {
    std::string in;
    while (in.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kBoundMs) != 1) break;
      char buffer[256];
      const size_t want = n - in.size() < sizeof(buffer) ? n - in.size() : sizeof(buffer);
      const ssize_t got = ::recv(fd, buffer, want, 0);
      if (got <= 0) break;
      in.append(buffer, static_cast<size_t>(got));
    }
    return in;
  }
  static std::string helloAndHold(uint64_t id) {
    uint8_t hello[kMaxHelloFrameBytes];
    std::string bytes(reinterpret_cast<const char*>(hello), encodeHello(hello, ""));
    uint8_t hold[kHoldFrameBytes];
    encodeHold(hold, id);
    return bytes.append(reinterpret_cast<const char*>(hold), sizeof(hold));
  }
  // This side's hello and the reply to call 1, with an empty parcel.
  static bool answerFirstCall(int fd) {
    uint8_t hello[kMaxHelloFrameBytes];
    std::string out(reinterpret_cast<const char*>(hello), encodeHello(hello, ""));
    uint8_t prefix[kReplyPrefixBytes];
    encodeReplyPrefix(prefix, 1, OK, 0);
    out.append(reinterpret_cast<const char*>(prefix), sizeof(prefix));
    return ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  }

 private:
  UniqueFd listener_;
};

class PeerConnections : public testing::Test {
 protected:
  test::Folder folder_;
  const std::string path_ = folder_.file("host");
  HandHost host_{path_};
  EndpointState endpoint_{folder_.file("directory"), false};
  test::NoReferences references_;
  Peers peers_{endpoint_, references_, kBoundMs};
  sp<Peer> peer_ = make<Peer>(path_, "host", peers_);

  status_t call() {
    Parcel data, reply;
    return peer_->call(0, 1, data, &reply, 0);
  }

  // A call in progress on one connection while hold 7 opens another; finish() answers the call.
  struct HoldBesideACall {
    std::thread caller;
    status_t called = UNREACHABLE;
    UniqueFd first, second;
    SentHold held;
    status_t status = OK;
    void finish() {
      ASSERT_TRUE(HandHost::answerFirstCall(first.get()));
      caller.join();
      ASSERT_EQ(called, OK);
    }
    ~HoldBesideACall() {
      if (caller.joinable()) caller.join();
    }
  };
  void holdBesideACall(HoldBesideACall* h) {
    h->caller = std::thread([this, h] { h->called = call(); });
    h->first = host_.accept();
    ASSERT_TRUE(h->first);
    h->held = peer_->sendHold(7, &h->status);
    ASSERT_TRUE(h->held) << h->status;
    h->second = host_.accept();
    ASSERT_TRUE(h->second);
  }

  // The most recent idle connection, the call's, is closed by its host; the next call finds that
  // out as it writes and goes on a fresh one.
  void callAfterItsHostClosed(UniqueFd* first) {
    first->reset();
    status_t called = UNREACHABLE;
    std::thread next([&] { called = call(); });
    UniqueFd third = host_.accept();
    EXPECT_TRUE(third);
    EXPECT_TRUE(third && HandHost::answerFirstCall(third.get()));
    next.join();
    EXPECT_EQ(called, OK);
  }
};

// An idle connection whose host closed its end takes no hold: saying it went would leave the
// reference with no hold at its host.
TEST_F(PeerConnections, AHoldOnAConnectionItsHostClosedIsNotSent) {
  ASSERT_TRUE(host_.valid());
  sp<Connection> connection = make<Connection>(path_, "host", peers_);
  ASSERT_EQ(connection->open(Deadline::in(kBoundMs)), OK);
  UniqueFd accepted = host_.accept();
  ASSERT_TRUE(accepted);
  accepted.reset();
  EXPECT_FALSE(connection->sendHold(7));
  connection->close();
}

// The Peer then sends it once more, on a connection of its own.
TEST_F(PeerConnections, AHoldGoesOnAFreshConnectionWhenTheIdleOneWasClosed) {
  ASSERT_TRUE(host_.valid());
  status_t status = OK;
  ASSERT_TRUE(peer_->sendHold(7, &status)) << status;
  UniqueFd first = host_.accept();
  ASSERT_TRUE(first);
  EXPECT_EQ(HandHost::read(first.get(), HandHost::helloAndHold(7).size()),
            HandHost::helloAndHold(7));
  first.reset();  // the host closes the idle connection

  SentHold link = peer_->sendHold(8, &status);
  EXPECT_TRUE(link) << status;
  UniqueFd second = host_.accept();
  ASSERT_TRUE(second) << "the hold was given up with the closed connection";
  EXPECT_EQ(HandHost::read(second.get(), HandHost::helloAndHold(8).size()),
            HandHost::helloAndHold(8));
}

// Between the hold going out and its count on the connection it went by, the connection is idle
// and carries nothing yet: a call that finds another idle connection closed by the host, and so
// gives up the idle ones as old, must not close that one; the hold would go uncounted.
TEST_F(PeerConnections, TheConnectionOfAHoldIsNotClosedBeforeItsCount) {
  ASSERT_TRUE(host_.valid());
  HoldBesideACall h;
  ASSERT_NO_FATAL_FAILURE(holdBesideACall(&h));
  ASSERT_NO_FATAL_FAILURE(h.finish());
  callAfterItsHostClosed(&h.first);
  EXPECT_TRUE(static_cast<Connection&>(*h.held).open()) << "closed before the hold was counted";
}

// Nor when a call that took it gave up on it: unfit for calls then, it is kept for the hold.
TEST_F(PeerConnections, TheConnectionOfAHoldACallGaveUpOnIsNotClosedBeforeItsCount) {
  ASSERT_TRUE(host_.valid());
  status_t status = OK;
  SentHold held = peer_->sendHold(7, &status);
  ASSERT_TRUE(held) << status;
  UniqueFd first = host_.accept();
  ASSERT_TRUE(first);
  {
    // The host never answers: the call's deadline passes, whatever the machine's load.
    InheritedDeadline soon(Deadline::in(100));
    Parcel data, reply;
    ASSERT_EQ(peer_->call(0, 1, data, &reply, 0), TIMED_OUT);
  }
  EXPECT_TRUE(static_cast<Connection&>(*held).open()) << "closed before the hold was counted";
}

// A hello taken on a connection that has since been closed says nothing of what answers there
// now: a directory gone and a stranger in its place must not pass for it.
TEST_F(PeerConnections, AHelloIsThatOfWhoeverAnswersNow) {
  ASSERT_TRUE(host_.valid());
  const auto hello = [](HelloRole role) {
    uint8_t frame[kMaxHelloFrameBytes];
    return std::string(reinterpret_cast<const char*>(frame),
                       encodeHello(frame, "", kProtocolVersion, role));
  };
  std::string said = hello(HelloRole::kDirectory);
  std::thread greeter([&] {
    UniqueFd first = host_.accept();
    if (first) (void)::send(first.get(), said.data(), said.size(), MSG_NOSIGNAL);
  });
  HelloRole role = HelloRole::kEndpoint;
  ASSERT_EQ(peer_->awaitHello(&role), OK);
  greeter.join();  // and its end of the connection is closed
  EXPECT_EQ(role, HelloRole::kDirectory);

  said = hello(HelloRole::kEndpoint);
  std::thread stranger([&] {
    UniqueFd second = host_.accept();
    if (second) (void)::send(second.get(), said.data(), said.size(), MSG_NOSIGNAL);
  });
  EXPECT_EQ(peer_->awaitHello(&role), OK);
  stranger.join();
  EXPECT_EQ(role, HelloRole::kEndpoint);
}

// An idle connection that the server's idle watch holds (it carried exports once) and that
// carries nothing now, with no hold in flight, is given up with the other idle ones: the watch's
// own reference to it is no reason to keep it.
class HoldingWatch final : public IdleWatch {
 public:
  void watchIdle(const sp<Connection>& connection) override {
    std::lock_guard lock(mutex_);
    held_.push_back(connection);
  }
  std::mutex mutex_;
  std::vector<sp<Connection>> held_;
};

TEST_F(PeerConnections, AWatchedIdleConnectionThatCarriesNothingIsGivenUp) {
  ASSERT_TRUE(host_.valid());
  HoldingWatch watch;
  peers_.setIdleWatch(&watch);
  struct Unwatch {
    Peers& peers;
    ~Unwatch() { peers.setIdleWatch(nullptr); }
  } unwatch{peers_};
  HoldBesideACall h;
  ASSERT_NO_FATAL_FAILURE(holdBesideACall(&h));
  // The host counts an export of ours on it, so it is watched when next given back.
  h.held->exportsCounted.store(1);
  SentHold again = peer_->sendHold(8, &h.status);
  ASSERT_EQ(again.link(), h.held.link());
  {
    std::lock_guard lock(watch.mutex_);
    ASSERT_EQ(watch.held_.size(), 1u);
  }
  h.held->exportsCounted.store(0);  // the host dropped it
  h.held = SentHold();              // neither hold is counted: both are let go unused
  again = SentHold();
  ASSERT_NO_FATAL_FAILURE(h.finish());

  // The next call gives up the other idle one as old.
  callAfterItsHostClosed(&h.first);
  // What went by it (its hello and the two holds) is read first: only its end is left to see.
  const size_t went = HandHost::helloAndHold(7).size() + kHoldFrameBytes;
  EXPECT_EQ(HandHost::read(h.second.get(), went).size(), went);
  pollfd p{h.second.get(), POLLRDHUP, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1) << "the idle connection that carries nothing was kept open";
}

}  // namespace
}  // namespace zyvel::ipc
