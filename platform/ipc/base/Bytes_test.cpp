// SPDX-License-Identifier: MIT
#include "ipc/base/Bytes.h"

#include <gtest/gtest.h>

#include <vector>

namespace zyvel::ipc {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPaged = false;
#else
constexpr bool kPaged = true;
#endif

Bytes take(size_t size) {
  size_t capacity = 0;
  Bytes b = allocateBytes(size, &capacity);
  if (b) b[size - 1] = 1;  // touched, as a frame's bytes are
  return b;
}

// Calls of one size after calls of another: the buffers kept for the earlier size must not keep
// the later one from being kept, or every call of it maps and faults in fresh pages.
TEST(KeptBytes, AFreedBufferDisplacesKeptOnesOfOtherSizes) {
  if (!kPaged) GTEST_SKIP() << "built for the address checker: every buffer is the heap's";
  releaseKeptBytes();
  {
    std::vector<Bytes> large;
    for (size_t n = 0; n < kKeptBytesLimit / (16u << 20); ++n) large.push_back(take(16u << 20));
  }  // freed: they fill what is kept
  {
    Bytes one = take(1u << 20);
    ASSERT_TRUE(one);
    one[123] = 0x5A;
  }
  // The same buffer, not fresh pages (which the kernel hands out zeroed).
  Bytes again = take(1u << 20);
  ASSERT_TRUE(again);
  EXPECT_EQ(again[123], 0x5A);
  releaseKeptBytes();
}

}  // namespace
}  // namespace zyvel::ipc
