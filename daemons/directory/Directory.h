// SPDX-License-Identifier: MIT
// The directory object: names to object references, each held by the connection that added it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "Budget.h"
#include "Policy.h"
#include "QuietLog.h"
#include "Watchers.h"
#include "zyvel/ipc.h"

namespace zyvel {

class Directory final : public LocalVorrel {
 public:
  // Registration is open to `ownerUid` (the daemon's own user) and to root, and to others as far
  // as `policy` allows. Every registration and removal is logged as one line on `log`; what it
  // refuses a caller of the protocol (a registration the policy does not allow, a watch or
  // monitor beyond its user's budget) likewise, but for a few lines per user per second (see
  // QuietLog). What each user keeps in watches and monitors is held to `budgetPerUser` bytes.
  Directory(uid_t ownerUid, TextOutput& log, RegistrationPolicy policy = {},
            size_t budgetPerUser = UserBudgets::kDefaultPerUser);

  // The directory protocol, answered on behalf of `caller`. Served calls come through onInvoke
  // with the current caller; tests call this directly to play any caller.
  status_t handleCall(uint32_t code, const Parcel& data, Parcel* reply, const Caller& caller);

  // The same operations without parcels.
  sp<IVorrel> find(const String16& name) const;
  status_t add(const String16& name, const sp<IVorrel>& service, const Caller& caller);
  status_t remove(const String16& name, const Caller& caller);
  // At most `max` names strictly after `after`, in code-unit order, and no more than a page of
  // bounded size holds (but always one, when there is one); `more` tells whether further names
  // follow the last one given.
  Vector<String16> namesAfter(const String16& after, size_t max, bool* more) const;

  // A connection went away: every name it held leaves the directory.
  void connectionClosed(uint64_t connection);

  size_t size() const;
  const Watchers& watchers() const { return watchers_; }

 protected:
  status_t onInvoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override;

 private:
  // What a status shows of a registration beyond its pid and uid.
  struct Details {
    String16 command;
    String16 endpoint;
    int64_t registeredMs = 0;
  };
  struct Entry {
    sp<IVorrel> service;
    uint64_t connection = 0;
    pid_t pid = 0;
    uid_t uid = 0;
    Details details;
  };

  bool mayRegister(const Caller& caller, const String16& name) const;
  // Logs `line` unless its user had its share of lines of late, with the summaries due.
  void logRefusal(const Caller& caller, const String8& line);
  status_t onList(const Parcel& data, Parcel* reply) const;

  // The calls beyond finding, listing and registering (DirectoryQueries.cpp).
  static bool isQuery(uint32_t code);
  status_t handleQuery(uint32_t code, const Parcel& data, Parcel* reply, const Caller& caller);
  Details detailsOf(const sp<IVorrel>& service, const Caller& caller);
  status_t onStatus(const Parcel& data, Parcel* reply) const;
  status_t onWatch(const Parcel& data, Parcel* reply, const Caller& caller);
  status_t onUnwatch(const Parcel& data, const Caller& caller);
  status_t onMonitor(const Parcel& data, Parcel* reply, const Caller& caller);

  const uid_t ownerUid_;
  TextOutput& log_;
  const RegistrationPolicy policy_;
  QuietLog quiet_;
  mutable std::mutex mutex_;
  std::map<String16, Entry> entries_;
  // The names each connection holds, so a closing connection is cleared without a full scan.
  std::unordered_map<uint64_t, std::set<String16>> byConnection_;
  // Last, so that its thread has stopped before anything it might reach goes.
  Watchers watchers_;
};

// A name made safe for a log line: printable ASCII stays, everything else is escaped, and long
// names are cut.
String8 logSafeName(const String16& name);

}  // namespace zyvel
