// SPDX-License-Identifier: MIT
// What the directory keeps on behalf of each user, in bytes: watches, monitors, their names and
// the notices queued for them. No sockets here; the directory asks "may this user be charged so
// much?" before it keeps anything and says "this was freed" when it lets go.
//
// The arithmetic: each user may hold at most `perUser` bytes. Users other than root and the
// directory's own together hold at most kOthersShare times that, so that any number of users
// bounds the directory at (kOthersShare + 2) * perUser; root and the owner are charged their own
// `perUser` outside that pool, so no crowd of other users can ever leave them without room.
// Charges are exact: what is charged is released with the same count, and a user whose count
// comes back to zero is forgotten. Every member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace zyvel {

class UserBudgets {
 public:
  static constexpr size_t kDefaultPerUser = 4u << 20;
  static constexpr size_t kOthersShare = 16;

  UserBudgets(uid_t ownerUid, size_t perUser) : ownerUid_(ownerUid), perUser_(perUser) {}
  UserBudgets(const UserBudgets&) = delete;
  UserBudgets& operator=(const UserBudgets&) = delete;

  // Charges `bytes` to `uid` when both its own budget and, for other users, the pool have room;
  // false, charging nothing, otherwise.
  [[nodiscard]] bool charge(uid_t uid, size_t bytes);
  // Gives back what charge() took.
  void release(uid_t uid, size_t bytes);

  size_t used(uid_t uid) const;
  size_t perUser() const { return perUser_; }
  // Bytes released since the last call, counted for giving memory back to the system.
  size_t takeReleased();

 private:
  bool privileged(uid_t uid) const { return uid == 0 || uid == ownerUid_; }

  const uid_t ownerUid_;
  const size_t perUser_;
  mutable std::mutex mutex_;
  std::unordered_map<uid_t, size_t> used_;
  size_t others_ = 0;
  size_t released_ = 0;
};

}  // namespace zyvel
