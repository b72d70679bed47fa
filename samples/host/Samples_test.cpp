// SPDX-License-Identifier: MIT
#include "Samples.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "zyvel/ipc.h"

namespace zyvel {
namespace {

// Invokes the sample objects directly in this process, with no directory or host between. The
// fixture builds a fresh set of services for each test, so a total left in the counter by one test
// does not reach the next. Requests mostly go through call(), which asks the service for its
// descriptor, opens the request with that as the token and lets the test append its arguments.
// SlowTest runs the same fixture over a table of cases, while the bulk and kind tests make their
// own objects.
class SamplesTest : public testing::Test {
 protected:
  SamplesTest() {
    // The map takes its own references, which keep the objects alive once the temporary vector is
    // gone.
    for (SampleService& s : makeSampleServices()) byName_[s.name] = s.object;
  }
  // at() throws on an unknown name, where operator[] would insert a null object for the caller to
  // invoke.
  sp<IVorrel> service(const char* name) { return byName_.at(name); }

  String16 descriptorOf(const char* name) {
    // The query is sent with an empty request, since it needs no token. It does not work for
    // sample.mute, which refuses this code too.
    Parcel request, reply;
    EXPECT_EQ(service(name)->invoke(DESCRIPTOR_QUERY_CODE, request, &reply), OK);
    return reply.readString16();
  }

  // A request that opens with the service's own token, then `fill`.
  template <typename Fill>
  status_t call(const char* name, uint32_t code, Fill fill, Parcel* reply) {
    Parcel request;
    // Taking the token from the service itself means that a refusal seen through call() comes from
    // the code or the arguments, not from the token check.
    EXPECT_EQ(request.writeInterfaceToken(descriptorOf(name)), OK);
    fill(&request);
    return service(name)->invoke(code, request, reply);
  }

  std::map<std::string, sp<IVorrel>> byName_;
};

TEST_F(SamplesTest, HostsTheSixServicesWithTheirDescriptors) {
  std::vector<std::string> names;
  for (const SampleService& s : makeSampleServices()) names.push_back(s.name);
  // Comparing whole vectors checks the order as well as the names.
  EXPECT_EQ(names, (std::vector<std::string>{"sample.counter", "sample.echo", "sample.failing",
                                             "sample.mute", "sample.slow", "sample.wide"}));
  EXPECT_EQ(descriptorOf("sample.counter"), String16("zyvel.sample.ICounter"));
  EXPECT_EQ(descriptorOf("sample.echo"), String16("zyvel.sample.IEcho"));
  EXPECT_EQ(descriptorOf("sample.failing"), String16("zyvel.sample.IFailing"));
  EXPECT_EQ(descriptorOf("sample.slow"), String16("zyvel.sample.ISlow"));
  const char16_t wide[] = u"zyvel.sample.IWide\u00e9\0\u001bx";
  // The text holds a NUL, so its length is given: 18 units of ASCII, then é, NUL, escape and x
  // make 22. A view made from the pointer alone would stop after 19.
  EXPECT_EQ(descriptorOf("sample.wide").view(), std::u16string_view(wide, 22));
  EXPECT_EQ(wideDescriptor().size(), 22u);
}

TEST_F(SamplesTest, MuteAnswersNothing) {
  for (uint32_t code : {DESCRIPTOR_QUERY_CODE, 0u, 1u}) {
    Parcel request, reply;
    EXPECT_EQ(service("sample.mute")->invoke(code, request, &reply), UNKNOWN_CODE);
    EXPECT_EQ(reply.byteCount(), 0u);
  }
}

TEST_F(SamplesTest, CounterAddsAndReports) {
  // Leaves the request with nothing after the token, so code 1 falls back to its default amount of
  // 1.
  auto nothing = [](Parcel*) {};
  Parcel r1, r2, r3, r4;
  ASSERT_EQ(call("sample.counter", 1, nothing, &r1), OK);
  EXPECT_EQ(r1.readInt32(), 1);
  ASSERT_EQ(call(
                "sample.counter", 1, [](Parcel* p) { EXPECT_EQ(p->writeInt32(41), OK); }, &r2),
            OK);
  EXPECT_EQ(r2.readInt32(), 42);
  ASSERT_EQ(call(
                "sample.counter", 1, [](Parcel* p) { EXPECT_EQ(p->writeInt32(-50), OK); }, &r3),
            OK);
  EXPECT_EQ(r3.readInt32(), -8);
  ASSERT_EQ(call("sample.counter", 2, nothing, &r4), OK);
  EXPECT_EQ(r4.readInt32(), -8);
  EXPECT_EQ(r4.remaining(), 0u);

  Parcel wrap;
  // The total is -8 by now (1 + 41 - 50), so adding INT_MAX gives INT_MAX - 8, which still fits in
  // an int32_t.
  ASSERT_EQ(
      call(
          "sample.counter", 1, [](Parcel* p) { EXPECT_EQ(p->writeInt32(INT_MAX), OK); }, &wrap),
      OK);
  EXPECT_EQ(wrap.readInt32(), INT_MAX - 8);
}

TEST_F(SamplesTest, CounterRefusesWhatItDoesNotKnow) {
  Parcel reply;
  // The counter looks at the code before the token and the arguments, so a good token does not
  // help an unknown code.
  EXPECT_EQ(call(
                "sample.counter", 3, [](Parcel*) {}, &reply),
            UNKNOWN_CODE);
  EXPECT_EQ(reply.byteCount(), 0u);
  // Code 1 takes a missing amount but not one of another kind: the string "5" is not converted.
  EXPECT_EQ(
      call(
          "sample.counter", 1, [](Parcel* p) { EXPECT_EQ(p->writeString16("5"), OK); }, &reply),
      BAD_PARCEL);
  Parcel untokened;
  EXPECT_EQ(untokened.writeInt32(5), OK);
  EXPECT_EQ(service("sample.counter")->invoke(1, untokened, &reply), BAD_INTERFACE_TOKEN);
  Parcel total;
  ASSERT_EQ(call(
                "sample.counter", 2, [](Parcel*) {}, &total),
            OK);
  // Holds because the counter adds only after the token and the amount have both been read.
  EXPECT_EQ(total.readInt32(), 0) << "refused calls change nothing";
}

// The threads share one counter, but each call has its own parcels. 4 threads times 1000 calls
// times 2 makes 8000, and an update lost between threads would leave the total lower.
TEST_F(SamplesTest, CounterCountsEveryCallFromManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 1000; ++i) {
        Parcel reply;
        EXPECT_EQ(
            call(
                "sample.counter", 1, [](Parcel* p) { EXPECT_EQ(p->writeInt32(2), OK); }, &reply),
            OK);
      }
    });
  }
  // All threads must be done before the total is read, and before the fixture they use through
  // this is destroyed.
  for (auto& t : threads) t.join();
  Parcel total;
  ASSERT_EQ(call(
                "sample.counter", 2, [](Parcel*) {}, &total),
            OK);
  EXPECT_EQ(total.readInt32(), 8000);
}

