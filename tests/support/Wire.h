// SPDX-License-Identifier: MIT
// The wire format written out by hand, for clients that misbehave in ways the library never
// would and for servers that measure what the library adds. The tests and benchmarks that put
// bytes on a socket themselves take them from here, so that a change of the format is made here
// (and in the fuzz seeds, which fuzz/make_seeds.py writes).
//
// A frame is a little-endian u32 body length, then the body: a request is type 1, u32 call,
// u32 code, u32 flags, u64 object id, u32 time left (ms, 0: none), u16 descriptors and the
// parcel; a reply is type 2, u32 call, i32 status, u16 descriptors and the parcel; a hello, which
// each side sends first, is type 3, "ZYVL", u16 version, u8 role (0: an endpoint, 1: the
// directory), u8 n and n bytes of the sender's endpoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zyvel::test {

constexpr size_t kLengthBytes = 4;
constexpr uint8_t kRequestType = 1;
constexpr uint8_t kReplyType = 2;
constexpr uint8_t kHelloType = 3;
constexpr size_t kRequestHeaderBytes = 1 + 4 + 4 + 4 + 8 + 4 + 2;
constexpr size_t kReplyHeaderBytes = 1 + 4 + 4 + 2;
constexpr uint16_t kProtocolVersion = 4;
// The largest parcel a frame carries; a body may add its header to that.
constexpr uint32_t kMaxParcelBytes = 16u << 20;

std::string u32le(uint32_t v);
std::string u16le(uint16_t v);
std::string u64le(uint64_t v);
uint32_t readU32le(const void* bytes);
uint64_t readU64le(const void* bytes);

// The length prefix, then `body`.
std::string frame(const std::string& body);
// `role` 1: the sender says it is the directory.
std::string helloFrame(const std::string& endpoint = {}, uint16_t version = kProtocolVersion,
                       uint8_t role = 0);
// `fds`: how many descriptors the frame says travel with it.
std::string requestFrame(uint32_t code, uint64_t object, const std::string& parcel,
                         uint32_t flags = 0, uint32_t call = 1, uint32_t timeLeftMs = 0,
                         uint16_t fds = 0);
std::string replyFrame(int32_t status, const std::string& parcel, uint32_t call = 1,
                       uint16_t fds = 0);
// The reply's status and parcel (and call) from a frame body; false when it is no reply.
bool parseReply(const std::string& body, int32_t* status, std::string* parcel,
                uint32_t* call = nullptr);
// The length prefix and header of a reply whose parcel of `parcelBytes` follows, written to `out`
// (kLengthBytes + kReplyHeaderBytes bytes): for servers that build replies in place.
void putReplyPrefix(uint8_t* out, int32_t status, size_t parcelBytes, uint32_t call = 1);

// Parcel values: a kind byte, then the value; a token and a string16 are a u32 count of UTF-16
// code units and the units.
constexpr uint8_t kTokenKind = 1;
constexpr uint8_t kInt32Kind = 2;
constexpr uint8_t kString16Kind = 3;
constexpr uint8_t kNullKind = 4;
constexpr uint8_t kObjectKind = 5;
constexpr uint8_t kFdKind = 10;
// The i-th descriptor that travels with the frame.
std::string pFd(uint32_t index);
std::string pInt32(int32_t v);
std::string pString16(const std::u16string& s);
std::string pToken(const std::u16string& s);
std::string pNull();
std::string pObject(const std::string& endpoint, uint64_t id);
// The endpoint and id of a parcel that is one object reference; false for anything else.
bool readObject(const std::string& parcel, std::string* endpoint, uint64_t* id);

// A request to the directory (object 0): its interface token, then `rest`.
std::string directoryRequest(uint32_t code, const std::string& rest);

}  // namespace zyvel::test
