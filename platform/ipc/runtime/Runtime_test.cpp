// SPDX-License-Identifier: MIT
// The runtime: its options, read once; the directory path as its one source of truth; a reply's
// holds sent once its connection is free; and two runtimes in one process over real sockets.
#include "ipc/runtime/Runtime.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "Folder.h"
#include "ipc/base/UniqueFd.h"
#include "ipc/server/Observer.h"
#include "ipc/wire/Frame.h"
#include "zyvel/ipc.h"
#include "zyvel/protocol/monitor.h"

namespace zyvel::ipc {
namespace {

using namespace std::chrono_literals;

constexpr int kBoundMs = 20000;

// ---------------------------------------------------------------------------------------------
// Options: each variable keeps its parsing rules and default.

struct OptionsCase {
  const char* name;
  std::map<std::string, std::string> environment;
  int64_t callTimeoutMs;
  const char* directoryPath;
  int64_t pollAfterCallUs;
};

class Options : public testing::TestWithParam<OptionsCase> {};

const std::map<std::string, std::string>* environment = nullptr;

TEST_P(Options, AreReadOnceIntoOneStruct) {
  environment = &GetParam().environment;
  const RuntimeOptions options = RuntimeOptions::parse([](const char* name) -> const char* {
    auto it = environment->find(name);
    return it == environment->end() ? nullptr : it->second.c_str();
  });
  EXPECT_EQ(options.callTimeoutMs, GetParam().callTimeoutMs);
  EXPECT_EQ(options.directoryPath.view(), GetParam().directoryPath);
  EXPECT_EQ(options.pollAfterCallUs, GetParam().pollAfterCallUs);
}

INSTANTIATE_TEST_SUITE_P(
    Environment, Options,
    testing::Values(
        OptionsCase{"Unset", {}, 25000, kDefaultServiceManagerPath, 0},
        OptionsCase{"Set",
                    {{kCallTimeoutEnv, "1.5"},
                     {kServiceManagerEnv, "/tmp/d/dir"},
                     {kPollAfterCallEnv, "100000"}},
                    1500,
                    "/tmp/d/dir",
                    100000},
        OptionsCase{"NoDeadline", {{kCallTimeoutEnv, "0"}}, 0, kDefaultServiceManagerPath, 0},
        OptionsCase{
            "Unreadable",
            {{kCallTimeoutEnv, "soon"}, {kServiceManagerEnv, ""}, {kPollAfterCallEnv, "1e3"}},
            25000,
            kDefaultServiceManagerPath,
            0},
        OptionsCase{"PollBeyondItsLimit",
                    {{kPollAfterCallEnv, "100001"}},
                    25000,
                    kDefaultServiceManagerPath,
                    0}),
    [](const auto& info) { return std::string(info.param.name); });

// The directory daemon's --socket makes its path the runtime's: the abstract endpoints' namespace
// and "is this peer the directory" follow it, not the environment's path.
TEST(Runtime, DirectoryPathSetLaterIsTheOneEverythingFollows) {
  RuntimeOptions options;
  options.directoryPath = String8("/run/zyvel/service-manager");
  Runtime runtime(options, RuntimeRole::kCallsOnly);
  runtime.setDirectoryPath("/tmp/private/directory");
  EXPECT_EQ(runtime.endpoint().directoryPath().view(), "/tmp/private/directory");
  const String8 abstract = runtime.endpoint().endpointPath("@host-7");
  EXPECT_EQ(std::string(abstract.view()), std::string("\0zyvel:/tmp/private/directory/host-7", 36));
  EXPECT_EQ(runtime.endpoint().endpointPath("host-7").view(), "/tmp/private/host-7");
  EXPECT_TRUE(runtime.directory().reachesDirectory("/tmp/private/directory"));
  EXPECT_FALSE(runtime.directory().reachesDirectory("/run/zyvel/service-manager"));
}

// ---------------------------------------------------------------------------------------------
// A reply that brings a reference from a third process: its hold goes out once the connection
// that brought it is free, for the hold may have to connect to the third host.

// Reference tables whose holds only note whether the first connection was free meanwhile.
class ProbingHost final : public ReferenceHost {
 public:
  ProbingHost(EndpointState& endpoint, Peers*& peers) : endpoint_(endpoint), peers_(peers) {}
  String8 ownEndpoint() override { return endpoint_.ownEndpoint(); }
  sp<IVorrel> rootObject() override { return nullptr; }
  status_t ensureEndpoint() override { return UNREACHABLE; }
  sp<Peer> peerFor(std::string_view name) override { return peers_->forEndpoint(name); }
  SentHold sendHold(Peer&, uint64_t id, status_t* status) override {
    heldId = id;
    *status = UNREACHABLE;
    bool closed = false;
    // False while a call holds the connection's I/O.
    freeWhileHolding = watched != nullptr && watched->readIdle(&closed, epoll.get());
    return SentHold();
  }
  void dropDeferred(int64_t) override {}
  void holdWaiting(int64_t) override {}

