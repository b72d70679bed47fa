// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "zyvelctl.h"

namespace zyvel::ctl {
namespace {

// Checks how JSON text becomes the bytes of a request, and with what message it is refused.
// Accepted rows run the JSON and an equivalent list of argument words through their two writers
// and compare the resulting bytes, so the word writer is the yardstick. Values that words cannot
// carry are read out of the parcel instead, and one test turns a hand-built reply into JSON and
// back. Refused rows compare the full error text, byte position included. The tests share no
// state: the parameterized ones take a row from their table, and each test fills a parcel of its
// own.
std::string bytesOf(const Parcel& parcel) {
  // The length is passed because a parcel's bytes may hold zeros, as the integer 0 does; built
  // from the pointer alone, the string would end at the first one.
  return std::string(reinterpret_cast<const char*>(parcel.bytes()), parcel.byteCount());
}

// The request of argument words, to hold JSON arguments to.
std::string wordsRequest(const std::vector<const char*>& words) {
  Parcel request;
  std::string error;
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function that returns a string. After a failure the bytes written so far are still returned,
  // and the caller compares those.
  EXPECT_TRUE(writeArgumentWords(&request, words, 0, &error)) << error;
  return bytesOf(request);
}

struct Accepted {
  // Becomes the last part of the test's name through the lambda at the end of the table, so it
  // must be unique in the table and hold nothing but letters, digits and underscores.
  const char* name;
  std::string json;
  // The pointers are not owned; the rows use string literals, which live as long as the program.
  std::vector<const char*> words;  // the argument words that make the same request
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing row would be shown as a dump of the object's raw bytes.
void PrintTo(const Accepted& c, std::ostream* os) { *os << c.name; }

class JsonArgumentsAccepted : public testing::TestWithParam<Accepted> {};

TEST_P(JsonArgumentsAccepted, MakeTheRequestOfTheWords) {
  const Accepted& c = GetParam();
  Parcel request;
  std::string error;
  // Fatal, so that a refusal shows its message and ends the test before a partly written request
  // is compared.
  ASSERT_TRUE(writeJsonArguments(&request, c.json, &error)) << error;
  EXPECT_EQ(bytesOf(request), wordsRequest(c.words));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, JsonArgumentsAccepted,
    testing::Values(Accepted{"Empty", "[]", {}}, Accepted{"Spaces", " \t\r\n[ ]\n", {}},
                    Accepted{
                        "I32Extremes",
                        R"([{"type":"i32","value":-2147483648},{"value":2147483647,"type":"i32"}])",
                        {"i32", "-2147483648", "i32", "2147483647"}},
                    Accepted{"NegativeZero", R"([{"type":"i32","value":-0}])", {"i32", "0"}},
                    Accepted{"S16Escapes",
                             R"([{"type":"s16","value":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"}])",
                             {"s16", "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80"}},
                    Accepted{"S16Utf8",
                             "[{\"type\":\"s16\",\"value\":\"\xc3\xa9\xf0\x9f\x98\x80\"}]",
                             {"s16", "\xc3\xa9\xf0\x9f\x98\x80"}},
                    Accepted{"Null", R"([ { "type" : "null" } ])", {"null"}},
                    Accepted{"OtherKinds",
                             R"([{"type":"bool","value":true},{"type":"f64","value":-0.5e3},)"
                             R"({"type":"f64","value":"nan"},{"type":"f64","value":"-inf"},)"
                             R"({"type":"bytes","value":"00fF"},{"type":"bytes","value":""},)"
                             R"({"type":"fd","value":"/dev/null"}])",
                             {"bool", "true", "f64", "-0.5e3", "f64", "nan", "f64", "-inf", "bytes",
                              "00fF", "bytes", "", "fd", "/dev/null"}}),
    [](const auto& info) { return info.param.name; });

