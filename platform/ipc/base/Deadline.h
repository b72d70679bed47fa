// SPDX-License-Identifier: MIT
// The moment a call gives up, and how each blocking step waits for at most what is left of it.
// A thread serving a call carries its caller's deadline (InheritedDeadline): every call it makes
// meanwhile gives up no later than that, so that no call outlives the one it is made for.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string_view>

namespace zyvel::ipc {

// Milliseconds from ZYVEL_CALL_TIMEOUT's value: a decimal number of seconds with an optional
// fraction; -1 when it does not read as one. "0" gives 0 (no deadline).
int64_t parseTimeoutMs(std::string_view text);

class Deadline {
 public:
  // The deadline of a call starting now: the thread's CallTimeout, else `defaultMs` (the
  // runtime's default; 0 for none); and no later than the deadline the thread inherited.
  static Deadline forCall(int64_t defaultMs);
  // The deadline of the call this thread serves; none outside one.
  static Deadline inherited();
  // What a peer is told of it: the milliseconds left, at least 1 while it is limited (a deadline
  // that passed is still one); 0 for none.
  uint32_t leftForPeerMs() const;
  // The earlier of the two.
  static Deadline earlier(const Deadline& a, const Deadline& b) {
    return a.atNs_ < b.atNs_ ? a : b;
  }
  // In `ms` milliseconds from now; none for 0 or less.
  static Deadline in(int64_t ms);
  static Deadline none() { return Deadline(kNever); }

  bool limited() const { return atNs_ != kNever; }
  bool passed() const;
  // What is left, at least 1 ms while anything is: for poll(); -1 without a deadline.
  int remainingMs() const;
  int64_t remainingNs() const;
  // The monotonic moment (ns); INT64_MAX for none.
  int64_t atNs() const { return atNs_; }

 private:
  friend class InheritedDeadline;
  static constexpr int64_t kNever = INT64_MAX;
  explicit Deadline(int64_t atNs) : atNs_(atNs) {}
  int64_t atNs_;
};

// While it lives, the thread serves a call that gives up at `deadline`: Deadline::forCall and
// Deadline::inherited() keep to it. Nested scopes restore the one before.
class InheritedDeadline {
 public:
  explicit InheritedDeadline(const Deadline& deadline);
  ~InheritedDeadline();
  InheritedDeadline(const InheritedDeadline&) = delete;
  InheritedDeadline& operator=(const InheritedDeadline&) = delete;

 private:
  Deadline saved_;
};

// CLOCK_MONOTONIC, the clock of every deadline and grace.
int64_t monotonicNs();
inline int64_t monotonicMs() { return monotonicNs() / 1000000; }

}  // namespace zyvel::ipc
