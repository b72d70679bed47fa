// SPDX-License-Identifier: MIT
#include "ipc/Frame.h"

#include <cstring>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "ipc/Server.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes requestFrame(uint32_t code, uint64_t object, const Bytes& parcel) {
  uint8_t prefix[kRequestPrefixBytes];
  encodeRequestPrefix(prefix, code, 0, object, parcel.size());
  Bytes frame(sizeof(prefix) + parcel.size());
  std::memcpy(frame.data(), prefix, sizeof(prefix));
  if (!parcel.empty()) std::memcpy(frame.data() + sizeof(prefix), parcel.data(), parcel.size());
  return frame;
}

// A length field alone, low byte first, so that tests can claim a body they do not supply: 21
// becomes 21, 0, 0, 0.
Bytes lengthPrefix(uint32_t length) {
  return {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)};
}

struct Fed {
  std::vector<Bytes> bodies;
  status_t error = OK;
};

// Feeds `stream` in pieces of the sizes `split` gives, taking every frame as soon as it is whole.
template <typename Split>
Fed feed(const Bytes& stream, Split split) {
  FrameAssembler assembler(FrameType::kRequest);
  Fed fed;
  size_t offset = 0;
  for (;;) {
    const uint8_t* body;
    size_t size;
    FrameAssembler::Result result;
    while ((result = assembler.next(&body, &size)) == FrameAssembler::Result::kFrame) {
      fed.bodies.emplace_back(body, body + size);
    }
    if (result == FrameAssembler::Result::kBadFrame) {
      fed.error = assembler.error();
      return fed;
    }
    if (offset == stream.size()) return fed;
    size_t room;
    uint8_t* space = assembler.space(&room);
    EXPECT_GT(room, 0u);
    size_t take = std::min({room, stream.size() - offset, split()});
    std::memcpy(space, stream.data() + offset, take);
    assembler.commit(take);
    offset += take;
  }
}

class FrameAssemblerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Sizes around the assembler's own buffer steps, and an empty parcel.
    for (size_t size : {0u, 1u, 4070u, 4075u, 4096u, 70000u, 300000u}) {
      Bytes parcel(size);
      for (size_t i = 0; i < size; ++i) parcel[i] = uint8_t(i * 7 + size);
      Bytes frame = requestFrame(uint32_t(size), size * 3, parcel);
      expected_.emplace_back(frame.begin() + kLengthBytes, frame.end());
      stream_.insert(stream_.end(), frame.begin(), frame.end());
    }
  }
  Bytes stream_;
  std::vector<Bytes> expected_;
};

TEST_F(FrameAssemblerTest, Whole) {
  Fed fed = feed(stream_, [] { return SIZE_MAX; });
  EXPECT_EQ(fed.error, OK);
  EXPECT_EQ(fed.bodies, expected_);
}

TEST_F(FrameAssemblerTest, ByteByByte) {
  Fed fed = feed(stream_, [] { return size_t{1}; });
  EXPECT_EQ(fed.error, OK);
  EXPECT_EQ(fed.bodies, expected_);
}

TEST_F(FrameAssemblerTest, RandomSplits) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<size_t> piece(1, seed * 500);
    Fed fed = feed(stream_, [&] { return piece(random); });
    EXPECT_EQ(fed.error, OK) << "seed " << seed;
    EXPECT_EQ(fed.bodies, expected_) << "seed " << seed;
  }
}

TEST_F(FrameAssemblerTest, ParsesWhatWasEncoded) {
  Bytes parcel = {9, 8, 7};
  uint8_t prefix[kRequestPrefixBytes];
  encodeRequestPrefix(prefix, 0xA1B2C3D4, 0x01020304, 0x1122334455667788, parcel.size());
  Bytes body(prefix + kLengthBytes, prefix + sizeof(prefix));
  body.insert(body.end(), parcel.begin(), parcel.end());
  RequestView request = parseRequest(body.data(), body.size());
  EXPECT_EQ(request.code, 0xA1B2C3D4u);
  EXPECT_EQ(request.flags, 0x01020304u);
  EXPECT_EQ(request.object, 0x1122334455667788u);
  EXPECT_EQ(Bytes(request.parcel, request.parcel + request.parcelSize), parcel);

  uint8_t replyPrefix[kReplyPrefixBytes];
  encodeReplyPrefix(replyPrefix, UNREACHABLE, 0);
  ReplyView reply = parseReply(replyPrefix + kLengthBytes, kReplyHeaderBytes);
  EXPECT_EQ(reply.status, UNREACHABLE);
  EXPECT_EQ(reply.parcelSize, 0u);
}

struct BadCase {
  const char* name;
  Bytes stream;
  status_t error;
};

class FrameAssemblerRefuses : public testing::TestWithParam<BadCase> {};

TEST_P(FrameAssemblerRefuses, AtOnceAndForGood) {
  // Fed one byte at a time: the verdict must come as soon as the bytes show it.
  Fed fed = feed(GetParam().stream, [] { return size_t{1}; });
  EXPECT_TRUE(fed.bodies.empty());
  EXPECT_EQ(fed.error, GetParam().error);
}

