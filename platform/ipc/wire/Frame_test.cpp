// SPDX-License-Identifier: MIT
#include "ipc/wire/Frame.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "FrameBytes.h"
#include "gtest/gtest.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {
namespace {

using namespace frames;  // NOLINT: the helpers of frame tests
using Bytes = frames::Bytes;

Bytes withTail(Bytes head, size_t tail) {
  head.resize(head.size() + tail, 0xEE);
  return head;
}

class FrameReaderTest : public testing::Test {
 protected:
  void SetUp() override {
    add(hello("host-7"),
        "3 call 0 code 0 flags 0 object 0 status 0 count 0 version 4 endpoint "
        "host-7 parcel ");
    // Parcels around the shared buffer's steps, and above the size that gets storage of its own.
    uint32_t call = 1;
    for (size_t size : {0u, 1u, 4070u, 4075u, 4096u, 70000u, 300000u}) {
      Bytes parcel(size);
      for (size_t i = 0; i < size; ++i) parcel[i] = uint8_t(i * 7 + size);
      Frame expected;
      expected.type = FrameType::kRequest;
      expected.call = call;
      expected.code = uint32_t(size);
      expected.flags = 3;
      expected.object = size * 0x100000001ull;
      expected.timeLeftMs = call == 2 ? 0xFFFFFFFF : uint32_t(call * 1000);
      EXPECT_EQ(expected.parcel.setBytes(parcel.data(), parcel.size()), OK);
      add(request(call, uint32_t(size), 3, expected.object, parcel, expected.timeLeftMs),
          describe(expected));
      ++call;
    }
    uint8_t hold[kHoldFrameBytes];
    encodeHold(hold, 0xFEDCBA9876543210);
    add(Bytes(hold, hold + sizeof(hold)),
        "4 call 0 code 0 flags 0 object 18364758544493064720 "
        "status 0 count 0 version 0 endpoint  parcel ");
    uint8_t drop[kDropFrameBytes];
    encodeDrop(drop, 5, 0xFFFFFFFF);
    add(Bytes(drop, drop + sizeof(drop)),
        "5 call 0 code 0 flags 0 object 5 status 0 count "
        "4294967295 version 0 endpoint  parcel ");
    uint8_t announce[kMaxAnnounceFrameBytes];
    const size_t size = encodeAnnounce(announce, "host-8.1");
    add(Bytes(announce, announce + size),
        "6 call 0 code 0 flags 0 object 0 status 0 count 0 "
        "version 0 endpoint host-8.1 parcel ");
  }
  void add(const Bytes& frame, std::string expected) {
    stream_.insert(stream_.end(), frame.begin(), frame.end());
    expected_.push_back(std::move(expected));
  }
  Bytes stream_;
  std::vector<std::string> expected_;
};

TEST_F(FrameReaderTest, Whole) {
  Fed fed = feed(stream_, [] { return SIZE_MAX; });
  EXPECT_EQ(fed.error, OK);
  EXPECT_EQ(fed.frames, expected_);
}

TEST_F(FrameReaderTest, ByteByByte) {
  Fed fed = feed(stream_, [] { return size_t{1}; });
  EXPECT_EQ(fed.error, OK);
  EXPECT_EQ(fed.frames, expected_);
}

TEST_F(FrameReaderTest, RandomSplits) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<size_t> piece(1, seed * 500);
    Fed fed = feed(stream_, [&] { return piece(random); });
    EXPECT_EQ(fed.error, OK) << "seed " << seed;
    EXPECT_EQ(fed.frames, expected_) << "seed " << seed;
  }
}

TEST(FrameReader, ReadsRepliesOnTheClientSide) {
  uint8_t prefix[kReplyPrefixBytes];
  encodeReplyPrefix(prefix, 0xA1B2C3D4, UNREACHABLE, 2);
  Bytes stream = concat({hello(), Bytes(prefix, prefix + sizeof(prefix)), Bytes{'o', 'k'}});
  Fed fed = feed(
      stream, [] { return size_t{3}; }, FrameReader::Side::kClient);
  EXPECT_EQ(fed.error, OK);
  ASSERT_EQ(fed.frames.size(), 2u);
  EXPECT_EQ(fed.frames[1],
            "2 call 2712847316 code 0 flags 0 object 0 status -4 count 0 "
            "version 0 endpoint  parcel ok");
}

struct BadCase {
  const char* name;
  FrameReader::Side side;
  Bytes stream;
  status_t error;
};

