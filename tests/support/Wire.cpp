// SPDX-License-Identifier: MIT
#include "Wire.h"

#include "zyvel/ipc.h"

namespace zyvel::test {
namespace {

// Builds and takes apart frames and parcel values as byte strings, using shifts so that the result
// does not depend on the host's byte order. A message is made from the inside out: parcel values,
// then a header in front of them, and last the length from frame(), which needs the finished body.
// directoryRequest() goes through all these layers. Tokens and strings share the form written
// here: a string16 "A" becomes 03, 01 00 00 00, 41 00.
std::string units(uint8_t kind, const std::u16string& s) {
  std::string out(1, static_cast<char>(kind));
  out += u32le(static_cast<uint32_t>(s.size()));
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xff);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

}  // namespace

std::string u32le(uint32_t v) {
  std::string s(4, '\0');
  // The cast keeps the low eight bits of each shift, so 0x01020304 comes out as 04 03 02 01.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string u64le(uint64_t v) {
  return u32le(static_cast<uint32_t>(v)) + u32le(static_cast<uint32_t>(v >> 32));
}

uint32_t readU32le(const void* bytes) {
  // Reading through uint8_t keeps bytes of 0x80 and above from being sign-extended into the higher
  // ones.
  const auto* p = static_cast<const uint8_t*>(bytes);
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint64_t readU64le(const void* bytes) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  // The upper half is widened before the shift, since a 32-bit value cannot be shifted by 32.
  return readU32le(p) | uint64_t{readU32le(p + 4)} << 32;
}

std::string frame(const std::string& body) {
  return u32le(static_cast<uint32_t>(body.size())) + body;
}

std::string helloFrame(const std::string& endpoint, uint16_t version, uint8_t role) {
  std::string body(1, static_cast<char>(kHelloType));
  body += "ZYVL";
  body += static_cast<char>(version & 0xff);
  body += static_cast<char>(version >> 8);
  body += static_cast<char>(role);
  body += static_cast<char>(endpoint.size());
  body += endpoint;
  return frame(body);
}

std::string u16le(uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }

std::string requestFrame(uint32_t code, uint64_t object, const std::string& parcel, uint32_t flags,
                         uint32_t call, uint32_t timeLeftMs, uint16_t fds) {
  std::string body(1, static_cast<char>(kRequestType));
  body += u32le(call);
  body += u32le(code);
  body += u32le(flags);
  body += u64le(object);
  body += u32le(timeLeftMs);
  body += u16le(fds);
  body += parcel;
  return frame(body);
}

std::string replyFrame(int32_t status, const std::string& parcel, uint32_t call, uint16_t fds) {
  std::string body(1, static_cast<char>(kReplyType));
  body += u32le(call);
  body += u32le(static_cast<uint32_t>(status));
  body += u16le(fds);
  body += parcel;
  return frame(body);
}

bool parseReply(const std::string& body, int32_t* status, std::string* parcel, uint32_t* call) {
  // The size is checked before anything is read, and on false no output is touched. A body of
  // exactly 9 bytes is a reply with an empty parcel.
  if (body.size() < kReplyHeaderBytes || static_cast<uint8_t>(body[0]) != kReplyType) return false;
  if (call != nullptr) *call = readU32le(body.data() + 1);
  *status = static_cast<int32_t>(readU32le(body.data() + 5));
  *parcel = body.substr(kReplyHeaderBytes);
  return true;
}

void putReplyPrefix(uint8_t* out, int32_t status, size_t parcelBytes, uint32_t call) {
  const uint32_t length = static_cast<uint32_t>(kReplyHeaderBytes + parcelBytes);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(length >> (8 * i));
  out[kLengthBytes] = kReplyType;
  for (int i = 0; i < 4; ++i) out[kLengthBytes + 1 + i] = static_cast<uint8_t>(call >> (8 * i));
  for (int i = 0; i < 4; ++i) out[kLengthBytes + 5 + i] = static_cast<uint8_t>(status >> (8 * i));
  out[kLengthBytes + 9] = 0;  // no descriptors
  out[kLengthBytes + 10] = 0;
}

std::string pInt32(int32_t v) {
  return std::string(1, static_cast<char>(kInt32Kind)) + u32le(static_cast<uint32_t>(v));
}

std::string pString16(const std::u16string& s) { return units(kString16Kind, s); }

std::string pToken(const std::u16string& s) { return units(kTokenKind, s); }

std::string pFd(uint32_t index) {
  return std::string(1, static_cast<char>(kFdKind)) + u32le(index);
}

std::string pNull() { return std::string(1, static_cast<char>(kNullKind)); }

std::string pObject(const std::string& endpoint, uint64_t id) {
  std::string out(1, static_cast<char>(kObjectKind));
  out += static_cast<char>(endpoint.size());
  out += endpoint;
  out += u64le(id);
  return out;
}

bool readObject(const std::string& parcel, std::string* endpoint, uint64_t* id) {
  if (parcel.size() < 2 || static_cast<uint8_t>(parcel[0]) != kObjectKind) return false;
  // Taken as unsigned so that a length above 127 does not turn negative.
  const size_t length = static_cast<uint8_t>(parcel[1]);
  // The size must match exactly, which also refuses trailing values. The endpoint "ab" needs 2 + 2
  // + 8 = 12 bytes.
  if (parcel.size() != 2 + length + 8) return false;
  *endpoint = parcel.substr(2, length);
  *id = readU64le(parcel.data() + 2 + length);
  return true;
}

std::string directoryRequest(uint32_t code, const std::string& rest) {
  return requestFrame(code, 0, pToken(kDirectoryDescriptor) + rest);
}

}  // namespace zyvel::test
