// SPDX-License-Identifier: MIT
#include "Policy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

namespace zyvel {
namespace {

// Two users, whatever the machine has.
bool fakeUsers(const char* name, uid_t* uid) {
  if (strcmp(name, "alice") == 0) {
    *uid = 1001;
    return true;
  }
  if (strcmp(name, "nobody") == 0) {
    *uid = 65534;
    return true;
  }
  // With *uid unset, parseAllowRule has to go by the result alone.
  return false;
}

// One word and what parsing it must give: uid, pattern and prefix count when ok is true, why when
// it is false.
struct AllowCase {
  const char* name;
  const char* word;
  bool ok;
  uid_t uid;
  std::u16string pattern;
  bool prefix;
  const char* why;  // for a word refused
};

// GoogleTest finds this by argument-dependent lookup and prints a case by its name instead of its
// bytes.
void PrintTo(const AllowCase& c, std::ostream* os) { *os << c.name; }

class AllowWord : public testing::TestWithParam<AllowCase> {};

TEST_P(AllowWord, IsReadOrRefused) {
  const AllowCase& c = GetParam();
  // Values unlike a default Rule, so that both a reset and a partial write by a refused word would
  // show.
  const RegistrationPolicy::Rule untouched{7, String16("kept"), false};
  RegistrationPolicy::Rule rule = untouched;
  std::string why;
  // A mismatch ends the case here, since the checks below depend on which way the parse went; the
  // reason is printed for a word refused by surprise.
  ASSERT_EQ(parseAllowRule(c.word, fakeUsers, &rule, &why), c.ok) << why;
  if (!c.ok) {
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(rule.uid, untouched.uid);
    EXPECT_EQ(rule.pattern, untouched.pattern);
    return;
  }
  EXPECT_EQ(rule.uid, c.uid);
  // Compared as UTF-16: the two UTF-8 bytes of the accented letter in NonAscii must arrive as one
  // unit.
  EXPECT_EQ(rule.pattern.view(), c.pattern);
  EXPECT_EQ(rule.prefix, c.prefix);
}

// The uid rows sit on both sides of the limit: 4294967294 is the last one accepted and 4294967295
// the first refused, while the twenty-digit one would not fit 64 bits if it were read to its end.
// The closing lambda makes each name part of a test name, so names must be unique and free of
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Words, AllowWord,
    testing::Values(
        AllowCase{"UserAndPrefix", "nobody:sample.*", true, 65534, u"sample.", true, ""},
        AllowCase{"UidAndName", "1000:backup", true, 1000, u"backup", false, ""},
        AllowCase{"Root", "0:x", true, 0, u"x", false, ""},
        AllowCase{"ColonInThePattern", "alice:a:b", true, 1001, u"a:b", false, ""},
        AllowCase{"EveryName", "alice:*", true, 1001, u"", true, ""},
        AllowCase{"NonAscii", "alice:caf\xc3\xa9", true, 1001, u"caf\u00e9", false, ""},
        AllowCase{"LargestUid", "4294967294:x", true, 4294967294u, u"x", false, ""},
        AllowCase{"NoColon", "alice", false, 0, u"", false, "not USER:PATTERN"},
        AllowCase{"NoUser", ":x", false, 0, u"", false, "not USER:PATTERN"},
        AllowCase{"Empty", "", false, 0, u"", false, "not USER:PATTERN"},
        AllowCase{"UnknownUser", "bob:x", false, 0, u"", false, "no user named bob"},
        AllowCase{"NoPattern", "alice:", false, 0, u"", false, "no pattern after the ':'"},
        AllowCase{"StarInside", "alice:a*b", false, 0, u"", false,
                  "a '*' may only end the pattern"},
        AllowCase{"TwoStars", "alice:a**", false, 0, u"", false, "a '*' may only end the pattern"},
        AllowCase{"NoOnesUid", "4294967295:x", false, 0, u"", false,
                  "the uid 4294967295 is out of range"},
        AllowCase{"HugeUid", "99999999999999999999:x", false, 0, u"", false,
                  "the uid 99999999999999999999 is out of range"}),
    [](const auto& info) { return info.param.name; });

// Both rules of 1001 stay in force, one by prefix and one by exact name, and neither 1002's rule
// nor 1001's reaches another uid.
TEST(RegistrationPolicy, RulesOfOneUserAddUp) {
  RegistrationPolicy policy;
  EXPECT_TRUE(policy.empty());
  policy.allow({1001, String16("a."), true});
  policy.allow({1001, String16("b"), false});
  policy.allow({1002, String16("c"), false});
  EXPECT_FALSE(policy.empty());
  EXPECT_TRUE(policy.allows(1001, String16("a.x")));
  EXPECT_TRUE(policy.allows(1001, String16("b")));
  EXPECT_FALSE(policy.allows(1001, String16("c")));
  EXPECT_TRUE(policy.allows(1002, String16("c")));
  EXPECT_FALSE(policy.allows(1003, String16("a.x")));
}

// Asks the machine's real user database, so it needs a root entry with uid 0.
TEST(LookUpUser, FindsRootAndNoStranger) {
  // Starting from 77 shows that the 0 below was written by the lookup.
  uid_t uid = 77;
  ASSERT_TRUE(lookUpUser("root", &uid));
  EXPECT_EQ(uid, 0u);
  uid = 77;
  EXPECT_FALSE(lookUpUser("zyvel-no-such-user", &uid));
  // A failed lookup must leave the caller's uid as it was.
  EXPECT_EQ(uid, 77u);
}

}  // namespace
}  // namespace zyvel
