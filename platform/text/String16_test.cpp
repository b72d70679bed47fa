// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "zyvel/text.h"

namespace zyvel {
namespace {

// Tests the conversions between UTF-8 and UTF-16, the sharing and moving of String16 buffers, its
// comparisons, and appending to String8. Each direction of conversion has a table of named cases
// that feeds a parameterised test. The UTF-8 table is used again by the round-trip test, so a case
// added there is checked both ways if it decodes without a replacement character. This helper
// copies the units into a standard string, which the assertions can compare and print.
std::u16string units(const String16& s) { return std::u16string(s.view()); }

struct Utf8Case {
  const char* name;
  std::string in;
  std::u16string out;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class FromUtf8 : public testing::TestWithParam<Utf8Case> {};

TEST_P(FromUtf8, Converts) {
  const Utf8Case& c = GetParam();
  // An exact heap copy without a terminator, so that a read past the length trips the sanitizer.
  auto bytes = std::make_unique<char[]>(c.in.size() + 1);
  std::memcpy(bytes.get(), c.in.data(), c.in.size());
  String16 s(bytes.get(), c.in.size());
  EXPECT_EQ(units(s), c.out);
  EXPECT_EQ(s.size(), c.out.size());
  // The terminator lies just past size() and must be there for empty text too.
  EXPECT_EQ(s.data()[s.size()], u'\0');
}

// Each byte of a broken sequence becomes its own U+FFFD. In OverlongThree, 80 is below the A0 that
// must at least follow E0, so E0 is replaced alone; 80 and AF are then stray continuations, making
// three. Cases with an embedded NUL pass an explicit length, since a string built from a bare
// literal would stop at it.
const Utf8Case kUtf8Cases[] = {
    {"Empty", "", u""},
    {"Ascii", "list", u"list"},
    {"TwoBytes", "\xC3\xA9", u"\u00E9"},
    {"TwoBytesLowest", "\xC2\x80", u"\u0080"},
    {"TwoBytesHighest", "\xDF\xBF", u"\u07FF"},
    {"ThreeBytes", "\xE2\x82\xAC", u"\u20AC"},
    {"ThreeBytesLowest", "\xE0\xA0\x80", u"\u0800"},
    {"BelowSurrogates", "\xED\x9F\xBF", u"\uD7FF"},
    {"AboveSurrogates", "\xEE\x80\x80", u"\uE000"},
    {"ThreeBytesHighest", "\xEF\xBF\xBF", u"\uFFFF"},
    {"FourBytes", "\xF0\x9F\x98\x80", u"\U0001F600"},
    {"FourBytesLowest", "\xF0\x90\x80\x80", u"\U00010000"},
    {"FourBytesHighest", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    {"Mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", u"a\u00E9\u20AC\U0001F600z"},
    {"EmbeddedNul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    {"StrayContinuation", "a\x80z", u"a\uFFFDz"},
    {"StrayContinuations", "\x80\xBF", u"\uFFFD\uFFFD"},
    {"BadLeads", "\xF5\xFE\xFF", u"\uFFFD\uFFFD\uFFFD"},
    {"OverlongTwo", "\xC0\xAF", u"\uFFFD\uFFFD"},
    {"OverlongTwoC1", "\xC1\xBF", u"\uFFFD\uFFFD"},
    {"OverlongThree", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
    {"OverlongFour", "\xF0\x80\x80\xAF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"HighSurrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
    {"LowSurrogate", "\xED\xBF\xBF", u"\uFFFD\uFFFD\uFFFD"},
    {"EncodedPair", "\xED\xA0\xBD\xED\xB8\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"Beyond10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"TruncatedTwoAtEnd", "a\xC3", u"a\uFFFD"},
    {"TruncatedThreeAtEnd", "\xE2\x82", u"\uFFFD\uFFFD"},
    {"TruncatedFourAtEnd", "\xF0\x9F\x98", u"\uFFFD\uFFFD\uFFFD"},
    {"TruncatedThenAscii", "\xE2\x82z", u"\uFFFD\uFFFDz"},
    {"TruncatedThenLead", "\xF0\x9F\xC3\xA9", u"\uFFFD\uFFFD\u00E9"},
    {"LeadThenNul", std::string("\xC3\0", 2), std::u16string(u"\uFFFD\0", 2)},
};

// The case name becomes part of the test name, so it must be unique in its table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FromUtf8, testing::ValuesIn(kUtf8Cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(String16, ZeroTerminatedTextStopsAtNul) {
  EXPECT_EQ(units(String16("ab\0cd")), u"ab");
  EXPECT_EQ(units(String16("\xC3\xA9t\xC3\xA9")), u"\u00E9t\u00E9");
}

// A null pointer gives empty text even with a nonzero length, which must not be read. An empty
// string still points at a zero unit, so data() can be handed on without a null check.
TEST(String16, NullAndEmptyGiveEmpty) {
  const String16 cases[] = {String16(),
                            String16(static_cast<const char*>(nullptr)),
                            String16(static_cast<const char*>(nullptr), 5),
                            String16(""),
                            String16(u"x", 0),
                            String16(static_cast<const char16_t*>(nullptr), 3)};
  for (const String16& s : cases) {
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.size(), 0u);
    // Fatal on failure, because the next line reads through the pointer.
    ASSERT_NE(s.data(), nullptr);
    EXPECT_EQ(s.data()[0], u'\0');
    EXPECT_EQ(s.begin(), s.end());
  }
}

TEST(String16, AbsurdLengthIsRefusedBeforeReading) {
  // The source is one unit long: any read of the claimed length would run off it.
  const char16_t one = u'x';
  // On a 64-bit system each of these would wrap the byte count if it were computed unchecked. With
  // a 16-byte header, SIZE_MAX / 2 - 8 units plus the terminator come to exactly 2^64 bytes, which
  // wraps to 0.
  for (size_t length : {SIZE_MAX, SIZE_MAX / 2, SIZE_MAX / 2 - 8}) {
    EXPECT_TRUE(String16(&one, length).empty()) << length;
  }
}

// Construction from units copies them without checking: zeros and unpaired surrogates stay as they
// are, and are replaced only by toUtf8.
TEST(String16, UnitsKeepEveryValue) {
  const char16_t raw[] = {0, 0xD800, 0xFFFF, 0xDC00, 'a', 0};
  String16 s(raw, 6);
  EXPECT_EQ(s.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(s[i], raw[i]) << i;
  EXPECT_EQ(units(String16(std::u16string_view(u"hey"))), u"hey");
}

// Equal data() pointers show that copying took a reference rather than duplicating the text.
TEST(String16, CopiesShareTheBuffer) {
  String16 a("service.name");
  String16 b(a);
  String16 c;
  c = b;
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a.data(), c.data());

  // The buffer outlives the string it came from.
  const char16_t* shared = a.data();
  a = String16("other");
  EXPECT_EQ(b.data(), shared);
  EXPECT_EQ(units(b), u"service.name");
  EXPECT_EQ(units(c), u"service.name");
}

// Copying onto itself works because the new reference is taken before the old one is dropped: the
// count goes 1, 2, 1. The move needs its own identity check, since releasing first would free the
// only buffer.
TEST(String16, SelfAssignmentKeepsTheText) {
  String16 a("keep");
  const String16& alias = a;
  a = alias;
  EXPECT_EQ(units(a), u"keep");
  String16& same = a;
  a = std::move(same);
  EXPECT_EQ(units(a), u"keep");
}

TEST(String16, MovesLeaveTheSourceEmpty) {
  String16 a("moved");
  const char16_t* buffer = a.data();
  String16 b(std::move(a));
  EXPECT_EQ(b.data(), buffer);
  EXPECT_TRUE(a.empty());  // NOLINT: a moved-from string is empty by contract here
  String16 c("old");
  c = std::move(b);
  EXPECT_EQ(c.data(), buffer);
  EXPECT_TRUE(b.empty());  // NOLINT
}

TEST(String16, EqualityIsByUnits) {
  EXPECT_EQ(String16("abc"), String16(u"abc", 3));
  EXPECT_NE(String16("abc"), String16("abd"));
  // The length counts: a trailing zero unit makes this string three units long, so it differs from
  // "ab".
  EXPECT_NE(String16("ab"), String16(u"ab\0", 3));
  EXPECT_EQ(String16(), String16(""));
}

TEST(String16, OrderIsOfUnsignedUnits) {
  const char16_t high = 0xD800, priv = 0xE000, top = 0xFFFF;
  EXPECT_GT(String16(&priv, 1), String16(&high, 1));
  // By code point U+E000 comes before U+10000; by units (E000 against D800) after it.
  EXPECT_GT(String16(&priv, 1), String16("\xF0\x90\x80\x80"));
  // Signed units would put FFFF below every ASCII unit.
  EXPECT_GT(String16(&top, 1), String16("z"));
  EXPECT_LT(String16("a"), String16(&top, 1));
  // A prefix sorts before the longer string, and empty text before any other.
  EXPECT_LT(String16("ab"), String16("abc"));
  EXPECT_LT(String16(), String16("a"));
  EXPECT_EQ(String16("a") <=> String16("a"), std::strong_ordering::equal);
}

struct Utf16Case {
  const char* name;
  std::u16string in;
  std::string out;
};

// Must stay in the namespace of Utf16Case, where the test library finds it by argument-dependent
// lookup.
void PrintTo(const Utf16Case& c, std::ostream* os) { *os << c.name; }

class ToUtf8 : public testing::TestWithParam<Utf16Case> {};

TEST_P(ToUtf8, Converts) {
  const Utf16Case& c = GetParam();
  String8 s = toUtf8(String16(c.in.data(), c.in.size()));
  EXPECT_EQ(std::string(s.view()), c.out);
}

// Unpaired surrogates become U+FFFD, which is EF BF BD in UTF-8. In HighHighLow the first D800 is
// followed by another high surrogate, so it is replaced alone; the second pairs with DC00 to give
// U+10000, or F0 90 80 80.
const Utf16Case kUtf16Cases[] = {
    {"Empty", u"", ""},
    {"Ascii", u"list", "list"},
    {"EmbeddedNul", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
    {"TwoBytes", u"\u00E9\u07FF", "\xC3\xA9\xDF\xBF"},
    {"ThreeBytes", u"\u0800\u20AC\uFFFF", "\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF"},
    {"Pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
    {"HighestPair", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
    {"LoneHigh", u"a\xD800z", "a\xEF\xBF\xBDz"},
    {"LoneHighAtEnd", u"a\xDBFF", "a\xEF\xBF\xBD"},
    {"LoneLow", u"\xDC00z", "\xEF\xBF\xBDz"},
    {"ReversedPair", u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"HighHighLow", u"\xD800\xD800\xDC00", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ToUtf8, testing::ValuesIn(kUtf16Cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ToUtf8, RoundTripsValidText) {
  for (const Utf8Case& c : kUtf8Cases) {
    // Broken input cannot round-trip, because its replaced bytes come back as EF BF BD. Any case
    // that decodes to a U+FFFD is therefore skipped.
    if (units(String16(c.in.data(), c.in.size())).find(u'\uFFFD') != std::u16string::npos) {
      continue;
    }
    EXPECT_EQ(std::string(toUtf8(String16(c.in.data(), c.in.size())).view()), c.in) << c.name;
  }
}

TEST(String8, AppendOfNullOrEmptyAddsNothing) {
  String8 s;
  EXPECT_TRUE(s.empty());
  EXPECT_STREQ(s.c_str(), "");
  // Chaining works because append returns the string itself, also when it added nothing.
  s.append(static_cast<const char*>(nullptr)).append("").append("ab").append('c');
  EXPECT_EQ(s.view(), "abc");
  EXPECT_STREQ(s.c_str(), "abc");
  EXPECT_EQ(String8(static_cast<const char*>(nullptr)), String8());
}

}  // namespace
}  // namespace zyvel
