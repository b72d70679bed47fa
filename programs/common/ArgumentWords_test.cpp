// SPDX-License-Identifier: MIT
#include "ArgumentWords.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "FakeServices.h"

namespace zyvel {
namespace {

using test::printed;

struct NumberCase {
  const char* text;
  int32_t value;
};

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
  // A view ends the number as the end of a word does: the digits after it are not its own.
  EXPECT_EQ(parseInt32(std::string_view("123", 2)), 12);
  EXPECT_EQ(parseInt32(std::string_view(" -", 2)), 0);
}

TEST(Codes, AreWholeUnsignedNumbers) {
  uint32_t code = 7;
  EXPECT_TRUE(parseCode("0", &code));
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(parseCode("4294967295", &code));
  EXPECT_EQ(code, 4294967295u);
  for (const char* bad : {"", "-1", "+1", "4294967296", "1x", "x", " 1", "0x10"}) {
    code = 7;
    EXPECT_FALSE(parseCode(bad, &code)) << bad;
    EXPECT_EQ(code, 7u) << "left as it was for " << bad;
  }
}

TEST(WriteNullableString, AbsentIsMinusOnePresentIsString) {
  Parcel parcel;
  EXPECT_EQ(writeNullableString(parcel, std::nullopt), OK);
  EXPECT_EQ(writeNullableString(parcel, "x\xc3\xa9"), OK);
  EXPECT_EQ(printed(parcel), "Parcel(i32 -1, s16 \"x\\u00e9\")");
}

// The same words, as olvet's lenient reading takes them and as a strict reader refuses them.
struct WordsCase {
  const char* name;
  std::vector<std::string> words;
  std::string values;  // what olvet writes, printed
  CallArguments::Stop stop;
  size_t taken;             // words read before the stop
  Refusal::Reason refused;  // the strict reader's first reason; kNone: it takes them all
  std::string subject;
};

void PrintTo(const WordsCase& c, std::ostream* os) { *os << c.name; }

class ReadCallArguments : public testing::TestWithParam<WordsCase> {};

TEST_P(ReadCallArguments, LenientAndStrictSideBySide) {
  const WordsCase& c = GetParam();
  const std::vector<std::string> before = c.words;
  std::vector<const char*> words;
  for (const std::string& w : c.words) words.push_back(w.c_str());

  const CallArguments read = readCallArguments(words);
  Parcel request;
  for (const ArgumentValue& value : read.values) ASSERT_EQ(writeArgumentValue(request, value), OK);
  EXPECT_EQ(printed(request), "Parcel(" + c.values + ")");
  EXPECT_EQ(read.stop, c.stop);
  EXPECT_EQ(read.taken, c.taken);
  if (c.stop == CallArguments::kUnknownWord) {
    ASSERT_LT(c.taken, words.size());
    EXPECT_EQ(read.stopWord, words[c.taken]);
  }

  Refusal first = read.stopRefusal;
  for (const ArgumentValue& value : read.values) {
    if (value.refusal.reason != Refusal::kNone) {
      first = value.refusal;
      break;
    }
  }
  EXPECT_EQ(first.reason, c.refused);
  EXPECT_EQ(std::string(first.subject), c.subject);
  EXPECT_EQ(c.words, before) << "the words are left as they were";
}

constexpr auto kEnd = CallArguments::kEnd;
constexpr auto kNoInteger = CallArguments::kNoInteger;
constexpr auto kNoString = CallArguments::kNoString;
constexpr auto kUnknownWord = CallArguments::kUnknownWord;
const char kNone[] = "i32 -1, i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1";
const std::string kNoneAfterOne = std::string("i32 1, ") + kNone;

INSTANTIATE_TEST_SUITE_P(
    Words, ReadCallArguments,
    testing::Values(
        WordsCase{"None", {}, "", kEnd, 0, Refusal::kNone, ""},
        WordsCase{"EveryKind",
                  {"i32", "-7", "s16", "hi", "null"},
                  "i32 -7, s16 \"hi\", null",
                  kEnd,
                  5,
                  Refusal::kNone,
                  ""},
        WordsCase{"EmptyString", {"s16", ""}, "s16 \"\"", kEnd, 2, Refusal::kNone, ""},
        // Numbers: atoi for olvet, whole int32 for the strict reader.
        WordsCase{"AtoiNumber", {"i32", " 12abc"}, "i32 12", kEnd, 2, Refusal::kNotInt32, " 12abc"},
        WordsCase{"NoDigits", {"i32", "x"}, "i32 0", kEnd, 2, Refusal::kNotInt32, "x"},
        WordsCase{
            "Wraps", {"i32", "4294967295"}, "i32 -1", kEnd, 2, Refusal::kNotInt32, "4294967295"},
        WordsCase{"Extremes",
                  {"i32", "-2147483648", "i32", "+2147483647"},
                  "i32 -2147483648, i32 2147483647",
                  kEnd,
                  4,
                  Refusal::kNone,
                  ""},
        // An operand missing or a word unknown ends the words; the values before it stay.
        WordsCase{
            "NoInteger", {"i32", "1", "i32"}, "i32 1", kNoInteger, 3, Refusal::kNoValue, "i32"},
        WordsCase{"NoString", {"null", "s16"}, "null", kNoString, 2, Refusal::kNoValue, "s16"},
        WordsCase{"OperandIsAWord", {"s16", "i32"}, "s16 \"i32\"", kEnd, 2, Refusal::kNone, ""},
        WordsCase{"CaseMatters",
                  {"i32", "1", "I32", "5"},
                  "i32 1",
                  kUnknownWord,
                  2,
                  Refusal::kUnknownWord,
                  "I32"},
        WordsCase{"EmptyWord", {""}, "", kUnknownWord, 0, Refusal::kUnknownWord, ""},
        // The first strict reason wins, also over a lenient stop after it.
        WordsCase{"StrictRefusesBeforeTheStop",
                  {"i32", "x", "bogus"},
                  "i32 0",
                  kUnknownWord,
                  2,
                  Refusal::kNotInt32,
                  "x"},
        // The intent record.
        WordsCase{"IntentAlone", {"intent"}, kNone, kEnd, 1, Refusal::kNone, ""},
        WordsCase{"IntentAfterValues",
                  {"i32", "1", "intent"},
                  kNoneAfterOne,
                  kEnd,
                  3,
                  Refusal::kNone,
                  ""},
        WordsCase{"EveryKey",
                  {"intent", "action=A", "data=D", "type=T", "launchFlags=16", "component=C",
                   "categories=x,y"},
                  "s16 \"A\", s16 \"D\", s16 \"T\", i32 16, s16 \"C\", i32 0, i32 -1",
                  kEnd,
                  7,
                  Refusal::kNone,
                  ""},
        WordsCase{"SecondSeparatorEndsTheValue",
                  {"intent", "action=X=Y"},
                  "s16 \"X\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1",
                  kEnd,
                  2,
                  Refusal::kValueHoldsEquals,
                  "action=X=Y"},
        WordsCase{"RunsOfSeparators",
                  {"intent", "==data===v==w"},
                  "i32 -1, s16 \"v\", i32 -1, i32 0, i32 -1, i32 0, i32 -1",
                  kEnd,
                  2,
                  Refusal::kNotKeyValue,
                  "==data===v==w"},
        WordsCase{"KeyWithoutSeparator",
                  {"intent", "action"},
                  kNone,
                  kEnd,
                  2,
                  Refusal::kNotKeyValue,
                  "action"},
        WordsCase{"KeyWithoutValue",
                  {"intent", "action="},
                  kNone,
                  kEnd,
                  2,
                  Refusal::kNotKeyValue,
                  "action="},
        WordsCase{"LeadingSeparator",
                  {"intent", "=action"},
                  kNone,
                  kEnd,
                  2,
                  Refusal::kNotKeyValue,
                  "=action"},
        WordsCase{"LaunchFlagsHex",
                  {"intent", "launchFlags=0x10"},
                  kNone,
                  kEnd,
                  2,
                  Refusal::kFlagsNotInt32,
                  "0x10"},
        WordsCase{"LaunchFlagsNegative",
                  {"intent", "launchFlags=-1"},
                  "i32 -1, i32 -1, i32 -1, i32 -1, i32 -1, i32 0, i32 -1",
                  kEnd,
                  2,
                  Refusal::kNone,
                  ""},
        WordsCase{"LaunchFlagsWraps",
                  {"intent", "launchFlags=4294967295"},
                  "i32 -1, i32 -1, i32 -1, i32 -1, i32 -1, i32 0, i32 -1",
                  kEnd,
                  2,
                  Refusal::kFlagsNotInt32,
                  "4294967295"},
        WordsCase{"LaunchFlagsWithoutValue",
                  {"intent", "launchFlags=9", "launchFlags"},
                  kNone,
                  kEnd,
                  3,
                  Refusal::kNotKeyValue,
                  "launchFlags"},
        WordsCase{"LaterValueWins",
                  {"intent", "type=a", "type=b"},
                  "i32 -1, i32 -1, s16 \"b\", i32 0, i32 -1, i32 0, i32 -1",
                  kEnd,
                  3,
                  Refusal::kNone,
                  ""},
        WordsCase{"LaterAbsenceWins",
                  {"intent", "data=a", "data"},
                  kNone,
                  kEnd,
                  3,
                  Refusal::kNotKeyValue,
                  "data"},
        WordsCase{"UnknownAndCaseDifferentKeysIgnored",
                  {"intent", "Action=A", "extra=1", "launchflags=3"},
                  kNone,
                  kEnd,
                  4,
                  Refusal::kUnknownKey,
                  "Action"},
        WordsCase{"SwallowsLaterWords",
                  {"intent", "action=X", "i32", "5", "intent", "s16", "hi"},
                  "s16 \"X\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1",
                  kEnd,
                  7,
                  Refusal::kNotKeyValue,
                  "i32"},
        // Only a word without a key ends an intent: olvet meets it as an unknown word, the strict
        // reader as the intent's.
        WordsCase{"StopsAtSeparatorsOnly",
                  {"intent", "action=X", "==", "data=D"},
                  "s16 \"X\", i32 -1, i32 -1, i32 0, i32 -1, i32 0, i32 -1",
                  kUnknownWord,
                  2,
                  Refusal::kNotKeyValue,
                  "=="},
        WordsCase{"StopsAtEmptyArgument",
                  {"intent", "", "action=X"},
                  kNone,
                  kUnknownWord,
                  1,
                  Refusal::kNotKeyValue,
                  ""},
        WordsCase{"StrictRefusesInsideBeforeTheStop",
                  {"intent", "colour=red", "="},
                  kNone,
                  kUnknownWord,
                  2,
                  Refusal::kUnknownKey,
                  "colour"},
        WordsCase{"NonAsciiValue",
                  {"intent", "component=\xc3\xa9\xf0\x9f\x98\x80"},
                  "i32 -1, i32 -1, i32 -1, i32 0, s16 \"\\u00e9\\ud83d\\ude00\", i32 0, i32 -1",
                  kEnd,
                  2,
                  Refusal::kNone,
                  ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The other kinds' words, as zyvelctl reads them; olvet's reading has none of them.
struct KindWordsCase {
  const char* name;
  std::vector<std::string> words;
  std::string values;  // printed, when accepted
  Refusal::Reason refused;
  std::string subject;
};

void PrintTo(const KindWordsCase& c, std::ostream* os) { *os << c.name; }

class EveryKindWords : public testing::TestWithParam<KindWordsCase> {};

TEST_P(EveryKindWords, ReadAsTheirKindOrRefused) {
  const KindWordsCase& c = GetParam();
  std::vector<const char*> words;
  for (const std::string& w : c.words) words.push_back(w.c_str());
  const CallArguments read = readCallArguments(words, ArgumentWordSet::kEveryKind);
  Refusal first = read.stopRefusal;
  for (const ArgumentValue& value : read.values) {
    if (value.refusal.reason != Refusal::kNone) {
      first = value.refusal;
      break;
    }
  }
  EXPECT_EQ(first.reason, c.refused);
  EXPECT_EQ(std::string(first.subject), c.subject);
  if (c.refused != Refusal::kNone) return;
  EXPECT_EQ(read.taken, words.size());
  Parcel request;
  for (const ArgumentValue& value : read.values) ASSERT_EQ(writeArgumentValue(request, value), OK);
  EXPECT_EQ(printed(request), "Parcel(" + c.values + ")");
  // To olvet, the first of them is no word at all.
  const CallArguments olvets = readCallArguments(words);
  EXPECT_EQ(olvets.stop, CallArguments::kUnknownWord);
}

INSTANTIATE_TEST_SUITE_P(
    Words, EveryKindWords,
    testing::Values(
        KindWordsCase{"Int64Edges",
                      {"i64", "-9223372036854775808", "i64", "+9223372036854775807"},
                      "i64 -9223372036854775808, i64 9223372036854775807",
                      Refusal::kNone,
                      ""},
        KindWordsCase{"Int64Over",
                      {"i64", "9223372036854775808"},
                      "",
                      Refusal::kNotInt64,
                      "9223372036854775808"},
        KindWordsCase{"Int64Letters", {"i64", "12x"}, "", Refusal::kNotInt64, "12x"},
        KindWordsCase{"Bools",
                      {"bool", "true", "bool", "false"},
                      "bool true, bool false",
                      Refusal::kNone,
                      ""},
        KindWordsCase{"BoolWord", {"bool", "yes"}, "", Refusal::kNotBool, "yes"},
        KindWordsCase{"BoolCase", {"bool", "True"}, "", Refusal::kNotBool, "True"},
        KindWordsCase{"Doubles",
                      {"f64", "0.5", "f64", "-0", "f64", "nan", "f64", "-inf", "f64", "1e308"},
                      "f64 0.5, f64 -0, f64 nan, f64 -inf, f64 1e+308",
                      Refusal::kNone,
                      ""},
        KindWordsCase{"DoubleOverflows", {"f64", "1e999"}, "", Refusal::kNotDouble, "1e999"},
        KindWordsCase{"DoubleEmpty", {"f64", ""}, "", Refusal::kNotDouble, ""},
        KindWordsCase{"DoubleSpace", {"f64", " 1"}, "", Refusal::kNotDouble, " 1"},
        KindWordsCase{"DoubleTail", {"f64", "1.5x"}, "", Refusal::kNotDouble, "1.5x"},
        KindWordsCase{"Bytes",
                      {"bytes", "00aBfF", "bytes", ""},
                      "bytes(3) 00abff, bytes(0)",
                      Refusal::kNone,
                      ""},
        KindWordsCase{"BytesOdd", {"bytes", "abc"}, "", Refusal::kNotHex, "abc"},
        KindWordsCase{"BytesNotHex", {"bytes", "0g"}, "", Refusal::kNotHex, "0g"},
        KindWordsCase{"Fd", {"fd", "/dev/null", "i32", "1"}, "fd, i32 1", Refusal::kNone, ""},
        KindWordsCase{"NoOperand", {"i32", "1", "f64"}, "", Refusal::kNoValue, "f64"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EveryKindWords, AnFdThatCannotBeOpenedIsNotWritten) {
  std::vector<const char*> words = {"fd", "/nonexistent-zyvel/file"};
  const CallArguments read = readCallArguments(words, ArgumentWordSet::kEveryKind);
  ASSERT_EQ(read.values.size(), 1u);
  Parcel request;
  EXPECT_EQ(writeArgumentValue(request, read.values[0]), NOT_FOUND);
  EXPECT_EQ(request.byteCount(), 0u);
  EXPECT_TRUE(request.descriptors().empty());
}

}  // namespace
}  // namespace zyvel