class FrameReaderRefuses : public testing::TestWithParam<BadCase> {};

TEST_P(FrameReaderRefuses, AtOnceAndForGood) {
  // Fed one byte at a time: the verdict must come as soon as the bytes show it, and nothing
  // after the first bad frame is taken.
  Bytes stream = GetParam().stream;
  stream.insert(stream.end(), 64, 0);
  Fed fed = feed(
      stream, [] { return size_t{1}; }, GetParam().side);
  EXPECT_LE(fed.frames.size(), 1u);  // at most the hello before it
  EXPECT_EQ(fed.error, GetParam().error);
}

constexpr auto kServer = FrameReader::Side::kServer;
constexpr auto kClient = FrameReader::Side::kClient;

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameReaderRefuses,
    testing::Values(
        BadCase{"OneAboveMaximum", kServer,
                concat({hello(), lengthPrefix(uint32_t(kMaxRequestBody + 1)), Bytes{1}}),
                TOO_LARGE},
        BadCase{"Gigabytes", kServer, concat({hello(), lengthPrefix(0xFFFFFFFF)}), TOO_LARGE},
        BadCase{
            "ShorterThanHeader", kServer,
            withTail(concat({hello(), lengthPrefix(uint32_t(kRequestHeaderBytes - 1)), Bytes{1}}),
                     16),
            BAD_PROTOCOL},
        BadCase{"EmptyBody", kServer, concat({hello(), lengthPrefix(0)}), BAD_PROTOCOL},
        BadCase{"ReplyToServer", kServer, concat({hello(), withTail(Bytes{9, 0, 0, 0, 2}, 8)}),
                BAD_PROTOCOL},
        BadCase{"RequestToClient", kClient, concat({hello(), request(1, 1, 0, 0, {})}),
                BAD_PROTOCOL},
        BadCase{"HoldToClient", kClient, concat({hello(), withTail(Bytes{9, 0, 0, 0, 4}, 8)}),
                BAD_PROTOCOL},
        BadCase{"UnknownType", kServer, concat({hello(), withTail(Bytes{20, 0, 0, 0, 7}, 3)}),
                BAD_PROTOCOL},
        BadCase{"NoHello", kServer, request(1, 1, 0, 0, {}), BAD_PROTOCOL},
        BadCase{"BadMagic", kServer, Bytes{8, 0, 0, 0, 3, 'Z', 'Y', 'V', 'X', 2, 0, 0},
                BAD_PROTOCOL},
        BadCase{"HelloLengthLies", kServer,
                Bytes{10, 0, 0, 0, 3, 'Z', 'Y', 'V', 'L', 4, 0, 0, 0, 0}, BAD_PROTOCOL},
        BadCase{"HelloCutBeforeItsName", kServer, Bytes{8, 0, 0, 0, 3, 'Z', 'Y', 'V', 'L', 4, 0, 0},
                BAD_PROTOCOL},
        BadCase{"HelloOfAnUnknownRole", kServer,
                Bytes{9, 0, 0, 0, 3, 'Z', 'Y', 'V', 'L', 4, 0, 2, 0}, BAD_PROTOCOL},
        BadCase{"HelloEndpointOutsideTheFolder", kServer, hello("../x"), BAD_PROTOCOL},
        BadCase{"SecondHello", kServer, concat({hello(), hello()}), BAD_PROTOCOL},
        BadCase{"HoldOfTheWrongSize", kServer,
                concat({hello(), withTail(Bytes{10, 0, 0, 0, 4}, 9)}), BAD_PROTOCOL},
        BadCase{"Garbage", kServer, Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'},
                TOO_LARGE}),
    [](const auto& info) { return info.param.name; });

// A hello says what its sender is; one of another version is taken as far as its version, whatever
// that version lays out after it, so that its reader can refuse it for the version.
TEST(FrameReader, TakesAHellosRoleAndAnotherVersionsHello) {
  uint8_t directory[kMaxHelloFrameBytes];
  const size_t size = encodeHello(directory, "dir", kProtocolVersion, HelloRole::kDirectory);
  struct Case {
    Bytes stream;
    uint16_t version;
    HelloRole role;
  };
  for (const Case& c :
       {Case{Bytes(directory, directory + size), kProtocolVersion, HelloRole::kDirectory},
        Case{hello("host-7"), kProtocolVersion, HelloRole::kEndpoint},
        Case{Bytes{8, 0, 0, 0, 3, 'Z', 'Y', 'V', 'L', 3, 0, 0}, 3, HelloRole::kEndpoint}}) {
    FrameReader reader(FrameReader::Side::kClient);
    size_t room = 0;
    uint8_t* space = reader.space(&room);
    ASSERT_GE(room, c.stream.size());
    std::memcpy(space, c.stream.data(), c.stream.size());
    reader.commit(c.stream.size());
    Frame frame;
    ASSERT_EQ(reader.next(&frame), FrameReader::Result::kFrame) << c.version;
    EXPECT_EQ(frame.type, FrameType::kHello);
    EXPECT_EQ(frame.version, c.version);
    EXPECT_EQ(frame.role, c.role);
    EXPECT_TRUE(reader.greeted());
  }
}

