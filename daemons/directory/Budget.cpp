// SPDX-License-Identifier: MIT
#include "Budget.h"

namespace zyvel {

bool UserBudgets::charge(uid_t uid, size_t bytes) {
  std::lock_guard lock(mutex_);
  auto it = used_.find(uid);
  const size_t mine = it == used_.end() ? 0 : it->second;
  if (bytes > perUser_ - mine) return false;
  const bool pooled = !privileged(uid);
  if (pooled && bytes > kOthersShare * perUser_ - others_) return false;
  if (bytes == 0) return true;
  if (it == used_.end()) it = used_.emplace(uid, 0).first;
  it->second += bytes;
  if (pooled) others_ += bytes;
  return true;
}

void UserBudgets::release(uid_t uid, size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(mutex_);
  auto it = used_.find(uid);
  if (it == used_.end()) return;
  const size_t given = bytes < it->second ? bytes : it->second;
  it->second -= given;
  if (!privileged(uid)) others_ -= given;
  released_ += given;
  if (it->second == 0) used_.erase(it);
}

size_t UserBudgets::used(uid_t uid) const {
  std::lock_guard lock(mutex_);
  auto it = used_.find(uid);
  return it == used_.end() ? 0 : it->second;
}

size_t UserBudgets::takeReleased() {
  std::lock_guard lock(mutex_);
  const size_t released = released_;
  released_ = 0;
  return released;
}

}  // namespace zyvel
