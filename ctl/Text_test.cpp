// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "FakeServices.h"
#include "Json.h"
#include "zyvelctl.h"

namespace zyvel::ctl {
namespace {

using test::JsonValue;

struct TextCase {
  const char* name;
  std::u16string in;
  std::string json;     // as appendJsonString writes it
  std::string display;  // as displayText shows it
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class Escapes : public testing::TestWithParam<TextCase> {};

// The JSON is what a reader takes back to the very same code units, and nothing a terminal
// would act on reaches it as it is.
TEST_P(Escapes, AreExactAndReadBack) {
  const TextCase& c = GetParam();
  std::string json;
  appendJsonString(&json, c.in);
  EXPECT_EQ(json, c.json);
  std::string error;
  std::unique_ptr<JsonValue> back = JsonValue::parse(json, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->units(), c.in);
  EXPECT_EQ(displayText(String16(c.in)), c.display);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, Escapes,
    testing::Values(
        TextCase{"Empty", u"", "\"\"", ""},
        TextCase{"Plain", u"sample.echo", "\"sample.echo\"", "sample.echo"},
        TextCase{"QuoteAndBackslash", u"a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\\\c"},
        TextCase{"ShortEscapes", u"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\"",
                 "\\u0008\\u000c\\u000a\\u000d\\u0009"},
        TextCase{"OtherControls", std::u16string(u"\0\x01\x1b\x1f", 4),
                 "\"\\u0000\\u0001\\u001b\\u001f\"", "\\u0000\\u0001\\u001b\\u001f"},
        TextCase{"Delete", u"\x7f", "\"\\u007f\"", "\\u007f"},
        TextCase{"C1Control", u"\x9b", "\"\xc2\x9b\"", "\\u009b"},
        TextCase{"LineSeparators", u"\u2028\u2029", "\"\\u2028\\u2029\"", "\\u2028\\u2029"},
        TextCase{"BidiOverride", u"a\u202eb",
                 "\"a\xe2\x80\xae"
                 "b\"",
                 "a\\u202eb"},
        TextCase{"Latin", u"caf\u00e9", "\"caf\xc3\xa9\"", "caf\xc3\xa9"},
        TextCase{"SurrogatePair", u"\U0001F600", "\"\xf0\x9f\x98\x80\"", "\xf0\x9f\x98\x80"},
        TextCase{"LoneHigh", u"a\xd83d", "\"a\\ud83d\"", "a\\ud83d"},
        TextCase{"LoneLow", u"\xde00z", "\"\\ude00z\"", "\\ude00z"},
        TextCase{"PairReversed", u"\xde00\xd83d", "\"\\ude00\\ud83d\"", "\\ude00\\ud83d"},
        TextCase{"Replacement", u"\ufffd", "\"\xef\xbf\xbd\"", "\xef\xbf\xbd"}),
    [](const auto& info) { return info.param.name; });

TEST(Json, SeparatesMembersAndItemsAtEveryLevel) {
  Json json;
  json.beginObject().key("a").beginArray().value(int64_t{1}).value(true).null();
  json.beginObject().endObject().beginArray().endArray().endArray();
  json.key("b").value("x").key("c").beginObject().key("d").value(int64_t{-5}).endObject();
  json.endObject();
  EXPECT_EQ(json.text(), R"({"a":[1,true,null,{},[]],"b":"x","c":{"d":-5}})");
  std::string error;
  EXPECT_TRUE(JsonValue::parse(json.text(), &error)) << error;
}

// Parcel bytes of every kind, and bytes that do not decode, which end the list.
TEST(ParcelJson, EveryKindAndTheBytesAfterABadOne) {
  // kind 5: one byte of length, the endpoint name, the id in eight bytes.
  std::string bytes;
  Parcel p;
  ASSERT_EQ(p.writeInterfaceToken(String16("zyvel.x.IThing")), OK);
  ASSERT_EQ(p.writeInt32(-7), OK);
  ASSERT_EQ(p.writeString16(String16(u"hi \"\xd800")), OK);
  ASSERT_EQ(p.writeStrongVorrel(nullptr), OK);
  ASSERT_EQ(p.writeInt64(INT64_MIN), OK);
  bytes.assign(reinterpret_cast<const char*>(p.bytes()), p.byteCount());
  const std::string endpoint = "host-42";
  bytes += static_cast<char>(5);
  bytes += static_cast<char>(endpoint.size());
  bytes += endpoint;
  const uint64_t id = 18446744073709551557u;  // beyond what a double holds exactly
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>((id >> (8 * i)) & 0xFF);
  bytes += "\x7f\xab";  // no kind 127

  Json json;
  appendParcelJson(json, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::string error;
  std::unique_ptr<JsonValue> v = JsonValue::parse(json.text(), &error);
  ASSERT_TRUE(v) << error << "\n" << json.text();
  ASSERT_EQ(v->size(), 7u);
  EXPECT_EQ((*v)[0]["type"].str(), "token");
  EXPECT_EQ((*v)[0]["value"].str(), "zyvel.x.IThing");
  EXPECT_EQ((*v)[1]["type"].str(), "i32");
  EXPECT_EQ((*v)[1]["value"].number(), -7);
  EXPECT_EQ((*v)[2]["type"].str(), "s16");
  EXPECT_EQ((*v)[2]["value"].units(), std::u16string(u"hi \"\xd800"));
  EXPECT_EQ((*v)[3]["type"].str(), "null");
  EXPECT_EQ((*v)[3].keys(), std::vector<std::string>{"type"});
  EXPECT_EQ((*v)[4]["type"].str(), "i64");
  EXPECT_EQ((*v)[4]["value"].str(), "-9223372036854775808");
  EXPECT_EQ((*v)[5]["type"].str(), "vorrel");
  EXPECT_EQ((*v)[5]["endpoint"].str(), "host-42");
  EXPECT_EQ((*v)[5]["id"].str(), "18446744073709551557");
  // Named apart from a byte array, which is "bytes".
  EXPECT_EQ((*v)[6]["type"].str(), "undecoded");
  EXPECT_EQ((*v)[6]["value"].str(), "7fab");

  // The text form is Parcel::print's, references included, and reaches out to no one.
  Parcel same;
  ASSERT_EQ(same.setBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), OK);
  EXPECT_EQ(printedParcel(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
            test::printed(same));
}

TEST(ParcelJson, EmptyAndCutParcels) {
  Json empty;
  appendParcelJson(empty, nullptr, 0);
  EXPECT_EQ(empty.text(), "[]");
  // An int32 cut short: no value at all, only its bytes.
  const uint8_t cut[] = {2, 1, 0};
  Json json;
  appendParcelJson(json, cut, sizeof cut);
  EXPECT_EQ(json.text(), R"([{"type":"undecoded","value":"020100"}])");
}

// Pretty is the same document indented: strings (brackets, commas and colons in them too) as
// they stand, empty containers kept short.
TEST(PrettyJson, IndentsAndKeepsStrings) {
  Json json;
  json.beginObject().key("a").value(int64_t{1}).key("b,{[").beginArray().value("x\":[,").null();
  json.beginObject().endObject().beginArray().endArray().endArray().key("c").beginObject();
  json.key("d").value(true).endObject().endObject();
  EXPECT_EQ(prettyJson(json.text()),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b,{[\": [\n"
            "    \"x\\\":[,\",\n"
            "    null,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"c\": {\n"
            "    \"d\": true\n"
            "  }\n"
            "}");
  EXPECT_EQ(prettyJson("[]"), "[]");
  std::string error;
  EXPECT_TRUE(test::JsonValue::parse(prettyJson(json.text()), &error)) << error;
}

// A closed object opened again takes more members, as the error object is added to a result.
TEST(JsonWriter, ReopensTheOuterObject) {
  Json full;
  full.beginObject().key("a").value(int64_t{1}).endObject();
  full.reopenObject().key("error").raw(R"({"status":3})").endObject();
  EXPECT_EQ(full.text(), R"({"a":1,"error":{"status":3}})");
  Json empty;
  empty.beginObject().endObject().reopenObject().key("b").null().endObject();
  EXPECT_EQ(empty.text(), R"({"b":null})");
}

TEST(Times, IsoAndSeconds) {
  EXPECT_EQ(isoTime(0), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(isoTime(1798142400123456), "2026-12-24T20:00:00.123456Z");
  // Before the epoch the fraction still counts up from the second before.
  EXPECT_EQ(isoTime(-1), "1969-12-31T23:59:59.999999Z");
  EXPECT_EQ(isoTimeMs(1798142400123), "2026-12-24T20:00:00.123Z");
  EXPECT_EQ(secondsText(std::chrono::milliseconds(2000)), "2 s");
  EXPECT_EQ(secondsText(std::chrono::milliseconds(250)), "0.25 s");
  EXPECT_EQ(parseSeconds("0.5"), std::chrono::milliseconds(500));
  EXPECT_EQ(parseSeconds("0"), std::chrono::milliseconds(0));
  for (const char* bad : {"", "x", "-1", "1s", "1.2.3"}) {
    EXPECT_FALSE(parseSeconds(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zyvel::ctl
