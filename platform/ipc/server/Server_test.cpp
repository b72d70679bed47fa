// SPDX-License-Identifier: MIT
// Calls across real sockets: a server loop on a thread of this process, clients on others.
#include "ipc/server/Server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "Folder.h"
#include "ForkedHost.h"
#include "Listener.h"
#include "gtest/gtest.h"
#include "ipc/base/Deadline.h"
#include "ipc/base/SocketCalls.h"
#include "ipc/base/UniqueFd.h"
#include "ipc/objects/ReferenceTables.h"
#include "ipc/objects/RemoteVorrel.h"
#include "ipc/transport/Connection.h"
#include "ipc/transport/Endpoint.h"
#include "ipc/wire/Frame.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 20s;  // generous: only a broken transport gets near it

enum TestCode : uint32_t {
  kAddOne = 1,          // i32 v -> i32 v + 1
  kBigReply = 2,        // i32 n -> s16 of n units
  kBlock = 3,           // waits until released
  kCallBack = 4,        // reference r -> i32 of r.invoke(kAddOne, 41)
  kWhoCalls = 5,        // -> i32 pid, i32 uid, i32 connection
  kExit = 6,            // the serving process dies mid-call
  kRelease = 7,         // releases every call waiting in kBlock
  kNest = 8,            // i32 depth, reference r -> i32 depth: r.invoke(kNest, depth - 1, this) + 1
  kFdsBack = 9,         // descriptors -> each one back
  kAskCancelled = 10,   // asks callCancelled() once and returns
  kNoteCancelled = 11,  // waits a while to be cancelled, and notes whether it was
};

class TestObject : public LocalVorrel {
 public:
  explicit TestObject(const char* descriptor = "test.IObject") : LocalVorrel(descriptor) {}

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool waitBlocked() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return blocked_ > 0; });
  }
  bool waitNoting() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return noting_; });
  }
  // What kNoteCancelled saw: 1 cancelled, 0 not, -1 when it has not ended within the bound.
  int waitNotedCancelled() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kBound, [&] { return noted_ >= 0; });
    return noted_;
  }

 protected:
  status_t onInvoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    switch (code) {
      case kAddOne:
        return reply->writeInt32(data.readInt32() + 1);
      case kBigReply:
        return reply->writeString16(String16(std::u16string(data.readInt32(), u'x')));
      case kBlock: {
        std::unique_lock lock(mutex_);
        ++blocked_;
        changed_.notify_all();
        changed_.wait_for(lock, kBound, [&] { return released_; });
        return OK;
      }
      case kCallBack: {
        sp<IVorrel> other = data.readStrongVorrel();
        if (!other) return BAD_PARCEL;
        Parcel request, answer;
        (void)request.writeInt32(41);
        if (status_t status = other->invoke(kAddOne, request, &answer); status != OK) return status;
        return reply->writeInt32(answer.readInt32());
      }
      case kWhoCalls: {
        Caller caller = currentCaller();
        (void)reply->writeInt32(caller.pid);
        (void)reply->writeInt32(static_cast<int32_t>(caller.uid));
        return reply->writeInt32(static_cast<int32_t>(caller.connection));
      }
      case kExit:
        ::_exit(0);
      case kRelease:
        release();
        return OK;
      case kNest: {
        int32_t depth = 0;
        sp<IVorrel> other;
        if (data.readInt32(&depth) != OK || data.readStrongVorrel(&other) != OK || !other) {
          return BAD_PARCEL;
        }
        if (depth == 0) return reply->writeInt32(0);
        // Back into the process that called: a call nested in the one being served.
        Parcel request, answer;
        if (status_t s = request.writeInt32(depth - 1); s != OK) return s;
        if (status_t s = request.writeStrongVorrel(sp<IVorrel>(this)); s != OK) return s;
        if (status_t s = other->invoke(kNest, request, &answer); s != OK) return s;
        return reply->writeInt32(answer.readInt32() + 1);
      }
      case kFdsBack:
        while (data.remaining() > 0) {
          int fd = -1;
          if (status_t s = data.readFileDescriptor(&fd); s != OK) return s;
          const status_t s = reply->writeFileDescriptor(fd);
          ::close(fd);
          if (s != OK) return s;
        }
        return OK;
      case kAskCancelled:
        return reply->writeBool(callCancelled());
      case kNoteCancelled: {
        {
          std::lock_guard lock(mutex_);
          noting_ = true;
          changed_.notify_all();
        }
        // Long enough for a hang-up that another thread takes to reach this call.
        const bool cancelled = waitUntilCancelled(500);
        std::lock_guard lock(mutex_);
        noted_ = cancelled ? 1 : 0;
        changed_.notify_all();
        return OK;
      }
      default:
        return UNKNOWN_CODE;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int blocked_ = 0;
  bool released_ = false;
  bool noting_ = false;
  int noted_ = -1;
};

// A server loop on its own thread, stopped (and checked to return) at the end of the test.
class ServerTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }

  void serve(ServeOptions options = {}) {
    path_ = folder_.file("server");
    setServeOptions(options);
    ASSERT_EQ(listenAt(path_.c_str(), context_), OK);
    served_ = std::async(std::launch::async, [] { return serveForever(); });
  }

  void TearDown() override {
    context_->release();
    if (served_.valid()) {
      stopServing();
      ASSERT_EQ(served_.wait_for(kBound), std::future_status::ready) << "serveForever hangs";
      EXPECT_EQ(served_.get(), OK);
      struct stat st;
      EXPECT_NE(::lstat(path_.c_str(), &st), 0) << "socket file left behind";
    }
    // Put back only by the tests that changed them: a call that outlived a stop's grace may
    // still be sending its reply.
    if (socketCalls.sendmsg != ::sendmsg || socketCalls.recvmsg != ::recvmsg) {
      socketCalls = {::sendmsg, ::recvmsg};
    }
    closeListener();
    setServeOptions({});
  }

  sp<IVorrel> remote(uint64_t id = 0) { return remoteObjectAt(path_.c_str(), id); }

  // A raw client socket on the server, for what a well-behaved client never does. It has said
  // hello, unless told not to.
  UniqueFd rawClient(bool greet = true) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      fd.reset();
    }
    uint8_t hello[kMaxHelloFrameBytes];
    const size_t size = encodeHello(hello, {});
    if (fd && greet && ::send(fd.get(), hello, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
      fd.reset();
    }
    return fd;
  }

  test::Folder folder_;
  sp<TestObject> context_ = make<TestObject>();
  std::string path_;
  std::future<status_t> served_;
};

int32_t addOne(const sp<IVorrel>& object, int32_t value, status_t* status = nullptr) {
  Parcel data, reply;
  (void)data.writeInt32(value);
  status_t result = object->invoke(kAddOne, data, &reply);
  if (status != nullptr) *status = result;
  return reply.readInt32();
}

