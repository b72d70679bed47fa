// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "FakeServices.h"
#include "olvet.h"

namespace zyvel {
namespace {

using test::Args;
using test::printed;

// Checks how argument text becomes parcel values, from the number parser through the nullable
// string to the whole intent record. The record tests set getopt's global optind by hand, run the
// scan over a made-up command line, then compare both the printed parcel and the place where
// optind stopped. That position matters as much as the values, since the call command goes on
// reading from it.
struct NumberCase {
  const char* text;
  int32_t value;
};

// One sign at most is accepted, digits are decimal only, and parsing stops at the first other
// character, so "0x10" is 0 and "010" is 10. Values wrap modulo 2^32: 2147483648 becomes the
// smallest int32, and -2147483649 comes round to 2147483647.
TEST(ParseInt32, FollowsAtoiAndWraps) {
  const NumberCase cases[] = {
      {"0", 0},
      {"7", 7},
      {"-1", -1},
      {"+5", 5},
      {"  \t\n\v\f\r42", 42},
      {"12abc", 12},
      {"x", 0},
      {"", 0},
      {"-", 0},
      {"+-5", 0},
      {"--5", 0},
      {"- 5", 0},
      {"0x10", 0},
      {"010", 10},
      {"1 2", 1},
      {"2147483647", 2147483647},
      {"2147483648", -2147483647 - 1},
      {"-2147483648", -2147483647 - 1},
      {"-2147483649", 2147483647},
      {"4294967295", -1},
      {"4294967296", 0},
      {"4294967297", 1},
      {"-4294967295", 1},
      {"99999999999999999999999999", -469762049},
  };
  for (const NumberCase& c : cases) EXPECT_EQ(parseInt32(c.text), c.value) << '"' << c.text << '"';
}

TEST(WriteNullableString, AbsentIsMinusOnePresentIsString) {
  Parcel parcel;
  EXPECT_EQ(writeNullableString(parcel, nullptr), OK);
  EXPECT_EQ(writeNullableString(parcel, "x\xc3\xa9"), OK);
  // Absence is a bare -1 with no string after it. The two UTF-8 bytes of the e-acute arrive as a
  // single UTF-16 unit.
  EXPECT_EQ(printed(parcel), "Parcel(i32 -1, s16 \"x\\u00e9\")");
}

struct IntentCase {
  const char* name;
  std::vector<std::string> args;  // what follows "intent"
  std::string record;             // the parcel after the scan
  int consumed;                   // arguments the scan took
};

void PrintTo(const IntentCase& c, std::ostream* os) { *os << c.name; }

class IntentScan : public testing::TestWithParam<IntentCase> {};

TEST_P(IntentScan, WritesTheRecordAndStopsWhereItShould) {
  const IntentCase& c = GetParam();
  // Copied before the scan, because strtok_r writes terminators into the words it splits.
  std::vector<std::string> words = {"olvet", "call", "s", "1", "intent"};
  words.insert(words.end(), c.args.begin(), c.args.end());
  Args args(words);
  Parcel request;
  // Index 5 is the first word after "intent", where the call command would have left optind.
  optind = 5;
  EXPECT_EQ(writeIntentRecord(request, args.argc(), args.argv()), OK);
  EXPECT_EQ(printed(request), "Parcel(" + c.record + ")");
  EXPECT_EQ(optind, 5 + c.consumed);
}

// The record with nothing filled in: action, data, type, launch flags and component, then a 0 and
// a -1 that no key can change.
const char kNone[] = "i32 -1, i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1";

// A key without a value counts as absent, not as an empty string, and it clears an earlier value,
// as "data" does after "data=a". Runs of '=' act as one separator, so "==data===v==w" sets data to
// "v" and drops the w. Unknown keys are consumed without effect, which is how "i32" and "5" get
// swallowed. Only an argument that yields no key, empty or all '=', stops the scan, and it is not
// counted as consumed.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntentScan,
    testing::Values(
        IntentCase{"Alone", {}, kNone, 0},
        IntentCase{
            "EveryKey",
            {"action=A", "data=D", "type=T", "launchFlags=16", "component=C", "categories=x,y"},
            "s16 \"A\", s16 \"D\", s16 \"T\", i32 16, s16 \"C\", i32 0, i32 -1",
            6},
        IntentCase{"SecondSeparatorEndsTheValue",
                   {"action=X=Y"},
                   "s16 \"X\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1",
                   1},
        IntentCase{"RunsOfSeparators",
                   {"==data===v==w"},
                   "i32 -1, s16 \"v\", i32 -1, i32 0, i32 -1, i32 0, i32 -1",
                   1},
        IntentCase{"KeyWithoutSeparator", {"action"}, kNone, 1},
        IntentCase{"KeyWithoutValue", {"action="}, kNone, 1},
        IntentCase{"LeadingSeparator", {"=action"}, kNone, 1},
        IntentCase{"LaunchFlagsHex", {"launchFlags=0x10"}, kNone, 1},
        IntentCase{"LaunchFlagsNegative",
                   {"launchFlags=-1"},
                   "i32 -1, i32 -1, i32 -1, i32 -1, i32 -1, i32 0, i32 -1",
                   1},
        IntentCase{"LaunchFlagsWraps",
                   {"launchFlags=4294967295"},
                   "i32 -1, i32 -1, i32 -1, i32 -1, i32 -1, i32 0, i32 -1",
                   1},
        IntentCase{"LaunchFlagsWithoutValue", {"launchFlags=9", "launchFlags"}, kNone, 2},
        IntentCase{"LaterValueWins",
                   {"type=a", "type=b"},
                   "i32 -1, i32 -1, s16 \"b\", i32 0, i32 -1, i32 0, i32 -1",
                   2},
        IntentCase{"LaterAbsenceWins", {"data=a", "data"}, kNone, 2},
        IntentCase{"UnknownAndCaseDifferentKeysIgnored",
                   {"Action=A", "extra=1", "launchflags=3"},
                   kNone,
                   3},
        IntentCase{"SwallowsLaterWords",
                   {"action=X", "i32", "5", "intent", "s16", "hi"},
                   "s16 \"X\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1",
                   6},
        IntentCase{"StopsAtSeparatorsOnly",
                   {"action=X", "==", "data=D"},
                   "s16 \"X\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1",
                   1},
        IntentCase{"StopsAtEmptyArgument", {"", "action=X"}, kNone, 0},
        IntentCase{"NonAsciiValue",
                   {"component=\xc3\xa9\xf0\x9f\x98\x80"},
                   "i32 -1, i32 -1, i32 -1, i32 0, s16 \"\\u00e9\\ud83d\\ude00\", i32 0, i32 -1",
                   1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zyvel
