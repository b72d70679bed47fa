// SPDX-License-Identifier: MIT
#include "QuietLog.h"

namespace zyvel {
namespace {

void appendNumber(String8* out, unsigned long long value) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out->append(digits[--n]);
}

}  // namespace

bool QuietLog::admit(uid_t uid, int64_t nowMs, String8* summaries) {
  std::lock_guard lock(mutex_);
  flushLocked(nowMs, summaries);
  auto [it, fresh] = windows_.try_emplace(uid);
  Window& w = it->second;
  if (fresh) {
    w.startMs = nowMs;
    if (nowMs + kWindowMs < nextEndMs_) nextEndMs_ = nowMs + kWindowMs;
  }
  if (w.lines < kLinesPerWindow) {
    ++w.lines;
    return true;
  }
  ++w.suppressed;
  return false;
}

void QuietLog::flush(int64_t nowMs, String8* summaries) {
  std::lock_guard lock(mutex_);
  flushLocked(nowMs, summaries);
}

void QuietLog::flushLocked(int64_t nowMs, String8* summaries) {
  if (nowMs < nextEndMs_) return;
  nextEndMs_ = INT64_MAX;
  for (auto it = windows_.begin(); it != windows_.end();) {
    const Window& w = it->second;
    if (nowMs - w.startMs < kWindowMs) {
      if (w.startMs + kWindowMs < nextEndMs_) nextEndMs_ = w.startMs + kWindowMs;
      ++it;
      continue;
    }
    if (w.suppressed != 0) {
      summaries->append("zyvel-directoryd: ");
      appendNumber(summaries, w.suppressed);
      summaries->append(" more refused for uid ");
      appendNumber(summaries, it->first);
      summaries->append('\n');
    }
    it = windows_.erase(it);
  }
}

}  // namespace zyvel
