// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "FakeServices.h"
#include "olvet.h"
#include "zyvelctl.h"

namespace zyvel::ctl {
namespace {

using test::Args;
using test::FakeDirectory;
using test::FakeService;

// Used both for the fake service and for the token the test writes, because the compared bytes
// include the token.
const String16 kDescriptor("zyvel.test.IThing");

// One row of the table: words that must give olvet's bytes when error is empty, or else must be
// refused with exactly that message.
struct WordsCase {
  const char* name;
  std::vector<std::string> words;
  std::string error;  // empty: accepted
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const WordsCase& c, std::ostream* os) { *os << c.name; }

// What olvet sends for these words, as a service receives it.
std::string olvetRequest(const std::vector<std::string>& words) {
  // Runs olvet's own code in this process against a fake directory holding one service, then takes
  // the bytes that service recorded. The expected value is thus olvet's real output, not a copy of
  // the layout kept by hand.
  sp<FakeService> service = make<FakeService>(kDescriptor);
  sp<FakeDirectory> directory = make<FakeDirectory>();
  (void)directory->registerService(String16("thing"), service);
  std::vector<std::string> argv = {"olvet", "call", "thing", "1"};
  argv.insert(argv.end(), words.begin(), words.end());
  Args args(argv);
  const test::Captured run =
      test::capture([&] { return runOlvet(directory, args.argc(), args.argv()); });
  // An EXPECT, since the ASSERT macros return without a value and cannot be used in a function
  // that returns a string.
  EXPECT_EQ(run.status, 0) << run.err;
  // The length is passed along because a request can hold zero bytes, at which a plain C string
  // would end.
  return std::string(reinterpret_cast<const char*>(service->request.bytes()),
                     service->request.byteCount());
}

class ArgumentWords : public testing::TestWithParam<WordsCase> {};

// The words zyvelctl takes make the very request olvet makes; the others are refused with a
// reason, before any call.
TEST_P(ArgumentWords, MakeOlvetsRequestOrAreRefused) {
  const WordsCase& c = GetParam();
  Words words;
  for (const std::string& w : c.words) words.push_back(w.c_str());
  Parcel request;
  ASSERT_EQ(request.writeInterfaceToken(kDescriptor), OK);
  std::string error;
  const bool taken = writeArgumentWords(&request, words, 0, &error);
  if (!c.error.empty()) {
    EXPECT_FALSE(taken);
    EXPECT_EQ(error, c.error);
    return;
  }
  ASSERT_TRUE(taken) << error;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(request.bytes()), request.byteCount()),
            olvetRequest(c.words));
}

INSTANTIATE_TEST_SUITE_P(
    Words, ArgumentWords,
    testing::Values(
        WordsCase{"None", {}, ""},
        WordsCase{"EveryKind", {"i32", "-7", "s16", "caf\xc3\xa9 \xf0\x9f\x98\x80", "null"}, ""},
        WordsCase{"Extremes", {"i32", "-2147483648", "i32", "2147483647", "i32", "+5"}, ""},
        WordsCase{"EmptyString", {"s16", ""}, ""}, WordsCase{"InvalidUtf8", {"s16", "a\xff"}, ""},
        WordsCase{"IntentFull",
                  {"intent", "action=view", "data=content://notes/7", "type=text/plain",
                   "launchFlags=16", "component=a/.B", "categories=x,y"},
                  ""},
        WordsCase{"IntentEmpty", {"i32", "1", "intent"}, ""},
        WordsCase{"IntentKeyTwice", {"intent", "action=a", "action=b"}, ""},
        WordsCase{"NotANumber", {"i32", "x"}, "i32 'x' is not a 32-bit integer"},
        WordsCase{"TrailingLetters", {"i32", "12abc"}, "i32 '12abc' is not a 32-bit integer"},
        WordsCase{"TooLarge", {"i32", "2147483648"}, "i32 '2147483648' is not a 32-bit integer"},
        WordsCase{"Empty", {"i32", ""}, "i32 '' is not a 32-bit integer"},
        WordsCase{"Spaces", {"i32", " 5"}, "i32 ' 5' is not a 32-bit integer"},
        WordsCase{"NoInteger", {"i32"}, "i32 needs a value"},
        WordsCase{"NoString", {"null", "s16"}, "s16 needs a value"},
        WordsCase{
            "UnknownWord",
            {"I32", "5"},
            "unknown argument word 'I32' (i32, i64, s16, bool, f64, bytes, fd, null, intent)"},
        WordsCase{"WordAfterIntent",
                  {"intent", "action=a", "i32", "5"},
                  "'i32' is not KEY=VALUE (an intent takes every word after it)"},
        WordsCase{"UnknownKey",
                  {"intent", "colour=red"},
                  "no intent key 'colour' (action, data, type, launchFlags, component, "
                  "categories)"},
        WordsCase{"EmptyValue",
                  {"intent", "action="},
                  "'action=' is not KEY=VALUE (an intent "
                  "takes every word after it)"},
        WordsCase{"NoKey",
                  {"intent", "=view"},
                  "'=view' is not KEY=VALUE (an intent takes every "
                  "word after it)"},
        WordsCase{"ValueWithEquals",
                  {"intent", "data=a=b"},
                  "'data=a=b': an intent value cannot hold '='"},
        WordsCase{"BadFlags",
                  {"intent", "launchFlags=0x10"},
                  "launchFlags '0x10' is not a 32-bit integer"}),
    [](const auto& info) { return info.param.name; });

