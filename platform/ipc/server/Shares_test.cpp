// SPDX-License-Identifier: MIT
#include "ipc/server/Shares.h"

#include <vector>

#include "gtest/gtest.h"

namespace zyvel::ipc {
namespace {

constexpr uid_t kOwn = 1000;
constexpr uid_t kRoot = 0;
constexpr uid_t kAlice = 2001;
constexpr uid_t kBob = 2002;

struct Waiter : RefBase {};

class SharesTest : public testing::Test {
 protected:
  explicit SharesTest(ServeOptions options = {}) { shares_.setLimits(options); }
  Shares::Charge admitted(uid_t uid) {
    Shares::Charge charge;
    EXPECT_TRUE(shares_.admit(uid, &charge)) << uid;
    return charge;
  }
  int trims_ = 0;
  Shares shares_{kOwn, [this] { ++trims_; }};
};

// How many connections each user gets, with two others and the own user and root.
TEST_F(SharesTest, ConnectionsAreSharedByOtherUsers) {
  shares_.setLimits(ServeOptions{.maxConnectionsPerUser = 2, .maxConnectionsOfOthers = 3});
  std::vector<Shares::Charge> held;
  struct Step {
    uid_t uid;
    bool admitted;
  };
  const Step steps[] = {
      {kAlice, true}, {kAlice, true}, {kAlice, false},                 // her own share
      {kBob, true},   {kBob, false},                                   // all others' share
      {kOwn, true},   {kOwn, true},   {kOwn, true},    {kRoot, true},  // neither bounds these
  };
  for (const Step& step : steps) {
    Shares::Charge charge;
    EXPECT_EQ(shares_.admit(step.uid, &charge), step.admitted) << step.uid;
    if (step.admitted) held.push_back(charge);
  }
  shares_.release(&held[0]);  // one of Alice's: a place for Bob
  Shares::Charge bob;
  EXPECT_TRUE(shares_.admit(kBob, &bob));
  Shares::Charge alice;
  EXPECT_FALSE(shares_.admit(kAlice, &alice)) << "the others' share is full again";
}

// Bytes beyond each connection's first 16 KiB are charged to its user, and an other user's
// also to all others; a user with nothing held always gets one largest call.
TEST_F(SharesTest, BytesAreChargedBeyondEachConnectionsAllowance) {
  constexpr size_t kAllowance = kConnectionAllowanceBytes;
  shares_.setLimits(ServeOptions{.bytesPerUser = 100, .bytesOfOthers = 150});
  Shares::Charge own = admitted(kOwn);
  Shares::Charge alice1 = admitted(kAlice);
  Shares::Charge alice2 = admitted(kAlice);
  Shares::Charge bob = admitted(kBob);

  EXPECT_TRUE(shares_.grant(&own, kAllowance)) << "free";
  EXPECT_EQ(shares_.chargedBytes(), 0u);
  EXPECT_TRUE(shares_.grant(&alice1, kAllowance + 1000)) << "her first: one largest call fits";
  EXPECT_EQ(shares_.chargedBytes(), 1000u);
  EXPECT_FALSE(shares_.grant(&alice2, kAllowance + 1)) << "beyond her share";
  EXPECT_TRUE(shares_.grant(&alice2, kAllowance)) << "within the allowance";
  EXPECT_TRUE(shares_.grant(&bob, kAllowance + 1000)) << "his first";
  EXPECT_TRUE(shares_.grant(&own, kAllowance + 100)) << "the own user: its own share only";
  EXPECT_FALSE(shares_.grant(&own, kAllowance + 101));
  EXPECT_EQ(shares_.chargedBytes(), 2100u);

  // Freed: paused connections learn of it by the count of falls.
  const uint64_t falls = shares_.fallsSoFar();
  EXPECT_TRUE(shares_.recharge(&alice1, kAllowance + 10));
  EXPECT_NE(shares_.fallsSoFar(), falls);
  EXPECT_FALSE(shares_.recharge(&alice1, kAllowance + 10)) << "no change";
  EXPECT_FALSE(shares_.grant(&alice2, kAllowance + 100)) << "the others' share: 1010 held";
  shares_.release(&bob);
  EXPECT_TRUE(shares_.grant(&alice2, kAllowance + 90));
  EXPECT_EQ(shares_.chargedBytes(), 10u + 90u + 100u);
}

TEST_F(SharesTest, TrimIsDueOnceHighBytesFallLow) {
  Shares::Charge own = admitted(kOwn);
  ASSERT_TRUE(shares_.grant(&own, Shares::kTrimAfterBytes + kConnectionAllowanceBytes));
  EXPECT_EQ(trims_, 0);
  EXPECT_TRUE(shares_.recharge(&own, Shares::kTrimBelowBytes + kConnectionAllowanceBytes + 1));
  EXPECT_EQ(trims_, 0) << "not low enough yet";
  shares_.release(&own);
  EXPECT_EQ(trims_, 1);
  EXPECT_FALSE(shares_.takeTrimWanted(0, 1)) << "bytes were high a moment ago";
  EXPECT_TRUE(shares_.takeTrimWanted(INT64_MAX, 1));
  EXPECT_FALSE(shares_.takeTrimWanted(INT64_MAX, 1)) << "taken";
}

// Who may start a call with 8 threads, 2 of them kept for users with no call going.
TEST_F(SharesTest, ReservedThreadsServeOnlyUsersWithNoCallGoing) {
  shares_.setLimits(ServeOptions{.maxThreads = 8, .reservedThreads = 2});
  Shares::Charge alice = admitted(kAlice);
  Shares::Charge bob = admitted(kBob);
  Shares::Charge carol = admitted(kOwn);
  bool first = false;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(shares_.startCall(*alice.user, &first)) << i;
    EXPECT_EQ(first, i == 0);
  }
  EXPECT_FALSE(shares_.startCall(*alice.user, &first)) << "the last two are kept";
  EXPECT_TRUE(shares_.startCall(*bob.user, &first)) << "none of his going";
  EXPECT_TRUE(shares_.startCall(*carol.user, &first));
  EXPECT_EQ(shares_.busy(), 8u);
  shares_.endCall(*alice.user);
  EXPECT_FALSE(shares_.startCall(*alice.user, &first)) << "still above her share";
  shares_.endCall(*bob.user);
  EXPECT_TRUE(shares_.startCall(*bob.user, &first));
}

// The fair share: with 8 threads (2 kept, at most 16 in service), users holding `running`
// threads (Alice, Bob, the own user) and `waiting` a call each where marked, may `asker` start?
struct ShareCase {
  const char* name;
  unsigned running[3];
  bool waiting[3];
  int asker;
  bool mayStart;
};

class FairShares : public SharesTest, public testing::WithParamInterface<ShareCase> {};

TEST_P(FairShares, DecideWhoMayStart) {
  const ShareCase& c = GetParam();
  Shares::Charge users[3] = {admitted(kAlice), admitted(kBob), admitted(kOwn)};
  bool first = false;
  shares_.setLimits(ServeOptions{.maxThreads = 1000, .reservedThreads = 0});
  for (int u = 0; u < 3; ++u) {
    for (unsigned i = 0; i < c.running[u]; ++i)
      ASSERT_TRUE(shares_.startCall(*users[u].user, &first));
  }
  shares_.setLimits(ServeOptions{.maxThreads = 8, .reservedThreads = 2});
  for (int u = 0; u < 3; ++u) {
    if (c.waiting[u]) {
      ASSERT_FALSE(shares_.waitForThread(make<Waiter>(), *users[u].user)) << u;
    }
  }
  EXPECT_EQ(shares_.mayStart(*users[c.asker].user), c.mayStart);
  EXPECT_EQ(shares_.startCall(*users[c.asker].user, &first), c.mayStart);
}

constexpr int kA = 0, kB = 1, kO = 2;
INSTANTIATE_TEST_SUITE_P(
    Threads, FairShares,
    testing::Values(ShareCase{"AnyoneShortOfTheReserve", {5, 0, 0}, {}, kA, true},
                    ShareCase{"TheReserveIsKeptFromAUserWithCallsGoing", {6, 0, 0}, {}, kA, false},
                    ShareCase{"TheReserveServesAUserWithNone", {6, 0, 0}, {}, kB, true},
                    ShareCase{"AloneAUserNeverGrowsPastMax", {8, 0, 0}, {}, kA, false},
                    ShareCase{"BelowItsShareAUserGrowsPastMax", {8, 1, 0}, {}, kB, true},
                    ShareCase{"AboveItsShareItDoesNot", {8, 1, 0}, {}, kA, false},
                    ShareCase{"AtItsShareItStops", {7, 7, 0}, {}, kB, false},
                    ShareCase{"TheOwnUserIsAUserLikeTheOthers", {7, 7, 0}, {}, kO, true},
                    ShareCase{"ThreeUsersShareAlike", {5, 4, 4}, {}, kB, true},
                    ShareCase{"NeverPastTwiceMax", {10, 6, 0}, {}, kO, false}),
    [](const auto& info) { return info.param.name; });

// At the bound, a call that ends goes to the waiting user with the fewest threads, and one that
// holds more than its share starts none while that one waits.
TEST_F(SharesTest, AWaitingUserBelowItsShareGoesFirst) {
  Shares::Charge alice = admitted(kAlice);
  Shares::Charge bob = admitted(kBob);
  Shares::Charge own = admitted(kOwn);
  bool first = false;
  shares_.setLimits(ServeOptions{.maxThreads = 1000, .reservedThreads = 0});
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(shares_.startCall(*alice.user, &first));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(shares_.startCall(*bob.user, &first));
  shares_.setLimits(ServeOptions{.maxThreads = 8, .reservedThreads = 2});
  sp<Waiter> bobs[2] = {make<Waiter>(), make<Waiter>()};
  sp<Waiter> owns = make<Waiter>();
  ASSERT_FALSE(shares_.waitForThread(bobs[0], *bob.user));
  ASSERT_FALSE(shares_.waitForThread(bobs[1], *bob.user));
  ASSERT_FALSE(shares_.waitForThread(owns, *own.user));
  shares_.endCall(*alice.user);
  EXPECT_FALSE(shares_.startCall(*alice.user, &first)) << "above her share, others below wait";
  std::vector<sp<RefBase>> woken = shares_.wakeWaiting();
  ASSERT_EQ(woken.size(), 1u) << "one call ended: one woken";
  EXPECT_EQ(woken[0].get(), owns.get()) << "none of its own going";
  ASSERT_TRUE(shares_.startCall(*own.user, &first));
  shares_.endCall(*own.user);  // two users left: Bob below his share of 15
  woken = shares_.wakeWaiting();
  ASSERT_EQ(woken.size(), 1u);
  EXPECT_EQ(woken[0].get(), bobs[0].get()) << "in the order his came";
}

TEST_F(SharesTest, ASmallPoolKeepsAtMostAQuarter) {
  shares_.setLimits(ServeOptions{.maxThreads = 3, .reservedThreads = 4});
  Shares::Charge alice = admitted(kAlice);
  bool first = false;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(shares_.startCall(*alice.user, &first)) << i;
}

// A waiting connection is handed back when a call ends and it may start one.
TEST_F(SharesTest, AWaitingConnectionIsWokenWhenACallEnds) {
  shares_.setLimits(ServeOptions{.maxThreads = 1, .reservedThreads = 0});
  Shares::Charge alice = admitted(kAlice);
  bool first = false;
  ASSERT_TRUE(shares_.startCall(*alice.user, &first));
  sp<Waiter> waiter = make<Waiter>();
  ASSERT_FALSE(shares_.startCall(*alice.user, &first));
  ASSERT_FALSE(shares_.waitForThread(waiter, *alice.user));
  EXPECT_TRUE(shares_.wakeWaiting().empty()) << "no call ended";
  shares_.endCall(*alice.user);
  const std::vector<sp<RefBase>> woken = shares_.wakeWaiting();
  ASSERT_EQ(woken.size(), 1u);
  EXPECT_EQ(woken.front().get(), waiter.get());
  EXPECT_TRUE(shares_.wakeWaiting().empty());
}

// A call refused a thread, and a call that ends and finds nobody waiting yet, before the first
// is in the list: the refused one must not wait for a later call to end.
TEST_F(SharesTest, ACallThatEndsBeforeTheRefusedOneWaitsIsNotMissed) {
  shares_.setLimits(ServeOptions{.maxThreads = 1, .reservedThreads = 0});
  // Two connections of one user, so that the second is refused: a user alone has no share
  // to grow into.
  Shares::Charge alice = admitted(kAlice);
  Shares::Charge alice2 = admitted(kAlice);
  bool first = false;
  ASSERT_TRUE(shares_.startCall(*alice.user, &first));
  ASSERT_FALSE(shares_.startCall(*alice2.user, &first));
  shares_.endCall(*alice.user);
  EXPECT_TRUE(shares_.wakeWaiting().empty()) << "nobody waits yet";
  EXPECT_TRUE(shares_.waitForThread(make<Waiter>(), *alice2.user)) << "to be tried again at once";
  EXPECT_TRUE(shares_.wakeWaiting().empty()) << "and not also queued";
}

// A user's descriptors are counted across its connections; a connection that would take the
// user beyond the share is refused and its count stays, and a closed one gives its count back.
TEST_F(SharesTest, DescriptorsAreSharedByAUsersConnections) {
  shares_.setLimits(ServeOptions{.descriptorsPerUser = 10});
  Shares::Charge a = admitted(kAlice);
  Shares::Charge b = admitted(kAlice);
  Shares::Charge bob = admitted(kBob);
  EXPECT_TRUE(shares_.holdDescriptors(&a, 6));
  EXPECT_TRUE(shares_.holdDescriptors(&b, 4));
  EXPECT_FALSE(shares_.holdDescriptors(&b, 5));
  EXPECT_TRUE(shares_.holdDescriptors(&bob, 10));  // Bob's own share
  EXPECT_TRUE(shares_.holdDescriptors(&a, 2));     // fewer always fits
  EXPECT_TRUE(shares_.holdDescriptors(&b, 8));
  shares_.release(&a);
  Shares::Charge c = admitted(kAlice);
  EXPECT_TRUE(shares_.holdDescriptors(&c, 2));
  EXPECT_FALSE(shares_.holdDescriptors(&c, 3));
  shares_.release(&b);
  shares_.release(&c);
  shares_.release(&bob);
}

}  // namespace
}  // namespace zyvel::ipc
