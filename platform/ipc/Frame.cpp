// SPDX-License-Identifier: MIT
#include "ipc/Frame.h"

#include <cstring>

namespace zyvel::ipc {
namespace {

void putU32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

void putU64(uint8_t* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t getU32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
         static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

uint64_t getU64(const uint8_t* in) {
  return static_cast<uint64_t>(getU32(in)) | static_cast<uint64_t>(getU32(in + 4)) << 32;
}

}  // namespace

void encodeRequestPrefix(uint8_t (&out)[kRequestPrefixBytes], uint32_t code, uint32_t flags,
                         uint64_t object, size_t parcelSize) {
  putU32(out, static_cast<uint32_t>(kRequestHeaderBytes + parcelSize));
  out[4] = static_cast<uint8_t>(FrameType::kRequest);
  putU32(out + 5, code);
  putU32(out + 9, flags);
  putU64(out + 13, object);
}

void encodeReplyPrefix(uint8_t (&out)[kReplyPrefixBytes], status_t status, size_t parcelSize) {
  putU32(out, static_cast<uint32_t>(kReplyHeaderBytes + parcelSize));
  out[4] = static_cast<uint8_t>(FrameType::kReply);
  putU32(out + 5, static_cast<uint32_t>(status));
}

RequestView parseRequest(const uint8_t* body, size_t size) {
  RequestView request;
  request.code = getU32(body + 1);
  request.flags = getU32(body + 5);
  request.object = getU64(body + 9);
  request.parcel = body + kRequestHeaderBytes;
  request.parcelSize = size - kRequestHeaderBytes;
  return request;
}

ReplyView parseReply(const uint8_t* body, size_t size) {
  ReplyView reply;
  reply.status = static_cast<status_t>(getU32(body + 1));
  reply.parcel = body + kReplyHeaderBytes;
  reply.parcelSize = size - kReplyHeaderBytes;
  return reply;
}

FrameAssembler::FrameAssembler(FrameType accepted)
    : accepted_(accepted),
      headerBytes_(accepted == FrameType::kRequest ? kRequestHeaderBytes : kReplyHeaderBytes),
      maxBody_(accepted == FrameType::kRequest ? kMaxRequestBody : kMaxReplyBody) {}

uint8_t* FrameAssembler::space(size_t* room) {
  if (start_ == end_) {
    start_ = end_ = 0;
    if (capacity_ > kKeepBytes) {
      buffer_.reset();
      capacity_ = 0;
    }
  }
  // Slide the unconsumed tail to the front before reading into a sliver at the end.
  if (start_ > 0 && capacity_ - end_ < capacity_ / 4) {
    std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == capacity_) {
    // Doubling: storage follows the bytes that arrived, never the length a peer claims.
    size_t grown = capacity_ < kInitialBytes ? kInitialBytes : capacity_ * 2;
    auto bigger = std::make_unique_for_overwrite<uint8_t[]>(grown);
    if (end_ > start_) std::memcpy(bigger.get(), buffer_.get() + start_, end_ - start_);
    buffer_ = std::move(bigger);
    end_ -= start_;
    start_ = 0;
    capacity_ = grown;
  }
  *room = capacity_ - end_;
  return buffer_.get() + end_;
}

void FrameAssembler::commit(size_t size) {
  end_ += size <= capacity_ - end_ ? size : capacity_ - end_;
}

FrameAssembler::Result FrameAssembler::next(const uint8_t** body, size_t* size) {
  if (error_ != OK) return Result::kBadFrame;
  size_t avail = end_ - start_;
  if (avail < kLengthBytes) return Result::kIncomplete;
  const uint8_t* frame = buffer_.get() + start_;
  uint32_t length = getU32(frame);
  if (length > maxBody_) {
    error_ = TOO_LARGE;
    return Result::kBadFrame;
  }
  if (length < headerBytes_ ||
      (avail > kLengthBytes && frame[kLengthBytes] != static_cast<uint8_t>(accepted_))) {
    error_ = BAD_PARCEL;
    return Result::kBadFrame;
  }
  if (avail - kLengthBytes < length) return Result::kIncomplete;
  *body = frame + kLengthBytes;
  *size = length;
  start_ += kLengthBytes + length;
  return Result::kFrame;
}

}  // namespace zyvel::ipc