// Pads a frame with filler bytes so that it is as long as a test needs; their value is not meant
// to matter.
Bytes withTail(Bytes head, size_t tail) {
  head.resize(head.size() + tail, 0xEE);
  return head;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameAssemblerRefuses,
    testing::Values(
        BadCase{"OneAboveMaximum", lengthPrefix(uint32_t(kMaxRequestBody + 1)), TOO_LARGE},
        BadCase{"Gigabytes", lengthPrefix(0xFFFFFFFF), TOO_LARGE},
        BadCase{"ShorterThanHeader", withTail(lengthPrefix(uint32_t(kRequestHeaderBytes - 1)), 16),
                BAD_PARCEL},
        BadCase{"EmptyBody", lengthPrefix(0), BAD_PARCEL},
        BadCase{"ReplyToServer", Bytes{5, 0, 0, 0, 2, 0, 0, 0, 0}, BAD_PARCEL},
        BadCase{"UnknownType", withTail(Bytes{20, 0, 0, 0, 7}, 3), BAD_PARCEL},
        BadCase{"Garbage", Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}, TOO_LARGE}),
    [](const auto& info) { return info.param.name; });

TEST(FrameAssembler, AcceptsTheLargestFrameLength) {
  Bytes stream = lengthPrefix(uint32_t(kMaxRequestBody));
  stream.push_back(uint8_t(FrameType::kRequest));
  Fed fed = feed(stream, [] { return SIZE_MAX; });
  EXPECT_EQ(fed.error, OK);
  EXPECT_TRUE(fed.bodies.empty());
}

TEST(FrameAssembler, ClaimedLengthDoesNotReserve) {
  // Only arrived bytes take room: after the header of a maximum-size frame, the room offered is
  // the small initial buffer, not the claimed 16 MiB.
  FrameAssembler assembler(FrameType::kRequest);
  size_t room;
  uint8_t* space = assembler.space(&room);
  Bytes header = lengthPrefix(uint32_t(kMaxRequestBody));
  header.push_back(1);
  std::memcpy(space, header.data(), header.size());
  assembler.commit(header.size());
  const uint8_t* body;
  size_t size;
  EXPECT_EQ(assembler.next(&body, &size), FrameAssembler::Result::kIncomplete);
  assembler.space(&room);
  EXPECT_LT(room, size_t{64 * 1024});
}

// The server's handling of a connection, without a socket.
class Adder : public LocalVorrel {
 public:
  Adder() : LocalVorrel("test.IAdder") {}
  // Answers with the number it was sent plus one, whatever the code, so replies to different calls
  // can be told apart.
  status_t onInvoke(uint32_t, const Parcel& data, Parcel* reply, uint32_t) override {
    return reply->writeInt32(data.readInt32() + 1);
  }
};

Bytes addRequest(uint64_t object, int32_t value) {
  Parcel data;
  (void)data.writeInt32(value);
  return requestFrame(1, object, Bytes(data.bytes(), data.bytes() + data.byteCount()));
}

TEST(RequestHandler, RepliesToEachRequestHoweverItArrives) {
  Bytes stream = addRequest(0, 1);
  Bytes second = addRequest(0, 41);
  stream.insert(stream.end(), second.begin(), second.end());

  Bytes whole;
  RequestHandler atOnce(make<Adder>(), Caller{});
  ASSERT_EQ(atOnce.receive(stream.data(), stream.size(), &whole), OK);

  Bytes pieces;
  RequestHandler byByte(make<Adder>(), Caller{});
  for (uint8_t byte : stream) ASSERT_EQ(byByte.receive(&byte, 1, &pieces), OK);
  EXPECT_EQ(pieces, whole);

  FrameAssembler replies(FrameType::kReply);
  size_t room;
  std::memcpy(replies.space(&room), whole.data(), whole.size());
  replies.commit(whole.size());
  for (int32_t expected : {2, 42}) {
    const uint8_t* body;
    size_t size;
    ASSERT_EQ(replies.next(&body, &size), FrameAssembler::Result::kFrame);
    ReplyView reply = parseReply(body, size);
    EXPECT_EQ(reply.status, OK);
    Parcel parcel;
    ASSERT_EQ(parcel.setBytes(reply.parcel, reply.parcelSize), OK);
    EXPECT_EQ(parcel.readInt32(), expected);
  }
}

TEST(RequestHandler, UnknownObjectGetsNotFoundAndEmptyReply) {
  Bytes stream = addRequest(987654321, 1);
  Bytes out;
  RequestHandler handler(make<Adder>(), Caller{});
  ASSERT_EQ(handler.receive(stream.data(), stream.size(), &out), OK);
  ASSERT_EQ(out.size(), kReplyPrefixBytes);
  ReplyView reply = parseReply(out.data() + kLengthBytes, out.size() - kLengthBytes);
  EXPECT_EQ(reply.status, NOT_FOUND);
}

TEST(RequestHandler, BrokenStreamStaysBroken) {
  Bytes good = addRequest(0, 1);
  Bytes bad = lengthPrefix(0xFFFFFFF0);
  Bytes out;
  RequestHandler handler(make<Adder>(), Caller{});
  EXPECT_EQ(handler.receive(bad.data(), bad.size(), &out), TOO_LARGE);
  EXPECT_EQ(handler.receive(good.data(), good.size(), &out), TOO_LARGE);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace zyvel::ipc
