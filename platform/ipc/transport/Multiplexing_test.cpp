// SPDX-License-Identifier: MIT
// A Peer's shared connection against a raw peer on a real socket: replies matched by call id in
// any order, a late reply dropped and never taken for another call's, a break that finishes every
// call in flight and fires every death notice once, and several threads waiting at once; a close
// racing calls that start, a cancel racing a completion, and shared connections to more hosts
// than the process has descriptors for.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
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

constexpr int kBoundMs = 20000;  // generous: only a lost reply gets near it

// The far end: a listening socket whose one client it reads requests from and answers by hand.
class RawPeer {
 public:
  explicit RawPeer(const std::string& path) : listener_(test::listenAt(path)) {}
  bool ok() const { return listener_.valid(); }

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

// A close from the idle watch (the peer ended) while another thread starts calls: the thread
// writing must never write to the descriptor after it was closed, which by then may be another
// socket's. A new socket pair made right after the close is likely to get the same number; no
// byte may reach it. ThreadSanitizer sees the race itself.
TEST_F(Multiplexing, ACloseWhileCallsStartNeverWritesToAnotherDescriptor) {
  UniqueFd listener = test::listenAt(folder_.file("quiet"), 256);
  ASSERT_TRUE(listener);
  constexpr int kRounds = 100;
  constexpr int kMaxCalls = 64;  // a few hundred bytes: the unaccepted socket takes them all
  for (int round = 0; round < kRounds; ++round) {
    sp<Connection> c = make<Connection>(folder_.file("quiet"), "quiet", peers_);
    c->setMultiplexed();
    ASSERT_EQ(c->open(Deadline::in(kBoundMs)), OK);
    std::atomic<int> started{0};
    std::thread starter([&] {
      for (int i = 0; i < kMaxCalls; ++i) {
        sp<AsyncCall> call = make<AsyncCall>(CallCompletion(), Deadline::in(kBoundMs));
        c->start(1, 1, Parcel(), FLAG_ONEWAY, call);
        started.fetch_add(1);
        if (call->status() != OK) break;
      }
    });
    // Closed while the calls go out, not before the first.
    while (started.load() == 0) std::this_thread::yield();
    c->close();
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd mine(pair[0]);
    UniqueFd other(pair[1]);
    starter.join();
    char byte;
    EXPECT_EQ(::recv(other.get(), &byte, 1, MSG_DONTWAIT), -1) << "round " << round;
    EXPECT_EQ(::recv(mine.get(), &byte, 1, MSG_DONTWAIT), -1) << "round " << round;
  }
}

// Blocks a completion on the thread finishing it until told, and records the order of events.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool cancelReturned = false;
  bool completionReturned = false;
  bool cancelReturnedWhileRunning = false;
};

TEST_F(Multiplexing, CancelWaitsForACompletionRunningOnAnotherThread) {
  Gate gate;
  sp<AsyncCall> call = start(1, Deadline::in(kBoundMs), [&](PendingCall&) {
    std::unique_lock lock(gate.mutex);
    gate.entered = true;
    gate.changed.notify_all();
    // A cancel that does not wait returns meanwhile; one that waits cannot, so this bound
    // passes (it decides nothing on a slow machine but how soon the fault would be seen).
    gate.changed.wait_for(lock, std::chrono::milliseconds(500),
                          [&] { return gate.cancelReturned; });
    gate.cancelReturnedWhileRunning = gate.cancelReturned;
    gate.completionReturned = true;
  });
  std::vector<Frame> requests;
  ASSERT_TRUE(peer_.requests(1, &requests));
  ASSERT_TRUE(peer_.reply(requests[0].call, 7));
  std::thread finisher([&] { EXPECT_EQ(call->wait(), OK); });
  {
    std::unique_lock lock(gate.mutex);
    ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::milliseconds(kBoundMs),
                                      [&] { return gate.entered; }));
  }
  call->cancel();
  {
    std::lock_guard lock(gate.mutex);
    gate.cancelReturned = true;
    EXPECT_TRUE(gate.completionReturned) << "cancel returned while the completion ran";
  }
  gate.changed.notify_all();
  finisher.join();
  EXPECT_FALSE(gate.cancelReturnedWhileRunning);
}

TEST_F(Multiplexing, CancelFromItsOwnCompletionReturnsAtOnce) {
  std::atomic<bool> returned{false};
  sp<AsyncCall> call = start(1, Deadline::in(kBoundMs), [&](PendingCall& self) {
    self.cancel();
    returned.store(true);
  });
  std::vector<Frame> requests;
  ASSERT_TRUE(peer_.requests(1, &requests));
  ASSERT_TRUE(peer_.reply(requests[0].call, 7));
  EXPECT_EQ(call->wait(), OK);
  EXPECT_TRUE(returned.load());
}

std::string hostName(int i) {
  char name[16];
  std::snprintf(name, sizeof(name), "h%d", i);
  return name;
}