  Connection* watched = nullptr;
  UniqueFd epoll{::epoll_create1(EPOLL_CLOEXEC)};
  uint64_t heldId = 0;
  bool freeWhileHolding = false;

 private:
  EndpointState& endpoint_;
  Peers*& peers_;
};

// Answers the first request on one connection with a reply holding a reference to object 5 of
// "third", then waits for the client to close.
void answerWithThirdReference(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, kBoundMs) != 1) return;
  UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd) return;
  FrameReader reader(FrameReader::Side::kServer);
  Frame frame;
  for (;;) {
    const FrameReader::Result result = reader.next(&frame);
    if (result == FrameReader::Result::kFrame && frame.type == FrameType::kRequest) break;
    if (result == FrameReader::Result::kFrame) continue;  // the hello
    if (result == FrameReader::Result::kBadFrame) return;
    size_t room = 0;
    uint8_t* space = reader.space(&room);
    pollfd in{fd.get(), POLLIN, 0};
    if (space == nullptr || ::poll(&in, 1, kBoundMs) != 1) return;
    const ssize_t got = ::recv(fd.get(), space, room, 0);
    if (got <= 0) return;
    reader.commit(static_cast<size_t>(got));
  }
  const std::string third = "third";
  std::vector<uint8_t> parcel{static_cast<uint8_t>(Parcel::Kind::kVorrel),
                              static_cast<uint8_t>(third.size())};
  parcel.insert(parcel.end(), third.begin(), third.end());
  for (int i = 0; i < 8; ++i) parcel.push_back(i == 0 ? 5 : 0);
  uint8_t hello[kMaxHelloFrameBytes];
  std::string out(reinterpret_cast<const char*>(hello), encodeHello(hello, ""));
  uint8_t prefix[kReplyPrefixBytes];
  encodeReplyPrefix(prefix, frame.call, OK, parcel.size());
  out.append(reinterpret_cast<const char*>(prefix), sizeof(prefix));
  out.append(reinterpret_cast<const char*>(parcel.data()), parcel.size());
  if (::send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    return;
  }
  char end;
  pollfd in{fd.get(), POLLIN, 0};
  if (::poll(&in, 1, kBoundMs) == 1) (void)::recv(fd.get(), &end, 1, 0);
}

