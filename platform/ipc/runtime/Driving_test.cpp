// SPDX-License-Identifier: MIT
// Who drives a runtime's shared connection when nobody waits on it: its serving threads, or its
// event loop, whichever it has, and whether the connection was made before they started or
// after. A call whose deadline passes is finished, and a peer that goes is told, with no thread
// in wait(). And a waiter with a timeout of its own returns by then while another thread reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Eventually.h"
#include "Folder.h"
#include "Listener.h"
#include "ipc/base/UniqueFd.h"
#include "ipc/runtime/Runtime.h"
#include "ipc/wire/Frame.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {
namespace {

using namespace std::chrono_literals;

constexpr int kBoundMs = 20000;  // generous: only a call nobody finishes gets near it

// A peer that greets its one client, reads what it is sent and answers nothing; gone on close().
class SilentPeer {
 public:
  explicit SilentPeer(const std::string& path) : listener_(test::listenAt(path)) {}
  bool ok() const { return listener_.valid(); }
  // Takes the client that connected (the kernel queued it) and greets it.
  bool accept() {
    fd_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    uint8_t hello[kMaxHelloFrameBytes];
    const size_t size = encodeHello(hello, "");
    return fd_ && ::send(fd_.get(), hello, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
  }
  void close() { fd_.reset(); }

 private:
  UniqueFd listener_;
  UniqueFd fd_;
};

// An object for the runtime's own listener; never called here.
class Idle final : public LocalVorrel {
 public:
  Idle() : LocalVorrel("test.IIdle") {}

 protected:
  status_t onInvoke(uint32_t, const Parcel&, Parcel*, uint32_t) override { return UNKNOWN_CODE; }
};

enum class Driver { kServingThreads, kEventLoop };
enum class Made { kBeforeDriving, kWhileDriving };
enum class Event { kDeadlinePasses, kPeerGoes };

struct Case {
  const char* name;
  Driver driver;
  Made made;
  Event event;
};

class Driving : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.ok());
    options_.directoryPath = String8(folder_.file("directory"));
    options_.callTimeoutMs = kBoundMs;
  }
  void TearDown() override {
    looping_.store(false);
    if (loop_.joinable()) loop_.join();
  }

  // Serves with threads, or runs the runtime's event loop on a thread of the test's, as the
  // program's own loop would.
  void drive(Runtime& runtime, Driver driver) {
    if (driver == Driver::kServingThreads) {
      ASSERT_EQ(runtime.endpoint().createListener(folder_.file("self").c_str(), make<Idle>(), 0600),
                OK);
      ASSERT_EQ(runtime.startServing(), OK);
      return;
    }
    const int fd = runtime.eventLoopFd();
    ASSERT_GE(fd, 0);
    loop_ = std::thread([this, &runtime, fd] {
      while (looping_.load()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) runtime.dispatchReady();
      }
    });
  }

  test::Folder folder_;
  const std::string path_ = folder_.file("silent");
  SilentPeer peer_{path_};
  RuntimeOptions options_;
  std::atomic<bool> looping_{true};
  std::thread loop_;
};

class DrivenWithoutWaiting : public Driving, public testing::WithParamInterface<Case> {};

