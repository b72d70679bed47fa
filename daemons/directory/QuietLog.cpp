// SPDX-License-Identifier: MIT
#include "QuietLog.h"

#include <time.h>

#include <chrono>
#include <string>
#include <utility>

namespace zyvel {
namespace {

void appendNumber(String8* out, unsigned long long value) { out->append(std::to_string(value)); }

}  // namespace

int64_t QuietLog::monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

QuietLog::QuietLog(Sink sink, Clock clock) : sink_(std::move(sink)), clock_(std::move(clock)) {
  // Started with the log, not with the first refusal held back: a thread the system could not
  // give then would end the process at a user's bidding.
  timer_ = std::thread([this] { runTimer(); });
}

QuietLog::~QuietLog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  pending_.notify_all();
  if (timer_.joinable()) timer_.join();
}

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
  // The first line held back in a window is the one that makes a summary due: the timer learns
  // of it once per window and user, however many follow.
  if (w.suppressed++ == 0 && sink_) pending_.notify_one();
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

int64_t QuietLog::summaryDueLocked() const {
  int64_t due = INT64_MAX;
  for (const auto& [uid, w] : windows_) {
    if (w.suppressed != 0 && w.startMs + kWindowMs < due) due = w.startMs + kWindowMs;
  }
  return due;
}

void QuietLog::runTimer() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const int64_t due = summaryDueLocked();
    if (due == INT64_MAX) {
      pending_.wait(lock);
      continue;
    }
    const int64_t now = clock_();
    if (now < due) {
      pending_.wait_for(lock, std::chrono::milliseconds(due - now));
      continue;
    }
    // Every window a summary is due for ends by `now` (nextEndMs_ is at most `due`), so this
    // takes it out, and the loop goes on to the next one or to sleep.
    String8 summaries;
    flushLocked(now, &summaries);
    if (summaries.empty()) continue;
    lock.unlock();
    sink_(summaries);
    lock.lock();
  }
}

}  // namespace zyvel