TEST(Runtime, SendsAReplysHoldsOnceItsConnectionIsFree) {
  test::Folder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string path = folder.file("first");
  sockaddr_un address{};
  socklen_t length = 0;
  ASSERT_TRUE(socketAddress(path, &address, &length));
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  std::thread host(answerWithThirdReference, listener.get());

  EndpointState endpoint(folder.file("directory"), false);
  Peers* peersOf = nullptr;
  ProbingHost probe(endpoint, peersOf);
  ReferenceTables tables(probe);
  Peers peers(endpoint, tables, kBoundMs);
  peersOf = &peers;
  {
    sp<Connection> first = make<Connection>(path, "first", peers);
    const Deadline deadline = Deadline::in(kBoundMs);
    ASSERT_EQ(first->open(deadline), OK);
    probe.watched = first.get();
    Parcel data, reply;
    ASSERT_EQ(first->call(0, 1, data, &reply, 0, deadline), OK);
    EXPECT_EQ(probe.heldId, 5u);
    EXPECT_TRUE(probe.freeWhileHolding) << "the hold was sent under the connection's I/O lock";
    sp<IVorrel> third = reply.readStrongVorrel();
    EXPECT_NE(third, nullptr) << "the reply holds the reference before its reader sees it";
    probe.watched = nullptr;
    third.clear();
    reply.clear();
    first->close();
  }
  host.join();
}

// ---------------------------------------------------------------------------------------------
// Two runtimes in one process, joined by real sockets: the process's serves and a second one
// calls; then two runtimes of the test's own both serve and call each other back.

enum Code : uint32_t { kFresh = 1, kSecret = 2, kExports = 3, kAskBack = 4 };

std::atomic<int> liveSessions{0};

class Session final : public LocalVorrel {
 public:
  explicit Session(int32_t secret) : LocalVorrel("test.ISession"), secret_(secret) {
    liveSessions.fetch_add(1);
  }
  ~Session() override { liveSessions.fetch_sub(1); }

 protected:
  status_t onInvoke(uint32_t code, const Parcel&, Parcel* reply, uint32_t) override {
    return code == kSecret ? reply->writeInt32(secret_) : UNKNOWN_CODE;
  }

 private:
  const int32_t secret_;
};

// Served by whichever runtime it was given to as a root; what it exports and imports is that
// runtime's, as the serving thread acts for it.
class Host final : public LocalVorrel {
 public:
  Host() : LocalVorrel("test.IHost") {}

 protected:
  status_t onInvoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    if (code == kFresh) return reply->writeStrongVorrel(make<Session>(41));
    if (code == kExports) {
      return reply->writeInt32(
          static_cast<int32_t>(Runtime::current().references().exportedCount()));
    }
    if (code == kAskBack) {
      // Calls back the session the caller passed, and lets it go before the reply.
      sp<IVorrel> theirs = data.readStrongVorrel();
      if (!theirs) return BAD_VALUE;
      Parcel ask, secret;
      if (status_t status = theirs->invoke(kSecret, ask, &secret); status != OK) return status;
      return reply->writeInt32(secret.readInt32());
    }
    return UNKNOWN_CODE;
  }
};

int32_t exportsOf(const sp<IVorrel>& host) {
  Parcel data, reply;
  return host->invoke(kExports, data, &reply) == OK ? reply.readInt32() : -1;
}

TEST(TwoRuntimes, CallAndGiveReferencesBackOverRealSockets) {
  test::Folder folder;
  ASSERT_FALSE(folder.path().empty());
  ASSERT_EQ(listenAt(folder.file("host").c_str(), make<Host>()), OK);

  RuntimeOptions options;
  options.directoryPath = String8(folder.file("directory"));
  options.callTimeoutMs = kBoundMs;
  Runtime client(options, RuntimeRole::kCallsOnly);
  {
    sp<IVorrel> host = client.remoteObjectAt(folder.file("host"), 0);
    const int32_t before = exportsOf(host);
    Parcel data, reply;
    ASSERT_EQ(host->invoke(kFresh, data, &reply), OK);
    sp<IVorrel> session = reply.readStrongVorrel();
    ASSERT_NE(session, nullptr);
    reply.clear();
    EXPECT_EQ(client.references().importedCount(), 1u);
    EXPECT_EQ(Runtime::process().references().importedCount(), 0u) << "the client's, not ours";
    Parcel ask, secret;
    ASSERT_EQ(session->invoke(kSecret, ask, &secret), OK);
    EXPECT_EQ(secret.readInt32(), 41);
    EXPECT_EQ(exportsOf(host), before + 1);

    // Dropped: the host hears of it, and its object goes.
    session.clear();
    EXPECT_EQ(client.references().importedCount(), 0u);
    EXPECT_TRUE(test::eventually([&] { return exportsOf(host) == before; }));
  }
  EXPECT_EQ(client.references().linkCount(), 0u);
  ipc::closeListener();
}

