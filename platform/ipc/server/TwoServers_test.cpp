// SPDX-License-Identifier: MIT
// Servers made as objects, each with a host of the test's own (ServerHost.h): two serve in one
// process, each its own listener, and what a server asks of the rest of the process reaches
// its own host.
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Eventually.h"
#include "Folder.h"
#include "Listener.h"
#include "NoReferences.h"
#include "gtest/gtest.h"
#include "ipc/base/Deadline.h"
#include "ipc/base/UniqueFd.h"
#include "ipc/server/Server.h"
#include "ipc/server/ServerHost.h"
#include "ipc/transport/Connection.h"
#include "ipc/transport/Endpoint.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {
namespace {

constexpr uint64_t kExportedId = 7;
constexpr int64_t kBoundMs = 20000;  // generous: only a broken server gets near it

// Answers the number it is given plus its own tag, so a reply says which object served it.
class Tagged final : public LocalVorrel {
 public:
  explicit Tagged(int32_t tag) : LocalVorrel("test.ITagged"), tag_(tag) {}

 protected:
  status_t onInvoke(uint32_t, const Parcel& data, Parcel* reply, uint32_t) override {
    return reply->writeInt32(data.readInt32() + tag_);
  }

 private:
  const int32_t tag_;
};

std::atomic<int> observedCalls{0};
void countCall(const ServedCall&) { observedCalls.fetch_add(1); }

class FakeHost final : public ServerHost {
 public:
  FakeHost(int32_t tag, CallObserver observer)
      : exported_(make<Tagged>(tag + 1000)), observer_(observer) {}

  LinkReferences& linkReferences() override { return references_; }
  void servingThreadStarts() override {}
  sp<IVorrel> exportedObject(uint64_t id) override {
    std::lock_guard lock(mutex_);
    asked_.push_back(id);
    return id == kExportedId ? exported_ : nullptr;
  }
  void linkClosed(Link&) override { linksClosed_.fetch_add(1); }
  int64_t flushDeferredDrops() override { return 0; }
  bool watchesCalls() override { return observer_ != nullptr; }
  void observeCall(const ServedCall& call) override { observer_(call); }
  bool answerControl(const Parcel&, Parcel*, status_t*) override { return false; }
  void connectionClosed(uint64_t link) override {
    std::lock_guard lock(mutex_);
    closed_.push_back(link);
  }

  std::vector<uint64_t> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  size_t closedCount() {
    std::lock_guard lock(mutex_);
    return closed_.size();
  }
  int linksClosed() const { return linksClosed_.load(); }