TEST(FrameReader, AcceptsTheLargestFrameLength) {
  Bytes stream = concat({hello(), lengthPrefix(uint32_t(kMaxRequestBody)), Bytes{1}});
  Fed fed = feed(stream, [] { return SIZE_MAX; });
  EXPECT_EQ(fed.error, OK);
  EXPECT_EQ(fed.frames.size(), 1u);
}

TEST(FrameReader, ClaimedLengthDoesNotReserve) {
  // Only arrived bytes take room: after the header of a maximum-size frame, the storage held is
  // the small shared buffer, not the claimed 16 MiB, until a reader takes space for the rest.
  FrameReader reader(FrameReader::Side::kServer);
  Bytes header(kRequestHeaderBytes, 0);
  header[0] = uint8_t(FrameType::kRequest);
  Bytes stream = concat({hello(), lengthPrefix(uint32_t(kMaxRequestBody)), header});
  size_t room;
  std::memcpy(reader.space(&room), stream.data(), stream.size());
  reader.commit(stream.size());
  Frame frame;
  EXPECT_EQ(reader.next(&frame), FrameReader::Result::kFrame);  // the hello
  EXPECT_EQ(reader.next(&frame), FrameReader::Result::kIncomplete);
  EXPECT_TRUE(reader.midFrame());
  EXPECT_LT(reader.storageBytes(), size_t{128 * 1024});
  // Asked for the rest, a budget hears of the frame whole: once it goes on, it is never held up
  // half-way.
  const size_t counted = reader.budgetBytes();
  EXPECT_EQ(reader.growthNeeded(), kMaxRequestBody - kRequestHeaderBytes);
  ASSERT_NE(reader.space(&room), nullptr);
  EXPECT_EQ(reader.budgetBytes(), counted + kMaxRequestBody - kRequestHeaderBytes);
  EXPECT_EQ(reader.growthNeeded(), 0u);
}

// Descriptors go to the frame whose first byte came with them, and nowhere else: a stream is fed
// in pieces of `piece` bytes, with `sent` descriptors on the piece that holds byte `at` of the
// frames after the hello.
struct FdCase {
  const char* name;
  Bytes frames;
  size_t piece;
  size_t at;
  size_t sent;
  enum Outcome { kTaken, kPending, kRefused } outcome;  // kPending: cut short, still waiting
};

void PrintTo(const FdCase& c, std::ostream* os) { *os << c.name; }

class FrameDescriptors : public testing::TestWithParam<FdCase> {};

TEST_P(FrameDescriptors, GoToTheFrameTheyCameWith) {
  const FdCase& c = GetParam();
  const Bytes greeting = hello();
  const Bytes stream = concat({greeting, c.frames});
  std::vector<int> given;
  std::vector<Frame> taken;
  status_t error = OK;
  {
    FrameReader reader(FrameReader::Side::kServer);
    size_t fed = 0;
    while (fed < stream.size() && error == OK) {
      size_t room = 0;
      uint8_t* space = reader.space(&room);
      ASSERT_NE(space, nullptr);
      const size_t n = std::min({room, c.piece, stream.size() - fed});
      std::memcpy(space, stream.data() + fed, n);
      std::vector<int> fds;
      const size_t at = greeting.size() + c.at;
      if (fed <= at && at < fed + n) {
        for (size_t i = 0; i < c.sent; ++i) fds.push_back(dup(0));
        given.insert(given.end(), fds.begin(), fds.end());
      }
      reader.commit(n, fds);
      fed += n;
      for (;;) {
        Frame frame;
        const FrameReader::Result result = reader.next(&frame);
        if (result == FrameReader::Result::kBadFrame) error = reader.error();
        if (result != FrameReader::Result::kFrame) break;
        taken.push_back(std::move(frame));
      }
    }
    EXPECT_EQ(error, c.outcome == FdCase::kRefused ? BAD_PROTOCOL : OK);
    if (c.outcome != FdCase::kRefused) {
      size_t carried = 0;
      for (const Frame& f : taken) {
        EXPECT_EQ(f.fds, f.parcel.descriptors().size());
        carried += f.parcel.descriptors().size();
      }
      const bool cut = c.outcome == FdCase::kPending;
      EXPECT_EQ(carried, cut ? size_t{0} : c.sent);
      EXPECT_EQ(reader.pendingDescriptors(), cut ? c.sent : size_t{0});
    }
    taken.clear();
  }
  // Taken or refused, every one is closed once the frames and the reader are gone.
  for (int fd : given) EXPECT_LT(fcntl(fd, F_GETFD), 0) << c.name << " left " << fd << " open";
}

