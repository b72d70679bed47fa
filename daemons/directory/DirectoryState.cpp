// SPDX-License-Identifier: MIT
// The directory's registrations kept across a restart: the state file kept current as names come
// and go, and the names a restarted directory reloaded, held for their owners through a grace.
// Every function here that changes the state file does it under the directory's lock, so that the
// file's order of records is the order of the changes.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "Directory.h"

namespace zyvel {
namespace {

// Monotonic, so a retry time computed from it is not moved when the wall clock is set.
int64_t monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// A failed write is tried again at the next change, but not more often than this.
constexpr int64_t kStateRetryMs = 1000;

void putTrouble(TextOutput& out, const std::string& why) {
  String8 line("zyvel-directoryd: the state file falls behind (");
  line.append(why);
  line.append("); names registered meanwhile may not outlast a restart\n");
  putLines(out, line);
}

}  // namespace

// Reads the pid and uid through entry.origin, so the entry must already have its origin.
StateRecord Directory::recordOf(const String16& name, const Entry& entry) const {
  return StateRecord{name, endpointOf(entry.service), objectIdOf(entry.service), entry.origin->pid,
                     entry.origin->uid};
}

// The returned function walks both maps through this without locking, so it must run while the
// caller still holds the lock. Held names are included, or a rewrite would lose those whose owners
// have not come back yet.
StateLog::EachRecord Directory::recordsLocked() const {
  return [this](const std::function<void(const StateRecord&)>& take) {
    for (const auto& [name, entry] : entries_) take(recordOf(name, entry));
    for (const auto& [name, record] : held_) take(record);
  };
}

void Directory::keptAddedLocked(const String16& name, const Entry& entry) {
  if (state_) state_->added(recordOf(name, entry));
}

void Directory::keptRemovedLocked(const String16& name) {
  if (state_) state_->removed(name);
}

// stateRetryMs_ is 0 while the file keeps up, otherwise the earliest time for the next full
// attempt. After a failure at 5000 it is 6000: a change at 5400 only flushes, and one at 6000 may
// rewrite again.
void Directory::persistLocked() {
  if (!state_) return;
  std::string why;
  const int64_t now = stateRetryMs_ != 0 ? monotonicMs() : 0;
  if (stateRetryMs_ != 0 && now < stateRetryMs_) {
    (void)state_->flush(&why);  // behind already; what can be appended still is
    // Leaves stateRetryMs_ set even if that flush worked; only a full attempt below ends the run
    // of failures.
    return;
  }
  bool written = true;
  if (state_->wantsRewrite(entries_.size() + held_.size())) {
    written = state_->rewrite(recordsLocked(), &why) == OK;
    // The rewrite's failure still counts, so written stays false whatever this flush returns.
    if (!written) (void)state_->flush(&why);
  } else {
    written = state_->flush(&why);
  }
  if (written) {
    stateRetryMs_ = 0;
  } else {
    // Said once for a run of failures, not once per registration.
    if (stateRetryMs_ == 0) putTrouble(log_, why);
    stateRetryMs_ = monotonicMs() + kStateRetryMs;
  }
}

// Replaces whatever was held and writes nothing to the state file. Passing graceEnd_ does not
// clear the names by itself; endGrace() does that.
void Directory::restore(std::map<String16, StateRecord> records, std::chrono::milliseconds grace) {
  std::lock_guard lock(mutex_);
  held_ = std::move(records);
  graceEnd_ = std::chrono::steady_clock::now() + grace;
}

// The log is adopted only once it holds a full rewrite of the current names. On failure it is
// discarded and state_ stays as it was.
status_t Directory::keepState(std::unique_ptr<StateLog> log, std::string* why) {
  std::lock_guard lock(mutex_);
  if (status_t status = log->rewrite(recordsLocked(), why); status != OK) return status;
  state_ = std::move(log);
  return OK;
}

void Directory::stopKeepingState() {
  std::lock_guard lock(mutex_);
  if (state_) {
    std::string why;
    (void)state_->flush(&why);
  }
  // With no log, later removals no longer reach the file, so names that go away during shutdown
  // are still there for the next start.
  state_.reset();
}

std::vector<StateRecord> Directory::heldRecords() const {
  std::lock_guard lock(mutex_);
  std::vector<StateRecord> records;
  records.reserve(held_.size());
  for (const auto& [name, record] : held_) records.push_back(record);
  return records;
}

bool Directory::held(const String16& name) const {
  std::lock_guard lock(mutex_);
  return held_.count(name) != 0;
}

namespace {

// Whether process `pid` has ended (a zombie has: it serves nothing).
bool processGone(pid_t pid) {
  // Signal 0 only probes. EPERM also fails but means the process exists, so ESRCH alone counts as
  // gone.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  char path[32];
  snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  char stat[256];
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  const ssize_t n = ::read(fd, stat, sizeof(stat) - 1);
  ::close(fd);
  // Without a readable state the process counts as alive, which keeps the name with its owner.
  if (n <= 0) return false;
  stat[n] = '\0';
  // The command name is in parentheses and may contain some itself, so the state letter is found
  // after the last one: "100 (a) b) Z 1" gives Z.
  const char* close = strrchr(stat, ')');
  return close != nullptr && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X');
}

bool sameRegistration(const StateRecord& a, const StateRecord& b) {
  return a.endpoint == b.endpoint && a.object == b.object && a.pid == b.pid && a.uid == b.uid;
}

}  // namespace

// Works in two locked steps: the first notes the owner's pid, then the process is checked without
// the lock, and the second releases the name only if it still belongs to that pid.
bool Directory::releaseIfOwnerGone(const String16& name, const Caller& caller) {
  pid_t owner = 0;
  {
    std::lock_guard lock(mutex_);
    if (held_.empty() && unclaimed_.empty()) return false;
    if (auto held = held_.find(name); held != held_.end()) {
      owner = held->second.pid;
    } else if (auto it = entries_.find(name); it != entries_.end() && unclaimed_.count(name) != 0) {
      owner = it->second.origin->pid;
    }
  }
  if (owner == 0 || owner == caller.pid || !processGone(owner)) return false;
  // Outlives the locked block below, so the reference is let go after the lock.
  sp<IVorrel> dropped;
  bool released = false;
  {
    std::lock_guard lock(mutex_);
    if (auto held = held_.find(name); held != held_.end() && held->second.pid == owner) {
      held_.erase(held);
      released = true;
    } else if (auto it = entries_.find(name); it != entries_.end() && unclaimed_.count(name) != 0 &&
                                              it->second.origin->pid == owner) {
      eraseLocked(it, &dropped);
      unclaimed_.erase(name);
      released = true;
    }
    if (released) {
      keptRemovedLocked(name);
      persistLocked();
    }
  }
  if (released) {
    String8 line;
    appendRemovedLine(&line, name);
    putLines(log_, line);
  }
  return released;
}

void Directory::confirmHeld(const StateRecord& record, const sp<IVorrel>& service) {
  if (!service) return;
  {
    std::lock_guard lock(mutex_);
    auto it = held_.find(record.name);
    // The name may have been released or held anew since the caller took its record; a stale
    // answer then changes nothing.
    if (it == held_.end() || !sameRegistration(it->second, record)) return;
    held_.erase(it);
    Details details;
    details.endpoint = String16(record.endpoint.c_str(), record.endpoint.size());
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    details.registeredMs = now.tv_sec * 1000LL + now.tv_nsec / 1000000;
    const int64_t registeredMs = details.registeredMs;
    Origin* origin = originLocked(0, true, record.pid, record.uid, std::move(details), record.name);
    entries_.emplace(record.name, Entry{service, origin, registeredMs});
    // Served from now on, but marked so that endGrace() removes it unless its owner takes it back
    // first.
    unclaimed_.insert(record.name);
  }
  heldChanged_.notify_all();
  watchers_.registered(record.name, service, record.uid);
}

void Directory::dropHeld(const StateRecord& record) {
  {
    std::lock_guard lock(mutex_);
    auto it = held_.find(record.name);
    if (it == held_.end() || !sameRegistration(it->second, record)) return;
    held_.erase(it);
    keptRemovedLocked(record.name);
    persistLocked();
  }
  heldChanged_.notify_all();
  String8 line;
  appendRemovedLine(&line, record.name);
  putLines(log_, line);
}

size_t Directory::endGrace() {
  std::vector<sp<IVorrel>> dropped;  // let go of after the lock
  String8 lines;
  size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, record] : held_) {
      keptRemovedLocked(name);
      appendRemovedLine(&lines, name);
    }
    // Counted before the clear; with two held names and one unclaimed entry the result is 3.
    count = held_.size();
    held_.clear();
    for (const String16& name : unclaimed_) {
      auto it = entries_.find(name);
      if (it == entries_.end()) continue;
      dropped.emplace_back();
      eraseLocked(it, &dropped.back());
      keptRemovedLocked(name);
      appendRemovedLine(&lines, name);
      ++count;
    }
    unclaimed_.clear();
    // One write covers the whole batch of removals.
    persistLocked();
  }
  heldChanged_.notify_all();
  putLines(log_, lines);
  return count;
}

size_t Directory::lookupsWaiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::chrono::steady_clock::time_point Directory::graceEnd() const {
  std::lock_guard lock(mutex_);
  return graceEnd_;
}

}  // namespace zyvel
