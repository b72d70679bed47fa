// SPDX-License-Identifier: MIT
// The reference tables on their own: links that are fakes recording what would go out, and a
// runtime whose holds go where the test says, so that what the tables keep and send can be seen
// without a socket.
#include "ipc/objects/ReferenceTables.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Folder.h"
#include "ipc/base/UniqueFd.h"
#include "ipc/objects/RemoteVorrel.h"
#include "ipc/transport/Connection.h"
#include "ipc/transport/Endpoint.h"
#include "ipc/transport/Link.h"
#include "ipc/wire/Frame.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {
namespace {

using namespace std::chrono_literals;

// A link to `endpoint` that records the drops it is given and tells when it is destroyed.
class FakeLink final : public Link {
 public:
  FakeLink(std::string endpoint, std::atomic<bool>* gone)
      : endpoint_(std::move(endpoint)), gone_(gone) {}
  ~FakeLink() override { gone_->store(true); }
  void sendDrop(uint64_t id, uint32_t count) override {
    std::lock_guard lock(mutex_);
    drops_.push_back({id, count});
    dropped_.notify_all();
  }
  String8 peerEndpoint() const override { return String8(endpoint_); }
  std::vector<std::pair<uint64_t, uint32_t>> drops() {
    std::lock_guard lock(mutex_);
    return drops_;
  }
  // The drops once there is one, or when `bound` passes first.
  std::vector<std::pair<uint64_t, uint32_t>> awaitDrop(std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    dropped_.wait_for(lock, bound, [this] { return !drops_.empty(); });
    return drops_;
  }

 private:
  const std::string endpoint_;
  std::atomic<bool>* const gone_;
  std::mutex mutex_;
  std::condition_variable dropped_;
  std::vector<std::pair<uint64_t, uint32_t>> drops_;
};

// A parcel as it arrives: the bytes of one reference to object `id` of `endpoint`.
Parcel arrivedReference(std::string_view endpoint, uint64_t id) {
  std::vector<uint8_t> bytes{static_cast<uint8_t>(Parcel::Kind::kVorrel),
                             static_cast<uint8_t>(endpoint.size())};
  bytes.insert(bytes.end(), endpoint.begin(), endpoint.end());
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(id >> (8 * i)));
  Parcel parcel;
  EXPECT_EQ(parcel.setBytes(bytes.data(), bytes.size()), OK);
  return parcel;
}

// Imports counted on a link must not keep it: a closed connection and its buffers would stay in
// memory for as long as the references it brought.
TEST(ReferenceTables, KeepNothingOfALinkThatClosed) {
  std::atomic<bool> gone{false};
  sp<FakeLink> link = make<FakeLink>("host-2000000001", &gone);
  Parcel parcel = arrivedReference("host-2000000001", 7);
  takeIncoming(&parcel, *link);
  sp<IVorrel> held = parcel.readStrongVorrel();
  ASSERT_NE(held, nullptr);
  linkClosed(*link);
  link.clear();
  EXPECT_TRUE(gone.load()) << "the tables still hold the closed link";
}

// A reference passed on and dropped at once keeps its hold for the grace, and then gives it back
// by itself, in a process that serves nothing: no server's housekeeping is there to flush it.
TEST(ReferenceTables, GiveBackADeferredDropWithoutAServer) {
  // The runtime's flusher may let go of a link after this test has: the flag outlives both.
  static std::atomic<bool> gone{false};
  sp<FakeLink> from = make<FakeLink>("host-2000000002", &gone);
  sp<FakeLink> onward = make<FakeLink>("host-2000000003", &gone);
  {
    Parcel arrived = arrivedReference("host-2000000002", 9);
    takeIncoming(&arrived, *from);
    Parcel passed;
    ASSERT_EQ(passed.writeStrongVorrel(arrived.readStrongVorrel()), OK);
    countOutgoing(passed, *onward);
  }
  const auto drops = from->awaitDrop(20s);
  ASSERT_EQ(drops.size(), 1u) << "the deferred drop never went out";
  EXPECT_EQ(drops[0], (std::pair<uint64_t, uint32_t>{9, 1}));
  EXPECT_TRUE(onward->drops().empty());
}

// ---------------------------------------------------------------------------------------------
// Holds of references passed on by a third process: what a host whose queue is full costs, and
// how the counts stay whole when a hold fails or lands late.

// A runtime whose holds go to `on` while `room` says the host's queue takes them, and otherwise
// find it full (TIMED_OUT); `during` runs inside a hold, as another thread could meanwhile.
class HoldingHost final : public ReferenceHost {
 public:
  explicit HoldingHost(const test::Folder& folder)
      : endpoint_(folder.file("directory"), false), tables(*this), peers_(endpoint_, tables, 0) {}
  ~HoldingHost() { tables.failWaitingHolds(); }