// A peer that sends a frame a byte at a time, each byte with descriptors: no frame begins in
// them, and before the frame is whole they would pile up, a parcel's worth a read. Beyond what
// a few reads of whole frames bring, the stream is broken and they are all closed.
TEST(FrameReader, DescriptorsPilingUpBeforeTheirFrameBreakTheStream) {
  const Bytes stream = concat({hello(), request(1, 1, 0, 0, Bytes(1024, 0))});
  FrameReader reader(FrameReader::Side::kServer);
  std::vector<int> given;
  size_t fed = 0;
  const size_t greeting = hello().size();
  for (; fed < greeting + 64 && reader.error() == OK; ++fed) {
    size_t room = 0;
    uint8_t* space = reader.space(&room);
    ASSERT_NE(space, nullptr);
    *space = stream[fed];
    std::vector<int> fds;
    if (fed > greeting) {
      for (size_t i = 0; i < Parcel::kMaxDescriptors; ++i) fds.push_back(dup(0));
    }
    given.insert(given.end(), fds.begin(), fds.end());
    reader.commit(1, fds);
  }
  EXPECT_EQ(reader.error(), BAD_PROTOCOL) << reader.pendingDescriptors() << " held";
  EXPECT_LE(given.size(), FrameReader::kMaxPendingDescriptors + Parcel::kMaxDescriptors)
      << "read on long after the limit";
  for (int fd : given) EXPECT_LT(fcntl(fd, F_GETFD), 0) << "left " << fd << " open";
}

Bytes fdRequest(uint16_t fds, size_t parcelBytes = 5) {
  Bytes parcel;
  parcel.reserve(std::max(size_t{5} * fds, parcelBytes));
  for (uint16_t i = 0; i < fds; ++i) parcel.insert(parcel.end(), {10, uint8_t(i), 0, 0, 0});
  parcel.resize(std::max(parcel.size(), parcelBytes), 0);
  return request(1, 1, 0, 0, parcel, 0, fds);
}

Bytes cutShort(Bytes frame, size_t by) {
  frame.resize(frame.size() - by);
  return frame;
}

Bytes holdFrame() {
  uint8_t hold[kHoldFrameBytes];
  encodeHold(hold, 7);
  return Bytes(hold, hold + sizeof(hold));
}

// Storage a thread keeps from an earlier call goes to a large frame only once its budget granted
// the whole parcel: a frame begun as it is taken gets storage for what arrived, and asks for
// the rest.
TEST(FrameReader, KeptStorageWaitsForTheBudget) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's build keeps nothing";
#endif
  std::thread([] {
    {
      const Bytes nulls(70000, 4);  // null references all the way
      Parcel earlier;
      ASSERT_EQ(earlier.setBytes(nulls.data(), nulls.size()), OK);
    }  // its storage is kept by this thread
    const Bytes large = request(1, 2, 0, 0, Bytes(70000, 0x5A), 0);
    const Bytes stream = concat({hello(), large});
    FrameReader reader(FrameReader::Side::kServer);
    size_t room = 0;
    uint8_t* space = reader.space(&room);
    ASSERT_NE(space, nullptr);
    const size_t fed = std::min<size_t>(room, 1000);
    std::memcpy(space, stream.data(), fed);
    reader.commit(fed);
    Frame frame;
    ASSERT_EQ(reader.next(&frame), FrameReader::Result::kFrame);  // the hello
    ASSERT_EQ(reader.next(&frame), FrameReader::Result::kIncomplete);
    EXPECT_LT(reader.budgetBytes(), 70000u) << "storage for the whole parcel, ungranted";
    EXPECT_GT(reader.growthNeeded(), 0u);
  }).join();
}