// A runtime of the test's own that serves its own listener at `name` in the folder, whose
// endpoints (the other's among them) are resolved there.
struct ServingRuntime {
  ServingRuntime(const test::Folder& folder, const char* name)
      : runtime(optionsIn(folder), RuntimeRole::kServes), path(folder.file(name)) {}
  static RuntimeOptions optionsIn(const test::Folder& folder) {
    RuntimeOptions options;
    options.directoryPath = String8(folder.file("directory"));
    options.callTimeoutMs = kBoundMs;
    return options;
  }
  status_t serve() {
    if (status_t s = runtime.endpoint().createListener(path.c_str(), make<Host>(), 0600); s != OK) {
      return s;
    }
    return runtime.startServing();
  }
  Runtime runtime;
  std::string path;
};

TEST(TwoRuntimes, BothServeAndCallEachOtherBackWithTablesOfTheirOwn) {
  test::Folder folder;
  ASSERT_FALSE(folder.path().empty());
  ServingRuntime a(folder, "a");
  ServingRuntime b(folder, "b");
  ASSERT_EQ(a.serve(), OK);
  ASSERT_EQ(b.serve(), OK);
  ReferenceTables& tablesA = a.runtime.references();
  ReferenceTables& tablesB = b.runtime.references();
  const int sessionsBefore = liveSessions.load();
  {
    RuntimeScope actsForA(a.runtime);
    sp<IVorrel> hostB = a.runtime.remoteObjectAt(b.path, 0);

    // B's object, passed back in a reply and called through: B's server serves it.
    Parcel data, reply;
    ASSERT_EQ(hostB->invoke(kFresh, data, &reply), OK);
    sp<IVorrel> session = reply.readStrongVorrel();
    ASSERT_NE(session, nullptr);
    reply.clear();
    EXPECT_EQ(tablesA.importedCount(), 1u);
    EXPECT_EQ(tablesB.exportedCount(), 1u);
    EXPECT_EQ(exportsOf(hostB), 1) << "B's own tables, as its serving thread acts for it";
    EXPECT_EQ(Runtime::process().references().importedCount(), 0u) << "neither's is the process's";
    Parcel ask, secret;
    ASSERT_EQ(session->invoke(kSecret, ask, &secret), OK);
    EXPECT_EQ(secret.readInt32(), 41);

    // A's object passed to B, which calls it back (A's server serves it) and lets it go.
    {
      Parcel mine, answer;
      ASSERT_EQ(mine.writeStrongVorrel(make<Session>(7)), OK);
      EXPECT_EQ(tablesA.exportedCount(), 1u);
      ASSERT_EQ(hostB->invoke(kAskBack, mine, &answer), OK);
      EXPECT_EQ(answer.readInt32(), 7);
    }
    EXPECT_TRUE(test::eventually([&] { return tablesA.exportedCount() == 0; }))
        << "B's drop gives A's object back";
    EXPECT_EQ(tablesB.importedCount(), 0u);

    // Dropped: B hears of it, and its object goes.
    session.clear();
    EXPECT_EQ(tablesA.importedCount(), 0u);
    EXPECT_TRUE(test::eventually([&] { return tablesB.exportedCount() == 0; }));
    EXPECT_TRUE(test::eventually([&] { return liveSessions.load() == sessionsBefore; }));

    // Held while its link closes (B stops serving): B gives it back on its own.
    ASSERT_EQ(hostB->invoke(kFresh, data, &reply), OK);
    session = reply.readStrongVorrel();
    reply.clear();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(tablesB.exportedCount(), 1u);
    b.runtime.server().stop();
    EXPECT_EQ(tablesB.exportedCount(), 0u) << "the closed link's counts went with it";
    EXPECT_EQ(tablesB.linkCount(), 0u);
    EXPECT_TRUE(test::eventually([&] { return liveSessions.load() == sessionsBefore; }));
    session.clear();
    hostB.clear();
    EXPECT_EQ(tablesA.importedCount(), 0u);
  }
  EXPECT_TRUE(a.runtime.server().serving()) << "a stop is its own runtime's";
  EXPECT_EQ(tablesA.exportedCount(), 0u);
}

