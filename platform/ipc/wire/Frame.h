// SPDX-License-Identifier: MIT
// Frames: how calls, replies and holds travel over a connection's byte stream.
//
// Every frame is a little-endian u32 body length followed by that many body bytes. The body's
// first byte is its type:
//
//   request   u8 1 | u32 call | u32 code | u32 flags | u64 object | u32 timeLeftMs | u16 fds |
//             parcel                                                               (27 + parcel)
//   reply     u8 2 | u32 call | i32 status | u16 fds | parcel                     (11 + parcel)
//   hello     u8 3 | "ZYVL" | u16 version | u8 role | u8 n | n bytes: the sender's endpoint
//                                                                                 ( 9 + n)
//   hold      u8 4 | u64 object                                                  ( 9)
//   drop      u8 5 | u64 object | u32 count                                      (13)
//   announce  u8 6 | u8 n | n bytes: the sender's endpoint                        ( 2 + n)
//
// Each side sends a hello first, without waiting for the other's; a peer whose hello is missing,
// malformed or of another version is refused (BAD_PROTOCOL) and nothing it sent is read as a
// call. An earlier version read a type 3 frame as a protocol error, so it refuses us cleanly too.
// What follows the version is that version's own: a hello of another version is taken as far as
// its version, whatever its length, so that the refusal can say why.
//
// A hello's role says what the sender is: 0 for any endpoint, 1 for the directory. Only a server
// set to be the directory says 1 (ServeOptions::asDirectory), so a client knows the directory by
// its hello alone, without a call; any other role is a protocol error.
//
// A request's timeLeftMs is how long its caller still waits for the reply, as the caller counted
// it when it sent the request (0: it waits without a limit); a duration, not a moment, so that
// the processes' clocks need not agree. The serving side gives up on the call once it passes.
//
// A reply names the call it answers: a reply to a call that gave up waiting is recognised and
// dropped, never taken for another call's. A hold says the sender keeps a reference to one of
// the receiver's objects that reached it through a third process; a drop gives back `count`
// references to one of the receiver's objects that came over this connection (or were held on
// it). A peer announces its endpoint once it has one, so that references to its own objects can
// be told from those it passes on.
//
// `fds` says how many descriptors (at most Parcel::kMaxDescriptors) travel with a request or a
// reply, as one SCM_RIGHTS message on the sendmsg that carries the frame's first byte, and on no
// other: the receiver knows them by the read that brought that byte. A frame whose descriptors
// did not come so, descriptors that no frame claims, or a control message cut short is a protocol
// error; whatever arrived with a frame that is refused, or cut short by the end of the stream, is
// closed with it.
//
// A body is at most Parcel::kMaxBytes plus its header: the largest parcel must fit, and nothing
// larger can be asked of a peer. The limit is checked on the length field alone, before a byte
// of the body is stored, so a length claiming gigabytes costs nothing; storage then grows only
// with bytes that have actually arrived. A frame of a type its direction does not carry, a body
// shorter or longer than its type allows, or a length beyond the limit is a protocol error: the
// connection carrying it is closed, and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ipc/base/Bytes.h"
#include "ipc/base/UniqueFd.h"
#include "ipc/base/Wire.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {

constexpr uint16_t kProtocolVersion = 4;
constexpr char kHelloMagic[4] = {'Z', 'Y', 'V', 'L'};

enum class HelloRole : uint8_t {
  kEndpoint = 0,
  kDirectory = 1,
};

enum class FrameType : uint8_t {
  kRequest = 1,
  kReply = 2,
  kHello = 3,
  kHold = 4,
  kDrop = 5,
  kAnnounce = 6,
};

constexpr size_t kLengthBytes = 4;
constexpr size_t kRequestHeaderBytes = 27;
constexpr size_t kReplyHeaderBytes = 11;
constexpr size_t kHelloHeaderBytes = 9;
// What every version's hello begins with: its type, the magic and the version.
constexpr size_t kHelloVersionBytes = 7;
constexpr size_t kHoldBytes = 9;
constexpr size_t kDropBytes = 13;
constexpr size_t kAnnounceHeaderBytes = 2;
constexpr size_t kMaxRequestBody = Parcel::kMaxBytes + kRequestHeaderBytes;
constexpr size_t kMaxReplyBody = Parcel::kMaxBytes + kReplyHeaderBytes;

