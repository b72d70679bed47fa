// SPDX-License-Identifier: MIT
// One-way and asynchronous calls and death notices across real processes: a forked host of the
// library, and a forked raw host that answers a hundred calls in reverse.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Folder.h"
#include "ForkedHost.h"
#include "ipc/base/UniqueFd.h"
#include "ipc/objects/RemoteVorrel.h"
#include "ipc/wire/Frame.h"
#include "zyvel/ipc.h"

namespace zyvel::test {
namespace {

// Tests one-way calls, asynchronous calls and death notices against hosts running in other
// processes. For most tests the fixture starts a host that serves one log object and makes the
// client's remote object from the host's socket path; one-way appends go in, and a later normal
// call reads the log back to show what was served and in which order. The last test instead forks
// a host built directly on frames and sockets, which collects every request before it replies. A
// host must be up, or at least listening, before a client uses its path.
constexpr auto kBound = std::chrono::milliseconds(20000);  // generous: only a fault reaches it

constexpr uint32_t kAppend = 1;  // i32: noted in the log
constexpr uint32_t kLog = 2;     // -> i32 count, then each value noted, in order
constexpr uint32_t kExit = 3;    // the host stops serving and exits normally

// onInvoke holds the mutex for the whole call, so a read-back cannot meet a half-made append if
// calls are served on several threads. The lock protects the vector and does nothing for order,
// which is what the tests measure.
class Log final : public LocalVorrel {
 public:
  Log() : LocalVorrel(String16("zyvel.test.ILog")) {}

 protected:
  status_t onInvoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    std::lock_guard lock(mutex_);
    switch (code) {
      case kAppend:
        values_.push_back(data.readInt32());
        return OK;
      case kLog: {
        // The count goes first so that the reader knows how many values follow: after appends of
        // 0, 1 and 2 the reply holds 3, 0, 1, 2.
        if (status_t s = reply->writeInt32(static_cast<int32_t>(values_.size())); s != OK) return s;
        for (int32_t v : values_) {
          if (status_t s = reply->writeInt32(v); s != OK) return s;
        }
        return OK;
      }
      case kExit:
        stopServing();
        return OK;
      default:
        return UNKNOWN_CODE;
    }
  }

 private:
  std::mutex mutex_;
  std::vector<int32_t> values_;
};

Parcel int32Parcel(int32_t value) {
  Parcel p;
  EXPECT_EQ(p.writeInt32(value), OK);
  return p;
}

class AsyncCalls : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.start(path_, [] { return sp<IVorrel>(make<Log>()); }));
    log_ = ipc::remoteObjectAt(path_.c_str(), 0);
  }

  // The order of these members matters: path_ is built from folder_, and destruction runs
  // backwards, so the client lets go of log_ before the host goes, and the folder goes last.
  Folder folder_;
  const std::string path_ = folder_.file("log");
  ForkedHost host_;
  sp<IVorrel> log_;
};

TEST_F(AsyncCalls, OneWayCallsThenANormalOneAreServedInOrder) {
  constexpr int kCalls = 200;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(log_->invoke(kAppend, int32Parcel(i), nullptr, FLAG_ONEWAY), OK);
  }
  Parcel reply;
  // The normal call is the barrier: its count is 200 only if it was served after all the one-way
  // appends, so overtaking them shows here and a swap among them shows in the loop below.
  ASSERT_EQ(log_->invoke(kLog, Parcel(), &reply), OK);
  ASSERT_EQ(reply.readInt32(), kCalls);
  for (int i = 0; i < kCalls; ++i) ASSERT_EQ(reply.readInt32(), i) << "served out of order";
}

TEST_F(AsyncCalls, AsynchronousOneWayCallsKeepTheirOrderToo) {
  for (int i = 0; i < 50; ++i) {
    sp<PendingCall> call = startCall(log_, kAppend, int32Parcel(i), {}, FLAG_ONEWAY);
    ASSERT_TRUE(call->done()) << "a one-way call is done once sent";
    ASSERT_EQ(call->status(), OK);
  }
  sp<PendingCall> log = startCall(log_, kLog, Parcel());
  ASSERT_EQ(log->wait(), OK);
  ASSERT_EQ(log->reply().readInt32(), 50);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(log->reply().readInt32(), i);
}

TEST_F(AsyncCalls, AFlagTheHostDoesNotKnowIsRefused) {
  Parcel reply;
  EXPECT_EQ(log_->invoke(kLog, Parcel(), &reply, 0x4), BAD_VALUE);
  EXPECT_EQ(startCall(log_, kLog, Parcel(), {}, 0x80000000u)->wait(), BAD_VALUE);
  EXPECT_EQ(log_->invoke(kLog, Parcel(), &reply), OK) << "the connection stays fit";
}

TEST_F(AsyncCalls, ADeathNoticeComesWhenTheHostIsKilled) {
  std::atomic<int> told{0};
  sp<DeathNotice> notice;
  ASSERT_EQ(watchGone(
                log_, [&] { ++told; }, &notice),
            OK);
  // A millisecond without news shows that the notice does not fire while the host lives; a notice
  // fulfilled from the start would pass the checks that follow.
  EXPECT_EQ(notice->wait(std::chrono::milliseconds(1)), TIMED_OUT);
  EXPECT_FALSE(notice->gone());
  const auto killed = std::chrono::steady_clock::now();
  host_.kill();
  ASSERT_EQ(notice->wait(kBound), OK);
  const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - killed)
                      .count() /
                  1000.0;
  RecordProperty("noticeAfterKillMs", std::to_string(ms));
  EXPECT_TRUE(notice->gone());
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(startCall(log_, kLog, Parcel())->wait(), UNREACHABLE);
}

