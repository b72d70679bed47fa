// SPDX-License-Identifier: MIT
// Storage for parcels and large frames. Small storage comes from the heap. Large storage is
// whole pages from the kernel, which it fills in only as they are written, so a buffer sized
// for a frame's claimed length costs memory only as its bytes arrive; a few freed large buffers
// are kept for the next call (fresh pages cost more than the copy into them), and given back
// when the load goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "zyvel/ipc.h"

namespace zyvel::ipc {

using Bytes = std::unique_ptr<uint8_t[], FreeBytes>;

// Storage for at least `size` bytes (size > 0); *capacity says how many it holds: large sizes
// are rounded up to a power of two. Empty when there is no memory for it.
Bytes allocateBytes(size_t size, size_t* capacity);

// Gives the large buffers kept for reuse back to the kernel.
void releaseKeptBytes();

// In a child after fork(): the lock of the kept buffers may have been held by a thread of the
// parent that is not there.
void renewKeptBytesInChild();

// Whether freed storage may be kept for reuse: not under the address sanitizer, which sees a
// buffer's use after it was freed only when it really is freed, and checks heap storage only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepFreedStorage = false;
#else
constexpr bool kKeepFreedStorage = true;
#endif

// How many bytes of freed large buffers are kept at most.
constexpr size_t kKeptBytesLimit = 32u << 20;

}  // namespace zyvel::ipc
