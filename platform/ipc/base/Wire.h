// SPDX-License-Identifier: MIT
// Little-endian integers and endpoint names, as parcels and frames carry them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zyvel::ipc {

inline void putU16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}

inline uint16_t getU16(const uint8_t* in) { return static_cast<uint16_t>(in[0] | in[1] << 8); }

inline void putU32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void putU64(uint8_t* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint32_t getU32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
         static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

inline uint64_t getU64(const uint8_t* in) {
  return static_cast<uint64_t>(getU32(in)) | static_cast<uint64_t>(getU32(in + 4)) << 32;
}

// Endpoint names are plain file names: 1 to 64 of [A-Za-z0-9._-], not "." or "..", resolved in
// the folder of the directory's socket; or such a name after an '@': an abstract socket of the
// directory's own namespace, for hosts that may not write that folder. A name from a peer can
// therefore never reach outside the platform's own places.
constexpr size_t kMaxEndpointBytes = 64;
constexpr bool validEndpointName(std::string_view name) {
  if (name.size() > kMaxEndpointBytes) return false;
  if (!name.empty() && name.front() == '@') name.remove_prefix(1);
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace zyvel::ipc