// `count` hosts, each a listener at `folder/h<i>`, served by one thread: each request is answered
// OK with its own code as the value.
class Hosts {
 public:
  Hosts(const test::Folder& folder, int count) {
    for (int i = 0; i < count; ++i) {
      paths_.push_back(folder.file(hostName(i)));
      listeners_.push_back(test::listenAt(paths_.back(), 8));
      ok_ = ok_ && listeners_.back();
    }
    int pipe[2];
    ok_ = ok_ && ::pipe2(pipe, O_CLOEXEC) == 0;
    if (ok_) {
      stopRead_.reset(pipe[0]);
      stopWrite_.reset(pipe[1]);
    }
  }
  bool ok() const { return ok_; }
  const std::string& path(int i) const { return paths_[i]; }
  // In a child: the listeners are the parent's to serve.
  void forget() { listeners_.clear(); }

  void serve() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    if (!thread_.joinable()) return;
    const char byte = 0;
    (void)!::write(stopWrite_.get(), &byte, 1);
    thread_.join();
  }

 private:
  struct Client {
    UniqueFd fd;
    FrameReader reader{FrameReader::Side::kServer};
  };

  void run() {
    std::vector<std::unique_ptr<Client>> clients;
    for (;;) {
      std::vector<pollfd> polled{{stopRead_.get(), POLLIN, 0}};
      for (const UniqueFd& l : listeners_) polled.push_back({l.get(), POLLIN, 0});
      for (const auto& c : clients) polled.push_back({c->fd.get(), POLLIN, 0});
      if (::poll(polled.data(), polled.size(), kBoundMs) <= 0 || polled[0].revents != 0) return;
      for (size_t i = 0; i < listeners_.size(); ++i) {
        if (polled[1 + i].revents == 0) continue;
        auto client = std::make_unique<Client>();
        client->fd.reset(::accept4(listeners_[i].get(), nullptr, nullptr, SOCK_CLOEXEC));
        uint8_t hello[kMaxHelloFrameBytes];
        const size_t size = encodeHello(hello, "");
        if (client->fd && ::send(client->fd.get(), hello, size, MSG_NOSIGNAL) > 0) {
          clients.push_back(std::move(client));
        }
      }
      const size_t first = 1 + listeners_.size();
      for (size_t i = clients.size(); i-- > 0;) {
        if (polled[first + i].revents != 0 && !answer(*clients[i]))
          clients.erase(clients.begin() + i);
      }
    }
  }
  // Reads what came and answers every whole request; false once the client is gone.
  static bool answer(Client& c) {
    size_t room = 0;
    uint8_t* space = c.reader.space(&room);
    const ssize_t got = space != nullptr ? ::recv(c.fd.get(), space, room, 0) : -1;
    if (got <= 0) return false;
    c.reader.commit(static_cast<size_t>(got));
    for (Frame frame; c.reader.next(&frame) == FrameReader::Result::kFrame;) {
      if (frame.type != FrameType::kRequest) continue;
      Parcel parcel;
      if (parcel.writeInt32(static_cast<int32_t>(frame.code)) != OK) return false;
      uint8_t prefix[kReplyPrefixBytes];
      encodeReplyPrefix(prefix, frame.call, OK, parcel.byteCount());
      if (::send(c.fd.get(), prefix, sizeof(prefix), MSG_NOSIGNAL) != sizeof(prefix) ||
          ::send(c.fd.get(), parcel.bytes(), parcel.byteCount(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(parcel.byteCount())) {
        return false;
      }
    }
    return true;
  }

  bool ok_ = true;
  std::vector<std::string> paths_;
  std::vector<UniqueFd> listeners_;
  UniqueFd stopRead_;
  UniqueFd stopWrite_;
  std::thread thread_;
};

// A shared connection nobody awaits any more does not keep its descriptor for ever: a process
// calling more hosts one after another than it may hold descriptors gets every call through.
TEST(SharedConnections, CallsToMoreHostsThanDescriptorsAllSucceed) {
  constexpr int kHosts = 100;
  constexpr rlim_t kDescriptors = 64;
  test::Folder folder;
  Hosts hosts(folder, kHosts);
  ASSERT_TRUE(hosts.ok());
  // Forked before any thread of the test starts; the child bounds itself.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(kBoundMs / 1000 * 3);
    hosts.forget();
    const rlimit limit{kDescriptors, kDescriptors};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(120);
    EndpointState endpoint{folder.file("directory"), false};
    test::NoReferences references;
    Peers peers{endpoint, references, kBoundMs};
    for (int i = 0; i < kHosts; ++i) {
      sp<Peer> peer = peers.forPath(hosts.path(i), hostName(i));
      sp<AsyncCall> call = make<AsyncCall>(CallCompletion(), Deadline::in(kBoundMs));
      peer->startCall(1, 1000 + i, Parcel(), 0, call);
      const status_t status = call->wait();
      if (status != OK || call->reply().readInt32() != 1000 + i) {
        std::fprintf(stderr, "call %d: %s\n", i, statusName(status));
        ::_exit(1);
      }
    }
    ::_exit(0);
  }
  hosts.serve();
  int status = 0;
  const pid_t waited = ::waitpid(child, &status, 0);
  hosts.stop();
  ASSERT_EQ(waited, child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zyvel::ipc