TEST_F(SamplesTest, EchoRepliesEveryValueAfterTheToken) {
  Parcel reply;
  // Used twice, once after the token and once on a bare parcel, so the second gives the exact
  // bytes the reply should hold.
  auto fill = [](Parcel* p) {
    EXPECT_EQ(p->writeInt32(-7), OK);
    EXPECT_EQ(p->writeString16(String16(std::u16string_view(u"h\0\u00e9", 3))), OK);
    EXPECT_EQ(p->writeStrongVorrel(nullptr), OK);
    EXPECT_EQ(p->writeString16(""), OK);
    // Only the leading token is consumed; a later one is a value like the others and comes back.
    EXPECT_EQ(p->writeInterfaceToken(String16("inner.token")), OK);
  };
  // Echo ignores the code, so an arbitrary one such as 77 is answered as well.
  ASSERT_EQ(call("sample.echo", 77, fill, &reply), OK);
  Parcel expected;
  fill(&expected);
  ASSERT_EQ(reply.byteCount(), expected.byteCount());
  EXPECT_EQ(std::basic_string_view(reply.bytes(), reply.byteCount()),
            std::basic_string_view(expected.bytes(), expected.byteCount()));

  Parcel empty;
  ASSERT_EQ(call(
                "sample.echo", 1, [](Parcel*) {}, &empty),
            OK);
  EXPECT_EQ(empty.byteCount(), 0u);
}

TEST_F(SamplesTest, EchoChecksTheToken) {
  Parcel other, none, reply;
  EXPECT_EQ(other.writeInterfaceToken(String16("zyvel.sample.ICounter")), OK);
  EXPECT_EQ(other.writeInt32(1), OK);
  EXPECT_EQ(none.writeInt32(1), OK);
  EXPECT_EQ(service("sample.echo")->invoke(1, other, &reply), BAD_INTERFACE_TOKEN);
  EXPECT_EQ(service("sample.echo")->invoke(1, none, &reply), BAD_INTERFACE_TOKEN);
  // The token is checked before anything is copied, so both refusals leave the reply empty.
  EXPECT_EQ(reply.byteCount(), 0u);
}

TEST_F(SamplesTest, FailingAlwaysFails) {
  for (uint32_t code : {0u, 1u, 1000u}) {
    Parcel request, reply;
    // The request carries no token and the codes vary, as this service looks at neither. Its text
    // is in the reply although the status is a failure.
    EXPECT_EQ(service("sample.failing")->invoke(code, request, &reply), CALL_FAILED);
    EXPECT_EQ(reply.readString16(), String16("this call always fails"));
  }
}

// One row of the table below. When withValue is false no argument is written and ms is unused.
struct SlowCase {
  const char* name;
  uint32_t code;
  bool withValue;
  int32_t ms;
  status_t status;
};

// gtest finds this by argument-dependent lookup and prints the case's name in place of the raw
// bytes of the struct.
void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

class SlowTest : public SamplesTest, public testing::WithParamInterface<SlowCase> {};