// What the words cannot say, and JSON can, as the output shows it.
TEST(JsonArguments, TakeWhatOnlyTheOutputShows) {
  Parcel request;
  std::string error;
  ASSERT_TRUE(
      writeJsonArguments(&request,
                         R"([{"type":"i64","value":"-9223372036854775808"},)"
                         R"({"type":"i64","value":"9223372036854775807"},)"
                         R"({"type":"s16","value":"\ud800x"},{"type":"token","value":"t"}])",
                         &error))
      << error;
  int64_t low = 0;
  int64_t high = 0;
  String16 lone;
  String16 token;
  // A parcel is read in the order it was written, so these reads follow the array. They are fatal
  // because after one failed read the later ones would start at the wrong place.
  ASSERT_EQ(request.readInt64(&low), OK);
  ASSERT_EQ(request.readInt64(&high), OK);
  ASSERT_EQ(request.readString16(&lone), OK);
  ASSERT_EQ(request.readInterfaceToken(&token), OK);
  EXPECT_EQ(low, INT64_MIN);
  EXPECT_EQ(high, INT64_MAX);
  EXPECT_EQ(lone, String16(std::u16string_view(u"\xD800x", 2)));
  EXPECT_EQ(token, String16("t"));
}

// What a reply's JSON is, read back as arguments, makes the values it shows.
TEST(JsonArguments, ReadBackTheOutput) {
  Parcel reply;
  ASSERT_EQ(reply.writeInt32(-7), OK);
  // Characters that try the escaping of the output: a quote, a backslash, a control character, a
  // line separator and a surrogate without its partner. The last has no valid UTF-8 form, so it
  // survives only if it is written as an escape.
  ASSERT_EQ(reply.writeString16(String16(u"q\"\\\x1b\u2028\xD800z")), OK);
  // A null reference, because the JSON arguments refuse any other: the row named Reference below
  // expects that.
  ASSERT_EQ(reply.writeStrongVorrel(nullptr), OK);
  ASSERT_EQ(reply.writeInt64(-5), OK);
  Json json;
  // Gets nothing but the bytes and their count, so the kinds shown in the JSON have to be worked
  // out from the bytes themselves.
  appendParcelJson(json, reply.bytes(), reply.byteCount());
  Parcel back;
  std::string error;
  ASSERT_TRUE(writeJsonArguments(&back, json.text(), &error)) << error << " in " << json.text();
  // Equal bytes prove the kinds and the order of the values as well as the values, which reading
  // them one by one would not.
  EXPECT_EQ(bytesOf(back), bytesOf(reply));
}