TEST_F(ServerTest, RoundTrip) {
  serve();
  sp<IVorrel> object = remote();
  status_t status = UNKNOWN_CODE;
  EXPECT_EQ(addOne(object, 6, &status), 7);
  EXPECT_EQ(status, OK);

  Parcel data, reply;
  EXPECT_EQ(object->invoke(DESCRIPTOR_QUERY_CODE, data, &reply), OK);
  EXPECT_EQ(reply.readString16(), String16("test.IObject"));
  EXPECT_EQ(object->invoke(99, data, &reply), UNKNOWN_CODE);
  EXPECT_EQ(reply.byteCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Helpers for clients that misbehave on purpose, and for a server in another process.

using Bytes = std::vector<uint8_t>;

Bytes requestBytes(uint32_t code, uint64_t object, const Parcel& data, uint32_t call = 1,
                   uint32_t flags = 0) {
  uint8_t prefix[kRequestPrefixBytes];
  encodeRequestPrefix(prefix, call, code, flags, object, 0, data.byteCount());
  Bytes frame(sizeof(prefix) + data.byteCount());
  std::memcpy(frame.data(), prefix, sizeof(prefix));
  if (data.byteCount() > 0)
    std::memcpy(frame.data() + sizeof(prefix), data.bytes(), data.byteCount());
  return frame;
}

bool sendRaw(int fd, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

bool waitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) == 1;
}

// Reads the server's hello and one reply frame; false on EOF, error or timeout.
bool readReply(int fd, status_t* status, Parcel* reply, uint32_t* call = nullptr) {
  FrameReader reader(FrameReader::Side::kClient);
  for (;;) {
    Frame frame;
    FrameReader::Result result = reader.next(&frame);
    if (result == FrameReader::Result::kBadFrame) return false;
    if (result == FrameReader::Result::kFrame) {
      if (frame.type != FrameType::kReply) continue;
      *status = frame.status;
      if (call != nullptr) *call = frame.call;
      *reply = std::move(frame.parcel);
      return true;
    }
    size_t room;
    uint8_t* space = reader.space(&room);
    if (!waitReadable(fd)) return false;
    ssize_t got = ::recv(fd, space, room, 0);
    if (got <= 0) return false;
    reader.commit(static_cast<size_t>(got));
  }
}

// True when the server closes `fd` (end of stream, after whatever it sent) within the bound.
bool closedByServer(int fd) {
  char buffer[256];
  for (;;) {
    if (!waitReadable(fd)) return false;
    ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
    if (got < 0) return false;
  }
}

// Runs `call` on a thread of its own; a call that does not return within the bound ends the
// test program rather than hang it.
template <typename Call>
status_t callWithin(Call call) {
  auto done = std::make_shared<std::promise<status_t>>();
  std::future<status_t> result = done->get_future();
  std::thread([done, call] { done->set_value(call()); }).detach();
  if (result.wait_for(kBound) != std::future_status::ready) {
    std::fprintf(stderr, "a call did not return within the bound\n");
    std::abort();
  }
  return result.get();
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A TestObject served as object 0 at `path` by a forked process, killed at the end.
class ChildServer {
 public:
  bool start(const std::string& path) {
    return host_.start(path, [] { return sp<IVorrel>(make<TestObject>()); });
  }

 private:
  test::ForkedHost host_;
};

// ---------------------------------------------------------------------------------------------

TEST_F(ServerTest, ObjectsAtOneEndpointShareOneConnection) {
  serve();
  sp<TestObject> second = make<TestObject>("test.ISecond");
  ObjectAddress address;
  ASSERT_EQ(addressOf(second, &address), OK);
  sp<IVorrel> first = remote(0), other = remote(address.id);

  Parcel data, one, two, descriptor;
  ASSERT_EQ(first->invoke(kWhoCalls, data, &one), OK);
  ASSERT_EQ(other->invoke(kWhoCalls, data, &two), OK);
  ASSERT_EQ(other->invoke(DESCRIPTOR_QUERY_CODE, data, &descriptor), OK);
  EXPECT_EQ(descriptor.readString16(), String16("test.ISecond"));
  one.setReadPosition(0);
  for (Parcel* reply : {&one, &two}) {
    EXPECT_EQ(reply->readInt32(), ::getpid());
    EXPECT_EQ(reply->readInt32(), static_cast<int32_t>(::getuid()));
  }
  int32_t connection = one.readInt32();
  EXPECT_NE(connection, 0);
  EXPECT_EQ(two.readInt32(), connection);
  EXPECT_EQ(currentCaller().connection, 0u);
  EXPECT_EQ(Peer::forPath(path_, "server")->connectionCount(), 1u);
}

TEST_F(ServerTest, UnknownObjectIsNotFound) {
  serve();
  Parcel data, reply;
  (void)data.writeInt32(1);
  EXPECT_EQ(remote(123456789)->invoke(kAddOne, data, &reply), NOT_FOUND);
  EXPECT_EQ(reply.byteCount(), 0u);
  EXPECT_EQ(addOne(remote(), 1), 2) << "the connection serves on after a miss";
}

TEST_F(ServerTest, ExportAndImport) {
  serve();
  sp<IVorrel> local = make<TestObject>();
  ObjectAddress first, again;
  ASSERT_EQ(addressOf(local, &first), OK);
  ASSERT_EQ(addressOf(local, &again), OK);
  EXPECT_EQ(first.endpoint, String8("server"));
  EXPECT_NE(first.id, 0u);
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(importReference("server", first.id), local);
  EXPECT_EQ(importReference("server", 0), context_);
  EXPECT_EQ(importReference("server", 987654321), nullptr);
  EXPECT_EQ(importReference("../server", first.id), nullptr);
  EXPECT_EQ(addOne(remote(first.id), 9), 10);

  sp<IVorrel> elsewhere = importReference("elsewhere", 5);
  ASSERT_NE(elsewhere, nullptr);
  EXPECT_EQ(elsewhere->asLocal(), nullptr);
  ObjectAddress passedOn;
  ASSERT_EQ(addressOf(elsewhere, &passedOn), OK);
  EXPECT_EQ(passedOn.endpoint, String8("elsewhere"));
  EXPECT_EQ(passedOn.id, 5u);
  status_t status = OK;
  addOne(elsewhere, 1, &status);
  EXPECT_EQ(status, UNREACHABLE) << "nothing listens there";
}

TEST_F(ServerTest, LocalObjectInParcelIsCalledBack) {
  serve();
  Parcel data, reply;
  ASSERT_EQ(data.writeStrongVorrel(make<TestObject>()), OK);
  EXPECT_EQ(callWithin([&] { return remote()->invoke(kCallBack, data, &reply); }), OK);
  EXPECT_EQ(reply.readInt32(), 42);
}

TEST_F(ServerTest, LocalObjectIsCalledBackFromAnotherProcess) {
  ChildServer child;
  std::string childPath = folder_.file("child");
  ASSERT_TRUE(child.start(childPath));
  serve();  // answers the child's call back
  Parcel data, reply;
  ASSERT_EQ(data.writeStrongVorrel(make<TestObject>()), OK);
  sp<IVorrel> there = remoteObjectAt(childPath.c_str(), 0);
  EXPECT_EQ(callWithin([&] { return there->invoke(kCallBack, data, &reply); }), OK);
  EXPECT_EQ(reply.readInt32(), 42);
}

TEST_F(ServerTest, ServerDyingMidCallGivesDeadObject) {
  ChildServer child;
  std::string childPath = folder_.file("child");
  ASSERT_TRUE(child.start(childPath));
  sp<IVorrel> there = remoteObjectAt(childPath.c_str(), 0);
  EXPECT_EQ(addOne(there, 1), 2);
  Parcel data, reply;
  EXPECT_EQ(callWithin([&] { return there->invoke(kExit, data, &reply); }), UNREACHABLE);
  EXPECT_EQ(callWithin([&] { return there->invoke(kAddOne, data, &reply); }), UNREACHABLE);
}

// A peer that went away and came back at the same path answers the very next call: the idle
// connection to the old one is found closed as the request goes out, and the request goes on a
// new connection instead.
TEST_F(ServerTest, APeerStartedAgainAnswersTheNextCall) {
  std::string childPath = folder_.file("child");
  sp<IVorrel> there = remoteObjectAt(childPath.c_str(), 0);
  {
    ChildServer first;
    ASSERT_TRUE(first.start(childPath));
    EXPECT_EQ(addOne(there, 1), 2);
  }
  ChildServer second;
  ASSERT_TRUE(second.start(childPath));
  status_t status = UNKNOWN_CODE;
  EXPECT_EQ(addOne(there, 2, &status), 3);
  EXPECT_EQ(status, OK);
}

TEST_F(ServerTest, ForkedChildLeavesTheParentsSocketsAlone) {
#if defined(__SANITIZE_ADDRESS__)
  // This sanitizer's allocator takes no lock around fork(): a child of a threaded process can
  // find it held by a thread that is gone, and hang in malloc or in the leak check at exit.
  GTEST_SKIP() << "a forked child of a threaded process can hang in the sanitizer's allocator";
#endif
  serve();
  sp<IVorrel> object = remote();
  Parcel data, reply;
  ASSERT_EQ(object->invoke(kWhoCalls, data, &reply), OK);
  reply.readInt32();
  reply.readInt32();
  int32_t parentConnection = reply.readInt32();

  int result[2];
  ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
  UniqueFd readEnd(result[0]), writeEnd(result[1]);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child calls on a connection of its own, and its exit handlers remove no socket.
    Parcel childReply;
    char ok = object->invoke(kWhoCalls, data, &childReply) == OK &&
              childReply.readInt32() == ::getpid() && childReply.readInt32() >= 0 &&
              childReply.readInt32() != parentConnection && ownEndpoint().empty();
    if (::write(writeEnd.get(), &ok, 1) != 1) ::_exit(2);
    std::exit(0);
  }
  writeEnd.reset();
  char ok = 0;
  EXPECT_TRUE(waitReadable(readEnd.get()) && ::read(readEnd.get(), &ok, 1) == 1 && ok);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(exists(path_));
  ASSERT_EQ(object->invoke(kWhoCalls, data, &reply), OK);
  reply.readInt32();
  reply.readInt32();
  EXPECT_EQ(reply.readInt32(), parentConnection);
}

// ---------------------------------------------------------------------------------------------
// Calls that run side by side, nest, and give up in time.

TEST_F(ServerTest, CallsFromTwoThreadsDoNotWaitOnEachOther) {
  serve();
  sp<IVorrel> object = remote();
  auto blocked = std::async(std::launch::async, [&] {
    Parcel data, reply;
    return object->invoke(kBlock, data, &reply);
  });
  ASSERT_TRUE(context_->waitBlocked());
  // The same handle, the same endpoint: another thread's call does not wait for the first.
  EXPECT_EQ(callWithin([&] { return addOne(object, 1) == 2 ? OK : CALL_FAILED; }), OK);
  context_->release();
  ASSERT_EQ(blocked.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(blocked.get(), OK);
}

// Calls nested eight deep between two processes, each serving the other's call back inside its
// own call; also while both have threads held by calls of other clients.
TEST_F(ServerTest, NestedCallsBetweenTwoProcesses) {
  ChildServer child;
  std::string childPath = folder_.file("child");
  ASSERT_TRUE(child.start(childPath));
  serve();
  sp<IVorrel> there = remoteObjectAt(childPath.c_str(), 0);
  auto nest = [&](int32_t depth) {
    Parcel data, reply;
    EXPECT_EQ(data.writeInt32(depth), OK);
    EXPECT_EQ(data.writeStrongVorrel(context_), OK);
    status_t status = callWithin([&] { return there->invoke(kNest, data, &reply); });
    return status == OK ? reply.readInt32() : -1;
  };
  EXPECT_EQ(nest(8), 8);

  // Six calls wait in each process, on threads of their own.
  std::vector<std::future<status_t>> waiting;
  for (int i = 0; i < 6; ++i) {
    for (sp<IVorrel> target : {there, remote()}) {
      waiting.push_back(std::async(std::launch::async, [target] {
        Parcel data, reply;
        return target->invoke(kBlock, data, &reply);
      }));
    }
  }
  ASSERT_TRUE(context_->waitBlocked());
  EXPECT_EQ(nest(8), 8);
  Parcel none, reply;
  EXPECT_EQ(there->invoke(kRelease, none, &reply), OK);
  context_->release();
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(w.get(), OK);
  }
}

// A peer at `path`: accepts, reads what it is sent, and answers as `answer` says, on a thread of
// its own; stopped at the end of the scope.
class RawPeer {
 public:
  // `answer` gets the connection once the first bytes of a request have arrived.
  RawPeer(const std::string& path, std::function<void(int fd)> answer, int backlog = 8)
      : listener_(test::listenAt(path, backlog)), answer_(std::move(answer)) {
    if (listener_ && answer_) thread_ = std::thread([this] { run(); });
  }
  ~RawPeer() {
    stop_ = true;
    if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  bool valid() const { return listener_.valid(); }

 private:
  void run() {
    while (!stop_) {
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) return;
      char buffer[256];
      if (waitReadable(connection.get()) &&
          ::recv(connection.get(), buffer, sizeof(buffer), 0) > 0) {
        answer_(connection.get());
      }
      held_.push_back(std::move(connection));
    }
  }

  UniqueFd listener_;
  std::function<void(int)> answer_;
  std::atomic<bool> stop_{false};
  std::vector<UniqueFd> held_;
  std::thread thread_;
};

Bytes helloBytes(uint16_t version = kProtocolVersion) {
  uint8_t hello[kMaxHelloFrameBytes];
  return Bytes(hello, hello + encodeHello(hello, {}, version));
}

Bytes replyBytes(uint32_t call, status_t status, const Parcel& parcel) {
  uint8_t prefix[kReplyPrefixBytes];
  encodeReplyPrefix(prefix, call, status, parcel.byteCount());
  Bytes frame(sizeof(prefix) + parcel.byteCount());
  std::memcpy(frame.data(), prefix, sizeof(prefix));
  if (parcel.byteCount() > 0) {
    std::memcpy(frame.data() + sizeof(prefix), parcel.bytes(), parcel.byteCount());
  }
  return frame;
}

// How a call to a peer that answers as `answer` does ends, with a short timeout.
status_t callPeer(const std::string& path, std::function<void(int)> answer,
                  Parcel* reply = nullptr) {
  RawPeer peer(path, std::move(answer));
  EXPECT_TRUE(peer.valid());
  Parcel data, ignored;
  return callWithin([&] {
    CallTimeout timeout(300ms);  // on the thread that calls
    return remoteObjectAt(path.c_str(), 0)->invoke(kAddOne, data, reply ? reply : &ignored);
  });
}

TEST_F(ServerTest, APeerThatNeverAnswersTimesOut) {
  EXPECT_EQ(callPeer(folder_.file("silent"), [](int) {}), TIMED_OUT);
}

TEST_F(ServerTest, ATrickleDoesNotStretchTheDeadline) {
  const auto start = std::chrono::steady_clock::now();
  status_t status = callPeer(folder_.file("trickle"), [](int fd) {
    Bytes stream = helloBytes();
    Parcel big;
    EXPECT_EQ(big.writeString16(String16(std::u16string(1000, u'x'))), OK);
    Bytes reply = replyBytes(1, OK, big);
    stream.insert(stream.end(), reply.begin(), reply.end());
    // A byte now and then, for far longer than the call may take.
    for (uint8_t byte : stream) {
      if (!sendRaw(fd, &byte, 1)) return;
      std::this_thread::sleep_for(50ms);
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) == 1) return;  // the client gave up
    }
  });
  EXPECT_EQ(status, TIMED_OUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
}

