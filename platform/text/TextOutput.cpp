// SPDX-License-Identifier: MIT
#include <errno.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "zyvel/text.h"

namespace zyvel {

namespace {

// By hand rather than through the C library: no locale, and nothing to set up at start.
TextOutput& putUnsigned(TextOutput& out, unsigned long long value) {
  char digits[20];  // 18446744073709551615
  char* end = digits + sizeof(digits);
  char* p = end;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  out.put(p, static_cast<size_t>(end - p));
  return out;
}

TextOutput& putSigned(TextOutput& out, long long value) {
  char digits[21];  // -9223372036854775808
  char* end = digits + sizeof(digits);
  char* p = end;
  // Negating in unsigned arithmetic is defined for the smallest value too.
  unsigned long long magnitude = static_cast<unsigned long long>(value);
  if (value < 0) magnitude = 0 - magnitude;
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  out.put(p, static_cast<size_t>(end - p));
  return out;
}

}  // namespace

TextOutput& operator<<(TextOutput& out, const char* text) {
  if (text != nullptr) out.put(text, std::strlen(text));
  return out;
}

TextOutput& operator<<(TextOutput& out, const String8& text) {
  out.put(text.c_str(), text.size());
  return out;
}

TextOutput& operator<<(TextOutput& out, std::string_view text) {
  out.put(text.data(), text.size());
  return out;
}

TextOutput& operator<<(TextOutput& out, unsigned value) { return putUnsigned(out, value); }
TextOutput& operator<<(TextOutput& out, unsigned long value) { return putUnsigned(out, value); }
TextOutput& operator<<(TextOutput& out, unsigned long long value) {
  return putUnsigned(out, value);
}
TextOutput& operator<<(TextOutput& out, int value) { return putSigned(out, value); }
TextOutput& operator<<(TextOutput& out, long value) { return putSigned(out, value); }
TextOutput& operator<<(TextOutput& out, long long value) { return putSigned(out, value); }

TextOutput& endl(TextOutput& out) {
  out.put("\n", 1);
  return out;
}

FdTextOutput::~FdTextOutput() { flush(); }

void FdTextOutput::put(const char* text, size_t length) {
  if (length == 0) return;
  if (flushFirst_ != nullptr) flushFirst_->flush();
  std::lock_guard lock(mutex_);
  if (!buffered_) {
    writeAll(text, length);
    return;
  }
  // A person watching a terminal sees each line as it ends; a pipe or a file gets full buffers.
  if (lineBuffered_ < 0) {
    const int savedErrno = errno;  // isatty() sets it for anything that is not a terminal
    lineBuffered_ = ::isatty(fd_) ? 1 : 0;
    errno = savedErrno;
  }
  const bool endsLine = lineBuffered_ == 1 && std::memchr(text, '\n', length) != nullptr;
  if (length >= kBufferBytes) {
    // Copying would only cut it into pieces.
    flushLocked();
    writeAll(text, length);
    return;
  }
  size_t room = kBufferBytes - used_;
  if (length >= room) {
    // Fill the buffer so that every write but the last is a full one.
    std::memcpy(buffer_ + used_, text, room);
    used_ = kBufferBytes;
    flushLocked();
    text += room;
    length -= room;
  }
  std::memcpy(buffer_ + used_, text, length);
  used_ += length;
  if (endsLine) flushLocked();
}

bool FdTextOutput::flush() {
  std::lock_guard lock(mutex_);
  return flushLocked();
}

bool FdTextOutput::flushLocked() {
  if (used_ != 0) {
    // Emptied first, so that output after a failed write starts afresh.
    const size_t length = used_;
    used_ = 0;
    writeAll(buffer_, length);
  }
  return !failed();
}

void FdTextOutput::writeAll(const char* text, size_t length) {
  // A caller may report errno after writing a message that names it.
  const int savedErrno = errno;
  while (length != 0) {
    const ssize_t n = ::write(fd_, text, length < SSIZE_MAX ? length : SSIZE_MAX);
    if (n > 0) {
      text += n;
      length -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A full disk, a closed pipe, a closed descriptor: retrying would not help.
      failed_.store(true, std::memory_order_relaxed);
      break;
    }
  }
  errno = savedErrno;
}

namespace {

// Never destroyed: the union's destructor leaves its stream alone.
union StandardStream {
  constexpr StandardStream(int fd, FdTextOutput::Buffering buffering, FdTextOutput* flushFirst)
      : stream(fd, buffering, flushFirst) {}
  ~StandardStream() {}
  FdTextOutput stream;
};

constinit StandardStream standardOutput(STDOUT_FILENO, FdTextOutput::Buffering::kBuffered, nullptr);
constinit StandardStream standardError(STDERR_FILENO, FdTextOutput::Buffering::kUnbuffered,
                                       &standardOutput.stream);

// What is still buffered reaches standard output when the process ends normally.
__attribute__((destructor)) void flushAtExit() { standardOutput.stream.flush(); }

}  // namespace

constinit FdTextOutput& textOut = standardOutput.stream;
constinit FdTextOutput& textErr = standardError.stream;

}  // namespace zyvel
