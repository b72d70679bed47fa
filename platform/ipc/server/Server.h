// SPDX-License-Identifier: MIT
// The server loop: a pool of threads serving this process's listener and connections.
#pragma once

#include <cstdint>
#include <functional>

#include "zyvel/ipc.h"

namespace zyvel::ipc {

// Starts serving the listener this process has now, unless it already does. Called as soon as
// the listener exists.
[[nodiscard]] status_t startServing();

// Something is waiting for a later moment (a drop deferred): the housekeeping runs until done.
void needHousekeeping();

// Runs `task` on a thread of its own, detached: for work that waits (a directory coming back)
// without holding a serving thread.
void runDetached(std::function<void()> task);

// Counts of what the serving process holds, for tests and the benchmarks.
struct ServerCounts {
  size_t connections = 0;
  size_t threads = 0;
  size_t busy = 0;
  size_t chargedBytes = 0;
};
ServerCounts serverCounts();

}  // namespace zyvel::ipc
