// SPDX-License-Identifier: MIT
// References as capabilities with lifetimes, between real processes: a host that hands out
// objects of their own to its callers, and keepers that hold references and pass them on.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Folder.h"
#include "ForkedHost.h"
#include "gtest/gtest.h"
#include "ipc/base/UniqueFd.h"
#include "ipc/objects/ReferenceTables.h"
#include "ipc/objects/RemoteVorrel.h"
#include "ipc/transport/Connection.h"
#include "ipc/transport/Endpoint.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 20s;

enum Code : uint32_t {
  kFresh = 1,      // -> a reference to a new object of its own
  kSecret = 2,     // on such an object: -> i32 its secret
  kKeep = 3,       // reference r: keeps r (in place of what it kept)
  kDropKept = 4,   // lets go of what it keeps
  kCallKept = 5,   // -> i32 the secret of what it keeps
  kPassKept = 6,   // reference k: k.kKeep(what it keeps)
  kExports = 7,    // -> i32 the objects this process exports
  kFreshMany = 8,  // i32 n -> n references to new objects
};

class Session final : public LocalVorrel {
 public:
  explicit Session(int32_t secret) : LocalVorrel("test.ISession"), secret_(secret) {}

 protected:
  status_t onInvoke(uint32_t code, const Parcel&, Parcel* reply, uint32_t) override {
    return code == kSecret ? reply->writeInt32(secret_) : UNKNOWN_CODE;
  }

 private:
  const int32_t secret_;
};

// A host of sessions, and a keeper of references, in one.
class Host final : public LocalVorrel {
 public:
  Host() : LocalVorrel("test.IHost") {}

 protected:
  status_t onInvoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    switch (code) {
      case kFresh:
        return reply->writeStrongVorrel(make<Session>(next_++));
      case kFreshMany: {
        const int32_t n = data.readInt32();
        for (int32_t i = 0; i < n; ++i) {
          if (status_t s = reply->writeStrongVorrel(make<Session>(next_++)); s != OK) return s;
        }
        return OK;
      }
      case kKeep: {
        sp<IVorrel> r;
        if (data.readStrongVorrel(&r) != OK || !r) return BAD_PARCEL;
        std::lock_guard lock(mutex_);
        kept_ = r;
        return OK;
      }
      case kDropKept: {
        sp<IVorrel> dropped;
        std::lock_guard lock(mutex_);
        dropped = std::move(kept_);
        return OK;
      }
      case kCallKept: {
        sp<IVorrel> r = kept();
        if (!r) return NOT_FOUND;
        Parcel none, answer;
        if (status_t s = r->invoke(kSecret, none, &answer); s != OK) return s;
        return reply->writeInt32(answer.readInt32());
      }
      case kPassKept: {
        sp<IVorrel> other;
        if (data.readStrongVorrel(&other) != OK || !other) return BAD_PARCEL;
        Parcel request, answer;
        if (status_t s = request.writeStrongVorrel(kept()); s != OK) return s;
        return other->invoke(kKeep, request, &answer);
      }
      case kExports:
        return reply->writeInt32(static_cast<int32_t>(exportedCount()));
      default:
        return UNKNOWN_CODE;
    }
  }

 private:
  sp<IVorrel> kept() {
    std::lock_guard lock(mutex_);
    return kept_;
  }
  std::atomic<int32_t> next_{1000};
  std::mutex mutex_;
  sp<IVorrel> kept_;
};

// A Host served as object 0 at `path` by a forked process; killed at the end.
class Child {
 public:
  bool start(const std::string& path) {
    return host_.start(path, [] { return sp<IVorrel>(make<Host>()); });
  }
  void kill() { host_.kill(); }
  pid_t pid() const { return host_.pid(); }

 private:
  test::ForkedHost host_;
};

// One folder for the test program: the platform reads where endpoints live once per process.
// Removed with all it holds when the program ends.
const std::string& sharedFolder() {
  static const test::Folder folder;
  [[maybe_unused]] static const bool named =
      !folder.path().empty() &&
      ::setenv(kServiceManagerEnv, folder.file("service-manager").c_str(), 1) == 0;
  return folder.path();
}

