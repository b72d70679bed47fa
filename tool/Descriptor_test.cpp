// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "FakeServices.h"
#include "olvet.h"

namespace zyvel {
namespace {

using test::FakeService;

// Exercises the descriptor query and the narrowing of UTF-16 without a real directory. The query
// runs against a fake service whose counters record what reached it and whose settings make it
// fail, while the narrowing is fed a table of inputs. gtest builds a new fixture for each test, so
// a failure set in one does not carry into the next.
class QueryInterfaceDescriptor : public testing::Test {
 protected:
  sp<FakeService> service_ = make<FakeService>(String16("x.IThing"));
};

TEST_F(QueryInterfaceDescriptor, AsksWithAnEmptyRequestAndReadsTheFirstValue) {
  EXPECT_EQ(queryInterfaceDescriptor(service_), String16("x.IThing"));
  EXPECT_EQ(service_->queries, 1);
  EXPECT_EQ(service_->lastQueryBytes, 0u);
  EXPECT_EQ(service_->lastFlags, 0u);
  // Taken by value: one more reference while the query runs, none after.
  EXPECT_EQ(service_->countDuringCall, 2);
  EXPECT_EQ(service_->strongCount(), 1);
}

TEST_F(QueryInterfaceDescriptor, NullHandleGivesEmpty) {
  EXPECT_TRUE(queryInterfaceDescriptor(nullptr).empty());
}

TEST_F(QueryInterfaceDescriptor, FailedQueryGivesEmpty) {
  // The query takes every status but OK as a failure, so the positive 1 and 77 must give empty
  // just like the named errors.
  for (status_t status :
       std::initializer_list<status_t>{UNKNOWN_CODE, UNREACHABLE, CALL_FAILED, 1, 77}) {
    service_->queryStatus = status;
    EXPECT_TRUE(queryInterfaceDescriptor(service_).empty()) << status;
  }
  EXPECT_EQ(service_->strongCount(), 1);
}

TEST_F(QueryInterfaceDescriptor, EmptyReplyGivesEmpty) {
  // The query itself succeeds here; the empty result comes from reading a string out of a reply
  // that holds none.
  service_->emptyQueryReply = true;
  EXPECT_TRUE(queryInterfaceDescriptor(service_).empty());
}

TEST_F(QueryInterfaceDescriptor, EmptyDescriptorGivesEmpty) {
  sp<FakeService> blank = make<FakeService>(String16(""));
  EXPECT_TRUE(queryInterfaceDescriptor(blank).empty());
  // The count tells an empty answer from a service that was not asked at all.
  EXPECT_EQ(blank->queries, 1);
}

struct NarrowCase {
  const char* name;
  std::u16string in;
  std::string out;
};

void PrintTo(const NarrowCase& c, std::ostream* os) { *os << c.name; }

class NarrowToAscii : public testing::TestWithParam<NarrowCase> {};

TEST_P(NarrowToAscii, KeepsOnlyPrintableAscii) {
  const NarrowCase& c = GetParam();
  // Data and size go together so that a zero unit inside the input does not end the string early.
  EXPECT_EQ(narrowToAscii(String16(c.in.data(), c.in.size())).view(), c.out);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    CodeUnits, NarrowToAscii,
    testing::Values(
        NarrowCase{"Empty", u"", ""},
        NarrowCase{"Ascii", u"zyvel.sample.IEcho", "zyvel.sample.IEcho"},
        NarrowCase{"PrintableEdges", u" ~!\"\\", " ~!\"\\"}, NarrowCase{"Zero", u"a\0b"s, "ab"},
        NarrowCase{"OnlyZero", u"\0"s, ""}, NarrowCase{"LineBreaks", u"a\nb\rc", "a?b?c"},
        NarrowCase{"Tab", u"\t", "?"}, NarrowCase{"Escape", u"\x1b[2J", "?[2J"},
        NarrowCase{"Unit1", u"\x01", "?"}, NarrowCase{"Unit1F", u"\x1f", "?"},
        NarrowCase{"Delete", u"\x7f", "?"}, NarrowCase{"Latin1", u"\x80\u00e9\u00ff", "???"},
        NarrowCase{"Bmp", u"\u20ac\uffff", "??"}, NarrowCase{"SurrogatePair", u"\U0001F600", "??"},
        NarrowCase{"LoneSurrogate", u"\xd800x", "?x"},
        NarrowCase{"NonAsciiFirst", u"\u00e9a", "?a"},
        NarrowCase{"Wide", u"zyvel.sample.IWide\u00e9\0\x1bx"s, "zyvel.sample.IWide??x"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zyvel
