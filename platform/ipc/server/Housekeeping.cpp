// SPDX-License-Identifier: MIT
// The housekeeping, on a timer that ticks every kTickNs only while something needs it: frames
// begun and not finished within the frame deadline (their connections are shut, and their owners
// close them), memory given back once large calls have stopped, drops deferred by the host sent
// when due. And the client side's idle connections, watched in the first home: what their peers
// send while idle (drops, the end of the stream) is read here, and their asynchronous calls are
// given up once their deadlines pass, on a timer of their own set for the earliest.
//
// The timer is the run's; a frame's clock is its connection's, started and stopped by the
// connection's owner; the watched connections are the client side's, held here (sp) only while
// watched. The housekeeping runs on whichever thread takes the timer's event, with no lock held.
#include <malloc.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "ipc/base/Bytes.h"
#include "ipc/base/Deadline.h"
#include "ipc/server/Serving.h"

namespace zyvel::ipc {

namespace {

// Stops the timer unless something started needing it meanwhile.
void stopTimerUnlessNeeded(Serving& s, bool deferred) {
  std::lock_guard lock(s.keeping.timerMutex);
  if (!s.keeping.timerArmed || deferred || s.keeping.clocksRunning.load() != 0) return;
  itimerspec off{};
  ::timerfd_settime(s.keeping.timer.get(), 0, &off, nullptr);
  s.keeping.timerArmed = false;
}

}  // namespace

bool makeTimer(Serving& s) {
  s.keeping.timer.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  s.keeping.callTimer.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  return s.keeping.timer.valid() && s.keeping.callTimer.valid();
}

void ensureTimer(Serving& s) {
  std::lock_guard lock(s.keeping.timerMutex);
  if (s.keeping.timerArmed) return;
  itimerspec tick{};
  tick.it_value.tv_nsec = kTickNs;
  tick.it_interval.tv_nsec = kTickNs;
  ::timerfd_settime(s.keeping.timer.get(), 0, &tick, nullptr);
  s.keeping.timerArmed = true;
}

void setClock(Serving& s, ServerConnection& c, bool running) {
  if (running) {
    int64_t none = 0;
    if (c.frameClockNs.compare_exchange_strong(none, monotonicNs())) {
      s.keeping.clocksRunning.fetch_add(1);
      ensureTimer(s);
    }
  } else if (c.frameClockNs.exchange(0) != 0) {
    s.keeping.clocksRunning.fetch_sub(1);
  }
}

void housekeeping(Serving& s) {
  uint64_t expirations;
  while (::read(s.keeping.timer.get(), &expirations, sizeof(expirations)) > 0) {
  }
  const int64_t now = monotonicNs();
  const int64_t limit = s.frameDeadlineNs.load(std::memory_order_relaxed);
  std::vector<sp<ServerConnection>> late;
  {
    std::lock_guard lock(s.mutex);
    for (auto& [id, c] : s.connections) {
      const int64_t began = c->frameClockNs.load(std::memory_order_relaxed);
      if (began != 0 && limit > 0 && now - began > limit) late.push_back(c);
    }
    for (auto it = s.watched.begin(); it != s.watched.end();) {
      it = it->second->open() ? std::next(it) : s.watched.erase(it);
    }
  }
  // Shut down, not closed: whoever owns the connection then sees its end and closes it.
  for (const sp<ServerConnection>& c : late) {
    setClock(s, *c, false);
    std::lock_guard lock(c->fdMutex);
    if (!c->closed) ::shutdown(c->fd.get(), SHUT_RDWR);
  }
#ifdef __GLIBC__
  // Only once large calls have stopped for a tick: between calls that come one after another,
  // what is given back would be fetched again at once.
  if (s.shares.takeTrimWanted(now, kTickNs)) {
    releaseKeptBytes();
    ::malloc_trim(0);
  }
#endif
  const bool deferred = s.host.flushDeferredDrops() != 0;
  stopTimerUnlessNeeded(s, deferred || s.shares.trimWanted());
}

// A server that has stopped watches none.
void watchIdle(Serving& s, const sp<Connection>& connection) {
  if (s.stopped.load()) return;
  bool added;
  {
    std::lock_guard lock(s.mutex);
    added = s.watched.emplace(connection->linkId(), connection).second;
  }
  connection->watch(firstEpoll(s), added);
}

void unwatchIdle(Serving& s, const Connection& connection) {
  std::lock_guard lock(s.mutex);
  s.watched.erase(connection.linkId());
}

void handleWatched(Serving& s, const sp<Connection>& connection) {
  bool closed = false;
  // Busy with a call: that call reads what came, and arms the watch again when it is done.
  if (!connection->readIdle(&closed, firstEpoll(s))) return;
  if (closed) {
    {
      std::lock_guard lock(s.mutex);
      s.watched.erase(connection->linkId());
    }
    connection->endIdle();
  }
}

void wakeAt(Serving& s, int64_t ns) {
  std::lock_guard lock(s.keeping.timerMutex);
  if (s.keeping.callTimerAtNs != 0 && s.keeping.callTimerAtNs <= ns) return;
  s.keeping.callTimerAtNs = ns;
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  ::timerfd_settime(s.keeping.callTimer.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

void expireWatched(Serving& s) {
  {
    std::lock_guard lock(s.keeping.timerMutex);
    uint64_t expirations;
    while (::read(s.keeping.callTimer.get(), &expirations, sizeof(expirations)) > 0) {
    }
    s.keeping.callTimerAtNs = 0;
  }
  std::vector<sp<Connection>> multiplexed;
  {
    std::lock_guard lock(s.mutex);
    for (auto& [id, c] : s.watched) {
      if (c->multiplexed()) multiplexed.push_back(c);
    }
  }
  // Their completions run here, with no lock held; a call started meanwhile set the timer itself.
  int64_t next = 0;
  for (const sp<Connection>& c : multiplexed) {
    const int64_t earliest = c->expireLate();
    if (earliest != 0 && (next == 0 || earliest < next)) next = earliest;
  }
  if (next != 0) wakeAt(s, next);
}

}  // namespace zyvel::ipc