class References : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = sharedFolder();
    ASSERT_FALSE(folder_.empty());
  }

  sp<IVorrel> startHost(Child* child, const char* name) {
    const std::string path = folder_ + "/" + name;
    if (!child->start(path)) return nullptr;
    return remoteObjectAt(path.c_str(), 0);
  }

  std::string folder_;
};

int32_t exportsOf(const sp<IVorrel>& host) {
  Parcel none, reply;
  return host->invoke(kExports, none, &reply) == OK ? reply.readInt32() : -1;
}

sp<IVorrel> fresh(const sp<IVorrel>& host) {
  Parcel none, reply;
  return host->invoke(kFresh, none, &reply) == OK ? reply.readStrongVorrel() : nullptr;
}

int32_t secretOf(const sp<IVorrel>& session, status_t* status = nullptr) {
  Parcel none, reply;
  status_t s = session->invoke(kSecret, none, &reply);
  if (status != nullptr) *status = s;
  return s == OK ? reply.readInt32() : -1;
}

template <typename F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

TEST_F(References, AnObjectIsReachedOnlyThroughAReferenceToIt) {
  Child child;
  sp<IVorrel> host = startHost(&child, "host");
  ASSERT_NE(host, nullptr);
  sp<IVorrel> session = fresh(host);
  ASSERT_NE(session, nullptr);
  auto* remote = static_cast<RemoteVorrel*>(session.get());
  const uint64_t id = remote->object();
  EXPECT_GT(id, uint64_t{1} << 32) << "ids carry random bits";
  EXPECT_NE(static_cast<RemoteVorrel*>(fresh(host).get())->object(), id + 1);
  EXPECT_EQ(secretOf(session), 1000);

  // Another client, on connections of its own, guesses: nothing but the public object 0 answers.
  std::string path = folder_ + "/host";
  for (uint64_t guess : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{4}, uint64_t{5}, id + 1,
                         id - 1, id ^ 1, id ^ (uint64_t{1} << 63)}) {
    status_t status = OK;
    secretOf(make<RemoteVorrel>(Peer::forPath(path, "host"), guess), &status);
    EXPECT_EQ(status, NOT_FOUND) << guess;
  }
  status_t status = OK;
  EXPECT_EQ(secretOf(make<RemoteVorrel>(Peer::forPath(path, "host"), id), &status), 1000)
      << "whoever has the reference may call it";
}

TEST_F(References, FreshObjectsDroppedByTheCallerAreFreed) {
  Child child;
  sp<IVorrel> host = startHost(&child, "host");
  ASSERT_NE(host, nullptr);
  const int32_t baseline = exportsOf(host);
  for (int i = 0; i < 1000; ++i) ASSERT_NE(fresh(host), nullptr);  // warm up
  ASSERT_TRUE(eventually([&] { return exportsOf(host) == baseline; }));
  const long before = residentKb(child.pid());

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kCalls = 30000;  // the same paths, at a sanitizer's pace
#else
  constexpr int kCalls = 300000;
#endif
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls / kThreads; ++i) {
        if (!fresh(host)) ++failed;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(eventually([&] { return exportsOf(host) == baseline; }))
      << exportsOf(host) << " objects still exported";
  const long after = residentKb(child.pid());
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer keeps freed memory (quarantine, history) for its own checks: no figure to see.
  (void)before;
  (void)after;
#else
  EXPECT_LT(after - before, 5 * 1024) << "host grew from " << before << " kB to " << after;
#endif
}