 private:
  test::NoReferences references_;
  const sp<IVorrel> exported_;
  const CallObserver observer_;
  std::mutex mutex_;
  std::vector<uint64_t> asked_;
  std::vector<uint64_t> closed_;
  std::atomic<int> linksClosed_{0};
};

// One call of `value` on `object`; its status, and the answer in *answer.
status_t callOn(Connection& c, uint64_t object, int32_t value, int32_t* answer) {
  Parcel data, reply;
  if (status_t s = data.writeInt32(value); s != OK) return s;
  if (status_t s = c.call(object, 1, data, &reply, 0, Deadline::in(kBoundMs)); s != OK) return s;
  return reply.readInt32(answer);
}

struct Party {
  Party(const test::Folder& folder, const char* name, int32_t tag, CallObserver observer)
      : host(tag, observer),
        server(host),
        path(folder.file(name)),
        listener(test::listenAt(path, 16, SOCK_NONBLOCK)),
        root(make<Tagged>(tag)) {}
  FakeHost host;
  Server server;
  std::string path;
  UniqueFd listener;
  sp<IVorrel> root;
};

TEST(TwoServers, TwoServersInOneProcessEachAskTheirOwnHost) {
  test::Folder folder;
  ASSERT_FALSE(folder.path().empty());
  Party a(folder, "a", 100, countCall);
  Party b(folder, "b", 200, nullptr);
  ASSERT_TRUE(a.listener.valid() && b.listener.valid());
  ASSERT_EQ(a.server.start(a.listener.get(), a.root), OK);
  ASSERT_EQ(b.server.start(b.listener.get(), b.root), OK);
  EXPECT_EQ(a.server.start(a.listener.get(), a.root), OK) << "a second start is a no-op";

  EndpointState endpoint(folder.file("directory"), false);
  test::NoReferences references;
  Peers peers(endpoint, references, kBoundMs);
  observedCalls.store(0);
  for (Party* p : {&a, &b}) {
    SCOPED_TRACE(p->path);
    const int32_t tag = p == &a ? 100 : 200;
    sp<Connection> c = make<Connection>(p->path, "", peers);
    ASSERT_EQ(c->open(Deadline::in(kBoundMs)), OK);
    int32_t answer = 0;
    ASSERT_EQ(callOn(*c, 0, 1, &answer), OK);
    EXPECT_EQ(answer, tag + 1) << "object 0 is the root the server was started with";
    ASSERT_EQ(callOn(*c, kExportedId, 2, &answer), OK);
    EXPECT_EQ(answer, tag + 1002) << "another id is the host's exported object";
    EXPECT_EQ(callOn(*c, 9, 3, &answer), NOT_FOUND) << "an id the host does not know";
    EXPECT_EQ(p->host.asked(), (std::vector<uint64_t>{kExportedId, 9}));
    EXPECT_EQ(p->server.counts().connections, 1u);
    c->close();
    EXPECT_TRUE(test::eventually([&] { return p->host.closedCount() == 1; }))
        << "the closed connection is told to its own server's host";
    EXPECT_EQ(p->host.linksClosed(), 1);
  }
  EXPECT_EQ(observedCalls.load(), 2) << "only a's host watches its calls, those that found one";

  a.server.stop();
  EXPECT_FALSE(a.server.serving());
  EXPECT_TRUE(b.server.serving()) << "a stop is its own server's";
  sp<Connection> c = make<Connection>(b.path, "", peers);
  ASSERT_EQ(c->open(Deadline::in(kBoundMs)), OK);
  int32_t answer = 0;
  EXPECT_EQ(callOn(*c, 0, 5, &answer), OK);
  EXPECT_EQ(answer, 205);
  c->close();
  b.server.stop();
  EXPECT_EQ(b.server.counts().connections, 0u);
}

// The hello says "directory" for the server whose own options say so, not for every server of
// the process; nor for the server of a child forked from it (forgetAfterFork is what the child
// runs), which serves as whatever it is itself.
TEST(TwoServers, EachSaysInItsHelloWhatItsOwnOptionsMakeIt) {
  test::Folder folder;
  ASSERT_FALSE(folder.path().empty());
  Party directory(folder, "directory", 100, nullptr);
  Party other(folder, "other", 200, nullptr);
  Party child(folder, "child", 300, nullptr);
  ASSERT_TRUE(directory.listener.valid() && other.listener.valid() && child.listener.valid());
  ServeOptions asDirectory;
  asDirectory.asDirectory = true;
  directory.server.setOptions(asDirectory);
  child.server.setOptions(asDirectory);
  child.server.forgetAfterFork();
  for (Party* p : {&directory, &other, &child}) {
    ASSERT_EQ(p->server.start(p->listener.get(), p->root), OK);
  }

  EndpointState endpoint(folder.file("peers"), false);
  test::NoReferences references;
  Peers peers(endpoint, references, kBoundMs);
  for (Party* p : {&directory, &other, &child}) {
    SCOPED_TRACE(p->path);
    sp<Connection> c = make<Connection>(p->path, "", peers);
    ASSERT_EQ(c->open(Deadline::in(kBoundMs)), OK);
    HelloRole role = HelloRole::kEndpoint;
    ASSERT_EQ(c->awaitHello(Deadline::in(kBoundMs), &role), OK);
    EXPECT_EQ(role, p == &directory ? HelloRole::kDirectory : HelloRole::kEndpoint);
    c->close();
  }
  for (Party* p : {&directory, &other, &child}) p->server.stop();
}

TEST(TwoServers, AStopRequestedBeforeTheStartIsWaitedForAtOnce) {
  FakeHost host(0, nullptr);
  Server server(host);
  server.requestStop();  // no eventfd yet: only the flag
  ASSERT_EQ(server.armStop(), OK);
  EXPECT_TRUE(server.stopRequested());
  server.waitForStop();  // returns, as the stop came first
  server.clearStop();
  EXPECT_FALSE(server.stopRequested());
}

}  // namespace
}  // namespace zyvel::ipc
