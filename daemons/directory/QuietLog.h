// SPDX-License-Identifier: MIT
// How many refusals a user may have logged: at most kLinesPerWindow lines in each window of
// kWindowMs per user; the rest are counted, and once the window is over one line says how many
// more there were. It decides and words the lines; the caller writes the refusals it admits.
// A summary is given with the next admit() or flush() after its window, and, built with a sink,
// written to the sink by a timer thread of its own when the window ends, so that a burst
// followed by silence is summed up too. That thread starts with the log and sleeps unwoken
// while no summary is pending; the sink is called from it without the lock held,
// and must outlive the log. The caller gives the time to admit(); the timer reads the clock it
// was built with, which must be the same. Every member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "zyvel/ipc.h"

namespace zyvel {

class QuietLog {
 public:
  static constexpr size_t kLinesPerWindow = 5;
  static constexpr int64_t kWindowMs = 1000;

  using Sink = std::function<void(const String8& summaries)>;
  using Clock = std::function<int64_t()>;
  // CLOCK_MONOTONIC in milliseconds.
  static int64_t monotonicMs();

  // Summaries come only with admit() and flush().
  QuietLog() = default;
  // Summaries also go to `sink` when their window ends, by the time `clock` tells.
  explicit QuietLog(Sink sink, Clock clock = monotonicMs);
  ~QuietLog();
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;

  // Whether a refusal of `uid` at `nowMs` gets its line. Either way, the summaries of every
  // window that has ended are appended to *summaries (written before the line, if any).
  [[nodiscard]] bool admit(uid_t uid, int64_t nowMs, String8* summaries);
  // The summaries of the windows ended by `nowMs`, appended to *summaries.
  void flush(int64_t nowMs, String8* summaries);

 private:
  struct Window {
    int64_t startMs = 0;
    size_t lines = 0;
    size_t suppressed = 0;
  };
  void flushLocked(int64_t nowMs, String8* summaries);
  // When the first window with refusals held back ends; INT64_MAX for none.
  int64_t summaryDueLocked() const;
  void runTimer();

  std::mutex mutex_;
  // Users seen in a window not yet ended; the number is bounded by those refused within one.
  std::unordered_map<uid_t, Window> windows_;
  // The earliest time a window could end; flushing before it finds nothing.
  int64_t nextEndMs_ = INT64_MAX;

  const Sink sink_;
  const Clock clock_;
  std::condition_variable pending_;  // a window began holding refusals back, or stopping_
  bool stopping_ = false;
  std::thread timer_;  // declared last: it starts after, and is joined before, the rest goes
};

}  // namespace zyvel