// A monitor's sink that counts the batches it is sent.
class CountingSink final : public LocalVorrel {
 public:
  CountingSink() : LocalVorrel("test.ISink") {}
  std::atomic<int> batches{0};

 protected:
  status_t onInvoke(uint32_t code, const Parcel&, Parcel*, uint32_t) override {
    if (code != kSinkCalls) return UNKNOWN_CODE;
    batches.fetch_add(1);
    return OK;
  }
};

// The calls a runtime's server serves are watched by that runtime's monitors, which its server
// asks as its host, and by no other's.
TEST(TwoRuntimes, EachWatchesTheCallsItsOwnServerServes) {
  test::Folder folder;
  ASSERT_FALSE(folder.path().empty());
  ServingRuntime a(folder, "a");
  ServingRuntime b(folder, "b");
  ASSERT_EQ(a.serve(), OK);
  ASSERT_EQ(b.serve(), OK);
  sp<CountingSink> sink = make<CountingSink>();
  MonitorAttachment watchB;
  watchB.monitor = 1;
  watchB.monitorPid = 1;  // nobody's calls here come from pid 1
  watchB.allObjects = true;
  watchB.sink = sink;
  ASSERT_EQ(b.runtime.monitors().attach(watchB), OK);
  EXPECT_EQ(currentCallObserver(), nullptr) << "the process's calls are not watched";
  {
    RuntimeScope actsForA(a.runtime);
    sp<IVorrel> hostB = a.runtime.remoteObjectAt(b.path, 0);
    sp<IVorrel> hostA = a.runtime.remoteObjectAt(a.path, 0);
    EXPECT_EQ(exportsOf(hostA), 0);
    EXPECT_EQ(exportsOf(hostB), 0);
  }
  EXPECT_TRUE(test::eventually([&] { return b.runtime.monitors().counts().sent != 0; }))
      << "B's call reached B's monitors";
  // In order: had A's call been B's to watch, it would have gone with B's or before it.
  EXPECT_EQ(b.runtime.monitors().counts().sent, 1u) << "A's call is none of B's monitors'";
  EXPECT_GE(sink->batches.load(), 1);
  EXPECT_TRUE(b.runtime.monitors().detach(1));
}

// ---------------------------------------------------------------------------------------------
// The monitor's control: answered by any host, however it was linked, from the moment its
// runtime is made. Nothing here names the monitor's code, so a static link brings it in only if
// the runtime does.

TEST(ProcessRuntime, AnswersTheMonitorControlOnceMade) {
  Runtime::process();
  const ControlHandler handler = currentControlHandler();
  ASSERT_NE(handler, nullptr) << "no handler: MONITOR_CONTROL_CODE would reach the object";
  Parcel data, reply;
  ASSERT_EQ(data.writeInt32(kMonitorDetach), OK);
  ASSERT_EQ(data.writeInt32(1), OK);
  EXPECT_EQ(handler(data, &reply), PERMISSION_DENIED) << "the monitor's, refusing a non-directory";
}

}  // namespace
}  // namespace zyvel::ipc
