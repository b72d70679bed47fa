// SPDX-License-Identifier: MIT
// Strings, vectors and text streams of the zyvel platform.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zyvel/export.h"

namespace zyvel {

// UTF-16 text, immutable; copies share one reference-counted buffer, so copying is cheap.
// Any code unit may appear in it, U+0000 included.
class ZYVEL_EXPORT String16 {
 public:
  String16() = default;
  // Converts UTF-8. Supplementary characters become surrogate pairs; each byte of an invalid
  // or truncated sequence becomes U+FFFD.
  String16(const char* utf8);  // NOLINT: implicit, as names are typed as literals
  String16(const char* utf8, size_t length);
  String16(const char16_t* units, size_t length);
  explicit String16(std::u16string_view units) : String16(units.data(), units.size()) {}

  String16(const String16& other);
  String16(String16&& other) noexcept : buf_(std::exchange(other.buf_, nullptr)) {}
  String16& operator=(const String16& other);
  String16& operator=(String16&& other) noexcept;
  ~String16();

  size_t size() const;
  bool empty() const { return size() == 0; }
  // The code units, followed by a terminating 0 that size() does not count.
  const char16_t* data() const;
  char16_t operator[](size_t index) const { return data()[index]; }
  const char16_t* begin() const { return data(); }
  const char16_t* end() const { return data() + size(); }
  std::u16string_view view() const { return {data(), size()}; }

  friend bool operator==(const String16& a, const String16& b) { return a.view() == b.view(); }
  // Order of code units, compared as unsigned 16-bit values.
  friend std::strong_ordering operator<=>(const String16& a, const String16& b) {
    return a.view() <=> b.view();
  }

 private:
  struct Buffer;
  Buffer* buf_ = nullptr;
};

// 8-bit text, owned.
class ZYVEL_EXPORT String8 {
 public:
  String8() = default;
  explicit String8(const char* text) : text_(text ? text : "") {}
  String8(const char* text, size_t length) : text_(text, length) {}
  explicit String8(std::string_view text) : text_(text) {}

  // An empty or null text appends nothing.
  String8& append(const char* text);
  String8& append(const char* text, size_t length) {
    text_.append(text, length);
    return *this;
  }
  String8& append(std::string_view text) { return append(text.data(), text.size()); }
  String8& append(char c) {
    text_.push_back(c);
    return *this;
  }

  const char* c_str() const { return text_.c_str(); }
  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  std::string_view view() const { return text_; }
  void clear() { text_.clear(); }
  void reserve(size_t n) { text_.reserve(n); }

  friend bool operator==(const String8& a, const String8& b) = default;

 private:
  std::string text_;
};

// UTF-8 form of a UTF-16 text; a lone surrogate becomes U+FFFD.
ZYVEL_EXPORT String8 toUtf8(const String16& text);

template <typename T>
class Vector {
 public:
  Vector() = default;
  Vector(std::initializer_list<T> items) : items_(items) {}

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const T& operator[](size_t index) const { return items_[index]; }
  T& operator[](size_t index) { return items_[index]; }
  void add(const T& item) { items_.push_back(item); }
  void add(T&& item) { items_.push_back(std::move(item)); }
  void reserve(size_t n) { items_.reserve(n); }
  void clear() { items_.clear(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }

 private:
  std::vector<T> items_;
};

// A text sink. Insertions return the stream so that a line is one chain ending in endl.
class ZYVEL_EXPORT TextOutput {
 public:
  virtual ~TextOutput() = default;
  virtual void put(const char* text, size_t length) = 0;
};

ZYVEL_EXPORT TextOutput& operator<<(TextOutput& out, const char* text);
ZYVEL_EXPORT TextOutput& operator<<(TextOutput& out, const String8& text);
ZYVEL_EXPORT TextOutput& operator<<(TextOutput& out, std::string_view text);
ZYVEL_EXPORT TextOutput& operator<<(TextOutput& out, unsigned value);
ZYVEL_EXPORT TextOutput& operator<<(TextOutput& out, unsigned long value);
ZYVEL_EXPORT TextOutput& operator<<(TextOutput& out, unsigned long long value);
ZYVEL_EXPORT TextOutput& operator<<(TextOutput& out, int value);
ZYVEL_EXPORT TextOutput& operator<<(TextOutput& out, long value);
ZYVEL_EXPORT TextOutput& operator<<(TextOutput& out, long long value);
inline TextOutput& operator<<(TextOutput& out, TextOutput& (*manip)(TextOutput&)) {
  return manip(out);
}
// The line end.
ZYVEL_EXPORT TextOutput& endl(TextOutput& out);

// A stream on a file descriptor. Buffered streams collect output until the buffer fills, flush()
// is called, another stream that flushes them is written, or the process ends normally; on a
// terminal they write each line as it ends. Threads may write to one stream at once; each put()
// stays whole.
class ZYVEL_EXPORT FdTextOutput final : public TextOutput {
 public:
  enum class Buffering { kBuffered, kUnbuffered };
  // `flushFirst`, when set, is flushed before anything is written here, so that output
  // collected from both streams keeps its order.
  constexpr FdTextOutput(int fd, Buffering buffering, FdTextOutput* flushFirst)
      : fd_(fd), buffered_(buffering == Buffering::kBuffered), flushFirst_(flushFirst) {}
  FdTextOutput(const FdTextOutput&) = delete;
  FdTextOutput& operator=(const FdTextOutput&) = delete;
  ~FdTextOutput() override;

  void put(const char* text, size_t length) override;
  // Writes out what is buffered. False when any output of this stream has been lost so far.
  bool flush();
  // True once a write has failed (a full disk, a closed pipe): some output was lost.
  bool failed() const { return failed_.load(std::memory_order_relaxed); }

 private:
  static constexpr size_t kBufferBytes = 32 * 1024;
  void writeAll(const char* text, size_t length);
  bool flushLocked();

  int fd_;
  bool buffered_;
  std::atomic<bool> failed_{false};
  int8_t lineBuffered_ = -1;  // whether fd_ is a terminal; -1 until the first write asks
  FdTextOutput* flushFirst_;
  std::mutex mutex_;
  size_t used_ = 0;
  char buffer_[kBufferBytes] = {};
};

// Standard output (buffered) and standard error (unbuffered; writing to it flushes textOut).
// They outlive every static destructor, so that threads still writing while the process exits
// write to a stream and not to what is left of one; textOut is flushed at exit.
ZYVEL_EXPORT extern FdTextOutput& textOut;
ZYVEL_EXPORT extern FdTextOutput& textErr;

}  // namespace zyvel