TEST_F(AsyncCalls, ADeathNoticeComesWhenTheHostExits) {
  std::atomic<int> told{0};
  sp<DeathNotice> notice;
  ASSERT_EQ(watchGone(
                log_, [&] { ++told; }, &notice),
            OK);
  ASSERT_EQ(log_->invoke(kExit, Parcel(), nullptr, FLAG_ONEWAY), OK);
  ASSERT_EQ(notice->wait(kBound), OK);
  EXPECT_EQ(told.load(), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(host_.pid(), &status, 0), host_.pid());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(AsyncCalls, ACancelledNoticeIsNotTold) {
  std::atomic<int> told{0};
  sp<DeathNotice> notice;
  ASSERT_EQ(watchGone(
                log_, [&] { ++told; }, &notice),
            OK);
  notice->cancel();
  host_.kill();
  EXPECT_EQ(startCall(log_, kLog, Parcel())->wait(), UNREACHABLE);
  EXPECT_EQ(told.load(), 0);
}

TEST(DeathNotices, AreRefusedForObjectsOfThisProcessAndNull) {
  sp<DeathNotice> notice;
  EXPECT_EQ(watchGone(make<Log>(), {}, &notice), BAD_VALUE);
  EXPECT_EQ(watchGone(nullptr, {}, &notice), BAD_VALUE);
  EXPECT_FALSE(notice);
}

// A host that reads `calls` requests on its one connection, then answers them last first, each
// with its code as the value.
[[noreturn]] void answerInReverse(int listener, size_t calls) {
  using namespace ipc;
  // This runs in the forked child, so each failure leaves through _exit with a number of its own:
  // no exit handlers or buffers copied from the parent run, and the wait status names the step
  // that failed.
  UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd) ::_exit(2);
  uint8_t hello[kMaxHelloFrameBytes];
  const size_t helloSize = encodeHello(hello, "");
  if (::send(fd.get(), hello, helloSize, MSG_NOSIGNAL) != static_cast<ssize_t>(helloSize)) {
    ::_exit(3);
  }
  FrameReader reader(FrameReader::Side::kServer);
  std::vector<Frame> requests;
  while (requests.size() < calls) {
    Frame frame;
    // Frames already buffered are drained before the next recv, since one recv may bring several;
    // reading the socket first could block although a whole request is here.
    const FrameReader::Result result = reader.next(&frame);
    if (result == FrameReader::Result::kBadFrame) ::_exit(4);
    if (result == FrameReader::Result::kFrame) {
      if (frame.type == FrameType::kRequest) requests.push_back(std::move(frame));
      continue;
    }
    size_t room = 0;
    uint8_t* space = reader.space(&room);
    const ssize_t got = space != nullptr ? ::recv(fd.get(), space, room, 0) : -1;
    if (got <= 0) ::_exit(5);
    reader.commit(static_cast<size_t>(got));
  }
  // The index is unsigned, so test and decrement are one step: from 100 the body sees 99 down to
  // 0. Each reply carries its request's call id, which lets the client match replies in any order.
  for (size_t i = calls; i-- > 0;) {
    Parcel reply;
    if (reply.writeInt32(static_cast<int32_t>(requests[i].code)) != OK) ::_exit(6);
    uint8_t prefix[kReplyPrefixBytes];
    encodeReplyPrefix(prefix, requests[i].call, OK, reply.byteCount());
    if (::send(fd.get(), prefix, sizeof(prefix), MSG_NOSIGNAL) != sizeof(prefix) ||
        ::send(fd.get(), reply.bytes(), reply.byteCount(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(reply.byteCount())) {
      ::_exit(7);
    }
  }
  // Stays until the client has read every reply and closes.
  char byte;
  while (::recv(fd.get(), &byte, 1, 0) > 0) {
  }
  ::_exit(0);
}

TEST(AsyncReplies, AHundredInFlightOnOneConnectionAnsweredInReverse) {
  constexpr size_t kCalls = 100;
  Folder folder;
  const std::string path = folder.file("reverse");
  ipc::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // Bound and listening before the fork, so the client's connection can queue in the kernel even
  // if the child has not yet reached accept.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  const pid_t host = ::fork();
  if (host == 0) answerInReverse(listener.get(), kCalls);
  ASSERT_GT(host, 0);
  listener.reset();  // only the host accepts: a second connection would find nobody

  sp<IVorrel> object = ipc::remoteObjectAt(path.c_str(), 0);
  std::vector<sp<PendingCall>> calls;
  std::vector<uint32_t> order;  // codes, in the order their completions ran
  for (uint32_t code = 1000; code < 1000 + kCalls; ++code) {
    calls.push_back(startCall(object, code, Parcel(), [&order](PendingCall& call) {
      order.push_back(static_cast<uint32_t>(call.reply().readInt32()));
    }));
  }
  // Waiting for the first reads all the others, which come before it.
  ASSERT_EQ(calls.front()->wait(), OK);
  for (size_t i = 0; i < kCalls; ++i) {
    ASSERT_EQ(calls[i]->wait(), OK) << i;
    calls[i]->reply().setReadPosition(0);  // read once already, by its completion
    EXPECT_EQ(calls[i]->reply().readInt32(), static_cast<int32_t>(1000 + i));
  }
  ASSERT_EQ(order.size(), kCalls);
  // Position i holds code 1099 - i: the first completion is for 1099, the hundredth for 1000.
  for (size_t i = 0; i < kCalls; ++i) EXPECT_EQ(order[i], 1000 + kCalls - 1 - i);
  calls.clear();
  object = nullptr;
  ::kill(host, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(host, &status, 0), host);
  EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
}

}  // namespace
}  // namespace zyvel::test
