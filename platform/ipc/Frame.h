// SPDX-License-Identifier: MIT
// Frames: how calls and replies travel over a connection's byte stream.
//
// Every frame is a little-endian u32 body length followed by that many body bytes:
//
//   request body: u8 1 | u32 code | u32 flags | u64 object id | parcel bytes   (17 + parcel)
//   reply body:   u8 2 | i32 status | parcel bytes                             ( 5 + parcel)
//
// Integers are little endian, with no padding. A body is at most Parcel::kMaxBytes plus its
// header (kMaxRequestBody, kMaxReplyBody): the largest parcel must fit, and nothing larger can
// be asked of a peer. The limit is checked on the length field alone, before a byte of the body
// is stored, so a length claiming gigabytes costs nothing; storage then grows only with bytes
// that have actually arrived. A frame of the wrong type for its direction (a reply sent to a
// server, a request sent back to a client), a body shorter than its header, or a length beyond
// the limit is a protocol error: the connection carrying it is closed, and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zyvel/ipc.h"

namespace zyvel::ipc {

enum class FrameType : uint8_t { kRequest = 1, kReply = 2 };

constexpr size_t kLengthBytes = 4;
constexpr size_t kRequestHeaderBytes = 17;
constexpr size_t kReplyHeaderBytes = 5;
constexpr size_t kMaxRequestBody = Parcel::kMaxBytes + kRequestHeaderBytes;
constexpr size_t kMaxReplyBody = Parcel::kMaxBytes + kReplyHeaderBytes;

// A request, its parcel pointing into the frame it was read from.
struct RequestView {
  uint32_t code = 0;
  uint32_t flags = 0;
  uint64_t object = 0;
  const uint8_t* parcel = nullptr;
  size_t parcelSize = 0;
};

struct ReplyView {
  status_t status = OK;
  const uint8_t* parcel = nullptr;
  size_t parcelSize = 0;
};

// The length prefix and header of a request carrying `parcelSize` parcel bytes.
constexpr size_t kRequestPrefixBytes = kLengthBytes + kRequestHeaderBytes;
constexpr size_t kReplyPrefixBytes = kLengthBytes + kReplyHeaderBytes;
void encodeRequestPrefix(uint8_t (&out)[kRequestPrefixBytes], uint32_t code, uint32_t flags,
                         uint64_t object, size_t parcelSize);
void encodeReplyPrefix(uint8_t (&out)[kReplyPrefixBytes], status_t status, size_t parcelSize);

// Split a body that FrameAssembler has accepted for that type.
RequestView parseRequest(const uint8_t* body, size_t size);
ReplyView parseReply(const uint8_t* body, size_t size);

// Collects a byte stream arriving in pieces of any size and cuts it into frames of one type.
// The caller receives straight into space() and commit()s what arrived, then takes frames with
// next() until it says kIncomplete.
class FrameAssembler {
 public:
  enum class Result { kFrame, kIncomplete, kBadFrame };

  explicit FrameAssembler(FrameType accepted);
  FrameAssembler(FrameAssembler&&) noexcept = default;
  FrameAssembler& operator=(FrameAssembler&&) noexcept = default;

  // Room for the next bytes; never empty. It moves or grows the buffer, so a body from next()
  // is no longer valid after it.
  uint8_t* space(size_t* room);
  // `size` bytes were written at space().
  void commit(size_t size);

  // kFrame: *body and *size give the next frame's body (valid until space() is called), and the
  // frame is consumed. kBadFrame: the stream is broken for good; error() says why.
  Result next(const uint8_t** body, size_t* size);
  status_t error() const { return error_; }

  // Bytes received and not yet taken as frames.
  size_t buffered() const { return end_ - start_; }

 private:
  static constexpr size_t kInitialBytes = 4096;
  // A buffer grown beyond this for one large frame is given back once it has been consumed;
  // below it the buffer is kept, as a peer that sent one large frame tends to send more, and
  // growing again costs a copy and fresh pages on every call.
  static constexpr size_t kKeepBytes = 1 << 20;

  FrameType accepted_;
  size_t headerBytes_;
  size_t maxBody_;
  status_t error_ = OK;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace zyvel::ipc
