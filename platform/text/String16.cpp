// SPDX-License-Identifier: MIT
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "zyvel/text.h"

namespace zyvel {

namespace {

constexpr char16_t kEmpty[1] = {0};
constexpr char16_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes one character at s, of which n > 0 bytes may be read. Sets *length to the bytes taken
// and returns the code point, or -1 for a byte that starts no valid sequence (then *length is 1,
// so that every byte of a broken sequence is replaced on its own).
int32_t decodeOne(const unsigned char* s, size_t n, size_t* length) {
  *length = 1;
  const unsigned char b0 = s[0];
  if (b0 < 0x80) return b0;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // the range allowed for the second byte
  int32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return -1;  // stray continuation, overlong two-byte lead, or no lead at all
  }
  if (n < need || s[1] < lo || s[1] > hi) return -1;
  cp = (cp << 6) | (s[1] & 0x3F);
  for (size_t i = 2; i < need; ++i) {
    if (!isContinuation(s[i])) return -1;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  *length = need;
  return cp;
}

template <typename Emit>
void decodeUtf8(const unsigned char* s, size_t n, Emit emit) {
  size_t i = 0;
  while (i < n) {
    // Runs of ASCII need no decoding.
    if (s[i] < 0x80) {
      emit(s[i++]);
      continue;
    }
    size_t length;
    const int32_t cp = decodeOne(s + i, n - i, &length);
    i += length;
    if (cp < 0) {
      emit(kReplacement);
    } else if (cp < 0x10000) {
      emit(static_cast<char16_t>(cp));
    } else {
      const uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
      emit(static_cast<char16_t>(0xD800 | (v >> 10)));
      emit(static_cast<char16_t>(0xDC00 | (v & 0x3FF)));
    }
  }
}

}  // namespace

// One allocation: this header, then size + 1 code units (the last one 0).
struct String16::Buffer {
  std::atomic<size_t> refs;
  size_t size;

  char16_t* units() { return reinterpret_cast<char16_t*>(this + 1); }

  // Null when the size is absurd or memory is short: the string then stays empty.
  static Buffer* allocate(size_t units) {
    static_assert(sizeof(Buffer) % alignof(char16_t) == 0);
    // No allocator hands out more than PTRDIFF_MAX bytes; refusing beyond keeps the size
    // arithmetic from wrapping and spares the allocator an absurd request.
    constexpr size_t kMaxUnits =
        (static_cast<size_t>(PTRDIFF_MAX) - sizeof(Buffer)) / sizeof(char16_t) - 1;
    if (units > kMaxUnits) return nullptr;
    void* memory = std::malloc(sizeof(Buffer) + (units + 1) * sizeof(char16_t));
    if (memory == nullptr) return nullptr;
    auto* buf = new (memory) Buffer{{1}, units};
    buf->units()[units] = 0;
    return buf;
  }

  static Buffer* fromUtf8(const char* utf8, size_t length) {
    if (utf8 == nullptr || length == 0) return nullptr;
    const auto* s = reinterpret_cast<const unsigned char*>(utf8);
    // Count first, so that the buffer is exact; a byte never yields more than one unit.
    size_t count = 0;
    decodeUtf8(s, length, [&count](char16_t) { ++count; });
    Buffer* buf = allocate(count);
    if (buf == nullptr) return nullptr;
    char16_t* out = buf->units();
    decodeUtf8(s, length, [&out](char16_t unit) { *out++ = unit; });
    return buf;
  }

  static void acquire(Buffer* buf) {
    if (buf != nullptr) buf->refs.fetch_add(1, std::memory_order_relaxed);
  }

  static void release(Buffer* buf) {
    // The last owner must see every other owner's reads finished before it frees.
    if (buf != nullptr && buf->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      buf->~Buffer();
      std::free(buf);
    }
  }
};

String16::String16(const char* utf8)
    : buf_(utf8 ? Buffer::fromUtf8(utf8, std::strlen(utf8)) : nullptr) {}

String16::String16(const char* utf8, size_t length) : buf_(Buffer::fromUtf8(utf8, length)) {}

String16::String16(const char16_t* units, size_t length) {
  if (units == nullptr || length == 0) return;
  buf_ = Buffer::allocate(length);
  if (buf_ != nullptr) std::memcpy(buf_->units(), units, length * sizeof(char16_t));
}

String16::String16(const String16& other) : buf_(other.buf_) { Buffer::acquire(buf_); }

String16& String16::operator=(const String16& other) {
  // Take the new reference before dropping the old, so that self-assignment is safe.
  Buffer::acquire(other.buf_);
  Buffer::release(buf_);
  buf_ = other.buf_;
  return *this;
}

String16& String16::operator=(String16&& other) noexcept {
  if (this != &other) {
    Buffer::release(buf_);
    buf_ = std::exchange(other.buf_, nullptr);
  }
  return *this;
}

String16::~String16() { Buffer::release(buf_); }

size_t String16::size() const { return buf_ ? buf_->size : 0; }

const char16_t* String16::data() const { return buf_ ? buf_->units() : kEmpty; }

String8 toUtf8(const String16& text) {
  const char16_t* units = text.data();
  const size_t n = text.size();
  String8 out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (cp <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
        ++i;
      } else {
        cp = kReplacement;
      }
    }
    char bytes[4];
    size_t length;
    if (cp < 0x80) {
      bytes[0] = static_cast<char>(cp);
      length = 1;
    } else if (cp < 0x800) {
      bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
      bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
      length = 2;
    } else if (cp < 0x10000) {
      bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
      bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
      length = 3;
    } else {
      bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
      bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
      length = 4;
    }
    out.append(bytes, length);
  }
  return out;
}

}  // namespace zyvel
