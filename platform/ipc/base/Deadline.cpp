// SPDX-License-Identifier: MIT
#include "ipc/base/Deadline.h"

#include <time.h>

#include <climits>

#include "zyvel/ipc.h"

namespace zyvel {
namespace {

// -1: no CallTimeout on this thread.
thread_local int64_t threadTimeoutMs = -1;
// The deadline of the call the thread serves; INT64_MAX outside one.
thread_local int64_t inheritedNs = INT64_MAX;

}  // namespace

bool parseCallTimeout(std::string_view text, std::chrono::milliseconds* timeout) {
  const int64_t ms = ipc::parseTimeoutMs(text);
  if (ms < 0) return false;
  *timeout = std::chrono::milliseconds(ms);
  return true;
}

// Saves the thread's earlier value so that nested scopes unwind in order. Zero and negative
// timeouts are both stored as 0, because -1 would mean that no CallTimeout is set and bring the
// default back.
CallTimeout::CallTimeout(std::chrono::milliseconds timeout) : saved_(threadTimeoutMs) {
  threadTimeoutMs = timeout.count() > 0 ? timeout.count() : 0;
}

CallTimeout::~CallTimeout() { threadTimeoutMs = saved_; }

namespace ipc {

int64_t parseTimeoutMs(std::string_view text) {
  // A day's worth of years: longer means "never" as much as no deadline does.
  constexpr int64_t kMaxSeconds = 1000LL * 365 * 24 * 3600;
  size_t i = 0;
  int64_t seconds = 0;
  bool digits = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Checked before the multiplication, so seconds stays far inside int64_t however many digits
    // follow.
    if (seconds > kMaxSeconds) return -1;
    seconds = seconds * 10 + (text[i] - '0');
    digits = true;
  }
  int64_t ms = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    int64_t scale = 100;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      // Digits count 100, 10 and 1 ms, then nothing: "1.2345" gives 1234. Further digits are still
      // consumed, so the end-of-text check below passes.
      ms += (text[i] - '0') * scale;
      scale /= 10;
      digits = true;
    }
  }
  // Refuses "" and "." for want of a digit, and "5s" for what follows the number; ".5" and "5."
  // both pass.
  if (!digits || i != text.size() || seconds > kMaxSeconds) return -1;
  ms += seconds * 1000;
  // Below a millisecond still means a deadline, not none.
  if (ms == 0 && text.find_first_not_of("0.") != std::string_view::npos) ms = 1;
  return ms;
}

int64_t monotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

Deadline Deadline::forCall(int64_t defaultMs) {
  // A CallTimeout of 0 overrides the default with no deadline, yet the inherited one still
  // applies. With a timeout of 500 ms and 200 ms left of the inherited deadline, the call gets 200
  // ms.
  return earlier(in(threadTimeoutMs >= 0 ? threadTimeoutMs : defaultMs), inherited());
}

Deadline Deadline::inherited() { return Deadline(inheritedNs); }

uint32_t Deadline::leftForPeerMs() const {
  if (atNs_ == kNever) return 0;
  const int64_t ms = remainingMs();
  // 0 would tell the peer that there is no deadline, so one that has passed is sent as 1.
  if (ms < 1) return 1;
  return ms > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(ms);
}

InheritedDeadline::InheritedDeadline(const Deadline& deadline) : saved_(Deadline::inherited()) {
  // Replaces the thread's deadline without comparing the two; saved_ has already taken the old
  // one.
  inheritedNs = deadline.atNs_;
}

InheritedDeadline::~InheritedDeadline() { inheritedNs = saved_.atNs_; }

Deadline Deadline::in(int64_t ms) {
  if (ms <= 0) return none();
  return Deadline(monotonicNs() + ms * 1000000);
}

bool Deadline::passed() const { return atNs_ != kNever && monotonicNs() >= atNs_; }

int64_t Deadline::remainingNs() const {
  if (atNs_ == kNever) return kNever;
  const int64_t left = atNs_ - monotonicNs();
  return left > 0 ? left : 0;
}

int Deadline::remainingMs() const {
  if (atNs_ == kNever) return -1;
  const int64_t left = remainingNs();
  if (left == 0) return 0;
  // Rounds up, so that poll() is not given 0 while time is left: 1,500,000 ns becomes 2 ms.
  const int64_t ms = (left + 999999) / 1000000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace ipc
}  // namespace zyvel