  String8 ownEndpoint() override { return own; }
  sp<IVorrel> rootObject() override { return nullptr; }
  status_t ensureEndpoint() override { return own.empty() ? UNREACHABLE : OK; }
  sp<Peer> peerFor(std::string_view name) override {
    // Making a Peer may prune idle ones, whose connections end: that is what `making` stands for.
    if (making) making();
    return peers_.forEndpoint(name);
  }
  SentHold sendHold(Peer& peer, uint64_t id, status_t* status) override {
    ++tries;
    if (real) return ReferenceHost::sendHold(peer, id, status);
    if (during) std::exchange(during, nullptr)();
    if (!room) *status = TIMED_OUT;
    return room ? SentHold(on) : SentHold();
  }
  void dropDeferred(int64_t) override {}
  void holdWaiting(int64_t dueMs) override { dueAt = dueMs; }

  // A reference to object `id` of the third host, as it arrives from `from`.
  sp<IVorrel> arrive(Link& from, uint64_t id, std::string_view third = "host-2000000009") {
    Parcel parcel = arrivedReference(third, id);
    tables.takeIncoming(&parcel, from, nullptr);
    return parcel.readStrongVorrel();
  }

 private:
  EndpointState endpoint_;

 public:
  ReferenceTables tables;
  String8 own;  // the endpoint it answers at; none when empty
  sp<Link> on;
  bool room = false;
  bool real = false;  // the holds go to the real Peer instead
  std::function<void()> during;
  std::function<void()> making;
  int tries = 0;
  int64_t dueAt = 0;

 private:
  Peers peers_;
};

bool unreachable(const sp<IVorrel>& handle) {
  return static_cast<RemoteVorrel&>(*handle).unreachable();
}