TEST_F(ServerTest, AReplyForAnotherCallIsNotTaken) {
  Parcel reply;
  status_t status = callPeer(
      folder_.file("confused"),
      [](int fd) {
        Parcel wrong, right;
        EXPECT_EQ(wrong.writeInt32(-1), OK);
        EXPECT_EQ(right.writeInt32(5), OK);
        Bytes stream = helloBytes();
        for (const Bytes& frame : {replyBytes(99, OK, wrong), replyBytes(1, OK, right)}) {
          stream.insert(stream.end(), frame.begin(), frame.end());
        }
        EXPECT_TRUE(sendRaw(fd, stream.data(), stream.size()));
      },
      &reply);
  EXPECT_EQ(status, OK);
  EXPECT_EQ(reply.readInt32(), 5);
}

TEST_F(ServerTest, ALateReplyIsDroppedAndTheNextCallAnswered) {
  serve();
  sp<IVorrel> object = remote();
  Parcel data, reply;
  EXPECT_EQ(callWithin([&] {
              CallTimeout timeout(100ms);
              return object->invoke(kBlock, data, &reply);
            }),
            TIMED_OUT);
  context_->release();  // its reply comes now, to a call that gave up
  EXPECT_EQ(addOne(object, 41), 42);
  EXPECT_EQ(addOne(object, 1), 2);
}