constexpr size_t kRequestPrefixBytes = kLengthBytes + kRequestHeaderBytes;
constexpr size_t kReplyPrefixBytes = kLengthBytes + kReplyHeaderBytes;
constexpr size_t kMaxHelloFrameBytes = kLengthBytes + kHelloHeaderBytes + kMaxEndpointBytes;
constexpr size_t kHoldFrameBytes = kLengthBytes + kHoldBytes;
constexpr size_t kDropFrameBytes = kLengthBytes + kDropBytes;
constexpr size_t kMaxAnnounceFrameBytes = kLengthBytes + kAnnounceHeaderBytes + kMaxEndpointBytes;

// Encoders. Each writes a whole frame, or a request's or reply's prefix (the parcel follows), and
// returns the number of bytes written.
void encodeRequestPrefix(uint8_t (&out)[kRequestPrefixBytes], uint32_t call, uint32_t code,
                         uint32_t flags, uint64_t object, uint32_t timeLeftMs, size_t parcelSize,
                         size_t fds = 0);
void encodeReplyPrefix(uint8_t (&out)[kReplyPrefixBytes], uint32_t call, status_t status,
                       size_t parcelSize, size_t fds = 0);
// `endpoint` must be a valid endpoint name or empty.
size_t encodeHello(uint8_t (&out)[kMaxHelloFrameBytes], std::string_view endpoint,
                   uint16_t version = kProtocolVersion, HelloRole role = HelloRole::kEndpoint);
void encodeHold(uint8_t (&out)[kHoldFrameBytes], uint64_t object);
void encodeDrop(uint8_t (&out)[kDropFrameBytes], uint64_t object, uint32_t count);
size_t encodeAnnounce(uint8_t (&out)[kMaxAnnounceFrameBytes], std::string_view endpoint);

// One frame taken from a stream. For a request or a reply, `parcel` holds its parcel bytes.
struct Frame {
  FrameType type = FrameType::kRequest;
  uint32_t call = 0;
  uint32_t code = 0;
  uint32_t flags = 0;
  uint64_t object = 0;
  uint32_t timeLeftMs = 0;  // request: the caller's time left; 0 for no limit
  status_t status = OK;
  uint32_t count = 0;
  uint16_t version = 0;
  HelloRole role = HelloRole::kEndpoint;  // hello: what the sender says it is
  uint16_t fds = 0;  // request, reply: descriptors that came with it, now the parcel's
  // hello, announce: the endpoint named (a valid name, or empty), copied out of the stream.
  char endpoint[kMaxEndpointBytes] = {};
  size_t endpointSize = 0;
  Parcel parcel;

  std::string_view endpointName() const { return {endpoint, endpointSize}; }
};

// Collects a byte stream arriving in pieces of any size and cuts it into frames. `side` says
// which side's stream it reads: a server reads requests, holds, drops and announcements, a client
// replies, drops and announcements; both begin with a hello.
//
// Small frames share one buffer. A large request or reply gets storage of its own, which
// becomes the parcel's without a copy, as soon as its header is in (on next() or space(), so
// that the rest arrives there and not through the shared buffer): storage of its size that this
// thread kept from an earlier call (ParcelAccess.h), else at first only for the bytes already
// buffered, then, once space() is taken for it, for the whole frame, in pages the kernel fills
// in as the bytes arrive (Bytes.h). A budget counts a large frame whole from then on: a frame
// that goes on is never held up half-way, so frames waiting for a budget cannot hold it all
// between them. Once it is whole, the bytes after it go to the shared buffer until it is taken.
class FrameReader {
 public:
  enum class Side { kServer, kClient };
  enum class Result { kFrame, kIncomplete, kBadFrame };

  explicit FrameReader(Side side);
  FrameReader(FrameReader&&) noexcept = default;
  FrameReader& operator=(FrameReader&&) noexcept = default;

