// SPDX-License-Identifier: MIT
#include "ipc/server/Shares.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "ipc/base/Deadline.h"

namespace zyvel::ipc {
namespace {

// Only what exceeds the connection's allowance is charged: a connection at or below it counts as
// 0, one holding 10 bytes more counts as 10.
size_t countedOf(size_t bytes) {
  return bytes > kConnectionAllowanceBytes ? bytes - kConnectionAllowanceBytes : 0;
}

}  // namespace

// Each limit is stored on its own, so a concurrent reader may see some new and some old. Lower
// limits take nothing back from charges already made; they are met at the next request for more.
void Shares::setLimits(const ServeOptions& options) {
  maxConnectionsPerUser_.store(options.maxConnectionsPerUser);
  maxConnectionsOfOthers_.store(options.maxConnectionsOfOthers);
  bytesPerUser_.store(options.bytesPerUser);
  bytesOfOthers_.store(options.bytesOfOthers);
  descriptorsPerUser_.store(options.descriptorsPerUser);
  // With 0, mayStartLocked would find busy at its bound even when idle and refuse every call.
  maxThreads_.store(options.maxThreads == 0 ? 1 : options.maxThreads);
  reservedThreads_.store(options.reservedThreads);
}

bool Shares::admit(uid_t uid, Charge* charge) {
  std::lock_guard lock(mutex_);
  const bool other = isOther(uid);
  User& user = users_.try_emplace(uid).first->second;
  // Only users that isOther picks out can be refused here; the rest are counted all the same.
  if (other && (user.connections >= maxConnectionsPerUser_.load() ||
                otherConnections_ >= maxConnectionsOfOthers_.load())) {
    if (user.connections == 0 && user.bytes == 0) users_.erase(uid);
    return false;
  }
  ++user.connections;
  if (other) ++otherConnections_;
  *charge = Charge{&user, uid, other, 0, 0};
  return true;
}

// The null user left at the end makes a second release do nothing. It is cleared last because
// applyLocked still reaches the user through the charge.
void Shares::release(Charge* charge) {
  if (charge->user == nullptr) return;
  std::lock_guard lock(mutex_);
  User& user = *charge->user;
  --user.connections;
  if (charge->other) --otherConnections_;
  applyLocked(charge, 0);
  user.descriptors -= charge->descriptors;
  charge->descriptors = 0;
  // A call in service still uses the User, so the entry outlives its last connection while one
  // runs.
  if (user.connections == 0 && user.bytes == 0 && user.inService.load() == 0) {
    users_.erase(charge->uid);
  }
  charge->user = nullptr;
}

bool Shares::holdDescriptors(Charge* charge, size_t held) {
  if (charge->user == nullptr) return true;
  std::lock_guard lock(mutex_);
  User& user = *charge->user;
  // What the user's other connections hold. With a limit of 100, a total of 90 and 20 of them
  // here, others is 70: 30 is accepted, 31 refused. Holding fewer or as many as before passes even
  // above the limit.
  const size_t others = user.descriptors - charge->descriptors;
  if (held > charge->descriptors && others + held > descriptorsPerUser_.load()) return false;
  user.descriptors = others + held;
  charge->descriptors = held;
  return true;
}

// Moves the user's, the others' and the overall totals by the difference between the old and new
// charge, so they stay the sums of the charges. Needs mutex_ held.
void Shares::applyLocked(Charge* charge, size_t counted) {
  User& user = *charge->user;
  if (counted >= charge->charged) {
    const size_t more = counted - charge->charged;
    user.bytes += more;
    chargedBytes_ += more;
    if (charge->other) otherBytes_ += more;
  } else {
    const size_t less = charge->charged - counted;
    user.bytes -= less;
    chargedBytes_ -= less;
    if (charge->other) otherBytes_ -= less;
    falls_.fetch_add(1);
  }
  charge->charged = counted;
  if (chargedBytes_ > chargedPeak_) chargedPeak_ = chargedBytes_;
  if (chargedBytes_ >= kTrimAfterBytes)
    lastLargeNs_.store(monotonicNs(), std::memory_order_relaxed);
  // Asks for one trim per descent from the upper mark to the lower one; resetting the peak keeps
  // small changes from asking again until the total has been large once more. trimDue_ runs with
  // mutex_ held, so it must not call back into a method that takes it.
  if (chargedPeak_ >= kTrimAfterBytes && chargedBytes_ <= kTrimBelowBytes) {
    chargedPeak_ = 0;
    trimWanted_.store(true);
    if (trimDue_) trimDue_();
  }
}

bool Shares::grant(Charge* charge, size_t held) {
  const size_t counted = countedOf(held);
  // Never lowers a charge; recharge does that.
  if (counted <= charge->charged) return true;
  std::lock_guard lock(mutex_);
  const size_t added = counted - charge->charged;
  const User& user = *charge->user;
  // A user with nothing charged gets any size, or a need larger than the limit could never be met.
  // With a limit of 100, a first 150 is granted and the next byte refused.
  const bool first = user.bytes == 0;
  if ((!first && user.bytes + added > bytesPerUser_.load()) ||
      (!first && charge->other && otherBytes_ + added > bytesOfOthers_.load())) {
    // Read under the lock that falls_ changes under, so a later difference means bytes were given
    // back after this refusal.
    charge->fallsSeen = falls_.load();
    return false;
  }
  applyLocked(charge, counted);
  return true;
}

// Records what is held without checking a limit. True only when the charge fell.
bool Shares::recharge(Charge* charge, size_t held) {
  const size_t counted = countedOf(held);
  if (counted == charge->charged) return false;  // the common case: within the allowance
  std::lock_guard lock(mutex_);
  const bool fell = counted < charge->charged;
  applyLocked(charge, counted);
  return fell;
}

bool Shares::takeTrimWanted(int64_t nowNs, int64_t quietNs) {
  // Too soon after a large total, the wish stays set for a later look; the exchange gives it to
  // one caller.
  if (nowNs - lastLargeNs_.load(std::memory_order_relaxed) < quietNs) return false;
  return trimWanted_.exchange(false);
}

size_t Shares::chargedBytes() const {
  std::lock_guard lock(mutex_);
  return chargedBytes_;
}

unsigned Shares::reserved() const {
  const unsigned max = maxThreads_.load();
  const unsigned wanted = reservedThreads_.load();
  // At most a quarter of the threads: of 16, a wish for 8 reserves 4; of 3, none.
  return wanted < max / 4 ? wanted : max / 4;
}

void Shares::countIn(User& user, unsigned before, bool* first) {
  // running_ counts users with a call in service, so only a user's first call raises it.
  if (user.inService.fetch_add(1) == 0) running_.fetch_add(1);
  *first = before == 0;
}

bool Shares::startCall(User& user, bool* first) {
  // With nobody waiting and the pool short of its reserve, anyone may: no lock.
  if (waitingCount_.load() == 0) {
    const unsigned before = busy_.fetch_add(1);
    // Counted before the check, so that racing callers each see a different number, and taken back
    // on failure. With 8 threads and 2 reserved, a call finding 5 busy starts here; one finding 6
    // goes on to the lock.
    if (before + reserved() < maxThreads_.load()) {
      countIn(user, before, first);
      return true;
    }
    busy_.fetch_sub(1);
  }
  std::lock_guard lock(waitingMutex_);
  if (!mayStartLocked(user, 0, 0)) return false;
  countIn(user, busy_.fetch_add(1), first);
  return true;
}

bool Shares::mayStart(const User& user) {
  std::lock_guard lock(waitingMutex_);
  return mayStartLocked(user, 0, 0);
}

// `more` and `moreBusy` are the calls wakeWaiting has already picked but not counted, of this user
// and of all.
bool Shares::mayStartLocked(const User& user, unsigned more, unsigned moreBusy) const {
  const unsigned max = maxThreads_.load();
  const unsigned busy = busy_.load() + moreBusy;
  if (busy >= kThreadsBound * max) return false;
  const unsigned mine = user.inService.load() + more;
  // The users with calls running or waiting, this one among them.
  size_t users = running_.load();
  bool counted = user.inService.load() != 0;
  for (const User* u : waitingUsers_) {
    if (u->inService.load() == 0) ++users;
    if (u == &user) counted = true;
  }
  if (!counted) ++users;
  // Shares compared without dividing: mine / users against busy / users.
  auto below = [&](size_t held) { return held * users < busy; };
  // A user above its share gives way to a waiting one below its own. With 6 busy and 3 users the
  // share is 2: a user with 3 is refused while a waiter has 1.
  if (mine * users > busy) {
    for (const User* u : waitingUsers_) {
      if (u != &user && below(u->inService.load())) return false;
    }
  }
  if (busy + reserved() < max) return true;
  // The reserve is for users with no call running. Past it, only those below their share start:
  // with 8 busy and 2 users, one with 3 may, one with 4 may not.
  if (busy < max && mine == 0) return true;
  return below(mine);
}

void Shares::endCall(User& user) {
  // The user is not touched after this, since release may erase its entry once the count is 0.
  if (user.inService.fetch_sub(1) == 1) running_.fetch_sub(1);
  busy_.fetch_sub(1);
}

// Takes waitingMutex_ itself. True means the waiter was not kept and the call may be tried again;
// nothing is counted as started. False leaves it listed for wakeWaiting.
bool Shares::waitLocked(sp<RefBase> waiter, User& user) {
  std::lock_guard lock(waitingMutex_);
  // A call that ended between the refusal and now read the count before this one was in the
  // list, and woke nobody: looked at again here, after the count (both sequentially consistent,
  // against endCall's busy then wakeWaiting's count), so one of the two sees the other.
  if (user.waiting.empty()) waitingUsers_.push_back(&user);
  user.waiting.push_back(std::move(waiter));
  waitingCount_.fetch_add(1);
  if (!mayStartLocked(user, 0, 0)) return false;
  user.waiting.pop_back();
  if (user.waiting.empty()) std::erase(waitingUsers_, &user);
  waitingCount_.fetch_sub(1);
  return true;
}

std::vector<sp<RefBase>> Shares::wakeWaiting() {
  std::vector<sp<RefBase>> eligible;
  if (waitingCount_.load() == 0) return eligible;
  std::lock_guard lock(waitingMutex_);
  // As many as may start now, each time of the user with the fewest calls going: counted as if
  // started, so that one ended call wakes one waiter, not all of them.
  std::vector<unsigned> woken(waitingUsers_.size(), 0);
  for (;;) {
    size_t pick = SIZE_MAX;
    unsigned fewest = UINT_MAX;
    for (size_t i = 0; i < waitingUsers_.size(); ++i) {
      User& u = *waitingUsers_[i];
      const unsigned going = u.inService.load() + woken[i];
      // On a tie the user listed earlier keeps the pick.
      if (woken[i] == u.waiting.size() || going >= fewest) continue;
      if (!mayStartLocked(u, woken[i], static_cast<unsigned>(eligible.size()))) continue;
      pick = i;
      fewest = going;
    }
    if (pick == SIZE_MAX) break;
    User& u = *waitingUsers_[pick];
    // Oldest first within a user. The slots emptied here form a prefix, erased after the loop, so
    // indexes hold meanwhile. The woken are not counted in busy_; each still has to pass
    // startCall.
    eligible.push_back(std::move(u.waiting[woken[pick]]));
    ++woken[pick];
  }
  for (size_t i = 0; i < waitingUsers_.size(); ++i) {
    User& u = *waitingUsers_[i];
    u.waiting.erase(u.waiting.begin(), u.waiting.begin() + woken[i]);
  }
  std::erase_if(waitingUsers_, [](const User* u) { return u->waiting.empty(); });
  waitingCount_.fetch_sub(eligible.size());
  return eligible;
}

// Drops the waiters without handing them to anyone; the zero count opens startCall's path without
// the lock again.
void Shares::clearWaiting() {
  std::lock_guard lock(waitingMutex_);
  for (User* u : waitingUsers_) u->waiting.clear();
  waitingUsers_.clear();
  waitingCount_.store(0);
}

}  // namespace zyvel::ipc
