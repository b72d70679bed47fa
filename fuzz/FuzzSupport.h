// SPDX-License-Identifier: MIT
// Shared by the fuzz targets: a CPU budget per input and a cursor over the input's bytes.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zyvel::fuzz {

// Aborts when one input costs more CPU than its budget (100 ms unless $ZYVEL_FUZZ_CPU_MS says
// otherwise): a small input must never buy large work. Counts every thread of the process.
class CpuBudget {
 public:
  CpuBudget() : start_(nowNs()) {}
  CpuBudget(const CpuBudget&) = delete;
  CpuBudget& operator=(const CpuBudget&) = delete;
  ~CpuBudget() {
    long long spent = nowNs() - start_;
    if (spent > limitNs()) {
      fprintf(stderr, "fuzz: one input cost %lld ms of CPU (budget %lld ms)\n", spent / 1000000,
              limitNs() / 1000000);
      abort();
    }
  }

 private:
  static long long nowNs() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
  }
  static long long limitNs() {
    static const long long limit = [] {
      const char* ms = getenv("ZYVEL_FUZZ_CPU_MS");
      long long v = ms ? atoll(ms) : 0;
      return (v > 0 ? v : 100) * 1000000LL;
    }();
    return limit;
  }
  long long start_;
};

// Takes values off the front of the fuzz input; past the end every value is 0 or empty.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t left() const { return size_ - pos_; }
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(u8()) << (8 * i);
    return v;
  }
  // Up to `n` bytes, fewer at the end.
  std::string take(size_t n) {
    if (n > left()) n = left();
    std::string s(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return s;
  }
  std::string rest() { return take(left()); }
  const uint8_t* here() const { return data_ + pos_; }
  void skip(size_t n) { pos_ += n < left() ? n : left(); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace zyvel::fuzz
