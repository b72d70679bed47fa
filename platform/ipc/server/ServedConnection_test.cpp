// SPDX-License-Identifier: MIT
// The serving side of a connection, without a socket: bytes in, replies out.
#include "ipc/server/ServedConnection.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "FrameBytes.h"
#include "gtest/gtest.h"
#include "ipc/server/ServerHost.h"
#include "ipc/transport/Link.h"
#include "ipc/wire/Frame.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {
namespace {

using namespace frames;  // NOLINT: the helpers of frame tests
using Bytes = frames::Bytes;

void append(Bytes* out, const uint8_t* bytes, size_t size) {
  out->insert(out->end(), bytes, bytes + size);
}

class Adder : public LocalVorrel {
 public:
  Adder() : LocalVorrel("test.IAdder") {}
  status_t onInvoke(uint32_t, const Parcel& data, Parcel* reply, uint32_t) override {
    return reply->writeInt32(data.readInt32() + 1);
  }
};

class NullLink final : public Link {
 public:
  void sendDrop(uint64_t, uint32_t) override {}
  String8 peerEndpoint() const override { return {}; }
};

Bytes addRequest(uint32_t call, uint64_t object, int32_t value) {
  Parcel data;
  EXPECT_EQ(data.writeInt32(value), OK);
  return request(call, 1, 0, object, Bytes(data.bytes(), data.bytes() + data.byteCount()));
}

// What the connection has to send, taken whole.
Bytes flushed(ServedConnection& served) {
  Bytes out;
  (void)served.flush([&](iovec* iov, size_t count, std::span<const int>) {
    ssize_t total = 0;
    for (size_t i = 0; i < count; ++i) {
      append(&out, static_cast<const uint8_t*>(iov[i].iov_base), iov[i].iov_len);
      total += static_cast<ssize_t>(iov[i].iov_len);
    }
    return total;
  });
  return out;
}

// Hands the connection `stream` in one piece, as one read that took it all would.
void feedWhole(ServedConnection& served, const Bytes& stream) {
  size_t room = 0;
  uint8_t* space = served.reader().space(&room);
  ASSERT_GE(room, stream.size());
  std::memcpy(space, stream.data(), stream.size());
  served.reader().commit(stream.size());
}

// Feeds `stream` to a served connection in pieces of `piece` bytes; what it sent back, and the
// status of the protocol error that ended it, if any.
struct Served {
  Bytes out;
  status_t error = OK;
};

Served serve(const Bytes& stream, size_t piece) {
  sp<NullLink> link = make<NullLink>();
  ServedConnection served(*link, Caller{});
  sp<IVorrel> root = make<Adder>();
  Served result;
  auto drain = [&] {
    const Bytes out = flushed(served);
    result.out.insert(result.out.end(), out.begin(), out.end());
  };
  for (size_t at = 0; at < stream.size() && result.error == OK;) {
    size_t room;
    uint8_t* space = served.reader().space(&room);
    const size_t take = std::min({room, piece, stream.size() - at});
    std::memcpy(space, stream.data() + at, take);
    served.reader().commit(take);
    at += take;
    for (;;) {
      Frame frame;
      ServedConnection::Step step = served.next(&frame);
      if (step == ServedConnection::Step::kRequest) {
        served.serve(frame, root);
        continue;
      }
      if (step == ServedConnection::Step::kBroken) result.error = served.error();
      break;
    }
  }
  drain();
  return result;
}

std::vector<std::string> repliesIn(const Bytes& out) {
  Fed fed = feed(out, FrameReader::Side::kClient);
  EXPECT_EQ(fed.error, OK);
  return fed.frames;
}

TEST(ServedConnection, RepliesToEachRequestHoweverItArrives) {
  Bytes stream = concat({hello(), addRequest(7, 0, 1), addRequest(9, 0, 41)});
  Served whole = serve(stream, SIZE_MAX);
  Served bytewise = serve(stream, 1);
  EXPECT_EQ(whole.error, OK);
  EXPECT_EQ(bytewise.out, whole.out);
  std::vector<std::string> replies = repliesIn(whole.out);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].substr(0, 2), "3 ");  // the server's hello comes first
  Parcel two, fortyTwo;
  EXPECT_EQ(two.writeInt32(2), OK);
  EXPECT_EQ(fortyTwo.writeInt32(42), OK);
  auto expected = [](uint32_t call, const Parcel& p) {
    return "2 call " + std::to_string(call) +
           " code 0 flags 0 object 0 status 0 count 0 version 0 endpoint  parcel " +
           std::string(reinterpret_cast<const char*>(p.bytes()), p.byteCount());
  };
  EXPECT_EQ(replies[1], expected(7, two));
  EXPECT_EQ(replies[2], expected(9, fortyTwo));
}