  // How many more bytes budgetBytes() counts once the next space() is taken: the growth of the
  // shared buffer, or the rest of a large frame; 0 when nothing grows. A server asks its budgets
  // for this much before calling space().
  size_t growthNeeded() const;
  // Room for the next bytes, which the caller receives into and commit()s; null when there is
  // no memory for it.
  uint8_t* space(size_t* room);
  // `fds` came with these bytes (one read's SCM_RIGHTS): the reader owns them from now on, and
  // gives them to the frame whose first byte is among these bytes, or closes them.
  void commit(size_t size, std::span<const int> fds = {});
  // Descriptors received and not yet given to a frame.
  size_t pendingDescriptors() const { return pendingFds_; }
  // At most this many descriptors wait for their frames at once: a frame under way and a
  // server's four reads before it takes frames, each a parcel's worth, with room to spare.
  static constexpr size_t kMaxPendingDescriptors = 8 * Parcel::kMaxDescriptors;

  // kFrame: *frame holds the next frame, which is consumed. kBadFrame: the stream is broken for
  // good; error() says why (BAD_PROTOCOL for a frame out of place, TOO_LARGE for a length beyond
  // the limit).
  Result next(Frame* frame);
  status_t error() const { return error_; }

  // Whether a hello has been taken, and the version it named.
  bool greeted() const { return greeted_; }

  // Bytes received and not yet taken as frames.
  size_t buffered() const { return (end_ - start_) + (inLarge_ ? kLengthBytes + largeSize_ : 0); }
  // Whether a frame has begun (its first byte arrived) and is not complete yet.
  bool midFrame() const { return buffered() != 0; }
  // Storage held, in bytes; and what a budget counts: that, or a large frame whole once space()
  // was taken for it.
  size_t storageBytes() const { return capacity_ + largeCapacity_; }
  size_t budgetBytes() const {
    return capacity_ +
           (largeCounted_ && largeWanted_ > largeCapacity_ ? largeWanted_ : largeCapacity_);
  }
  // Gives back storage beyond what the buffered bytes need.
  void trim();

 private:
  static constexpr size_t kInitialBytes = 4096;
  // Frames with a parcel above this go to storage of their own.
  static constexpr size_t kLargeFrameBytes = 64 * 1024;
  // The shared buffer is kept up to this size; a peer that sent one frame of a size tends to
  // send more, and growing again costs a copy and fresh pages on every call.
  static constexpr size_t kKeepBytes = 256 * 1024;

  Result fail(status_t status);
  // The parcel size of the large request or reply the buffered bytes begin with, once its header
  // is in; 0 for anything else (a frame next() refuses among them).
  size_t largeAhead() const;
  // Moves the request or reply at `p` (the buffered bytes' start, `length` its body) to storage
  // of its own; false when there is no memory for it.
  // `granted`: the whole parcel was granted to its budget (growthNeeded() said so), so kept
  // storage for all of it may be taken at once.
  bool beginLarge(const uint8_t* p, size_t header, size_t length, bool granted);
  bool take(FrameType kind, const uint8_t* body, size_t length, Frame* frame);
  bool takeEndpoint(const uint8_t* bytes, size_t n, Frame* frame);
  bool acceptedType(uint8_t type) const;
  // Gives the frame that began at stream offset `start` the `n` descriptors that came with it.
  bool claimDescriptors(uint64_t start, uint16_t n, Frame* frame);
  // After a frame was taken: descriptors that came with bytes all taken now belonged to none.
  bool orphansLeft() const;
  size_t headerBytes(FrameType type) const;

  Side side_;
  bool greeted_ = false;
  status_t error_ = OK;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
  // A large request or reply in progress: its header, then its parcel bytes as they arrive.
  bool inLarge_ = false;
  uint8_t largeHeader_[kRequestHeaderBytes] = {};
  Bytes large_;
  size_t largeSize_ = 0;       // parcel bytes received
  size_t largeCapacity_ = 0;   // storage for them
  size_t largeWanted_ = 0;     // the parcel's whole size
  bool largeCounted_ = false;  // budgetBytes() counts largeWanted_
  uint64_t largeStart_ = 0;    // its stream offset

  // Stream offsets: bytes committed so far, and where the next frame begins.
  uint64_t received_ = 0;
  uint64_t taken_ = 0;
  // Descriptors in the order they came, each batch with the bytes [start, end) it came with.
  struct Batch {
    uint64_t start;
    uint64_t end;
    std::vector<UniqueFd> fds;
  };
  std::deque<Batch> batches_;
  size_t pendingFds_ = 0;
};

}  // namespace zyvel::ipc