// A Peer made for a new reference may prune an idle one whose connection ends there and then,
// and a connection's end takes the tables' lock: the Peer is had without it.
TEST(ReferenceTables, APeerMadeForAReferenceMayEndAnotherLink) {
  // Run afresh in a child of its own: the tests before it left threads in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EXIT(
      {
        ::alarm(20);  // held on its own lock, it would wait for ever
        test::Folder folder;
        std::atomic<bool> gone{false};
        sp<FakeLink> from = make<FakeLink>("host-2000000008", &gone);
        sp<FakeLink> ended = make<FakeLink>("host-2000000007", &gone);
        HoldingHost host(folder);
        host.on = make<FakeLink>("host-2000000009", &gone);
        host.room = true;
        host.making = [&] { host.tables.linkClosed(*ended); };
        const bool made = host.arrive(*from, 11) != nullptr;
        ::_exit(made ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A reference to the third host's object that arrives from another: its hold goes to the third.
class ThirdHostHolds : public testing::Test {
 protected:
  ThirdHostHolds() { host.on = third; }

  test::Folder folder;
  std::atomic<bool> gone{false};
  sp<FakeLink> from = make<FakeLink>("host-2000000008", &gone);
  sp<FakeLink> third = make<FakeLink>("host-2000000009", &gone);
  HoldingHost host{folder};
};

// A full queue keeps nobody waiting: the reference is there at once and its hold waits for the
// runtime's timer, which sends it once the queue has room; it is counted on the link it went by,
// and given back there exactly once.
TEST_F(ThirdHostHolds, AHoldWaitsForRoomAndIsCountedWhereItWent) {
  sp<IVorrel> handle = host.arrive(*from, 11);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(host.tables.waitingHoldCount(), 1u);
  EXPECT_NE(host.dueAt, 0);
  // The same reference again while its hold waits asks for no second one.
  EXPECT_EQ(host.arrive(*from, 11), handle);
  EXPECT_EQ(host.tries, 1);

  EXPECT_NE(host.tables.retryHolds(monotonicMs()), 0) << "still full: tried again later";
  host.room = true;
  EXPECT_EQ(host.tables.retryHolds(monotonicMs() + kHoldTimeout.count() / 2), 0);
  EXPECT_EQ(host.tables.waitingHoldCount(), 0u);
  EXPECT_FALSE(unreachable(handle));
  handle.clear();
  EXPECT_EQ(third->drops(), (std::vector<std::pair<uint64_t, uint32_t>>{{11, 1}}));
  EXPECT_TRUE(from->drops().empty()) << "the passer's own hold is its own to give back";
}

// A queue that stays full past kHoldTimeout fails the reference: calls on it fail at once, it is
// given back to nobody (nothing was counted), and its next arrival tries afresh. So does one
// beyond the holds that may wait.
TEST_F(ThirdHostHolds, AHoldWithoutRoomInTimeFailsItsReference) {
  sp<IVorrel> handle = host.arrive(*from, 12);
  host.tables.retryHolds(monotonicMs() + kHoldTimeout.count() / 2);
  EXPECT_FALSE(unreachable(handle)) << "failed before its time";
  EXPECT_EQ(host.tables.retryHolds(monotonicMs() + kHoldTimeout.count() + 1), 0);
  ASSERT_TRUE(unreachable(handle));
  Parcel data, reply;
  EXPECT_EQ(handle->invoke(1, data, &reply), UNREACHABLE);
  EXPECT_EQ(host.tables.importedCount(), 0u);

  host.room = true;
  sp<IVorrel> again = host.arrive(*from, 12);
  EXPECT_NE(again, handle);
  EXPECT_FALSE(unreachable(again));
  handle.clear();
  again.clear();
  EXPECT_EQ(third->drops(), (std::vector<std::pair<uint64_t, uint32_t>>{{12, 1}}))
      << "only the hold that went out is given back";

  host.room = false;
  std::vector<sp<IVorrel>> waiting;
  for (uint64_t id = 100; id < 100 + ReferenceTables::kMaxWaitingHolds; ++id) {
    waiting.push_back(host.arrive(*from, id));
  }
  sp<IVorrel> beyond = host.arrive(*from, 99);
  EXPECT_TRUE(unreachable(beyond));
  EXPECT_FALSE(unreachable(waiting.back()));
}

// A hold that reaches the host only after its reference failed meanwhile is given back on the
// link it went by, behind it: the host keeps no count that nobody will return.
TEST_F(ThirdHostHolds, AHoldThatLandsAfterItsReferenceFailedIsGivenBack) {
  host.room = true;
  sp<IVorrel> late;
  // While this hold is on its way, a second arrival's finds the queue full, waits, and fails.
  host.during = [&] {
    host.room = false;
    late = host.arrive(*from, 13);
    host.tables.retryHolds(monotonicMs() + kHoldTimeout.count() + 1);
    host.room = true;
  };
  sp<IVorrel> handle = host.arrive(*from, 13);
  ASSERT_EQ(handle, late);
  EXPECT_TRUE(unreachable(handle));
  EXPECT_EQ(third->drops(), (std::vector<std::pair<uint64_t, uint32_t>>{{13, 1}}));
  handle.clear();
  late.clear();
  EXPECT_EQ(third->drops().size(), 1u) << "given back twice";
}

// The real hold, to a listener whose queue is full (it listens with room for no one, and a
// connection waits in it): it waits for nobody, and once the listener takes the waiting ones,
// the runtime's next try goes out on a connection of its own, counted there.
TEST(ReferenceTables, AHoldToAFullQueueWaitsForNobody) {
  test::Folder folder;
  sockaddr_un address{};
  socklen_t length = 0;
  ASSERT_TRUE(socketAddress(folder.file("tarpit"), &address, &length));
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  UniqueFd queued[2];
  for (UniqueFd& fd : queued) {
    fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length);
  }
  std::atomic<bool> gone{false};
  sp<FakeLink> from = make<FakeLink>("host-2000000008", &gone);
  HoldingHost host(folder);
  host.real = true;
  sp<IVorrel> handle = host.arrive(*from, 14, "tarpit");
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(host.tables.waitingHoldCount(), 1u) << "the hold did not find the queue full";

  // What waits in the queue is taken (one fills a queue of none; the second found it full).
  ASSERT_EQ(::fcntl(listener.get(), F_SETFL, O_NONBLOCK), 0);
  while (UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC))) {
  }
  ASSERT_EQ(::fcntl(listener.get(), F_SETFL, 0), 0);
  EXPECT_EQ(host.tables.retryHolds(monotonicMs() + ReferenceTables::kFirstHoldRetryMs), 0);
  EXPECT_EQ(host.tables.waitingHoldCount(), 0u);
  UniqueFd taken(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(taken);
  FrameReader reader(FrameReader::Side::kServer);
  std::vector<FrameType> frames;
  while (frames.size() < 2) {
    Frame frame;
    const FrameReader::Result result = reader.next(&frame);
    if (result == FrameReader::Result::kFrame) {
      frames.push_back(frame.type);
      if (frame.type == FrameType::kHold) {
        EXPECT_EQ(frame.object, 14u);
      }
      continue;
    }
    ASSERT_EQ(result, FrameReader::Result::kIncomplete);
    size_t room = 0;
    uint8_t* space = reader.space(&room);
    pollfd in{taken.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&in, 1, 20000), 1);
    const ssize_t got = ::recv(taken.get(), space, room, 0);
    ASSERT_GT(got, 0);
    reader.commit(static_cast<size_t>(got));
  }
  EXPECT_EQ(frames, (std::vector<FrameType>{FrameType::kHello, FrameType::kHold}));
  EXPECT_FALSE(unreachable(handle));
}

