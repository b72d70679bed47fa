// SPDX-License-Identifier: MIT
// Little-endian integers, as parcels and frames carry them; endpoint names are in
// zyvel/protocol/endpoints.h, which the programs that reach endpoints share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zyvel/protocol/endpoints.h"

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

// The endpoint rules, as the IPC core's own code names them.
using zyvel::kMaxEndpointBytes;
using zyvel::pidNamedBy;
using zyvel::validEndpointName;

}  // namespace zyvel::ipc