TEST_F(References, AClientThatDiesGivesBackEverythingItHeld) {
  Child child;
  sp<IVorrel> host = startHost(&child, "host");
  ASSERT_NE(host, nullptr);
  const int32_t baseline = exportsOf(host);
  const std::string path = folder_ + "/host";

  int held[2];
  ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
  UniqueFd readEnd(held[0]), writeEnd(held[1]);
  pid_t client = ::fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    sp<IVorrel> there = remoteObjectAt(path.c_str(), 0);
    Parcel data, reply;
    char ok = data.writeInt32(1000) == OK && there->invoke(kFreshMany, data, &reply) == OK;
    if (::write(writeEnd.get(), &ok, 1) != 1) ::_exit(1);
    ::pause();  // holding them, until killed
    ::_exit(0);
  }
  writeEnd.reset();
  pollfd p{readEnd.get(), POLLIN, 0};
  char ok = 0;
  ASSERT_TRUE(::poll(&p, 1, 20000) == 1 && ::read(readEnd.get(), &ok, 1) == 1 && ok);
  EXPECT_EQ(exportsOf(host), baseline + 1000);
  ::kill(client, SIGKILL);
  ::waitpid(client, nullptr, 0);
  EXPECT_TRUE(eventually([&] { return exportsOf(host) == baseline; }))
      << exportsOf(host) << " objects still exported";
}

// A gets a reference from the host H and passes it to B, B passes it to C; A and B let go, and
// C's reference still works, past the grace of the passing; once C lets go, H frees the object.
TEST_F(References, AReferencePassedOnLivesWithItsLastHolder) {
  Child h, b, c;
  sp<IVorrel> host = startHost(&h, "host");
  sp<IVorrel> keeperB = startHost(&b, "keeper-b");
  sp<IVorrel> keeperC = startHost(&c, "keeper-c");
  ASSERT_TRUE(host && keeperB && keeperC);
  const int32_t baseline = exportsOf(host);

  sp<IVorrel> session = fresh(host);
  ASSERT_NE(session, nullptr);
  const int32_t secret = secretOf(session);
  Parcel keep, reply;
  ASSERT_EQ(keep.writeStrongVorrel(session), OK);
  ASSERT_EQ(keeperB->invoke(kKeep, keep, &reply), OK);
  Parcel pass;
  ASSERT_EQ(pass.writeStrongVorrel(keeperC), OK);
  ASSERT_EQ(keeperB->invoke(kPassKept, pass, &reply), OK);
  keep.clear();
  session.clear();  // A lets go
  Parcel none;
  ASSERT_EQ(keeperB->invoke(kDropKept, none, &reply), OK);  // and B

  // Beyond the grace in which A's and B's own holds outlive their letting go.
  std::this_thread::sleep_for(kPassedReferenceGrace + 500ms);
  Parcel answer;
  ASSERT_EQ(keeperC->invoke(kCallKept, none, &answer), OK);
  EXPECT_EQ(answer.readInt32(), secret);
  EXPECT_EQ(exportsOf(host), baseline + 1);

  ASSERT_EQ(keeperC->invoke(kDropKept, none, &reply), OK);
  EXPECT_TRUE(eventually([&] { return exportsOf(host) == baseline; }));
}

// The host's own references keep its objects alive whatever other processes do with theirs.
TEST_F(References, AHostsOwnReferenceKeepsItsObject) {
  // Forked before this process starts threads of its own, as a thread checker requires.
  Child keeper;
  sp<IVorrel> other = startHost(&keeper, "keeper");
  ASSERT_NE(other, nullptr);
  const std::string path = folder_ + "/here";
  sp<Host> here = make<Host>();
  ASSERT_EQ(listenAt(path.c_str(), here), OK);
  sp<IVorrel> mine = make<Session>(7);
  ObjectAddress address;
  ASSERT_EQ(addressOf(mine, &address), OK);
  Parcel keep, reply, none;
  ASSERT_EQ(keep.writeStrongVorrel(mine), OK);
  ASSERT_EQ(other->invoke(kKeep, keep, &reply), OK);
  keep.clear();
  ASSERT_EQ(other->invoke(kDropKept, none, &reply), OK);
  keeper.kill();  // and whatever it still held goes with it

  EXPECT_EQ(mine->strongCount(), 1);
  EXPECT_EQ(secretOf(make<RemoteVorrel>(Peer::forPath(path, "here"), address.id)), 7)
      << "still reachable through its reference";
  stopServing();
  EXPECT_EQ(serveForever(), OK);
}

}  // namespace
}  // namespace zyvel::ipc