// An object that says when it is destroyed.
class Watched final : public LocalVorrel {
 public:
  explicit Watched(bool* destroyed)
      : LocalVorrel(String16("test.IWatched")), destroyed_(destroyed) {}
  ~Watched() override { *destroyed_ = true; }

 protected:
  status_t onInvoke(uint32_t, const Parcel&, Parcel*, uint32_t) override { return UNKNOWN_CODE; }

 private:
  bool* const destroyed_;
};

// On the host's side, what a link gives back is never more than it was given: a drop that comes
// before its hold, or more than was held, takes nothing from the other holders, and a hold that
// lands after the object went counts nothing.
TEST(ReferenceTables, ADropNeverTakesMoreThanItsLinkHeld) {
  test::Folder folder;
  std::atomic<bool> gone{false};
  sp<FakeLink> first = make<FakeLink>("host-2000000008", &gone);
  sp<FakeLink> late = make<FakeLink>("host-2000000009", &gone);
  HoldingHost host(folder);
  host.own = String8("host-2000000007");
  bool destroyed = false;
  sp<IVorrel> object = make<Watched>(&destroyed);
  String8 endpoint;
  uint64_t id = 0;
  ASSERT_EQ(host.tables.addressOf(object, &endpoint, &id), OK);
  Parcel passed = arrivedReference(endpoint.view(), id);
  EXPECT_TRUE(host.tables.countOutgoing(passed, *first));
  object.clear();

  host.tables.dropCounted(*late, id, 5);
  EXPECT_FALSE(destroyed) << "a drop before its hold took another link's";
  host.tables.holdCounted(*late, id);
  host.tables.dropCounted(*late, id, 2);
  EXPECT_FALSE(destroyed) << "a drop of more than was held took another link's";
  EXPECT_EQ(late->exportsCounted.load(), 0u);
  host.tables.dropCounted(*first, id, 1);
  EXPECT_TRUE(destroyed);
  host.tables.holdCounted(*late, id);
  EXPECT_EQ(late->exportsCounted.load(), 0u) << "a late hold counted an object that is gone";
  EXPECT_EQ(host.tables.exportedCount(), 0u);
}

// What a reference was counted on comes back link by link when its handle goes: once per link,
// with all that link brought, whether one link brought it or several (the first link's count is
// kept apart from the others').
struct CountedCase {
  const char* name;
  std::vector<int> arrivals;    // the link each arrival comes by
  std::vector<uint32_t> given;  // what each link is given back
};

class ReferenceCounts : public testing::TestWithParam<CountedCase> {};

TEST_P(ReferenceCounts, ComeBackOnTheLinksThatBroughtThem) {
  test::Folder folder;
  std::atomic<bool> gone{false};
  HoldingHost host(folder);
  const std::string_view third = "host-2000000010";
  std::vector<sp<FakeLink>> links;
  for (size_t i = 0; i < GetParam().given.size(); ++i) {
    links.push_back(make<FakeLink>(std::string(third), &gone));
  }
  constexpr uint64_t kId = 11;
  sp<IVorrel> held;
  for (int link : GetParam().arrivals) {
    sp<IVorrel> handle = host.arrive(*links[link], kId, third);
    ASSERT_NE(handle, nullptr);
    if (held) {
      EXPECT_EQ(handle.get(), held.get()) << "one reference, one handle";
    }
    held = handle;
  }
  EXPECT_EQ(host.tables.importedCount(), 1u);
  EXPECT_EQ(host.tries, 0) << "a reference its host passed needs no hold of its own";
  held.clear();
  EXPECT_EQ(host.tables.importedCount(), 0u);
  for (size_t i = 0; i < links.size(); ++i) {
    std::vector<std::pair<uint64_t, uint32_t>> want;
    if (GetParam().given[i] != 0) want.push_back({kId, GetParam().given[i]});
    EXPECT_EQ(links[i]->drops(), want) << "link " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, ReferenceCounts,
    testing::Values(CountedCase{"OneLink", {0}, {1}}, CountedCase{"OneLinkTwice", {0, 0}, {2}},
                    CountedCase{"TwoLinks", {0, 1}, {1, 1}},
                    CountedCase{"ThreeLinksTheSecondTwice", {0, 1, 2, 1, 0}, {2, 2, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zyvel::ipc
