// SPDX-License-Identifier: MIT
// Frames as bytes, and back as text, for the tests of the frame reader and of the served side of
// a connection: the frames of a stream are fed to a FrameReader in pieces and compared as text.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "ipc/wire/Frame.h"

namespace zyvel::ipc::frames {

using Bytes = std::vector<uint8_t>;

inline Bytes hello(std::string_view endpoint = {}, uint16_t version = kProtocolVersion) {
  uint8_t frame[kMaxHelloFrameBytes];
  const size_t size = encodeHello(frame, endpoint, version);
  return Bytes(frame, frame + size);
}

inline Bytes request(uint32_t call, uint32_t code, uint32_t flags, uint64_t object,
                     const Bytes& parcel, uint32_t timeLeftMs = 0, uint16_t fds = 0) {
  uint8_t prefix[kRequestPrefixBytes];
  encodeRequestPrefix(prefix, call, code, flags, object, timeLeftMs, parcel.size(), fds);
  Bytes frame(sizeof(prefix) + parcel.size());
  std::memcpy(frame.data(), prefix, sizeof(prefix));
  if (!parcel.empty()) std::memcpy(frame.data() + sizeof(prefix), parcel.data(), parcel.size());
  return frame;
}

inline Bytes lengthPrefix(uint32_t length) {
  return {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)};
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// What a frame says, in a form tests compare.
inline std::string describe(const Frame& f) {
  std::string s = std::to_string(static_cast<int>(f.type)) + " call " + std::to_string(f.call) +
                  " code " + std::to_string(f.code) + " flags " + std::to_string(f.flags) +
                  " object " + std::to_string(f.object) + " status " + std::to_string(f.status) +
                  " count " + std::to_string(f.count) + " version " + std::to_string(f.version) +
                  " endpoint " + std::string(f.endpointName()) + " parcel ";
  if (f.type == FrameType::kRequest)
    s.insert(s.size() - 8, " left " + std::to_string(f.timeLeftMs));
  s.append(reinterpret_cast<const char*>(f.parcel.bytes()), f.parcel.byteCount());
  return s;
}

struct Fed {
  std::vector<std::string> frames;
  status_t error = OK;
};

// Feeds `stream` in pieces of the sizes `split` gives, taking every frame as soon as it is whole.
template <typename Split>
Fed feed(const Bytes& stream, Split split, FrameReader::Side side = FrameReader::Side::kServer) {
  FrameReader reader(side);
  Fed fed;
  size_t offset = 0;
  for (;;) {
    Frame frame;
    FrameReader::Result result;
    while ((result = reader.next(&frame)) == FrameReader::Result::kFrame) {
      fed.frames.push_back(describe(frame));
      frame = Frame();
    }
    if (result == FrameReader::Result::kBadFrame) {
      fed.error = reader.error();
      return fed;
    }
    if (offset == stream.size()) return fed;
    size_t room;
    uint8_t* space = reader.space(&room);
    EXPECT_GT(room, 0u);
    size_t take = std::min({room, stream.size() - offset, split()});
    std::memcpy(space, stream.data() + offset, take);
    reader.commit(take);
    offset += take;
  }
}

// Every frame in `stream`, fed in the largest pieces the reader takes.
inline Fed feed(const Bytes& stream, FrameReader::Side side) {
  return feed(
      stream, [] { return SIZE_MAX; }, side);
}

}  // namespace zyvel::ipc::frames