TEST_P(DrivenWithoutWaiting, FinishesCallsAndTellsDeathsOnItsOwn) {
  const Case& c = GetParam();
  Runtime runtime(options_, RuntimeRole::kServes);
  std::atomic<bool> finished{false};
  std::atomic<status_t> status{OK};
  std::atomic<bool> told{false};
  sp<PendingCall> call;
  sp<DeathNotice> notice;
  {
    RuntimeScope actsFor(runtime);
    if (c.made == Made::kWhileDriving) drive(runtime, c.driver);
    sp<IVorrel> object = runtime.remoteObjectAt(path_, 0);
    // The peer goes long before this deadline; a deadline that passes is this one's.
    CallTimeout timeout(c.event == Event::kDeadlinePasses ? 100ms
                                                          : std::chrono::milliseconds(kBoundMs));
    call = startCall(object, 1, Parcel(), [&](PendingCall& done) {
      status.store(done.status());
      finished.store(true);
    });
    ASSERT_FALSE(call->done()) << statusName(call->status());
    ASSERT_EQ(watchGone(
                  object, [&] { told.store(true); }, &notice),
              OK);
    ASSERT_TRUE(peer_.accept());
    if (c.made == Made::kBeforeDriving) drive(runtime, c.driver);
  }
  if (c.event == Event::kPeerGoes) peer_.close();

  EXPECT_TRUE(test::eventually([&] { return finished.load(); }, kBoundMs))
      << "nobody finished the call";
  EXPECT_EQ(status.load(), c.event == Event::kDeadlinePasses ? TIMED_OUT : UNREACHABLE);
  if (c.event == Event::kPeerGoes) {
    EXPECT_TRUE(test::eventually([&] { return told.load(); }, kBoundMs)) << "nobody was told";
  } else {
    EXPECT_FALSE(told.load()) << "the peer is still there";
  }
  notice->cancel();
  looping_.store(false);
  if (loop_.joinable()) loop_.join();
  runtime.server().stop();
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, DrivenWithoutWaiting,
    testing::Values(
        Case{"ThreadsDeadline", Driver::kServingThreads, Made::kWhileDriving,
             Event::kDeadlinePasses},
        Case{"ThreadsDeath", Driver::kServingThreads, Made::kWhileDriving, Event::kPeerGoes},
        Case{"ThreadsStartedLaterDeadline", Driver::kServingThreads, Made::kBeforeDriving,
             Event::kDeadlinePasses},
        Case{"ThreadsStartedLaterDeath", Driver::kServingThreads, Made::kBeforeDriving,
             Event::kPeerGoes},
        Case{"LoopDeadline", Driver::kEventLoop, Made::kWhileDriving, Event::kDeadlinePasses},
        Case{"LoopDeath", Driver::kEventLoop, Made::kWhileDriving, Event::kPeerGoes},
        Case{"LoopStartedLaterDeadline", Driver::kEventLoop, Made::kBeforeDriving,
             Event::kDeadlinePasses},
        Case{"LoopStartedLaterDeath", Driver::kEventLoop, Made::kBeforeDriving, Event::kPeerGoes}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Whether the thread `thread` is blocked in a read of a socket now.
bool inRead(pid_t thread) {
  const std::string path = "/proc/self/task/" + std::to_string(thread) + "/syscall";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char text[32] = {};
  if (!fd || ::read(fd.get(), text, sizeof(text) - 1) <= 0) return false;
  const int call = std::atoi(text);
  return call == SYS_recvmsg || call == SYS_recvfrom;
}

class StartedWhileAThreadWaits : public Driving, public testing::WithParamInterface<Driver> {};

// Taking on the shared connection waits for no waiter, which may hold it for its whole wait.
TEST_P(StartedWhileAThreadWaits, WatchesTheConnectionWithoutWaitingForTheWaiter) {
  Runtime runtime(options_, RuntimeRole::kServes);
  RuntimeScope actsFor(runtime);
  sp<IVorrel> object = runtime.remoteObjectAt(path_, 0);
  sp<PendingCall> call = startCall(object, 1, Parcel());
  ASSERT_TRUE(peer_.accept());
  std::atomic<pid_t> waiter{0};
  std::thread waiting([&] {
    waiter.store(::gettid());
    (void)call->wait();  // reads until the peer goes, or for its whole deadline
  });
  // Joined on every path: the peer's end ends the wait.
  struct Join {
    SilentPeer& peer;
    std::thread& thread;
    ~Join() {
      peer.close();
      thread.join();
    }
  } join{peer_, waiting};
  ASSERT_TRUE(test::eventually([&] { return waiter.load() != 0 && inRead(waiter.load()); }));
  drive(runtime, GetParam());
  EXPECT_FALSE(call->done()) << "the start waited for the waiter's read to end";
  std::atomic<bool> told{false};
  sp<DeathNotice> notice;
  ASSERT_EQ(watchGone(
                object, [&] { told.store(true); }, &notice),
            OK);
  peer_.close();
  EXPECT_EQ(call->wait(), UNREACHABLE);
  // The waiter let go, and armed the watch as it did: the end was read by one of the two.
  EXPECT_TRUE(test::eventually([&] { return told.load(); }, kBoundMs));
  looping_.store(false);
  if (loop_.joinable()) loop_.join();
  runtime.server().stop();
}

INSTANTIATE_TEST_SUITE_P(Drivers, StartedWhileAThreadWaits,
                         testing::Values(Driver::kServingThreads, Driver::kEventLoop),
                         [](const testing::TestParamInfo<Driver>& info) {
                           return std::string(info.param == Driver::kServingThreads ? "Threads"
                                                                                    : "Loop");
                         });

// Neither threads nor a loop: a waiter drives. One whose timeout is shorter than the reading
// thread's returns by its own, the reader still reading.
TEST(DrivenByWaiters, AWaitWithATimeoutEndsByThenWhileAnotherThreadReads) {
  test::Folder folder;
  const std::string path = folder.file("silent");
  SilentPeer peer(path);
  ASSERT_TRUE(peer.ok());
  RuntimeOptions options;
  options.directoryPath = String8(folder.file("directory"));
  options.callTimeoutMs = kBoundMs;
  Runtime runtime(options, RuntimeRole::kCallsOnly);
  RuntimeScope actsFor(runtime);
  sp<IVorrel> object = runtime.remoteObjectAt(path, 0);
  sp<PendingCall> long_ = startCall(object, 1, Parcel());
  sp<PendingCall> short_ = startCall(object, 2, Parcel());
  ASSERT_TRUE(peer.accept());
  std::atomic<bool> reading{false};
  std::thread reader([&] {
    reading.store(true);
    (void)long_->wait();
  });
  // Whether or not the reader is in its read yet, the short wait keeps to its own timeout.
  ASSERT_TRUE(test::eventually([&] { return reading.load(); }));
  EXPECT_EQ(short_->wait(50ms), TIMED_OUT);
  EXPECT_FALSE(short_->done()) << "a wait's timeout is not the call's";
  EXPECT_FALSE(long_->done()) << "returned before the reader did";
  peer.close();
  reader.join();
  EXPECT_EQ(long_->status(), UNREACHABLE);
  EXPECT_EQ(short_->wait(), UNREACHABLE);
}

}  // namespace
}  // namespace zyvel::ipc