TEST_P(SlowTest, AnswersWithStatus) {
  const SlowCase& c = GetParam();
  Parcel reply;
  status_t status = call(
      "sample.slow", c.code,
      [&](Parcel* p) {
        if (c.withValue) {
          EXPECT_EQ(p->writeInt32(c.ms), OK);
        }
      },
      &reply);
  EXPECT_EQ(status, c.status);
  // The reply is empty in every case, whether the sleep was served or refused.
  EXPECT_EQ(reply.byteCount(), 0u);
}

// The values -1 and 60001 lie just outside the accepted range and are refused before any sleep, so
// the table runs quickly. Each name also becomes part of the test's name, so it must be unique and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SlowTest,
                         testing::Values(SlowCase{"Zero", 1, true, 0, OK},
                                         SlowCase{"Short", 1, true, 5, OK},
                                         SlowCase{"Negative", 1, true, -1, BAD_VALUE},
                                         SlowCase{"TooLong", 1, true, 60001, BAD_VALUE},
                                         SlowCase{"Missing", 1, false, 0, BAD_PARCEL},
                                         SlowCase{"OtherCode", 2, true, 0, UNKNOWN_CODE}),
                         [](const auto& info) { return info.param.name; });

TEST(Bulk, SharesItsDescriptor) {
  const String16 descriptor(kBulkDescriptor);
  sp<IVorrel> a = makeBulkService(descriptor);
  sp<IVorrel> b = makeBulkService(descriptor);
  // Equal pointers, not just equal text, show that both services use one buffer.
  EXPECT_EQ(a->asLocal()->descriptor().data(), b->asLocal()->descriptor().data());
  Parcel request, reply;
  EXPECT_EQ(a->invoke(5, request, &reply), OK);
  EXPECT_EQ(reply.byteCount(), 0u);
}

TEST(KindSamples, KindsEchoesEveryKindAndFilesSizesAndGivesDescriptors) {
  std::map<std::string, sp<IVorrel>> byName;
  for (SampleService& s : makeKindSamples()) byName[s.name] = s.object;
  ASSERT_EQ(byName.size(), 2u);

  Parcel data, reply;
  ASSERT_EQ(data.writeInterfaceToken("zyvel.sample.IKinds"), OK);
  // Marks where the token ends, so that only the values after it are compared with the reply.
  const size_t at = data.byteCount();
  const uint8_t two[] = {1, 2};
  // A braced list is evaluated left to right, so the values are written in this order before the
  // loop checks their statuses.
  for (status_t s : {data.writeInt64(INT64_MIN), data.writeBool(false), data.writeDouble(-0.0),
                     data.writeByteArray(two), data.writeFileDescriptor(0), data.writeInt32(3)}) {
    ASSERT_EQ(s, OK);
  }
  ASSERT_EQ(byName.at("sample.kinds")->invoke(1, data, &reply), OK);
  // Comparing bytes tells -0.0 from 0.0, which == on doubles would not.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.bytes()), reply.byteCount()),
            std::string(reinterpret_cast<const char*>(data.bytes()) + at, data.byteCount() - at));
  EXPECT_EQ(reply.descriptors().size(), 1u);
  Parcel wrong, none;
  ASSERT_EQ(wrong.writeInterfaceToken("zyvel.sample.IKinds"), OK);
  const uint8_t cut[] = {2, 1};
  // The two bytes take the place of the token just written, so the call is refused before any
  // value is read.
  ASSERT_EQ(wrong.setBytes(cut, sizeof cut), OK);
  EXPECT_EQ(byName.at("sample.kinds")->invoke(1, wrong, &none), BAD_INTERFACE_TOKEN);

  const sp<IVorrel> files = byName.at("sample.files");
  Parcel ask, given;
  ASSERT_EQ(ask.writeInterfaceToken("zyvel.sample.IFiles"), OK);
  ASSERT_EQ(files->invoke(2, ask, &given), OK);
  int fd = -1;
  ASSERT_EQ(given.readFileDescriptor(&fd), OK);
  // Handed back to code 1, it measures itself.
  Parcel measure, size;
  ASSERT_EQ(measure.writeInterfaceToken("zyvel.sample.IFiles"), OK);
  // The parcel must hold a copy of its own, as fd is closed before the call that reads from it.
  ASSERT_EQ(measure.writeFileDescriptor(fd), OK);
  ::close(fd);
  ASSERT_EQ(files->invoke(1, measure, &size), OK);
  // The read reaches its end because Files closed the writing end before replying; the count is 6,
  // the text without its terminating NUL.
  EXPECT_EQ(size.readInt64(), static_cast<int64_t>(sizeof kFilesText - 1));
  Parcel noFd, refused;
  ASSERT_EQ(noFd.writeInterfaceToken("zyvel.sample.IFiles"), OK);
  ASSERT_EQ(noFd.writeInt32(0), OK);
  EXPECT_EQ(files->invoke(1, noFd, &refused), BAD_PARCEL);
}

}  // namespace
}  // namespace zyvel
