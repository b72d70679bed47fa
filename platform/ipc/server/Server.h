// SPDX-License-Identifier: MIT
// A server: a pool of threads serving one listener's connections, as an object. Whoever makes
// one gives it a ServerHost (what it asks of the rest of the process) and owns it: each runtime
// owns its own and is its host. The free functions below act on the process's runtime's server
// and are defined by the runtime layer, as are the serving functions of zyvel/ipc.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "ipc/server/ServerHost.h"
#include "ipc/transport/Connection.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {

struct Serving;
struct StopSignal;

// Counts of what a server holds, for tests and the benchmarks.
struct ServerCounts {
  size_t connections = 0;
  size_t threads = 0;
  size_t busy = 0;
  size_t chargedBytes = 0;
};

class Server final : public IdleWatch {
 public:
  // `pollAfterCall`: what ServeOptions::pollAfterCall 0 stands for (its runtime's option).
  explicit Server(ServerHost& host, std::chrono::microseconds pollAfterCall = {});
  // Stops first when it still serves.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Takes effect at once, also while serving; kept for the next start.
  void setOptions(const ServeOptions& options);

  // Serves the listening socket `listenFd` with `root` as object 0, unless it serves already
  // (OK). The descriptor stays the caller's, and must stay open until stop() returns.
  // OUT_OF_RESOURCES when its descriptors or first thread cannot be had.
  [[nodiscard]] status_t start(int listenFd, sp<IVorrel> root);
  // The same without a thread of its own (Driven.cpp): driveReady() serves on the caller's
  // thread what is ready in drivenFd()'s set.
  [[nodiscard]] status_t startDriven(int listenFd, sp<IVorrel> root);
  // The set to poll while it serves driven; -1 otherwise.
  int drivenFd() const;
  // Serves what is ready now, without waiting; false once a stop was asked for.
  bool driveReady();
  // The eventfd a stop makes readable (armStop() first); -1 without one.
  int stopFd() const;
  bool serving() const;
  // No new connection or call is taken; calls in progress get the stop grace, and the replies
  // of those that ended within it go out within it; then every connection closes. Returns when
  // done, but for a call that outlived the grace: it keeps its thread, and its connection closes
  // when it ends.
  void stop();

  // Asks whoever waits in waitForStop() to return. Only atomics and a write(): safe in a
  // signal handler and from any thread, also before the server starts.
  void requestStop();
  // Makes what a stop wakes (an eventfd), to be done before stopRequested() is first read, so
  // that a stop that comes in between is seen either way; OUT_OF_RESOURCES without one.
  [[nodiscard]] status_t armStop();
  bool stopRequested() const;
  // Returns once a stop was requested (at once when one was).
  void waitForStop();
  // Forgets a stop once it was acted on.
  void clearStop();

  // Something is waiting for a later moment (a drop deferred): the housekeeping runs until done.
  void needHousekeeping();
  ServerCounts counts() const;

  // The client side's idle connections, watched in its first home while it serves, and the
  // deadlines of the asynchronous calls on them, kept by its threads.
  void watchIdle(const sp<Connection>& connection) override;
  void wakeAt(int64_t ns) override;
  void unwatchIdle(const Connection& connection) override;

  // In a forked child, which has none of its parent's threads: it forgets the parent's run
  // (leaked on purpose, as what it refers to does not exist there) and starts afresh.
  void forgetAfterFork();

 private:
  sp<Serving> current() const;

  ServerHost& host_;
  const int64_t pollAfterCallUs_;
  const sp<StopSignal> stop_;
  std::mutex optionsMutex_;
  ServeOptions options_;
  mutable std::mutex mutex_;  // current_, and a start against a stop
  sp<Serving> current_;
};

// Runs `task` on a thread of its own, detached: for work that waits (a directory coming back)
// without holding a serving thread.
void runDetached(std::function<void()> task);

// Counts of what the process's server holds.
ServerCounts serverCounts();

}  // namespace zyvel::ipc
