// SPDX-License-Identifier: MIT
#include "ipc/base/Bytes.h"

#include <sys/mman.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

namespace zyvel::ipc {
namespace {

// Every buffer starts with this, so that the one deleter knows where it came from.
struct alignas(16) Prefix {
  size_t capacity;  // what the caller may use
  bool paged;
};
static_assert(sizeof(Prefix) == 16);

// Under the address sanitizer everything goes to the heap, and nothing is kept.
constexpr bool kPaging = kKeepFreedStorage;
// Sizes from this one on are paged, in classes of powers of two.
constexpr size_t kFirstPagedBytes = 256u << 10;
constexpr unsigned kClasses = 8;  // 256 KiB to 32 MiB
constexpr unsigned kKeptPerClass = 2;

constexpr size_t kLastPagedBytes = kFirstPagedBytes << (kClasses - 1);

// For sizes from kFirstPagedBytes to kLastPagedBytes.
unsigned classOf(size_t size) {
  unsigned c = 0;
  while ((kFirstPagedBytes << c) < size) ++c;
  return c;
}

struct Kept {
  std::mutex mutex;
  std::array<std::array<Prefix*, kKeptPerClass>, kClasses> buffers{};
  size_t bytes = 0;
};

Kept* keptBuffers = nullptr;

// Never destroyed: storage may be freed while the process exits.
Kept& kept() {
  static Kept* k = [] {
    keptBuffers = new Kept;
    return keptBuffers;
  }();
  return *k;
}

size_t mappedBytes(size_t capacity) { return sizeof(Prefix) + capacity; }

void unmap(Prefix* p) { ::munmap(p, mappedBytes(p->capacity)); }

Prefix* takeKept(unsigned c) {
  Kept& k = kept();
  std::lock_guard lock(k.mutex);
  for (Prefix*& p : k.buffers[c]) {
    if (p != nullptr) {
      k.bytes -= p->capacity;
      return std::exchange(p, nullptr);
    }
  }
  return nullptr;
}

// False when it is not kept: its class is full. The buffer freed last is the likeliest to be
// wanted next: buffers of other classes make room for it, the largest first, so that calls of
// one size after calls of another still find theirs.
bool keep(Prefix* buffer) {
  Kept& k = kept();
  std::array<Prefix*, kClasses * kKeptPerClass> evicted{};
  size_t evictedCount = 0;
  bool taken = false;
  {
    std::lock_guard lock(k.mutex);
    const unsigned own = classOf(buffer->capacity);
    Prefix** slot = nullptr;
    for (Prefix*& p : k.buffers[own]) {
      if (p == nullptr) slot = &p;
    }
    if (slot != nullptr) {
      for (unsigned c = kClasses; c-- > 0 && k.bytes + buffer->capacity > kKeptBytesLimit;) {
        if (c == own) continue;
        for (Prefix*& p : k.buffers[c]) {
          if (p == nullptr || k.bytes + buffer->capacity <= kKeptBytesLimit) continue;
          k.bytes -= p->capacity;
          evicted[evictedCount++] = std::exchange(p, nullptr);
        }
      }
      if (k.bytes + buffer->capacity <= kKeptBytesLimit) {
        *slot = buffer;
        k.bytes += buffer->capacity;
        taken = true;
      }
    }
  }
  // Unmapped out of the lock: giving back many pages takes a while.
  for (size_t i = 0; i < evictedCount; ++i) unmap(evicted[i]);
  return taken;
}

}  // namespace

Bytes allocateBytes(size_t size, size_t* capacity) {
  if (!kPaging || size < kFirstPagedBytes || size > kLastPagedBytes) {
    auto* p = static_cast<Prefix*>(std::malloc(sizeof(Prefix) + size));
    if (p == nullptr) return Bytes();
    *p = Prefix{size, false};
    *capacity = size;
    return Bytes(reinterpret_cast<uint8_t*>(p + 1));
  }
  const unsigned c = classOf(size);
  Prefix* p = takeKept(c);
  if (p == nullptr) {
    const size_t classBytes = kFirstPagedBytes << c;
    void* mapped = ::mmap(nullptr, mappedBytes(classBytes), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return Bytes();
    p = static_cast<Prefix*>(mapped);
    *p = Prefix{classBytes, true};
  }
  *capacity = p->capacity;
  return Bytes(reinterpret_cast<uint8_t*>(p + 1));
}

void renewKeptBytesInChild() {
  if (keptBuffers != nullptr) new (&keptBuffers->mutex) std::mutex;
}

void releaseKeptBytes() {
  Kept& k = kept();
  std::array<std::array<Prefix*, kKeptPerClass>, kClasses> all;
  {
    std::lock_guard lock(k.mutex);
    all = k.buffers;
    k.buffers = {};
    k.bytes = 0;
  }
  for (auto& row : all) {
    for (Prefix* p : row) {
      if (p != nullptr) unmap(p);
    }
  }
}

void FreeBytes::operator()(uint8_t* bytes) const noexcept {
  if (bytes == nullptr) return;
  Prefix* p = reinterpret_cast<Prefix*>(bytes) - 1;
  if (!p->paged) return std::free(p);
  if (!keep(p)) unmap(p);
}

}  // namespace zyvel::ipc
