// SPDX-License-Identifier: MIT
// The directory object: names to object references, each held by the connection that added it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Budget.h"
#include "NameTable.h"
#include "Policy.h"
#include "QuietLog.h"
#include "StateFile.h"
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

  // A connection went away: every name it held leaves the directory, in code-unit order. What
  // that costs under the lock is bounded by what the connection registered: a connection whose
  // origins never had more than kClosedByLookup names each finds each name by lookup (k log N
  // for k names among N); one that had more is closed by a walk of the table, at most N entries,
  // which is at most N / kClosedByLookup per name it registered.
  void connectionClosed(uint64_t connection);
  static constexpr size_t kClosedByLookup = 64;
  // The entries closing connections have looked at so far, for tests of what a close costs.
  size_t entriesVisitedByCloses() const;

  size_t size() const;
  const Watchers& watchers() const { return watchers_; }

  // Registrations kept across a restart (DirectoryState.cpp). A reloaded name is first held for
  // its previous owner (the same pid and uid): others get NAME_TAKEN, a lookup waits for it (to
  // the grace's end at most, within its caller's time, kMaxWaitingLookups at once), the owner
  // registering it again takes it back. Once its host is seen to answer for its object it
  // is served again, still its owner's to take back; a name whose host is gone, or that nobody
  // took back when the grace ends, leaves.
  //
  // Before serving: `records` are held for their owners until `grace` from now.
  void restore(std::map<String16, StateRecord> records, std::chrono::milliseconds grace);
  // Keeps every registration in `log` from now on, starting with what the directory holds now.
  // A status (and *why) when the file cannot be written; the directory serves on without it.
  status_t keepState(std::unique_ptr<StateLog> log, std::string* why);
  // The directory is stopping: the connections it closes now take no names from the file, which
  // stays as it is for the next directory.
  void stopKeepingState();
  // The names still held and not yet seen served by their hosts.
  std::vector<StateRecord> heldRecords() const;
  bool held(const String16& name) const;
  // The host of a held name answers for its object (`service`): the name is served again.
  void confirmHeld(const StateRecord& record, const sp<IVorrel>& service);
  // The host of a held name is gone, or no longer has its object: the name leaves.
  void dropHeld(const StateRecord& record);
  // The grace is over: what was not taken back leaves. Returns how many names left.
  size_t endGrace();
  std::chrono::steady_clock::time_point graceEnd() const;
  // Lookups waiting for a held name now, for tests; at most this many wait at once.
  size_t lookupsWaiting() const;
  static constexpr size_t kMaxWaitingLookups = 64;

 protected:
  status_t onInvoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override;

 private:
  // What a status shows of a registration beyond its pid and uid.
  struct Details {
    String16 command;
    String16 endpoint;
    int64_t registeredMs = 0;
  };
  // Who registered: the same for every name a host registers over one connection, so kept once
  // for all of them, and counted by them (it goes with the last).
  struct Origin {
    uint64_t connection = 0;
    bool reloaded = false;  // a name of the state file served again: of no connection
    pid_t pid = 0;
    uid_t uid = 0;
    String16 command;
    String16 endpoint;
    size_t names = 0;
    // Its names (shared copies, in no order) while it never had more than kClosedByLookup, so
    // that its close looks each up; one that outgrew that gave them up for good (`spilled`),
    // so that a bulk host costs no key per name. A reloaded origin keeps none: no close takes
    // its names.
    std::vector<String16> keys;
    bool spilled = false;
  };
  // Kept small: the directory holds one per name, by the hundred thousand.
  struct Entry {
    sp<IVorrel> service;
    Origin* origin = nullptr;  // in origins_, while this entry counts on it
    int64_t registeredMs = 0;
  };
  using Entries = NameTable<Entry>;

  // The origin of `connection` (or reloaded) and `pid`/`uid` with `details`, counted once more,
  // for `name`.
  Origin* originLocked(uint64_t connection, bool reloaded, pid_t pid, uid_t uid, Details details,
                       const String16& name);
  // The entry of `name` no longer counts on `origin`.
  void releaseOriginLocked(Origin* origin, const String16& name);
  // Takes an entry out, with its count on its origin; its service moves into *service. The entry
  // after it.
  Entries::iterator eraseLocked(Entries::iterator it, sp<IVorrel>* service);

  bool mayRegister(const Caller& caller, const String16& name) const;
  // Logs `line` unless its user had its share of lines of late, with the summaries due.
  void logRefusal(const Caller& caller, const String8& line);
  static bool ownedBy(pid_t pid, uid_t uid, const Caller& caller) {
    return pid == caller.pid && uid == caller.uid;
  }
  // The state file follows a change made under the lock; called with it held.
  StateRecord recordOf(const String16& name, const Entry& entry) const;
  // Every registration and held name, for a rewrite of the file under the lock.
  StateLog::EachRecord recordsLocked() const;
  void keptAddedLocked(const String16& name, const Entry& entry);
  void keptRemovedLocked(const String16& name);
  void persistLocked();
  // A name kept from a last run for a process that is gone is let go of before `caller`, another,
  // registers it; true when it was.
  bool releaseIfOwnerGone(const String16& name, const Caller& caller);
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
  Entries entries_;
  // The origins of the entries, by connection. A closing connection without any is done with at
  // once; one whose origins kept their keys looks its names up; one with a spilled origin takes
  // them out in one pass over the entries, which costs less than keeping a key per name.
  std::unordered_map<uint64_t, std::list<Origin>> origins_;
  // Reloaded names: held for their owners, and served again but not yet taken back by them
  // (such an entry belongs to no connection). Both empty but for a grace after a restart.
  std::map<String16, StateRecord> held_;
  std::set<String16> unclaimed_;
  std::chrono::steady_clock::time_point graceEnd_{};
  // Wakes lookups waiting for a held name.
  mutable std::condition_variable heldChanged_;
  mutable size_t waiting_ = 0;
  std::unique_ptr<StateLog> state_;
  int64_t stateRetryMs_ = 0;  // after a failed write, when to try the file again
  size_t closeVisits_ = 0;    // entries looked at by closes, for tests
  // Last, so that its thread has stopped before anything it might reach goes.
  Watchers watchers_;
};

// A name made safe for a log line: printable ASCII stays, everything else is escaped, and long
// names are cut.
String8 logSafeName(const String16& name);
// Appends the log line that says `name` was removed.
void appendRemovedLine(String8* out, const String16& name);
// Writes the log lines of `text`, unless there are none.
void putLines(TextOutput& out, const String8& text);

}  // namespace zyvel
