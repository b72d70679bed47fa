// SPDX-License-Identifier: MIT
#include "ipc/server/Shares.h"

#include "ipc/base/Deadline.h"

namespace zyvel::ipc {
namespace {

size_t countedOf(size_t bytes) {
  return bytes > kConnectionAllowanceBytes ? bytes - kConnectionAllowanceBytes : 0;
}

}  // namespace

void Shares::setLimits(const ServeOptions& options) {
  maxConnectionsPerUser_.store(options.maxConnectionsPerUser);
  maxConnectionsOfOthers_.store(options.maxConnectionsOfOthers);
  bytesPerUser_.store(options.bytesPerUser);
  bytesOfOthers_.store(options.bytesOfOthers);
  descriptorsPerUser_.store(options.descriptorsPerUser);
  maxThreads_.store(options.maxThreads == 0 ? 1 : options.maxThreads);
  reservedThreads_.store(options.reservedThreads);
}

bool Shares::admit(uid_t uid, Charge* charge) {
  std::lock_guard lock(mutex_);
  const bool other = isOther(uid);
  User& user = users_.try_emplace(uid).first->second;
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

void Shares::release(Charge* charge) {
  if (charge->user == nullptr) return;
  std::lock_guard lock(mutex_);
  User& user = *charge->user;
  --user.connections;
  if (charge->other) --otherConnections_;
  applyLocked(charge, 0);
  user.descriptors -= charge->descriptors;
  charge->descriptors = 0;
  if (user.connections == 0 && user.bytes == 0 && user.inService.load() == 0) {
    users_.erase(charge->uid);
  }
  charge->user = nullptr;
}

bool Shares::holdDescriptors(Charge* charge, size_t held) {
  if (charge->user == nullptr) return true;
  std::lock_guard lock(mutex_);
  User& user = *charge->user;
  const size_t others = user.descriptors - charge->descriptors;
  if (held > charge->descriptors && others + held > descriptorsPerUser_.load()) return false;
  user.descriptors = others + held;
  charge->descriptors = held;
  return true;
}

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
  if (chargedPeak_ >= kTrimAfterBytes && chargedBytes_ <= kTrimBelowBytes) {
    chargedPeak_ = 0;
    trimWanted_.store(true);
    if (trimDue_) trimDue_();
  }
}

bool Shares::grant(Charge* charge, size_t held) {
  const size_t counted = countedOf(held);
  if (counted <= charge->charged) return true;
  std::lock_guard lock(mutex_);
  const size_t added = counted - charge->charged;
  const User& user = *charge->user;
  const bool first = user.bytes == 0;
  if ((!first && user.bytes + added > bytesPerUser_.load()) ||
      (!first && charge->other && otherBytes_ + added > bytesOfOthers_.load())) {
    charge->fallsSeen = falls_.load();
    return false;
  }
  applyLocked(charge, counted);
  return true;
}

bool Shares::recharge(Charge* charge, size_t held) {
  const size_t counted = countedOf(held);
  if (counted == charge->charged) return false;  // the common case: within the allowance
  std::lock_guard lock(mutex_);
  const bool fell = counted < charge->charged;
  applyLocked(charge, counted);
  return fell;
}

bool Shares::takeTrimWanted(int64_t nowNs, int64_t quietNs) {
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
  return wanted < max / 4 ? wanted : max / 4;
}

bool Shares::startCall(User& user, bool* first) {
  const unsigned max = maxThreads_.load();
  const unsigned before = busy_.fetch_add(1);
  if (before + reserved() >= max && (before >= max || user.inService.load() != 0)) {
    busy_.fetch_sub(1);
    return false;
  }
  user.inService.fetch_add(1);
  *first = before == 0;
  return true;
}

bool Shares::mayStart(const User& user) const {
  const unsigned max = maxThreads_.load();
  const unsigned busy = busy_.load();
  return busy + reserved() < max || (busy < max && user.inService.load() == 0);
}

void Shares::endCall(User& user) {
  user.inService.fetch_sub(1);
  busy_.fetch_sub(1);
}

bool Shares::waitLocked(sp<RefBase> waiter, User& user) {
  std::lock_guard lock(waitingMutex_);
  waiting_.push_back(Waiting{std::move(waiter), &user});
  waitingCount_.store(waiting_.size());
  // A call that ended between the refusal and now read the count before this one was in the
  // list, and woke nobody: looked at again here, after the count (both sequentially consistent,
  // against endCall's busy then wakeWaiting's count), so one of the two sees the other.
  if (!mayStart(user)) return false;
  waiting_.pop_back();
  waitingCount_.store(waiting_.size());
  return true;
}

std::vector<sp<RefBase>> Shares::wakeWaiting() {
  std::vector<sp<RefBase>> eligible;
  if (waitingCount_.load() == 0) return eligible;
  std::lock_guard lock(waitingMutex_);
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (mayStart(*it->user)) {
      eligible.push_back(std::move(it->who));
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  waitingCount_.store(waiting_.size());
  return eligible;
}

void Shares::clearWaiting() {
  std::lock_guard lock(waitingMutex_);
  waiting_.clear();
  waitingCount_.store(0);
}

}  // namespace zyvel::ipc