TEST_F(ServerTest, AFullQueueTimesOutTheConnect) {
  std::string path = folder_.file("full");
  RawPeer peer(path, nullptr, 0);  // listens with no room in its queue, and never accepts
  ASSERT_TRUE(peer.valid());
  std::vector<UniqueFd> queued;
  for (int i = 0; i < 4; ++i) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) break;
    queued.push_back(std::move(fd));
  }
  Parcel data, reply;
  EXPECT_EQ(callWithin([&] {
              CallTimeout timeout(200ms);
              return remoteObjectAt(path.c_str(), 0)->invoke(1, data, &reply);
            }),
            TIMED_OUT);
}

struct PeerCase {
  const char* name;
  std::function<void(int)> answer;
  status_t status;
};

class PeerOfAnotherKind : public ServerTest, public testing::WithParamInterface<PeerCase> {};

TEST_P(PeerOfAnotherKind, GetsAStatusThatSaysSo) {
  EXPECT_EQ(callPeer(folder_.file("peer"), GetParam().answer), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerOfAnotherKind,
    testing::Values(PeerCase{"AnotherVersion",
                             [](int fd) {
                               Bytes hello = helloBytes(kProtocolVersion + 1);
                               EXPECT_TRUE(sendRaw(fd, hello.data(), hello.size()));
                             },
                             BAD_PROTOCOL},
                    PeerCase{"NoHello",
                             [](int fd) {
                               Bytes reply = replyBytes(1, OK, Parcel());
                               EXPECT_TRUE(sendRaw(fd, reply.data(), reply.size()));
                             },
                             BAD_PROTOCOL},
                    PeerCase{"Text",
                             [](int fd) {
                               const char text[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
                               EXPECT_TRUE(sendRaw(fd, reinterpret_cast<const uint8_t*>(text),
                                                   sizeof(text)));
                             },
                             TOO_LARGE},
                    PeerCase{"ClosesAtOnce", [](int fd) { ::shutdown(fd, SHUT_RDWR); },
                             UNREACHABLE}),
    [](const auto& info) { return info.param.name; });

TEST_F(ServerTest, AStopEndsACallThatOutlivesTheGrace) {
  serve(ServeOptions{.stopGrace = 100ms});
  sp<IVorrel> object = remote();
  auto blocked = std::async(std::launch::async, [&] {
    Parcel data, reply;
    return object->invoke(kBlock, data, &reply);
  });
  ASSERT_TRUE(context_->waitBlocked());
  stopServing();
  ASSERT_EQ(served_.wait_for(kBound), std::future_status::ready) << "serveForever waits on";
  EXPECT_EQ(served_.get(), OK);
  ASSERT_EQ(blocked.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(blocked.get(), UNREACHABLE);
  context_->release();
}

TEST(CallTimeoutText, ReadsAsSeconds) {
  const std::pair<const char*, int64_t> cases[] = {
      {"0", 0},    {"1", 1000},  {"0.5", 500},  {"2.25", 2250},
      {".5", 500}, {"5.", 5000}, {"0.0001", 1}, {"0.0", 0},
      {"", -1},    {"-1", -1},   {"1e3", -1},   {" 1", -1},
      {"1s", -1},  {"0x10", -1}, {"1.2.3", -1}, {"99999999999999999999", -1},
  };
  for (const auto& [text, ms] : cases) EXPECT_EQ(parseTimeoutMs(text), ms) << text;
}

// One serving thread in the tests below: a connection that waits must not hold it.
constexpr ServeOptions kOneThread{.maxThreads = 1};

TEST_F(ServerTest, ClientThatNeverReadsDoesNotBlockOthers) {
  serve(kOneThread);
  UniqueFd greedy = rawClient();
  ASSERT_TRUE(greedy);
  Parcel big;
  (void)big.writeInt32(4 << 20);  // an 8 MiB reply, far beyond the socket's buffer
  Bytes request = requestBytes(kBigReply, 0, big);
  ASSERT_TRUE(sendRaw(greedy.get(), request.data(), request.size()));
  EXPECT_EQ(callWithin([&] { return addOne(remote(), 1) == 2 ? OK : CALL_FAILED; }), OK);
}

TEST_F(ServerTest, HalfSentFrameDoesNotBlockOthers) {
  serve(kOneThread);
  UniqueFd slowpoke = rawClient();
  ASSERT_TRUE(slowpoke);
  Parcel data;
  (void)data.writeInt32(99);
  Bytes request = requestBytes(kAddOne, 0, data);
  ASSERT_TRUE(sendRaw(slowpoke.get(), request.data(), 10));
  EXPECT_EQ(callWithin([&] { return addOne(remote(), 1) == 2 ? OK : CALL_FAILED; }), OK);

  // The rest arrives later and completes the frame.
  ASSERT_TRUE(sendRaw(slowpoke.get(), request.data() + 10, request.size() - 10));
  status_t status = UNKNOWN_CODE;
  Parcel reply;
  ASSERT_TRUE(readReply(slowpoke.get(), &status, &reply));
  EXPECT_EQ(status, OK);
  EXPECT_EQ(reply.readInt32(), 100);
}

// Whether every serving thread of this process sleeps in the kernel.
bool servingThreadsAsleep() {
  const std::string tasks = "/proc/self/task";
  for (const std::string& task : test::Folder::entriesOf(tasks)) {
    if (test::readFile(tasks + "/" + task + "/comm") != "zyvel-serve\n") continue;
    const std::string stat = test::readFile(tasks + "/" + task + "/stat");
    const size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] == 'R') return false;
  }
  return true;
}

// A thread that looks for the next call after one answers the calls that follow, and sleeps
// once its while has passed.
TEST_F(ServerTest, PollingAfterACallEndsInItsWhile) {
  serve(ServeOptions{.pollAfterCall = std::chrono::microseconds(20000)});
  sp<IVorrel> object = remote();
  for (int32_t i = 0; i < 100; ++i) ASSERT_EQ(addOne(object, i), i + 1);
  EXPECT_TRUE(test::eventually([] { return servingThreadsAsleep(); }));
}

TEST_F(ServerTest, LongCallDoesNotHoldUpOtherClients) {
  serve(ServeOptions{.maxThreads = 4});
  UniqueFd waiting = rawClient();
  ASSERT_TRUE(waiting);
  Bytes request = requestBytes(kBlock, 0, Parcel());
  ASSERT_TRUE(sendRaw(waiting.get(), request.data(), request.size()));
  ASSERT_TRUE(context_->waitBlocked());
  EXPECT_EQ(callWithin([&] { return addOne(remote(), 1) == 2 ? OK : CALL_FAILED; }), OK);
  context_->release();
  status_t status = UNKNOWN_CODE;
  Parcel reply;
  ASSERT_TRUE(readReply(waiting.get(), &status, &reply));
  EXPECT_EQ(status, OK);
}

// A one-way call is not cancelled when its sender goes, even right behind a call of the same
// connection that asked whether it was: that call's watch for the client's end is over with it.
// The client goes once the one-way call is under way: the server does not serve what it had not
// taken from a connection whose end it read.
TEST_F(ServerTest, AOneWayCallBehindAWatchedCallOutlivesItsSender) {
  serve();
  UniqueFd client = rawClient();
  ASSERT_TRUE(client);
  Bytes requests = requestBytes(kAskCancelled, 0, Parcel(), 1);
  Bytes oneWay = requestBytes(kNoteCancelled, 0, Parcel(), 2, FLAG_ONEWAY);
  requests.insert(requests.end(), oneWay.begin(), oneWay.end());
  ASSERT_TRUE(sendRaw(client.get(), requests.data(), requests.size()));
  ASSERT_TRUE(context_->waitNoting());
  client.reset();
  EXPECT_EQ(context_->waitNotedCancelled(), 0);
}

// A stop lets the call under way finish, then takes nothing more from its connection: a client
// that keeps requests coming back to back would otherwise hold the stop for as long as it likes.
TEST_F(ServerTest, StopServesNoFurtherRequestsOfABusyConnection) {
  serve(kOneThread);
  UniqueFd busy = rawClient();
  ASSERT_TRUE(busy);
  Bytes requests = requestBytes(kBlock, 0, Parcel());
  Parcel one;
  (void)one.writeInt32(1);
  Bytes next = requestBytes(kAddOne, 0, one);
  requests.insert(requests.end(), next.begin(), next.end());
  ASSERT_TRUE(sendRaw(busy.get(), requests.data(), requests.size()));
  ASSERT_TRUE(context_->waitBlocked());
  stopServing();
  context_->release();

  Bytes received;
  for (;;) {
    uint8_t buffer[256];
    ASSERT_TRUE(waitReadable(busy.get())) << "the connection stays open after the stop";
    ssize_t got = ::recv(busy.get(), buffer, sizeof(buffer), 0);
    if (got <= 0) break;
    received.insert(received.end(), buffer, buffer + got);
  }
  // The server's hello, the blocked call's empty reply, and nothing after it.
  uint8_t hello[kMaxHelloFrameBytes];
  const size_t helloSize = encodeHello(hello, {});
  ASSERT_EQ(received.size(), helloSize + kReplyPrefixBytes);
  uint8_t expected[kReplyPrefixBytes];
  encodeReplyPrefix(expected, 1, OK, 0);
  EXPECT_EQ(Bytes(received.begin() + helloSize, received.end()),
            Bytes(expected, expected + sizeof(expected)));
  ASSERT_EQ(served_.wait_for(kBound), std::future_status::ready) << "serveForever hangs";
  EXPECT_EQ(served_.get(), OK);  // TearDown stops nothing more
}

// A reply larger than the socket takes at once, to a call that ended before the stop, still goes
// out whole while the client reads it within the grace; only then is the connection closed.
TEST_F(ServerTest, AStopLetsTheReplyOfAFinishedCallGoOut) {
  serve(ServeOptions{.stopGrace = std::chrono::milliseconds(kBound)});
  UniqueFd client = rawClient();
  ASSERT_TRUE(client);
  constexpr int32_t kUnits = 1 << 20;  // a 2 MiB reply, far beyond the socket's buffer
  Parcel big;
  (void)big.writeInt32(kUnits);
  Bytes request = requestBytes(kBigReply, 0, big);
  ASSERT_TRUE(sendRaw(client.get(), request.data(), request.size()));
  // The call is over and its reply waits in the server: charged to the client's user.
  ASSERT_TRUE(test::eventually([] { return serverCounts().chargedBytes > (1u << 20); }));
  stopServing();
  status_t status = UNKNOWN_CODE;
  Parcel reply;
  ASSERT_TRUE(readReply(client.get(), &status, &reply)) << "the reply was cut";
  EXPECT_EQ(status, OK);
  EXPECT_EQ(reply.readString16().size(), static_cast<size_t>(kUnits));
  EXPECT_TRUE(closedByServer(client.get()));
  ASSERT_EQ(served_.wait_for(kBound), std::future_status::ready) << "serveForever hangs";
  EXPECT_EQ(served_.get(), OK);
}

// Options take effect while serving: a frame deadline lowered while a frame is pending closes its
// connection (the housekeeping reads what setServeOptions writes).
TEST_F(ServerTest, AFrameDeadlineLoweredWhileServingTakesEffect) {
  serve(ServeOptions{.frameDeadline = std::chrono::milliseconds(kBound) * 10});
  UniqueFd slowpoke = rawClient();
  ASSERT_TRUE(slowpoke);
  Parcel data;
  (void)data.writeInt32(1);
  Bytes request = requestBytes(kAddOne, 0, data);
  ASSERT_TRUE(sendRaw(slowpoke.get(), request.data(), 10));
  EXPECT_EQ(addOne(remote(), 1), 2);
  setServeOptions(ServeOptions{.frameDeadline = std::chrono::milliseconds(50)});
  EXPECT_TRUE(closedByServer(slowpoke.get()));
}

TEST_F(ServerTest, MalformedFrameClosesOnlyItsConnection) {
  serve(kOneThread);
  EXPECT_EQ(addOne(remote(), 1), 2);
  for (Bytes garbage : {Bytes{0xFF, 0xFF, 0xFF, 0xFF}, Bytes{5, 0, 0, 0, 2, 0, 0, 0, 0},
                        Bytes{3, 0, 0, 0, 1, 2, 3}}) {
    UniqueFd bad = rawClient(false);
    ASSERT_TRUE(bad);
    ASSERT_TRUE(sendRaw(bad.get(), garbage.data(), garbage.size()));
    EXPECT_TRUE(closedByServer(bad.get()));
  }
  EXPECT_EQ(addOne(remote(), 2), 3);
}

// The process's own user is never refused: beyond the limit its connections wait in the
// kernel's queue and are served as soon as a place is free.
TEST_F(ServerTest, ConnectionsBeyondTheLimitWaitTheirTurn) {
  serve(ServeOptions{.maxConnections = 1, .maxThreads = 2});
  Parcel one;
  EXPECT_EQ(one.writeInt32(1), OK);
  Bytes request = requestBytes(kAddOne, 0, one);
  UniqueFd first = rawClient();
  ASSERT_TRUE(first);
  ASSERT_TRUE(sendRaw(first.get(), request.data(), request.size()));
  status_t status = UNKNOWN_CODE;
  Parcel reply;
  ASSERT_TRUE(readReply(first.get(), &status, &reply));  // it holds the one place now

  UniqueFd second = rawClient();
  ASSERT_TRUE(second) << "a connection beyond the limit is queued, not refused";
  ASSERT_TRUE(sendRaw(second.get(), request.data(), request.size()));
  pollfd p{second.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0) << "served while the limit is reached";
  first.reset();
  ASSERT_TRUE(readReply(second.get(), &status, &reply));
  EXPECT_EQ(status, OK);
  EXPECT_EQ(reply.readInt32(), 2);
}

TEST_F(ServerTest, ClosedConnectionIsReported) {
  struct Closed {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint64_t> ids;
  };
  auto closed = std::make_shared<Closed>();
  setConnectionClosedHandler([closed](uint64_t id) {
    std::lock_guard lock(closed->mutex);
    closed->ids.push_back(id);
    closed->changed.notify_all();
  });
  serve();
  UniqueFd client = rawClient();
  ASSERT_TRUE(client);
  Bytes request = requestBytes(kWhoCalls, 0, Parcel());
  ASSERT_TRUE(sendRaw(client.get(), request.data(), request.size()));
  status_t status;
  Parcel reply;
  ASSERT_TRUE(readReply(client.get(), &status, &reply));
  reply.readInt32();
  reply.readInt32();
  auto id = static_cast<uint64_t>(reply.readInt32());
  client.reset();
  {
    std::unique_lock lock(closed->mutex);
    EXPECT_TRUE(closed->changed.wait_for(lock, kBound, [&] {
      return std::find(closed->ids.begin(), closed->ids.end(), id) != closed->ids.end();
    }));
  }
  setConnectionClosedHandler(nullptr);
}

// Every socket call interrupted once, every transfer cut to a few bytes, on both ends.
std::atomic<int> interruptNext{0};
ssize_t choppySendmsg(int fd, const msghdr* message, int flags) {
  if (interruptNext++ % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  iovec first = message->msg_iov[0];
  first.iov_len = first.iov_len < 7 ? first.iov_len : 7;
  msghdr cut = *message;
  cut.msg_iov = &first;
  cut.msg_iovlen = 1;
  return ::sendmsg(fd, &cut, flags);
}
ssize_t choppyRecv(int fd, msghdr* message, int flags) {
  if (interruptNext++ % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  iovec first = message->msg_iov[0];
  first.iov_len = first.iov_len < 5 ? first.iov_len : 5;
  msghdr cut = *message;
  cut.msg_iov = &first;
  cut.msg_iovlen = 1;
  const ssize_t got = ::recvmsg(fd, &cut, flags);
  message->msg_controllen = cut.msg_controllen;
  message->msg_flags = cut.msg_flags;
  return got;
}

// Descriptors sent and read back as `text`, each through its own pipe.
void expectFdsBack(const sp<IVorrel>& object, size_t count) {
  Parcel data, reply;
  std::vector<int> writers;
  for (size_t i = 0; i < count; ++i) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(data.writeFileDescriptor(ends[0]), OK);
    ::close(ends[0]);
    writers.push_back(ends[1]);
  }
  ASSERT_EQ(object->invoke(kFdsBack, data, &reply), OK);
  ASSERT_EQ(reply.descriptors().size(), count);
  for (size_t i = 0; i < count; ++i) {
    const char byte = static_cast<char>('a' + i);
    ASSERT_EQ(::write(writers[i], &byte, 1), 1);
    ::close(writers[i]);
    int fd = -1;
    ASSERT_EQ(reply.readFileDescriptor(&fd), OK);
    char got = 0;
    EXPECT_EQ(::read(fd, &got, 1), 1);
    EXPECT_EQ(got, byte);
    ::close(fd);
  }
}

TEST_F(ServerTest, InterruptedAndShortTransfers) {
  socketCalls = {choppySendmsg, choppyRecv};
  serve();
  EXPECT_EQ(addOne(remote(), 6), 7);
  Parcel data, reply;
  (void)data.writeInt32(3000);
  ASSERT_EQ(remote()->invoke(kBigReply, data, &reply), OK);
  EXPECT_EQ(reply.readString16().size(), 3000u);
  EXPECT_EQ(addOne(remote(), 7), 8);
  // Descriptors go with a frame's first bytes, however few a read takes.
  expectFdsBack(remote(), 3);
  EXPECT_EQ(addOne(remote(), 8), 9);
}

// A request whose first bytes came with an earlier read and which then waits for a thread, while
// its user's calls fill the pool, is held up by the server, not by its client: the frame deadline
// passes many times over without shutting its connection, and its reply comes once a thread is.
TEST_F(ServerTest, ARequestWaitingForAThreadOutlivesTheFrameDeadline) {
  socketCalls = {::sendmsg, choppyRecv};  // every frame takes the server several reads
  serve(ServeOptions{.maxThreads = 1, .reservedThreads = 0, .frameDeadline = 50ms});
  UniqueFd blocker = rawClient();
  ASSERT_TRUE(blocker);
  Bytes block = requestBytes(kBlock, 0, Parcel());
  ASSERT_TRUE(sendRaw(blocker.get(), block.data(), block.size()));
  ASSERT_TRUE(context_->waitBlocked());

  UniqueFd waiting = rawClient();
  ASSERT_TRUE(waiting);
  Parcel data;
  (void)data.writeInt32(41);
  Bytes request = requestBytes(kAddOne, 0, data);
  ASSERT_TRUE(sendRaw(waiting.get(), request.data(), request.size()));
  // A shut connection shows as a hang-up; the server's hello, already there, does not count.
  pollfd shut{waiting.get(), POLLRDHUP, 0};
  EXPECT_EQ(::poll(&shut, 1, 1500), 0) << "shut while its request waited for a thread";

  context_->release();
  status_t status = UNKNOWN_CODE;
  Parcel reply;
  ASSERT_TRUE(readReply(waiting.get(), &status, &reply)) << "the reply was lost";
  EXPECT_EQ(status, OK);
  EXPECT_EQ(reply.readInt32(), 42);
  ASSERT_TRUE(readReply(blocker.get(), &status, &reply));
  EXPECT_EQ(status, OK);
}

// A connection that brings its user more descriptors than the share is closed, and what it
// brought with it; the next call goes on a new connection.
TEST_F(ServerTest, DescriptorsBeyondTheUsersShareCloseTheConnection) {
  serve(ServeOptions{.descriptorsPerUser = 3});
  expectFdsBack(remote(), 3);
  Parcel data, reply;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(data.writeFileDescriptor(0), OK);
  EXPECT_EQ(remote()->invoke(kFdsBack, data, &reply), UNREACHABLE);
  EXPECT_TRUE(reply.descriptors().empty());
  expectFdsBack(remote(), 2);
}

TEST_F(ServerTest, ListenAtRefusesALiveSocket) {
  std::string path = folder_.file("live");
  UniqueFd live = test::listenAt(path);
  ASSERT_TRUE(live);
  EXPECT_EQ(listenAt(path.c_str(), context_), NAME_TAKEN);
  EXPECT_TRUE(exists(path));
}

TEST_F(ServerTest, ListenAtReplacesAStaleSocket) {
  std::string path = folder_.file("stale");
  ASSERT_TRUE(test::listenAt(path));  // closed at once: the file stays, nobody answers
  ASSERT_TRUE(exists(path));
  ASSERT_EQ(listenAt(path.c_str(), context_), OK);
  path_ = path;
  EXPECT_TRUE(rawClient());
  stopServing();
  EXPECT_EQ(serveForever(), OK);
  EXPECT_FALSE(exists(path));
}

TEST_F(ServerTest, ListenAtLeavesOtherFilesAlone) {
  std::string path = folder_.file("plain");
  UniqueFd file(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  EXPECT_EQ(listenAt(path.c_str(), context_), NOT_A_SOCKET);
  EXPECT_TRUE(exists(path));
  EXPECT_FALSE(exists(path + ".lock"))
      << "a place that can never be a listener's is left as it was";
}

TEST_F(ServerTest, ListenAtRefusesBadPaths) {
  std::string tooLong = folder_.file(std::string(120, 'x').c_str());
  for (std::string path :
       {folder_.file("bad name"), folder_.file(".."), folder_.file(""), std::string(), tooLong}) {
    EXPECT_EQ(listenAt(path.c_str(), context_), BAD_VALUE) << path;
  }
  EXPECT_EQ(listenAt(nullptr, context_), BAD_VALUE);
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// The socket's mode is the one asked for, 0600 unless asked, whatever the umask.
TEST_F(ServerTest, SocketModesIgnoreTheUmask) {
  struct Case {
    mode_t umask;
    bool asked;
    mode_t mode;
  };
  for (Case c : {Case{000, false, 0600}, Case{077, true, 0666}, Case{000, true, 0640},
                 Case{022, false, 0600}}) {
    const mode_t saved = ::umask(c.umask);
    path_ = folder_.file("server");
    ASSERT_EQ(
        c.asked ? listenAt(path_.c_str(), context_, c.mode) : listenAt(path_.c_str(), context_),
        OK);
    ::umask(saved);
    EXPECT_EQ(modeOf(path_), c.mode) << "umask " << c.umask;
    stopServing();
    EXPECT_EQ(serveForever(), OK);
  }
}

// Two processes that find the same stale socket at the same moment: exactly one takes the place.
TEST_F(ServerTest, TwoTakersOfAStaleSocketGetOneEach) {
  const std::string path = folder_.file("contested");
  for (int round = 0; round < 10; ++round) {
    ::unlink(path.c_str());
    ASSERT_TRUE(test::listenAt(path));  // closed at once: a stale socket
    int go[2], told[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    UniqueFd goRead(go[0]), goWrite(go[1]), toldRead(told[0]), toldWrite(told[1]);
    pid_t takers[2];
    for (pid_t& taker : takers) {
      taker = ::fork();
      ASSERT_GE(taker, 0);
      if (taker == 0) {
        char byte;
        if (::read(goRead.get(), &byte, 1) != 1) ::_exit(3);
        const status_t status = listenAt(path.c_str(), make<TestObject>());
        const char result = status == OK ? 'y' : status == NAME_TAKEN ? 'n' : '?';
        if (::write(toldWrite.get(), &result, 1) != 1) ::_exit(3);
        ::pause();  // holding the place until killed
        ::_exit(0);
      }
    }
    const char both[2] = {1, 1};
    ASSERT_EQ(::write(goWrite.get(), both, 2), 2);
    std::string results;
    for (int i = 0; i < 2; ++i) {
      char result = 0;
      ASSERT_TRUE(waitReadable(toldRead.get()) && ::read(toldRead.get(), &result, 1) == 1);
      results += result;
    }
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, "ny") << "round " << round;
    for (pid_t taker : takers) {
      ::kill(taker, SIGKILL);
      ::waitpid(taker, nullptr, 0);
    }
  }
}

// A listening socket handed over by whoever started the process is served, and left in place.
TEST_F(ServerTest, ListensOnASocketHandedOver) {
  path_ = folder_.file("handed");
  UniqueFd socket = test::listenAt(path_);
  ASSERT_TRUE(socket);
  ASSERT_EQ(listenOn(socket.release(), context_), OK);
  served_ = std::async(std::launch::async, [] { return serveForever(); });
  EXPECT_EQ(addOne(remote(), 4), 5);
  stopServing();
  ASSERT_EQ(served_.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(served_.get(), OK);
  EXPECT_TRUE(exists(path_)) << "not this process's to remove";
  EXPECT_EQ(listenOn(-1, context_), BAD_VALUE);
  UniqueFd unbound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(listenOn(unbound.get(), context_), BAD_VALUE);
}

// An endpoint whose name says which process listens is refused when another process does.
TEST_F(ServerTest, AnEndpointThatIsNotWhoItSaysIsRefused) {
  serve();
  UniqueFd fake = test::listenAt(folder_.file("host-1"));  // this process, not pid 1
  ASSERT_TRUE(fake);
  status_t status = OK;
  addOne(importReference("host-1", 5), 1, &status);
  EXPECT_EQ(status, PEER_MISMATCH);
  UniqueFd alsoFake = test::listenAt(folder_.file("host-1.2"));
  ASSERT_TRUE(alsoFake);
  addOne(importReference("host-1.2", 5), 1, &status);
  EXPECT_EQ(status, PEER_MISMATCH);
  UniqueFd randomFake = test::listenAt(folder_.file("host-1-0123456789abcdef"));
  ASSERT_TRUE(randomFake);
  addOne(importReference("host-1-0123456789abcdef", 5), 1, &status);
  EXPECT_EQ(status, PEER_MISMATCH) << "a name with random bits still names its pid";
}

// A host whose pid someone knew before it started, and took its endpoint names of old for,
// serves under one with random bits, and is reached there.
TEST_F(ServerTest, ASquattedEndpointNameDoesNotStopAHost) {
  // The host's endpoint goes beside the directory's socket, which is read once per process.
  ::setenv(kServiceManagerEnv, folder_.file("service-manager").c_str(), 1);
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  UniqueFd goRead(go[0]), goWrite(go[1]);
  // Forked before this process starts threads of its own, as a thread checker requires.
  pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    goWrite.reset();
    char byte;
    if (::read(goRead.get(), &byte, 1) != 1) ::_exit(3);
    // An earlier test of this process may have read the directory's path already.
    setDirectorySocketPath(folder_.file("service-manager").c_str());
    // Passing an object makes the endpoint; the server keeps it and calls it back.
    Parcel data, reply;
    if (data.writeStrongVorrel(make<TestObject>()) != OK) ::_exit(4);
    sp<IVorrel> there = remoteObjectAt(folder_.file("server").c_str(), 0);
    if (there->invoke(kCallBack, data, &reply) != OK || reply.readInt32() != 42) ::_exit(5);
    ::_exit(test::isHostEndpoint(std::string(ownEndpoint().view()), ::getpid()) ? 0 : 6);
  }
  goRead.reset();
  serve();  // answers the host's call back
  UniqueFd squatter = test::listenAt(folder_.file(("host-" + std::to_string(host)).c_str()));
  ASSERT_TRUE(squatter);
  ASSERT_EQ(::write(goWrite.get(), "g", 1), 1);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(host, &wstatus, 0), host);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
}

// ---------------------------------------------------------------------------------------------
// Newcomers already queued, with what they sent, when serving begins: the thread that accepts one
// reads its first bytes and serves its first request itself, before its home ever watches it.

class QueuedClients : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    path_ = folder_.file("queued");
    listener_ = test::listenAt(path_);
    ASSERT_TRUE(listener_);
  }
  void TearDown() override {
    // A listener handed over is not the server's to remove.
    ::unlink(path_.c_str());
    ServerTest::TearDown();
  }

  // A client that connected and sent `bytes` in one write (its hello first, unless told not to).
  UniqueFd queuedClient(const Bytes& bytes, bool greet = true) {
    UniqueFd client = rawClient(false);
    Bytes stream = greet ? helloBytes() : Bytes();
    stream.insert(stream.end(), bytes.begin(), bytes.end());
    if (client && !stream.empty() && !sendRaw(client.get(), stream.data(), stream.size())) {
      client.reset();
    }
    return client;
  }

  void startServing() {
    ASSERT_EQ(listenOn(listener_.release(), context_), OK);
    served_ = std::async(std::launch::async, [] { return serveForever(); });
  }

  UniqueFd listener_;
};

Bytes addOneRequest(int32_t value) {
  Parcel data;
  (void)data.writeInt32(value);
  return requestBytes(kAddOne, 0, data);
}

// The listener is armed again before the first call is served: while that call lasts, the next
// newcomer is accepted by another thread.
TEST_F(QueuedClients, AFirstCallThatBlocksHoldsUpNoOtherNewcomer) {
  UniqueFd slow = queuedClient(requestBytes(kBlock, 0, Parcel()));
  ASSERT_TRUE(slow);
  startServing();
  ASSERT_TRUE(context_->waitBlocked());
  EXPECT_EQ(callWithin([&] { return addOne(remote(), 1) == 2 ? OK : CALL_FAILED; }), OK);
  context_->release();
  status_t status = UNKNOWN_CODE;
  Parcel reply;
  ASSERT_TRUE(readReply(slow.get(), &status, &reply));
  EXPECT_EQ(status, OK);
}

// Its client gone by the time its first call asks, that call is cancelled: the watch of its end
// puts the connection in its home's set.
TEST_F(QueuedClients, AFirstCallWhoseClientWentIsCancelled) {
  UniqueFd gone = queuedClient(requestBytes(kNoteCancelled, 0, Parcel()));
  ASSERT_TRUE(gone);
  gone.reset();
  startServing();
  EXPECT_EQ(context_->waitNotedCancelled(), 1);
}

// What a newcomer sent before it was accepted is not yet a whole request: the connection is
// armed in its home, and the rest, sent later, is answered there.
struct FirstBytesCase {
  const char* name;
  bool greet;   // its hello in the first write
  size_t sent;  // bytes of the request in the first write
};

class FirstBytes : public QueuedClients, public testing::WithParamInterface<FirstBytesCase> {};

TEST_P(FirstBytes, TheRestIsAnsweredLater) {
  const Bytes request = addOneRequest(99);
  const size_t sent = GetParam().sent;
  UniqueFd client = queuedClient(Bytes(request.begin(), request.begin() + sent), GetParam().greet);
  ASSERT_TRUE(client);
  startServing();
  // Accepted after the queued one, by the same thread: its answer comes once that one was read.
  EXPECT_EQ(addOne(remote(), 1), 2);
  Bytes rest = GetParam().greet ? Bytes() : helloBytes();
  rest.insert(rest.end(), request.begin() + sent, request.end());
  ASSERT_TRUE(sendRaw(client.get(), rest.data(), rest.size()));
  status_t status = UNKNOWN_CODE;
  Parcel reply;
  ASSERT_TRUE(readReply(client.get(), &status, &reply)) << "closed, or never answered";
  EXPECT_EQ(status, OK);
  EXPECT_EQ(reply.readInt32(), 100);
}

INSTANTIATE_TEST_SUITE_P(Edges, FirstBytes,
                         testing::Values(FirstBytesCase{"Nothing", false, 0},
                                         FirstBytesCase{"HelloOnly", true, 0},
                                         FirstBytesCase{"HalfAFrame", true, 10}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ServerTest, StopBeforeServingReturnsAtOnce) {
  path_ = folder_.file("server");
  ASSERT_EQ(listenAt(path_.c_str(), context_), OK);
  stopServing();
  EXPECT_EQ(serveForever(), OK);
  EXPECT_FALSE(exists(path_));
}

}  // namespace
}  // namespace zyvel::ipc
