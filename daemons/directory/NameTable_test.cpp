// SPDX-License-Identifier: MIT
#include "NameTable.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace zyvel {
namespace {

// Puts NameTable and a std::map through the same insertions, lookups and removals and compares the
// two after each phase, so that the map settles what the right answer is. Names are a fixed prefix
// and a decimal number, which sort digit by digit and not by value: "bulk.10" comes before
// "bulk.2". The test's parameter sets the order in which names arrive, and so how blocks fill,
// split and pass names to their neighbours.
String16 nameOf(unsigned n) {
  std::string text = "bulk." + std::to_string(n);
  return String16(std::u16string(text.begin(), text.end()));
}

// The table against an ordered map, through inserts, removals and lookups many blocks deep.
void expectSame(const NameTable<int>& table, const std::map<String16, int>& model) {
  ASSERT_EQ(table.size(), model.size());
  auto m = model.begin();
  for (const auto& [name, value] : table) {
    ASSERT_TRUE(m != model.end());
    EXPECT_EQ(name, m->first);
    EXPECT_EQ(value, m->second);
    ++m;
  }
  EXPECT_TRUE(m == model.end());
}

struct Order {
  const char* name;
  unsigned seed;  // 0: in increasing number, which is not the names' order
};

class NameTableAsAMap : public testing::TestWithParam<Order> {};

TEST_P(NameTableAsAMap, KeepsOrderAndBoundsThroughChanges) {
  constexpr unsigned kNames = 3000;  // some twenty blocks and more
  NameTable<int> table;
  std::map<String16, int> model;
  std::mt19937 random(GetParam().seed);
  // Random picks fall in 0 to 5999 and can repeat; a repeat must be refused by both containers and
  // leave the first value in place.
  auto pick = [&](unsigned i) { return GetParam().seed == 0 ? i : random() % (2 * kNames); };
  for (unsigned i = 0; i < kNames; ++i) {
    const String16 name = nameOf(pick(i));
    const bool added = model.emplace(name, static_cast<int>(i)).second;
    EXPECT_EQ(table.emplace(name, static_cast<int>(i)).second, added);
  }
  expectSame(table, model);
  // Bounds and lookups, of names there and not there.
  for (unsigned i = 0; i < 2 * kNames + 2; i += 7) {
    const String16 name = nameOf(i);
    auto lower = table.lower_bound(name);
    auto upper = table.upper_bound(name);
    auto mLower = model.lower_bound(name);
    auto mUpper = model.upper_bound(name);
    EXPECT_EQ(lower == table.end(), mLower == model.end());
    if (mLower != model.end() && lower != table.end()) {
      EXPECT_EQ(lower->first, mLower->first);
    }
    EXPECT_EQ(upper == table.end(), mUpper == model.end());
    if (mUpper != model.end() && upper != table.end()) {
      EXPECT_EQ(upper->first, mUpper->first);
    }
    EXPECT_EQ(table.count(name), model.count(name));
  }
  // Removals one by one, by name and while walking, down to none.
  for (unsigned i = 0; i < 2 * kNames; i += 3) {
    EXPECT_EQ(table.erase(nameOf(i)), model.erase(nameOf(i)));
  }
  expectSame(table, model);
  for (auto it = table.begin(); it != table.end();) {
    if (it->second % 2 == 0) {
      // The model goes first: it->first lies inside the table, and the table's erase destroys or
      // overwrites it.
      model.erase(it->first);
      it = table.erase(it);
    } else {
      ++it;
    }
  }
  expectSame(table, model);
  for (auto it = table.begin(); it != table.end();) it = table.erase(it);
  EXPECT_TRUE(table.empty());
  // This holds once the last block itself is gone: with an empty block left behind, end() would be
  // block 1, slot 0, and begin() block 0, slot 0.
  EXPECT_TRUE(table.begin() == table.end());
  EXPECT_TRUE(table.find(nameOf(1)) == table.end());
}

INSTANTIATE_TEST_SUITE_P(Orders, NameTableAsAMap,
                         testing::Values(Order{"Increasing", 0}, Order{"Random", 7},
                                         Order{"OtherRandom", 1234}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zyvel
