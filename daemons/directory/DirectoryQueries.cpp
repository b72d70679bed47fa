// SPDX-License-Identifier: MIT
// The directory's calls beyond finding, listing and registering: who registered what, waiting for
// names, and monitors of served calls.
#include <time.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Directory.h"
#include "zyvel/protocol/directory.h"
#include "zyvel/protocol/monitor.h"

namespace zyvel {
namespace {

// The int32 and int64 values and the strings' headers of a record.
constexpr size_t kRecordFixedBytes = 2 * 5 + 9 + 3 * 5;

// Wall-clock time in milliseconds since the epoch, with the rest of the nanoseconds cut off: 5 s
// and 1999999 ns give 5001. It follows the system clock, so it can step backwards and must not be
// used to order events.
int64_t realtimeMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// The names of a request: i32 count, then that many s16, none empty; BAD_PARCEL for anything
// else, BAD_VALUE for a name longer than any may be.
status_t readNames(const Parcel& data, std::set<String16>* names) {
  int32_t count = 0;
  // The count is checked before any name is read, so a request can't make the loop run past
  // kMaxNames; exactly kMaxNames still passes.
  if (data.readInt32(&count) != OK || count < 0 ||
      static_cast<size_t>(count) > Watchers::kMaxNames) {
    return BAD_PARCEL;
  }
  for (int32_t i = 0; i < count; ++i) {
    String16 name;
    if (data.readString16(&name) != OK || name.empty()) return BAD_PARCEL;
    if (!serviceNameFits(name)) return BAD_VALUE;
    // The set sorts the names and drops repeats, so it may end up smaller than the count sent.
    // After a failure it keeps the names read so far, and callers return without using them.
    names->insert(std::move(name));
  }
  return OK;
}

void appendNumber(String8* out, unsigned long long value) { out->append(std::to_string(value)); }

// "zyvel-directoryd: refused a WHAT (pid P, uid U): ..." for a request beyond its user's share.
String8 overBudgetLine(const char* what, const Caller& caller, size_t budget) {
  String8 line("zyvel-directoryd: refused a ");
  line.append(what);
  line.append(" (pid ");
  appendNumber(&line, static_cast<unsigned long long>(caller.pid));
  line.append(", uid ");
  appendNumber(&line, caller.uid);
  line.append("): the user holds as many as it may, or ");
  appendNumber(&line, budget);
  line.append(" bytes\n");
  return line;
}

}  // namespace

// Relies on the query codes being consecutive, with status lowest and monitor highest. A code
// added outside that range would not be recognised here, and one inside it also needs a case in
// handleQuery.
bool Directory::isQuery(uint32_t code) {
  return code >= kDirectoryStatus && code <= kDirectoryMonitor;
}

Directory::Details Directory::detailsOf(const sp<IVorrel>& service, const Caller& caller) {
  Details details;
  const String8 endpoint = endpointOf(service);
  watchers_.originOf(caller, endpoint.view(), &details.command, &details.endpoint);
  details.registeredMs = realtimeMs();
  return details;
}

status_t Directory::handleQuery(uint32_t code, const Parcel& data, Parcel* reply,
                                const Caller& caller) {
  // Reading the token also moves the parcel past it, so each handler starts at its own first
  // argument.
  if (!data.acceptInterfaceToken(descriptor())) return BAD_INTERFACE_TOKEN;
  switch (code) {
    case kDirectoryStatus:
      return onStatus(data, reply);
    case kDirectoryWatch:
      return onWatch(data, reply, caller);
    case kDirectoryUnwatch:
      return onUnwatch(data, caller);
    case kDirectoryMonitor:
      return onMonitor(data, reply, caller);
  }
  return UNKNOWN_CODE;
}

status_t Directory::onStatus(const Parcel& data, Parcel* reply) const {
  String16 from;
  int32_t max = 0;
  int32_t inclusive = 0;
  if (data.readString16(&from) != OK || data.readInt32(&max) != OK ||
      data.readInt32(&inclusive) != OK) {
    return BAD_PARCEL;
  }
  if (max < 1 || !serviceNameFits(from)) return BAD_VALUE;
  std::vector<ServiceRecord> page;
  size_t bytes = 0;
  bool more = false;
  {
    std::lock_guard lock(mutex_);
    // Names a, b, c with `from` b: inclusive starts the page at b, otherwise at c.
    auto it = inclusive != 0 ? entries_.lower_bound(from) : entries_.upper_bound(from);
    for (; it != entries_.end() && page.size() < static_cast<size_t>(max); ++it) {
      // The origin belongs to the directory and may go once the lock is released, so its strings
      // are copied into the page here and the reply is written afterwards, unlocked.
      const Origin& d = *it->second.origin;
      // Two bytes per UTF-16 code unit on top of the fixed 34: a name of 10 units, a command of 4
      // and an endpoint of 6 cost 34 + 2 * 20 = 74 bytes.
      const size_t cost =
          kRecordFixedBytes + 2 * (it->first.size() + d.command.size() + d.endpoint.size());
      // The first record goes in whatever its size, so a caller paging through always moves
      // forward.
      if (!page.empty() && bytes + cost > kDirectoryPageBytes) break;
      bytes += cost;
      page.push_back(
          ServiceRecord{it->first, d.pid, d.uid, d.command, d.endpoint, it->second.registeredMs});
    }
    // True whether `max` or the byte limit ended the page; the caller goes on from the last name
    // it got, with `inclusive` 0.
    more = it != entries_.end();
  }
  status_t status = reply->writeInt32(static_cast<int32_t>(page.size()));
  for (const ServiceRecord& record : page) {
    if (status == OK) status = writeServiceRecord(reply, record);
  }
  if (status == OK) status = reply->writeInt32(more ? 1 : 0);
  return status;
}

status_t Directory::onWatch(const Parcel& data, Parcel* reply, const Caller& caller) {
  sp<IVorrel> watcher;
  std::set<String16> names;
  if (data.readStrongVorrel(&watcher) != OK) return BAD_PARCEL;
  if (status_t status = readNames(data, &names); status != OK) return status;
  // Checked after the names are read, so a malformed list is BAD_PARCEL even when the watcher is
  // null.
  if (!watcher || names.empty()) return BAD_VALUE;
  std::vector<String16> present;
  uint32_t watch = 0;
  status_t watchStatus = OK;
  {
    // Held while the watch is made, so that no registration falls between the two.
    std::lock_guard lock(mutex_);
    // Splits the request: names already registered move to `present`, and only the missing ones
    // stay to be watched. With "here" registered, a request for here, last and later reports
    // "here" and watches the other two.
    for (auto it = names.begin(); it != names.end();) {
      if (entries_.count(*it) != 0) {
        present.push_back(*it);
        it = names.erase(it);
      } else {
        ++it;
      }
    }
    // With nothing missing no watch is made, and the reply carries watch 0.
    if (!names.empty()) {
      watchStatus = watchers_.addWatch(watcher, names, caller, &watch);
    }
  }
  if (watchStatus != OK) {
    logRefusal(caller, overBudgetLine("watch", caller, watchers_.budgets().perUser()));
    return watchStatus;
  }
  status_t status = reply->writeInt32(static_cast<int32_t>(watch));
  if (status == OK) status = reply->writeInt32(static_cast<int32_t>(present.size()));
  for (const String16& name : present) {
    if (status == OK) status = reply->writeString16(name);
  }
  return status;
}

status_t Directory::onUnwatch(const Parcel& data, const Caller& caller) {
  int32_t watch = 0;
  if (data.readInt32(&watch) != OK) return BAD_PARCEL;
  // The id comes back through the same int32 cast it was sent with, so it survives unchanged.
  // Another user's watch is answered like one that does not exist, NOT_FOUND.
  return watchers_.removeWatch(static_cast<uint32_t>(watch), caller);
}

status_t Directory::onMonitor(const Parcel& data, Parcel* reply, const Caller& caller) {
  sp<IVorrel> sink;
  int32_t flags = 0;
  std::set<String16> names;
  if (data.readStrongVorrel(&sink) != OK || data.readInt32(&flags) != OK) return BAD_PARCEL;
  if (status_t status = readNames(data, &names); status != OK) return status;
  if (!sink) return BAD_VALUE;
  const bool root = caller.uid == 0;
  const bool ownCalls = (flags & kMonitorDirectory) != 0;
  // The directory's calls are its user's business, as a host's calls are the host's user's.
  if (ownCalls && !root && caller.uid != ownerUid_) return PERMISSION_DENIED;
  std::vector<Watchers::Hosted> services;
  size_t others = 0;
  uint32_t monitor = 0;
  status_t monitorStatus = OK;
  {
    std::lock_guard lock(mutex_);
    // Named services are all or nothing: one that belongs to another user refuses the whole
    // request. Without names, the monitor covers what the caller may see and passes over the rest.
    if (!names.empty()) {
      for (const String16& name : names) {
        auto it = entries_.find(name);
        if (it == entries_.end()) continue;  // attached when it registers
        const uid_t uid = it->second.origin->uid;
        // Returning here leaves nothing to undo, as the monitor is only added after every name has
        // been checked.
        if (!root && uid != caller.uid) return PERMISSION_DENIED;
        services.push_back({name, it->second.service, uid});
      }
    } else {
      for (const auto& [name, entry] : entries_) {
        const uid_t uid = entry.origin->uid;
        if (root || uid == caller.uid) {
          services.push_back({name, entry.service, uid});
        } else {
          // Counted to tell a directory holding only other users' names, which is refused, from an
          // empty one, which is accepted.
          ++others;
        }
      }
      // Every call there is belongs to someone else.
      if (services.empty() && others != 0 && !ownCalls) return PERMISSION_DENIED;
    }
    // Made under the same lock as the lookup above, so a name is either in `services` or registers
    // once the monitor is already known.
    monitorStatus = watchers_.addMonitor(sink, names, ownCalls, caller, &monitor);
  }
  if (monitorStatus != OK) {
    logRefusal(caller, overBudgetLine("monitor", caller, watchers_.budgets().perUser()));
    return monitorStatus;
  }
  int32_t attached = 0;
  int32_t refused = 0;
  // Done after the lock is released and once the monitor has its id, which the report needs.
  if (ownCalls) {
    // The directory's own object is object 0 here; it needs telling no more than itself.
    (reportOwnCalls(monitor, caller.pid, sink) == OK ? attached : refused) += 1;
  }
  // The counts start with the directory's own result and the hosts' answers are added: its own
  // calls attached and two hosts refusing reach the sink as 1 and 2.
  watchers_.startMonitor(monitor, std::move(services), attached, refused);
  return reply->writeInt32(static_cast<int32_t>(monitor));
}

}  // namespace zyvel
