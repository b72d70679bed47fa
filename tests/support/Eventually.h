// SPDX-License-Identifier: MIT
// Bounded waiting for something that happens in another process.
#pragma once

#include <time.h>

namespace zyvel::test {

inline long long monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

inline void pauseMs(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Calls `done` now and then until it returns true, at most `timeoutMs` long; its last answer.
template <typename F>
bool eventually(F done, int timeoutMs = 20000) {
  const long long deadline = monotonicMs() + timeoutMs;
  for (;;) {
    if (done()) return true;
    if (monotonicMs() >= deadline) return false;
    pauseMs(10);
  }
}

}  // namespace zyvel::test