class Counter : public LocalVorrel {
 public:
  Counter() : LocalVorrel("test.ICounter") {}
  int calls = 0;
  status_t onInvoke(uint32_t, const Parcel&, Parcel*, uint32_t) override {
    ++calls;
    return OK;
  }
};

TEST(ServedConnection, ARequestWhoseCallerGaveUpWhileItWaitedIsNotServed) {
  for (const uint32_t flags : {0u, static_cast<uint32_t>(FLAG_ONEWAY)}) {
    sp<NullLink> link = make<NullLink>();
    ServedConnection served(*link, Caller{});
    const Bytes stream = concat({hello(), request(1, 1, flags, 0, {}, 1)});
    feedWhole(served, stream);
    Frame frame;
    ASSERT_EQ(served.next(&frame), ServedConnection::Step::kRequest);
    const Deadline gone = Deadline::in(1);
    while (!gone.passed()) {
    }
    sp<Counter> counter = make<Counter>();
    served.serve(frame, counter, processServerHost(), gone);
    const Bytes out = flushed(served);
    // Only the server's hello: no reply for a call nobody waits for.
    EXPECT_EQ(repliesIn(out).size(), 1u) << flags;
    EXPECT_EQ(counter->calls, flags == 0 ? 0 : 1) << "a one-way call is made all the same";
  }
}

TEST(ServedConnection, AnUnknownObjectIsNotFound) {
  std::vector<std::string> replies =
      repliesIn(serve(concat({hello(), addRequest(1, 987654321, 1)}), SIZE_MAX).out);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1],
            "2 call 1 code 0 flags 0 object 0 status -6 count 0 version 0 endpoint "
            " parcel ");
}

TEST(ServedConnection, ABrokenStreamStaysBroken) {
  Served served = serve(concat({hello(), lengthPrefix(0xFFFFFFF0), addRequest(1, 0, 1)}), 3);
  EXPECT_EQ(served.error, TOO_LARGE);
  EXPECT_EQ(repliesIn(served.out).size(), 1u);  // the hello, and no reply
}

TEST(ServedConnection, AnotherVersionGetsThisSidesHelloAndNoCall) {
  Served served = serve(concat({hello({}, kProtocolVersion + 1), addRequest(1, 0, 1)}), SIZE_MAX);
  EXPECT_EQ(served.error, BAD_PROTOCOL);
  std::vector<std::string> frames = repliesIn(served.out);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NE(frames[0].find("version " + std::to_string(kProtocolVersion)), std::string::npos);
}