struct Refused {
  const char* name;
  std::string json;
  // Compared in full, so a change to the wording in the writer needs the same change here.
  std::string error;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class JsonArgumentsRefused : public testing::TestWithParam<Refused> {};

TEST_P(JsonArgumentsRefused, SayWhereAndWhy) {
  const Refused& c = GetParam();
  Parcel request;
  std::string error;
  // Not fatal, so that the message is compared even when the text was wrongly accepted.
  EXPECT_FALSE(writeJsonArguments(&request, c.json, &error));
  EXPECT_EQ(error, c.error);
}

// Positions count bytes from 0, not characters. In [{"type":"null"},] the comma is byte 16, so the
// bracket found where a value should start is reported at 17. Text that ends too early is reported
// at its length: 2 for two spaces.
const std::string kAt = "--json-args at byte ";

// "[   ...   ]", `size` bytes in all.
std::string spacedArray(size_t size) {
  // Needs a size of 2 or more: front() of an empty string is undefined, and at size 1 the closing
  // bracket would overwrite the opening one.
  std::string text(size, ' ');
  text.front() = '[';
  text.back() = ']';
  return text;
}

// The position is that of the part at fault: the value for a wrong value or an extra member, the
// second name for a duplicate, the whole object for a missing member. Deep expects 16 nested
// arrays to pass, at bytes 0 to 15, and the next to fail at 16. A UTF-8 fault is placed at its
// first byte, even when the text ends inside the character. TooLarge is well-formed JSON, like the
// accepted Spaces row, so its size alone can refuse it; its message has no position.
INSTANTIATE_TEST_SUITE_P(
    Malformed, JsonArgumentsRefused,
    testing::Values(
        Refused{"Nothing", "", kAt + "0: the text ends where a value should be"},
        Refused{"OnlySpace", "  ", kAt + "2: the text ends where a value should be"},
        Refused{"NotAnArray", R"({"type":"null"})",
                kAt + "0: the arguments are an array of values"},
        Refused{"Trailing", "[] []", kAt + "3: text after the array"},
        Refused{"TrailingComma", R"([{"type":"null"},])", kAt + "17: not a JSON value"},
        Refused{"Unclosed", R"([{"type":"null"})", kAt + "16: the text ends inside an array"},
        Refused{"UnclosedObject", R"([{"type":"null")", kAt + "15: the text ends inside an object"},
        Refused{"MissingColon", R"([{"type" "null"}])", kAt + "9: ':' expected"},
        Refused{"BareName", R"([{type:"null"}])", kAt + "2: a member's name expected"},
        Refused{"SingleQuotes", "[{'type':'null'}]", kAt + "2: a member's name expected"},
        Refused{"UnclosedString", R"([{"type":"nul)", kAt + "13: the text ends inside a string"},
        Refused{"ControlInString", "[{\"type\":\"s16\",\"value\":\"a\tb\"}]",
                kAt + "25: a control character in a string (write it as \\u00XX)"},
        Refused{"UnknownEscape", R"([{"type":"s16","value":"\x41"}])",
                kAt + "25: an unknown escape"},
        Refused{"ShortUnicode", R"([{"type":"s16","value":"\u12"}])",
                kAt + "28: a hexadecimal digit expected"},
        Refused{"CutUnicode", R"([{"type":"s16","value":"\u1)",
                kAt + "26: four hexadecimal digits expected after \\u"},
        Refused{"BadHex", R"([{"type":"s16","value":"\u12g4"}])",
                kAt + "28: a hexadecimal digit expected"},
        Refused{"BadUtf8", "[{\"type\":\"s16\",\"value\":\"\xff\"}]", kAt + "24: not UTF-8"},
        Refused{"OverlongUtf8", "[{\"type\":\"s16\",\"value\":\"\xc0\xaf\"}]",
                kAt + "24: not UTF-8"},
        Refused{"SurrogateUtf8", "[{\"type\":\"s16\",\"value\":\"\xed\xa0\x80\"}]",
                kAt + "24: not UTF-8"},
        Refused{"CutUtf8", "[{\"type\":\"s16\",\"value\":\"\xe2\x82", kAt + "24: not UTF-8"},
        Refused{"BadLiteral", "[nul]", kAt + "1: not a JSON value"},
        Refused{"PlusNumber", R"([{"type":"i32","value":+1}])", kAt + "23: not a JSON value"},
        Refused{"LeadingZero", R"([{"type":"i32","value":01}])", kAt + "24: ',' or '}' expected"},
        Refused{"BareDot", R"([{"type":"i32","value":1.}])",
                kAt + "25: a digit expected after '.'"},
        Refused{"BareExponent", R"([{"type":"i32","value":1e}])",
                kAt + "25: a digit expected in the exponent"},
        Refused{"Deep", std::string(100, '[').append(100, ']'), kAt + "16: nested too deep"},
        Refused{"DuplicateMember", R"([{"type":"null","type":"null"}])",
                kAt + "16: a member named twice"},
        Refused{"NotAnObject", R"([7])", kAt + "1: each value is an object {\"type\": ..., ...}"},
        Refused{"NoType", R"([{"value":7}])", kAt + "1: a value needs its \"type\" as a string"},
        Refused{"TypeNotString", R"([{"type":3}])",
                kAt + "1: a value needs its \"type\" as a string"},
        Refused{"UnknownType", R"([{"type":"i16","value":7}])",
                kAt + "9: unknown type i16 (i32, i64, s16, token, null, bool, f64, bytes, fd)"},
        Refused{"Reference", R"([{"type":"vorrel","endpoint":"host-1","id":"1"}])",
                kAt + "9: a reference is the peer's to give: none can be named on a command line, "
                      "only null"},
        Refused{"Undecoded", R"([{"type":"undecoded","value":"00"}])",
                kAt + "9: \"undecoded\" is what the output shows of a reply it cannot read"},
        Refused{"BoolString", R"([{"type":"bool","value":"true"}])",
                kAt + "24: a bool's value is true or false, not a string"},
        Refused{"F64Word", R"([{"type":"f64","value":"1.5"}])",
                kAt + "23: an f64's value is a number, or the string nan, inf or -inf"},
        Refused{"F64Overflow", R"([{"type":"f64","value":1e999}])",
                kAt + "23: 1e999 is not a number a double holds"},
        Refused{"BytesOdd", R"([{"type":"bytes","value":"abc"}])",
                kAt + "25: abc is not pairs of hexadecimal digits"},
        Refused{"FdNoPath", R"([{"type":"fd","value":""}])",
                kAt + "22: an fd's value is the path of the file to open and pass"},
        Refused{"FdMissing", R"([{"type":"fd","value":"/nonexistent-zyvel/x"}])",
                kAt + "22: cannot open /nonexistent-zyvel/x: No such file or directory"},
        Refused{"NoValue", R"([{"type":"i32"}])",
                kAt + "1: a value of type i32 needs its \"value\""},
        Refused{"ExtraMember", R"([{"type":"i32","value":1,"name":"x"}])",
                kAt + "32: a value of type i32 has no member name"},
        Refused{"NullWithValue", R"([{"type":"null","value":null}])",
                kAt + "24: a value of type null has no member value"},
        Refused{"I32TooBig", R"([{"type":"i32","value":2147483648}])",
                kAt + "23: an i32's value is a whole number from -2147483648 to 2147483647"},
        Refused{"I32TooSmall", R"([{"type":"i32","value":-2147483649}])",
                kAt + "23: an i32's value is a whole number from -2147483648 to 2147483647"},
        Refused{"I32Fraction", R"([{"type":"i32","value":1.5}])",
                kAt + "23: an i32's value is a whole number from -2147483648 to 2147483647"},
        Refused{"I32Exponent", R"([{"type":"i32","value":1e2}])",
                kAt + "23: an i32's value is a whole number from -2147483648 to 2147483647"},
        Refused{"I32String", R"([{"type":"i32","value":"7"}])",
                kAt + "23: an i32's value is a whole number from -2147483648 to 2147483647"},
        Refused{"I64Number", R"([{"type":"i64","value":7}])",
                kAt + "23: an i64's value is a string of a whole number from -9223372036854775808 "
                      "to 9223372036854775807"},
        Refused{"I64TooBig", R"([{"type":"i64","value":"9223372036854775808"}])",
                kAt + "23: an i64's value is a string of a whole number from -9223372036854775808 "
                      "to 9223372036854775807"},
        Refused{"I64Spaced", R"([{"type":"i64","value":" 7"}])",
                kAt + "23: an i64's value is a string of a whole number from -9223372036854775808 "
                      "to 9223372036854775807"},
        Refused{"S16Number", R"([{"type":"s16","value":7}])",
                kAt + "23: an s16's value is a string, not a number"},
        Refused{"TooLarge", spacedArray(kMaxJsonArgumentsBytes + 2),
                "--json-args is 1048578 bytes, more than the 1048576 it may be"}),
    [](const auto& info) { return info.param.name; });

// Text that does not read as JSON writes nothing: the whole text is read before any value.
TEST(JsonArguments, UnreadableTextWritesNothing) {
  Parcel request;
  std::string error;
  // The type is valid and comes before the fault at byte 23, so a writer that worked while still
  // reading could already have touched the request.
  EXPECT_FALSE(writeJsonArguments(&request, R"([{"type":"i32","value":x}])", &error));
  EXPECT_EQ(request.byteCount(), 0u);
}

}  // namespace
}  // namespace zyvel::ctl
