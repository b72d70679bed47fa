// SPDX-License-Identifier: MIT
// A Peer's shared connection against a raw peer on a real socket: replies matched by call id in
// any order, a late reply dropped and never taken for another call's, a break that finishes every
// call in flight and fires every death notice once, and several threads waiting at once.
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Folder.h"
#include "NoReferences.h"
#include "gtest/gtest.h"
#include "ipc/base/Deadline.h"
#include "ipc/base/UniqueFd.h"
#include "ipc/transport/Connection.h"
#include "ipc/wire/Frame.h"

namespace zyvel::ipc {
namespace {

constexpr int kBoundMs = 20000;  // generous: only a lost reply gets near it

// The far end: a listening socket whose one client it reads requests from and answers by hand.
class RawPeer {
 public:
  explicit RawPeer(const std::string& path) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ok_ = listener_ && ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address),
                              sizeof(address)) == 0 &&
          ::listen(listener_.get(), 4) == 0;
  }
  bool ok() const { return ok_; }

  // Accepts the client and greets it.
  bool accept() {
    fd_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd_) return false;
    timeval tv{kBoundMs / 1000, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    uint8_t hello[kMaxHelloFrameBytes];
    return send(hello, encodeHello(hello, ""));
  }
  // The next `n` requests, in the order they came.
  bool requests(size_t n, std::vector<Frame>* out) {
    while (out->size() < n) {
      Frame frame;
      switch (reader_.next(&frame)) {
        case FrameReader::Result::kFrame:
          if (frame.type == FrameType::kRequest) out->push_back(std::move(frame));
          continue;
        case FrameReader::Result::kBadFrame:
          return false;
        case FrameReader::Result::kIncomplete:
          break;
      }
      size_t room = 0;
      uint8_t* space = reader_.space(&room);
      const ssize_t got = space != nullptr ? ::recv(fd_.get(), space, room, 0) : -1;
      if (got <= 0) return false;
      reader_.commit(static_cast<size_t>(got));
    }
    return true;
  }
  // Answers call `call` with status OK and the one value `value`.
  bool reply(uint32_t call, int32_t value) {
    Parcel parcel;
    if (parcel.writeInt32(value) != OK) return false;
    uint8_t prefix[kReplyPrefixBytes];
    encodeReplyPrefix(prefix, call, OK, parcel.byteCount());
    return send(prefix, sizeof(prefix)) && send(parcel.bytes(), parcel.byteCount());
  }
  void close() { fd_.reset(); }

 private:
  bool send(const uint8_t* bytes, size_t size) {
    return ::send(fd_.get(), bytes, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
  }

  bool ok_ = false;
  UniqueFd listener_;
  UniqueFd fd_;
  FrameReader reader_{FrameReader::Side::kServer};
};

class Multiplexing : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.ok());
    shared_ = peerOf_->shared(Deadline::in(kBoundMs), &status_);
    ASSERT_TRUE(shared_) << statusName(status_);
    ASSERT_TRUE(peer_.accept());
  }
  void TearDown() override {
    if (shared_) shared_->close();
  }

  // A call of code `code` (its request's code tells the calls apart) with `deadline`.
  sp<AsyncCall> start(uint32_t code, Deadline deadline = Deadline::in(kBoundMs),
                      CallCompletion done = {}) {
    sp<AsyncCall> call = make<AsyncCall>(std::move(done), deadline);
    peerOf_->startCall(1, code, Parcel(), 0, call);
    return call;
  }

  test::Folder folder_;
  const std::string path_ = folder_.file("peer");
  RawPeer peer_{path_};
  EndpointState endpoint_{folder_.file("directory"), false};
  test::NoReferences references_;
  Peers peers_{endpoint_, references_, kBoundMs};
  sp<Peer> peerOf_ = peers_.forPath(path_, "peer");
  status_t status_ = OK;
  sp<Connection> shared_;
};

