// SPDX-License-Identifier: MIT
#include "ipc/wire/Frame.h"

#include <cstring>

#include "ipc/wire/ParcelAccess.h"

namespace zyvel::ipc {

void encodeRequestPrefix(uint8_t (&out)[kRequestPrefixBytes], uint32_t call, uint32_t code,
                         uint32_t flags, uint64_t object, uint32_t timeLeftMs, size_t parcelSize,
                         size_t fds) {
  putU32(out, static_cast<uint32_t>(kRequestHeaderBytes + parcelSize));
  out[4] = static_cast<uint8_t>(FrameType::kRequest);
  putU32(out + 5, call);
  putU32(out + 9, code);
  putU32(out + 13, flags);
  putU64(out + 17, object);
  putU32(out + 25, timeLeftMs);
  putU16(out + 29, static_cast<uint16_t>(fds));
}

void encodeReplyPrefix(uint8_t (&out)[kReplyPrefixBytes], uint32_t call, status_t status,
                       size_t parcelSize, size_t fds) {
  putU32(out, static_cast<uint32_t>(kReplyHeaderBytes + parcelSize));
  out[4] = static_cast<uint8_t>(FrameType::kReply);
  putU32(out + 5, call);
  putU32(out + 9, static_cast<uint32_t>(status));
  putU16(out + 13, static_cast<uint16_t>(fds));
}

size_t encodeHello(uint8_t (&out)[kMaxHelloFrameBytes], std::string_view endpoint, uint16_t version,
                   HelloRole role) {
  if (endpoint.size() > kMaxEndpointBytes) endpoint = {};
  putU32(out, static_cast<uint32_t>(kHelloHeaderBytes + endpoint.size()));
  out[4] = static_cast<uint8_t>(FrameType::kHello);
  std::memcpy(out + 5, kHelloMagic, sizeof(kHelloMagic));
  out[9] = static_cast<uint8_t>(version);
  out[10] = static_cast<uint8_t>(version >> 8);
  out[11] = static_cast<uint8_t>(role);
  out[12] = static_cast<uint8_t>(endpoint.size());
  if (!endpoint.empty()) std::memcpy(out + 13, endpoint.data(), endpoint.size());
  return kLengthBytes + kHelloHeaderBytes + endpoint.size();
}

void encodeHold(uint8_t (&out)[kHoldFrameBytes], uint64_t object) {
  putU32(out, kHoldBytes);
  out[4] = static_cast<uint8_t>(FrameType::kHold);
  putU64(out + 5, object);
}

void encodeDrop(uint8_t (&out)[kDropFrameBytes], uint64_t object, uint32_t count) {
  putU32(out, kDropBytes);
  out[4] = static_cast<uint8_t>(FrameType::kDrop);
  putU64(out + 5, object);
  putU32(out + 13, count);
}

size_t encodeAnnounce(uint8_t (&out)[kMaxAnnounceFrameBytes], std::string_view endpoint) {
  if (endpoint.size() > kMaxEndpointBytes) endpoint = {};
  putU32(out, static_cast<uint32_t>(kAnnounceHeaderBytes + endpoint.size()));
  out[4] = static_cast<uint8_t>(FrameType::kAnnounce);
  out[5] = static_cast<uint8_t>(endpoint.size());
  if (!endpoint.empty()) std::memcpy(out + 6, endpoint.data(), endpoint.size());
  return kLengthBytes + kAnnounceHeaderBytes + endpoint.size();
}

FrameReader::FrameReader(Side side) : side_(side) {}

bool FrameReader::acceptedType(uint8_t type) const {
  if (!greeted_) return type == static_cast<uint8_t>(FrameType::kHello);
  switch (static_cast<FrameType>(type)) {
    case FrameType::kRequest:
    case FrameType::kHold:
      return side_ == Side::kServer;
    case FrameType::kReply:
      return side_ == Side::kClient;
    case FrameType::kDrop:
    case FrameType::kAnnounce:
      return true;
    case FrameType::kHello:
      return false;
  }
  return false;
}

size_t FrameReader::headerBytes(FrameType type) const {
  switch (type) {
    case FrameType::kRequest:
      return kRequestHeaderBytes;
    case FrameType::kReply:
      return kReplyHeaderBytes;
    case FrameType::kHello:
      return kHelloVersionBytes;
    case FrameType::kHold:
      return kHoldBytes;
    case FrameType::kDrop:
      return kDropBytes;
    case FrameType::kAnnounce:
      return kAnnounceHeaderBytes;
  }
  return 0;
}

size_t FrameReader::largeAhead() const {
  if (inLarge_ || error_ != OK || end_ - start_ < kLengthBytes + 1) return 0;
  const uint8_t* p = buffer_.get() + start_;
  const uint8_t type = p[kLengthBytes];
  if (!acceptedType(type)) return 0;
  const auto kind = static_cast<FrameType>(type);
  if (kind != FrameType::kRequest && kind != FrameType::kReply) return 0;
  const size_t length = getU32(p);
  const size_t header = headerBytes(kind);
  const size_t limit = kind == FrameType::kRequest ? kMaxRequestBody : kMaxReplyBody;
  if (length < header || length > limit || length - header <= kLargeFrameBytes) return 0;
  if (end_ - start_ < kLengthBytes + header) return 0;
  return length - header;
}

size_t FrameReader::growthNeeded() const {
  if (inLarge_ && largeSize_ < largeWanted_) {
    return largeCounted_ || largeCapacity_ >= largeWanted_ ? 0 : largeWanted_ - largeCapacity_;
  }
  // space() moves it to storage for the whole parcel.
  if (const size_t parcel = largeAhead(); parcel != 0) return parcel;
  if (start_ == end_ && capacity_ > kKeepBytes) return 0;  // space() shrinks first
  if (end_ < capacity_ || (start_ > 0 && capacity_ - end_ < capacity_ / 4)) return 0;
  return capacity_ < kInitialBytes ? kInitialBytes - capacity_ : capacity_;
}

uint8_t* FrameReader::space(size_t* room) {
  // A large parcel whose header came is moved now, as next() would, so that the rest of it goes
  // straight to its own storage instead of through the shared buffer and a copy.
  if (largeAhead() != 0) {
    const uint8_t* p = buffer_.get() + start_;
    if (!beginLarge(p, headerBytes(static_cast<FrameType>(p[kLengthBytes])), getU32(p), true)) {
      fail(OUT_OF_RESOURCES);
      *room = 0;
      return nullptr;
    }
  }
  // A large frame that is whole waits to be taken; what follows it goes to the shared buffer.
  if (inLarge_ && largeSize_ < largeWanted_) {
    if (largeCapacity_ < largeWanted_) {
      size_t capacity = 0;
      Bytes whole = parcelStorage(largeWanted_, &capacity);
      if (!whole) {
        *room = 0;
        return nullptr;
      }
      if (largeSize_ > 0) std::memcpy(whole.get(), large_.get(), largeSize_);
      large_ = std::move(whole);
      largeCapacity_ = capacity;
    }
    largeCounted_ = true;
    // Past the frame's end only as far as the shared buffer, empty meanwhile, has room for what
    // follows, which commit() moves there: a read that leaves room so tells that it emptied the
    // socket, and no further read is needed to learn it.
    size_t beyond = largeCapacity_ - largeWanted_;
    if (start_ == end_) {
      start_ = end_ = 0;
    } else {
      beyond = 0;
    }
    if (beyond > capacity_) beyond = capacity_;
    *room = largeWanted_ - largeSize_ + beyond;
    return large_.get() + largeSize_;
  }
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
    const size_t grown = capacity_ < kInitialBytes ? kInitialBytes : capacity_ * 2;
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

void FrameReader::commit(size_t size, std::span<const int> fds) {
  // Bytes all of a large frame's body: no frame begins among them to claim descriptors.
  bool inBody = inLarge_ && largeSize_ < largeWanted_;
  if (inBody) {
    const size_t left = largeWanted_ - largeSize_;
    const size_t body = size <= left ? size : left;
    // Bytes past the frame's end are the next frames': to the shared buffer, and with them the
    // first byte of a frame that descriptors may have come with.
    size_t over = size - body;
    if (over > largeCapacity_ - largeWanted_) over = largeCapacity_ - largeWanted_;
    if (over > capacity_ - end_) over = capacity_ - end_;
    if (over > 0) {
      std::memcpy(buffer_.get() + end_, large_.get() + largeWanted_, over);
      end_ += over;
      inBody = false;
    }
    largeSize_ += body;
    size = body + over;
  } else {
    size = size <= capacity_ - end_ ? size : capacity_ - end_;
    end_ += size;
  }
  const uint64_t start = received_;
  received_ += size;
  if (fds.empty()) return;
  Batch batch{start, received_, {}};
  batch.fds.reserve(fds.size());
  for (int fd : fds) batch.fds.emplace_back(fd);
  // More than a parcel carries, or with bytes that no frame begins in: the stream is broken, and
  // they are closed at once.
  if (size == 0 || inBody || fds.size() > Parcel::kMaxDescriptors || error_ != OK) {
    if (error_ == OK) fail(BAD_PROTOCOL);
    return;
  }
  // Descriptors wait here only until the frames they came with are whole, and a read holds at
  // most one batch: beyond what a few reads bring, they come faster than frames, and a peer
  // sending them with bytes of a frame still under way would have them pile up without end.
  if (pendingFds_ + fds.size() > kMaxPendingDescriptors) {
    fail(BAD_PROTOCOL);
    return;
  }
  pendingFds_ += fds.size();
  batches_.push_back(std::move(batch));
}

bool FrameReader::claimDescriptors(uint64_t start, uint16_t n, Frame* frame) {
  frame->fds = n;
  if (n == 0) return true;
  if (n > Parcel::kMaxDescriptors || batches_.empty()) return false;
  Batch& batch = batches_.front();
  if (start < batch.start || start >= batch.end || batch.fds.size() != n) return false;
  std::vector<int> fds;
  fds.reserve(n);
  for (UniqueFd& fd : batch.fds) fds.push_back(fd.release());
  pendingFds_ -= n;
  batches_.pop_front();
  ParcelAccess::adoptDescriptors(&frame->parcel, std::move(fds));
  return true;
}

bool FrameReader::orphansLeft() const {
  return !batches_.empty() && batches_.front().end <= taken_;
}

void FrameReader::trim() {
  if (!inLarge_ && start_ == end_ && capacity_ > kInitialBytes) {
    buffer_.reset();
    capacity_ = 0;
    start_ = end_ = 0;
  }
}

FrameReader::Result FrameReader::fail(status_t status) {
  error_ = status;
  // Nothing is read from a broken stream again: what arrived with it goes now.
  batches_.clear();
  pendingFds_ = 0;
  return Result::kBadFrame;
}

bool FrameReader::beginLarge(const uint8_t* p, size_t header, size_t length, bool granted) {
  // From here on the parcel collects in storage of its own.
  std::memcpy(largeHeader_, p + kLengthBytes, header);
  largeWanted_ = length - header;
  const size_t avail = end_ - start_;
  const size_t have = avail - kLengthBytes - header;
  const size_t take = have < largeWanted_ ? have : largeWanted_;
  // Storage this thread keeps from an earlier call costs the process nothing new: once granted,
  // the whole parcel goes there at once. Else only what already arrived is given storage now;
  // the rest grows as it comes (budgeted).
  largeCapacity_ = 0;
  large_ = granted ? keptParcelStorage(largeWanted_, &largeCapacity_) : Bytes();
  if (!large_ && take > 0) {
    large_ = allocateBytes(take, &largeCapacity_);
    if (!large_) return false;
  }
  if (take > 0) std::memcpy(large_.get(), p + kLengthBytes + header, take);
  largeSize_ = take;
  largeStart_ = taken_;
  start_ += kLengthBytes + header + take;
  inLarge_ = true;
  return true;
}

FrameReader::Result FrameReader::next(Frame* frame) {
  if (error_ != OK) return Result::kBadFrame;
  if (inLarge_) {
    if (largeSize_ < largeWanted_) return Result::kIncomplete;
    const uint8_t* h = largeHeader_;
    frame->type = static_cast<FrameType>(h[0]);
    frame->call = getU32(h + 1);
    uint16_t fds = 0;
    if (frame->type == FrameType::kRequest) {
      frame->code = getU32(h + 5);
      frame->flags = getU32(h + 9);
      frame->object = getU64(h + 13);
      frame->timeLeftMs = getU32(h + 21);
      fds = getU16(h + 25);
    } else {
      frame->status = static_cast<status_t>(getU32(h + 5));
      fds = getU16(h + 9);
    }
    ParcelAccess::adopt(&frame->parcel, std::move(large_), largeSize_, largeCapacity_);
    taken_ = largeStart_ + kLengthBytes + headerBytes(frame->type) + largeWanted_;
    inLarge_ = false;
    largeCounted_ = false;
    largeSize_ = largeCapacity_ = largeWanted_ = 0;
    if (!claimDescriptors(largeStart_, fds, frame) || orphansLeft()) return fail(BAD_PROTOCOL);
    return Result::kFrame;
  }
  const size_t avail = end_ - start_;
  if (avail < kLengthBytes) return Result::kIncomplete;
  const uint8_t* p = buffer_.get() + start_;
  const uint32_t length = getU32(p);
  if (length == 0) return fail(BAD_PROTOCOL);
  // Refused on the length alone, as early as possible, when no type allows it.
  if (length > kMaxRequestBody && length > kMaxReplyBody) return fail(TOO_LARGE);
  if (avail == kLengthBytes) return Result::kIncomplete;
  const uint8_t type = p[kLengthBytes];
  if (!acceptedType(type)) return fail(BAD_PROTOCOL);
  const auto kind = static_cast<FrameType>(type);
  const size_t header = headerBytes(kind);
  if (length < header) return fail(BAD_PROTOCOL);
  switch (kind) {
    case FrameType::kRequest:
      if (length > kMaxRequestBody) return fail(TOO_LARGE);
      break;
    case FrameType::kReply:
      if (length > kMaxReplyBody) return fail(TOO_LARGE);
      break;
    case FrameType::kHello:
      if (length > kHelloHeaderBytes + kMaxEndpointBytes) return fail(BAD_PROTOCOL);
      break;
    case FrameType::kAnnounce:
      if (length > header + kMaxEndpointBytes) return fail(BAD_PROTOCOL);
      break;
    case FrameType::kHold:
    case FrameType::kDrop:
      if (length != header) return fail(BAD_PROTOCOL);
      break;
  }
  const bool carriesParcel = kind == FrameType::kRequest || kind == FrameType::kReply;
  if (carriesParcel && length - header > kLargeFrameBytes) {
    if (avail < kLengthBytes + header) return Result::kIncomplete;
    if (!beginLarge(p, header, length, false)) return fail(OUT_OF_RESOURCES);
    return next(frame);
  }
  if (avail - kLengthBytes < length) return Result::kIncomplete;
  start_ += kLengthBytes + length;
  const uint64_t begun = taken_;
  taken_ += kLengthBytes + length;
  if (!take(kind, p + kLengthBytes, length, frame)) return fail(BAD_PROTOCOL);
  if (carriesParcel) {
    const uint16_t fds = getU16(p + kLengthBytes + header - 2);
    if (!claimDescriptors(begun, fds, frame)) return fail(BAD_PROTOCOL);
  }
  if (orphansLeft()) return fail(BAD_PROTOCOL);
  return Result::kFrame;
}

bool FrameReader::take(FrameType kind, const uint8_t* body, size_t length, Frame* frame) {
  frame->type = kind;
  switch (kind) {
    case FrameType::kRequest:
      frame->call = getU32(body + 1);
      frame->code = getU32(body + 5);
      frame->flags = getU32(body + 9);
      frame->object = getU64(body + 13);
      frame->timeLeftMs = getU32(body + 21);
      return frame->parcel.setBytes(body + kRequestHeaderBytes, length - kRequestHeaderBytes) == OK;
    case FrameType::kReply:
      frame->call = getU32(body + 1);
      frame->status = static_cast<status_t>(getU32(body + 5));
      return frame->parcel.setBytes(body + kReplyHeaderBytes, length - kReplyHeaderBytes) == OK;
    case FrameType::kHello: {
      if (std::memcmp(body + 1, kHelloMagic, sizeof(kHelloMagic)) != 0) return false;
      frame->version = static_cast<uint16_t>(body[5] | body[6] << 8);
      greeted_ = true;
      // Its reader refuses it for the version alone.
      if (frame->version != kProtocolVersion) return true;
      if (length < kHelloHeaderBytes || body[7] > static_cast<uint8_t>(HelloRole::kDirectory)) {
        return false;
      }
      frame->role = static_cast<HelloRole>(body[7]);
      const size_t n = body[8];
      if (n != length - kHelloHeaderBytes) return false;
      return takeEndpoint(body + kHelloHeaderBytes, n, frame);
    }
    case FrameType::kHold:
      frame->object = getU64(body + 1);
      return true;
    case FrameType::kDrop:
      frame->object = getU64(body + 1);
      frame->count = getU32(body + 9);
      return true;
    case FrameType::kAnnounce: {
      const size_t n = body[1];
      return n == length - kAnnounceHeaderBytes &&
             takeEndpoint(body + kAnnounceHeaderBytes, n, frame);
    }
  }
  return false;
}

bool FrameReader::takeEndpoint(const uint8_t* bytes, size_t n, Frame* frame) {
  const std::string_view name(reinterpret_cast<const char*>(bytes), n);
  if (n != 0 && !validEndpointName(name)) return false;
  if (n != 0) std::memcpy(frame->endpoint, bytes, n);
  frame->endpointSize = n;
  return true;
}

}  // namespace zyvel::ipc
