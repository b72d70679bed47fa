// SPDX-License-Identifier: MIT
// The per-user byte budgets, without a directory: each user's own limit, the pool that all
// other users share, and root and the owner outside it.
#include "Budget.h"

#include <gtest/gtest.h>

namespace zyvel {
namespace {

constexpr uid_t kOwner = 1000;
constexpr size_t kPerUser = 1000;

TEST(UserBudgets, EachUserHasItsOwnLimit) {
  UserBudgets budgets(kOwner, kPerUser);
  EXPECT_TRUE(budgets.charge(2000, 600));
  EXPECT_FALSE(budgets.charge(2000, 401)) << "nothing of a charge beyond the limit is kept";
  EXPECT_EQ(budgets.used(2000), 600u);
  EXPECT_TRUE(budgets.charge(2000, 400));
  EXPECT_FALSE(budgets.charge(2000, 1));
  EXPECT_TRUE(budgets.charge(2001, kPerUser)) << "another user's share";
  budgets.release(2000, 1000);
  EXPECT_EQ(budgets.used(2000), 0u);
  EXPECT_EQ(budgets.takeReleased(), 1000u);
  EXPECT_EQ(budgets.takeReleased(), 0u);
  EXPECT_TRUE(budgets.charge(2000, kPerUser)) << "given back, it may be taken again";
  EXPECT_FALSE(budgets.charge(2002, kPerUser + 1));
}

TEST(UserBudgets, OtherUsersShareAPoolThatRootAndTheOwnerStandOutside) {
  UserBudgets budgets(kOwner, kPerUser);
  for (uid_t u = 0; u < UserBudgets::kOthersShare; ++u) {
    ASSERT_TRUE(budgets.charge(5000 + u, kPerUser)) << u;
  }
  EXPECT_FALSE(budgets.charge(6000, 1)) << "the pool is full";
  EXPECT_TRUE(budgets.charge(0, kPerUser)) << "root is not of the pool";
  EXPECT_TRUE(budgets.charge(kOwner, kPerUser)) << "nor the directory's own user";
  EXPECT_FALSE(budgets.charge(0, 1)) << "but each has its own limit";
  budgets.release(5000, 10);
  EXPECT_TRUE(budgets.charge(6000, 10));
  EXPECT_FALSE(budgets.charge(6001, 1));
}

TEST(UserBudgets, ReleasingMoreThanWasChargedGivesBackOnlyWhatWas) {
  UserBudgets budgets(kOwner, kPerUser);
  ASSERT_TRUE(budgets.charge(2000, 10));
  budgets.release(2000, 50);
  budgets.release(2003, 50);
  EXPECT_EQ(budgets.used(2000), 0u);
  EXPECT_EQ(budgets.takeReleased(), 10u);
  for (uid_t u = 0; u < UserBudgets::kOthersShare; ++u) {
    ASSERT_TRUE(budgets.charge(5000 + u, kPerUser)) << "the pool was not underflowed: " << u;
  }
  EXPECT_FALSE(budgets.charge(6000, 1));
}

}  // namespace
}  // namespace zyvel