TEST_F(Multiplexing, RepliesInAnyOrderReachTheirCalls) {
  constexpr int kCalls = 16;
  std::vector<sp<AsyncCall>> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(start(100 + i));
  EXPECT_EQ(peerOf_->connectionCount(), 0u) << "every call went on the shared connection";
  std::vector<Frame> requests;
  ASSERT_TRUE(peer_.requests(kCalls, &requests));
  for (int i = kCalls - 1; i >= 0; --i) {
    ASSERT_TRUE(peer_.reply(requests[i].call, static_cast<int32_t>(requests[i].code)));
  }
  // Waited for in the order started: the first wait reads every other reply on the way.
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(calls[i]->wait(), OK) << i;
    EXPECT_EQ(calls[i]->reply().readInt32(), 100 + i);
  }
}

TEST_F(Multiplexing, AReplyAfterTheDeadlineIsDroppedNotTakenForAnother) {
  sp<AsyncCall> late = start(1, Deadline::in(1));
  EXPECT_EQ(late->wait(), TIMED_OUT);
  sp<AsyncCall> next = start(2);
  std::vector<Frame> requests;
  ASSERT_TRUE(peer_.requests(2, &requests));
  ASSERT_TRUE(peer_.reply(requests[0].call, 1));
  ASSERT_TRUE(peer_.reply(requests[1].call, 2));
  ASSERT_EQ(next->wait(), OK);
  EXPECT_EQ(next->reply().readInt32(), 2);
  EXPECT_EQ(late->status(), TIMED_OUT);
  EXPECT_EQ(late->reply().byteCount(), 0u);
  EXPECT_TRUE(shared_->open()) << "a late reply keeps the stream in step";
}

TEST_F(Multiplexing, ABreakFinishesEveryCallAndNoticeOnce) {
  constexpr int kCalls = 8;
  std::atomic<int> completions{0};
  std::vector<sp<AsyncCall>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(start(i, Deadline::in(kBoundMs), [&](PendingCall& call) {
      EXPECT_EQ(call.status(), UNREACHABLE);
      ++completions;
    }));
  }
  std::atomic<int> notices{0};
  sp<GoneWatch> watch = make<GoneWatch>([&] { ++notices; });
  ASSERT_EQ(peerOf_->watchGone(watch), OK);
  std::vector<Frame> requests;
  ASSERT_TRUE(peer_.requests(kCalls, &requests));
  peer_.close();

  EXPECT_EQ(calls.back()->wait(), UNREACHABLE);
  for (const sp<AsyncCall>& call : calls) EXPECT_EQ(call->wait(), UNREACHABLE);
  EXPECT_EQ(watch->wait(std::chrono::milliseconds(kBoundMs)), OK);
  EXPECT_EQ(completions.load(), kCalls);
  EXPECT_EQ(notices.load(), 1);
  EXPECT_FALSE(shared_->watchGone(make<GoneWatch>(nullptr))) << "an ended connection takes none";
}

TEST_F(Multiplexing, AWatchCancelledIsNotTold) {
  std::atomic<int> notices{0};
  sp<GoneWatch> watch = make<GoneWatch>([&] { ++notices; });
  ASSERT_EQ(peerOf_->watchGone(watch), OK);
  watch->cancel();
  sp<AsyncCall> call = start(1);
  peer_.close();
  EXPECT_EQ(call->wait(), UNREACHABLE);
  EXPECT_EQ(notices.load(), 0);
}

TEST_F(Multiplexing, ThreadsWaitingAtOnceEachGetTheirOwnReply) {
  constexpr int kThreads = 6;
  std::vector<sp<AsyncCall>> calls;
  for (int i = 0; i < kThreads; ++i) calls.push_back(start(200 + i));
  std::vector<std::thread> waiters;
  std::vector<int32_t> got(kThreads, 0);
  for (int i = 0; i < kThreads; ++i) {
    waiters.emplace_back([&, i] {
      if (calls[i]->wait() == OK) got[i] = calls[i]->reply().readInt32();
    });
  }
  std::vector<Frame> requests;
  ASSERT_TRUE(peer_.requests(kThreads, &requests));
  for (int i = kThreads - 1; i >= 0; --i) {
    ASSERT_TRUE(peer_.reply(requests[i].call, static_cast<int32_t>(requests[i].code)));
  }
  for (std::thread& t : waiters) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(got[i], 200 + i);
}

}  // namespace
}  // namespace zyvel::ipc