// A server reads a few times before it takes frames. Once a large frame is whole, the bytes
// after it still find room: a read into none returns 0, which a socket holding more bytes answers
// as if the stream had ended. Either way of going large: on the first bytes taken, or on the
// header's arrival before any frame is taken.
TEST(FrameReader, RoomForWhatFollowsAWholeLargeFrame) {
  const Bytes large = request(1, 2, 0, 0, Bytes(70000, 0x5A), 0);
  const Bytes stream = concat({hello(), large, holdFrame()});
  const size_t largeEnd = hello().size() + large.size();
  for (bool takeEarly : {true, false}) {
    SCOPED_TRACE(takeEarly ? "taken after the first read" : "read whole first");
    FrameReader reader(FrameReader::Side::kServer);
    std::vector<Frame> frames(3);
    size_t taken = 0;
    size_t fed = 0;
    auto readUpTo = [&](size_t end) {
      while (fed < end) {
        size_t room = 0;
        uint8_t* space = reader.space(&room);
        ASSERT_NE(space, nullptr);
        ASSERT_GT(room, 0u) << "after " << fed << " bytes";
        const size_t n = std::min(room, end - fed);
        std::memcpy(space, stream.data() + fed, n);
        reader.commit(n);
        fed += n;
      }
    };
    readUpTo(takeEarly ? 4096 : 200);
    if (takeEarly) {
      while (taken < frames.size() && reader.next(&frames[taken]) == FrameReader::Result::kFrame) {
        ++taken;
      }
      ASSERT_EQ(taken, 1u);  // the hello; the large request has begun
    }
    readUpTo(largeEnd);
    readUpTo(stream.size());
    while (taken < frames.size() && reader.next(&frames[taken]) == FrameReader::Result::kFrame) {
      ++taken;
    }
    ASSERT_EQ(taken, 3u) << "error " << reader.error();
    EXPECT_EQ(frames[1].type, FrameType::kRequest);
    EXPECT_EQ(frames[1].parcel.byteCount(), 70000u);
    EXPECT_EQ(frames[1].parcel.bytes()[69999], 0x5A);
    EXPECT_EQ(frames[2].type, FrameType::kHold);
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

const size_t kSecond = kRequestPrefixBytes + 5;  // where a second frame of fdRequest(0) begins

INSTANTIATE_TEST_SUITE_P(
    Streams, FrameDescriptors,
    testing::Values(
        FdCase{"WithTheFirstByte", fdRequest(2), 4096, 0, 2, FdCase::kTaken},
        FdCase{"ByteByByte", fdRequest(3), 1, 0, 3, FdCase::kTaken},
        FdCase{"SixtyFour", fdRequest(64), 7, 0, 64, FdCase::kTaken},
        FdCase{"TheSecondFrames", concat({fdRequest(0), fdRequest(1)}), 3, kSecond, 1,
               FdCase::kTaken},
        FdCase{"ReadWithTheFrameBefore", concat({fdRequest(0), fdRequest(1)}), 4096, kSecond, 1,
               FdCase::kTaken},
        FdCase{"WithALaterByte", fdRequest(1), 1, 1, 1, FdCase::kRefused},
        FdCase{"FewerThanClaimed", fdRequest(2), 4096, 0, 1, FdCase::kRefused},
        FdCase{"MoreThanClaimed", fdRequest(1), 4096, 0, 2, FdCase::kRefused},
        FdCase{"NoneCame", fdRequest(1), 4096, 0, 0, FdCase::kRefused},
        FdCase{"NoneClaimed", fdRequest(0), 4096, 0, 1, FdCase::kRefused},
        FdCase{"WithAHold", concat({holdFrame(), fdRequest(0)}), 1, 0, 1, FdCase::kRefused},
        FdCase{"BeyondAParcelsLimit", fdRequest(65), 4096, 0, 65, FdCase::kRefused},
        FdCase{"LargeFrame", fdRequest(1, 200000), 65536, 0, 1, FdCase::kTaken},
        FdCase{"InsideALargeFrame", fdRequest(0, 200000), 65536, 100000, 1, FdCase::kRefused},
        FdCase{"CutAfterThem", cutShort(fdRequest(2), 3), 4096, 0, 2, FdCase::kPending},
        FdCase{"CutLargeAfterThem", cutShort(fdRequest(1, 200000), 9), 65536, 0, 1,
               FdCase::kPending}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zyvel::ipc