// A reply's descriptors go on the send that begins with its first byte, never with bytes queued
// before it, and once only however the socket cuts the reply.
TEST(ServedConnection, RepliesDescriptorsGoWithTheirFirstByte) {
  class Giver final : public LocalVorrel {
   public:
    Giver() : LocalVorrel("test.IGiver") {}
    status_t onInvoke(uint32_t, const Parcel&, Parcel* reply, uint32_t) override {
      status_t status = reply->writeInt32(1);
      return status == OK ? reply->writeFileDescriptor(0) : status;
    }
  };
  sp<NullLink> link = make<NullLink>();
  ServedConnection served(*link, Caller{});
  sp<IVorrel> root = make<Giver>();
  const Bytes stream = concat({hello(), addRequest(1, 0, 0), addRequest(2, 0, 0)});
  feedWhole(served, stream);
  for (Frame request; served.next(&request) == ServedConnection::Step::kRequest;) {
    served.serve(request, root);
  }
  // Where each send began in the output, and how many descriptors it carried.
  std::vector<std::pair<size_t, size_t>> sends;
  size_t sent = 0;
  while (served.hasOutput()) {
    (void)served.flush([&](iovec* iov, size_t count, std::span<const int> fds) {
      sends.emplace_back(sent, fds.size());
      size_t total = 0;
      for (size_t i = 0; i < count; ++i) total += iov[i].iov_len;
      total = std::min<size_t>(total, 7);  // a socket that takes little at a time
      sent += total;
      return static_cast<ssize_t>(total);
    });
  }
  const size_t helloBytes = hello().size();
  const size_t replyBytes = kReplyPrefixBytes + 5 + 5;
  std::vector<size_t> carried;
  for (const auto& [at, fds] : sends) {
    if (fds != 0) carried.push_back(at);
  }
  EXPECT_EQ(carried, (std::vector<size_t>{helloBytes, helloBytes + replyBytes}));
  for (const auto& [at, fds] : sends) EXPECT_LE(fds, 1u);
}

// The client's end, seen while a later call is in service (a watch still armed, or an event
// taken late), cancels only the call whose watch saw it: not a one-way call after it, nor a
// two-way one that never asked; the watched call itself is cancelled.
struct LateHangUp {
  const char* name;
  uint32_t flags;  // of the second call
  bool asks;       // the second call asks before the end is seen
  bool cancelled;  // what the second call sees after it
};

class CancelledByALateHangUp : public testing::TestWithParam<LateHangUp> {};

TEST_P(CancelledByALateHangUp, OnlyTheWatchedCall) {
  struct Watch final : HangUpWatch {
    void watchForHangUp(uint64_t call) override { last = call; }
    uint64_t last = 0;
  };
  // Code 1 asks whether it is cancelled; code 2 (asking first when told to) has the client's end
  // seen for the last call watched, and says what it sees then.
  class Asker final : public LocalVorrel {
   public:
    Asker(ServedConnection& served, Watch& watch, bool asks)
        : LocalVorrel("test.IAsker"), served_(served), watch_(watch), asks_(asks) {}
    status_t onInvoke(uint32_t code, const Parcel&, Parcel*, uint32_t) override {
      if (code == 1) return callCancelled() ? CALL_FAILED : OK;
      if (asks_) (void)callCancelled();
      served_.cancelCall(watch_.last);
      saw = callCancelled() ? 1 : 0;
      return OK;
    }
    int saw = -1;

   private:
    ServedConnection& served_;
    Watch& watch_;
    const bool asks_;
  };
  const LateHangUp& c = GetParam();
  sp<NullLink> link = make<NullLink>();
  Watch watch;
  ServedConnection served(*link, Caller{}, &watch);
  sp<Asker> asker = make<Asker>(served, watch, c.asks);
  const Bytes stream = concat({hello(), request(1, 1, 0, 0, {}), request(2, 2, c.flags, 0, {})});
  feedWhole(served, stream);
  for (Frame request; served.next(&request) == ServedConnection::Step::kRequest;) {
    served.serve(request, asker);
  }
  EXPECT_NE(watch.last, 0u);
  EXPECT_EQ(asker->saw, c.cancelled ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelledByALateHangUp,
                         testing::Values(LateHangUp{"OneWay", FLAG_ONEWAY, true, false},
                                         LateHangUp{"TwoWayThatNeverAsked", 0, false, false},
                                         LateHangUp{"TheWatchedCall", 0, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zyvel::ipc
