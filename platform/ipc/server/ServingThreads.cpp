// SPDX-License-Identifier: MIT
// The serving threads. Each home has one owner that waits on its set and serves what comes;
// a call that takes long keeps only its own thread: a watchdog hands the home to another thread
// once its owner has been in a call for kHandOverNs, and the owner, its call done, waits as a
// spare until a home needs it. So too the first home's owner serving a newcomer's first call
// (Accepting.cpp): the listener gets another thread. The pool grows up to the calls the shares
// let run at once (twice maxThreads, while users below their share of the threads ask) plus one
// owner a home, and never shrinks while the run lasts. Every thread holds the run (sp<Serving>);
// the lists, the watchdog's state and the thread records are changed under the run's lock; a
// record stays with the run, as a call that outlived a stop still uses its own.
#include <pthread.h>

#include <chrono>
#include <thread>

#include "ipc/base/Deadline.h"
#include "ipc/server/Serving.h"

namespace zyvel::ipc {

namespace {

// Looks at the homes with no call in progress before the watchdog sleeps until one begins.
constexpr int kWatchdogQuietLooks = 25;

struct ThreadStart {
  sp<Serving> serving;
  PoolThread* self;
};

void serveHomes(Serving& s, PoolThread* self) {
  for (;;) {
    if (s.stopped.load()) return;
    Home* home = self->home.load();
    if (home == nullptr || home->owner.load() != self) {
      // Relieved of its home while it was in a call: it waits until one needs it.
      std::unique_lock lock(s.mutex);
      if (self->home.load() == nullptr || self->home.load()->owner.load() != self) {
        self->home.store(nullptr);
        s.threads.spares.push_back(self);
        s.threads.assigned.wait(lock,
                                [&] { return s.stopped.load() || self->home.load() != nullptr; });
        if (s.stopped.load()) return;
      }
      continue;
    }
    if (!serveOnce(s, self, *home)) return;
  }
}

void* poolThreadMain(void* argument) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
  start->serving->host.servingThreadStarts();
  serveHomes(*start->serving, start->self);
  return nullptr;
}

// Hands every home whose owner has been in a call for kHandOver to another thread.
void* watchdogMain(void* argument) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
  Serving& s = *start->serving;
  std::unique_lock lock(s.mutex);
  int quiet = kWatchdogQuietLooks;
  for (;;) {
    if (quiet >= kWatchdogQuietLooks) {
      // No call for a while: asleep until one begins, so that an idle server costs nothing.
      s.threads.watchdogAsleep.store(true);
      s.threads.watch.wait(lock, [&] { return s.stopped.load() || s.shares.busy() != 0; });
      s.threads.watchdogAsleep.store(false);
      quiet = 0;
    }
    if (s.stopped.load()) return nullptr;
    s.threads.watch.wait_for(lock, std::chrono::nanoseconds(kHandOverNs));
    if (s.stopped.load()) return nullptr;
    quiet = s.shares.busy() == 0 ? quiet + 1 : 0;
    const int64_t now = monotonicNs();
    for (auto& home : s.homes) {
      PoolThread* owner = home->owner.load();
      if (owner == nullptr) continue;
      const int64_t since = owner->callSinceNs.load();
      if (since != 0 && now - since >= kHandOverNs) {
        // The owner finds the home gone when its call is over, and waits for another.
        owner->home.store(nullptr);
        if (!ownerForLocked(s, *home)) {
          owner->home.store(home.get());  // no thread to spare: the owner keeps it
        }
      }
    }
  }
}

}  // namespace

// A spare thread, or a new one while there is room. False when none can be had now.
bool ownerForLocked(Serving& s, Home& home) {
  if (s.stopping.load() || s.driven) return false;
  if (!s.threads.spares.empty()) {
    PoolThread* thread = s.threads.spares.back();
    s.threads.spares.pop_back();
    thread->home.store(&home);
    home.owner.store(thread);
    s.threads.assigned.notify_all();
    return true;
  }
  // The calls in progress, and one owner for each home besides.
  if (s.threads.pool.size() >= s.shares.threadsBound() + s.homes.size()) return false;
  auto record = std::make_unique<PoolThread>();
  record->home.store(&home);
  auto* start = new ThreadStart{sp<Serving>(&s), record.get()};
  if (::pthread_create(&record->thread, nullptr, poolThreadMain, start) != 0) {
    delete start;
    return false;
  }
  // Named for whoever looks at the process (top, a debugger).
  ::pthread_setname_np(record->thread, "zyvel-serve");
  home.owner.store(record.get());
  s.threads.pool.push_back(std::move(record));
  return true;
}

// The first call after none: the watchdog keeps an eye on the calls. Calls back to back find it
// awake, looking every kHandOverNs, and cost it nothing.
void firstCallBegins(Serving& s) {
  // Read after the call was counted in busy, as the watchdog reads busy after saying it sleeps:
  // one of the two sees the other.
  if (s.driven) return;  // one thread: nobody to hand its home to
  if (s.threads.watchdogStarted.load() && !s.threads.watchdogAsleep.load()) return;
  std::lock_guard lock(s.mutex);
  if (!s.threads.watchdogRunning && !s.stopping.load()) {
    auto* start = new ThreadStart{sp<Serving>(&s), nullptr};
    if (::pthread_create(&s.threads.watchdog, nullptr, watchdogMain, start) == 0) {
      ::pthread_setname_np(s.threads.watchdog, "zyvel-watchdog");
      s.threads.watchdogRunning = true;
      s.threads.watchdogStarted.store(true);
    } else {
      delete start;
    }
  }
  s.threads.watch.notify_one();
}

// After `stopped` was set and the threads woken: a thread busy with a connection's input or
// output is done in moments and is waited for, or it would close its connection while the
// process exits; only one in a call that outlived the grace is left to it.
void stopThreads(const std::vector<PoolThread*>& threads, std::vector<pthread_t> joinable,
                 int64_t graceNs) {
  std::vector<pthread_t> detached;
  const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(graceNs);
  for (PoolThread* t : threads) {
    while (t->inCall.load() && t->callSinceNs.load() == 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    (t->inCall.load() ? detached : joinable).push_back(t->thread);
  }
  for (pthread_t t : joinable) ::pthread_join(t, nullptr);
  // A call that outlives the grace keeps its thread; the process goes on without it.
  for (pthread_t t : detached) ::pthread_detach(t);
}

}  // namespace zyvel::ipc