// The check: against the kinds a service gives, else against the count its argument text names.
struct CheckCase {
  const char* name;
  std::vector<uint8_t> kinds;  // given when `typed`
  bool typed;
  const char* arguments;  // the call's argument text
  std::vector<std::string> words;
  std::string refusal;  // empty: it fits
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckWords : public testing::TestWithParam<CheckCase> {};

TEST_P(CheckWords, FitOrSayWhatTheCallTakes) {
  const CheckCase& c = GetParam();
  CallEntry call;
  call.name = String16("put");
  call.arguments = String16(c.arguments);
  call.kindsGiven = c.typed;
  call.argumentKinds = c.kinds;
  Words words;
  for (const std::string& w : c.words) words.push_back(w.c_str());
  std::string refusal;
  EXPECT_EQ(checkArgumentWords(words, 0, call, &refusal), c.refusal.empty());
  EXPECT_EQ(refusal, c.refusal);
}

constexpr uint8_t kI32 = static_cast<uint8_t>(Parcel::Kind::kInt32);
constexpr uint8_t kS16 = static_cast<uint8_t>(Parcel::Kind::kString16);
constexpr uint8_t kFd = static_cast<uint8_t>(Parcel::Kind::kFileDescriptor);
constexpr uint8_t kRef = static_cast<uint8_t>(Parcel::Kind::kVorrel);

INSTANTIATE_TEST_SUITE_P(
    Calls, CheckWords,
    testing::Values(
        CheckCase{"KindsFit", {kS16, kI32}, true, "", {"s16", "k", "i32", "1"}, ""},
        CheckCase{"KindsOptionalLeftOut", {kS16, kI32 | kOptionalKind}, true, "", {"s16", "k"}, ""},
        CheckCase{"NullForAReference", {kRef}, true, "", {"null"}, ""},
        CheckCase{"AnyAfterOne", {kFd, kAnyValues}, true, "", {"fd", "/dev/null", "i32", "1"}, ""},
        CheckCase{"KindsWrong",
                  {kS16, kI32},
                  true,
                  "",
                  {"s16", "k", "s16", "v"},
                  "put takes s16 i32, not s16 s16"},
        CheckCase{"KindsMissing",
                  {kS16, kI32 | kOptionalKind},
                  true,
                  "",
                  {},
                  "put takes s16 [i32], not none"},
        CheckCase{"KindsTooMany", {}, true, "", {"null"}, "put takes no arguments, not null"},
        // Without kinds, the count its text names; text that names none is not checked.
        CheckCase{"CountFits", {}, false, "KEY [VALUE]", {"s16", "k", "i32", "1"}, ""},
        CheckCase{"CountTooFew", {}, false, "KEY [VALUE]", {}, "put takes KEY [VALUE], not none"},
        CheckCase{"CountTooMany",
                  {},
                  false,
                  "KEY",
                  {"i32", "1", "i32", "2"},
                  "put takes KEY, not i32 i32"},
        CheckCase{"CountOfAnIntent", {}, false, "RECORD", {"i32", "1", "intent", "action=a"}, ""},
        CheckCase{"NoCountSaid", {}, false, "any...", {"i32", "1", "i32", "2"}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zyvel::ctl
