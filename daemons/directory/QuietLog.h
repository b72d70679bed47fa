// SPDX-License-Identifier: MIT
// How many refusals a user may have logged: at most kLinesPerWindow lines in each window of
// kWindowMs per user; the rest are counted, and once the window is over one line says how many
// more there were. It only decides and words the summary; the directory writes the lines. The
// caller gives the time, so that it decides alike under any clock. Every member may be called
// from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "zyvel/ipc.h"

namespace zyvel {

class QuietLog {
 public:
  static constexpr size_t kLinesPerWindow = 5;
  static constexpr int64_t kWindowMs = 1000;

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

  std::mutex mutex_;
  // Users seen in a window not yet ended; the number is bounded by those refused within one.
  std::unordered_map<uid_t, Window> windows_;
  // The earliest time a window could end; flushing before it finds nothing.
  int64_t nextEndMs_ = INT64_MAX;
};

}  // namespace zyvel
