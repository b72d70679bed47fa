// SPDX-License-Identifier: MIT
#include "Directory.h"

#include <time.h>

#include <algorithm>
#include <string>
#include <utility>

#include "zyvel/protocol/directory.h"

namespace zyvel {
namespace {

constexpr size_t kMaxLoggedUnits = 200;
// A list page is cut at kDirectoryPageBytes whatever `max` asks: anyone may list, and a reply sits
// in the directory's memory until its client reads it, so a short request must not buy one of
// many megabytes. A page always carries at least one name, so listing still makes progress.
static_assert(kDirectoryPageBytes <= Parcel::kMaxBytes);

// Bytes a string16 value takes in a parcel: kind, length, code units.
size_t string16Bytes(const String16& text) { return 1 + 4 + 2 * text.size(); }
// A kind byte and four bytes of value.
constexpr size_t kInt32Bytes = 1 + 4;

void appendNumber(String8* out, unsigned long long value) { out->append(std::to_string(value)); }

void appendHex4(String8* out, unsigned value) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = 12; shift >= 0; shift -= 4) out->append(kHex[(value >> shift) & 0xF]);
}

// "zyvel-directoryd: WHAT NAME (pid P, uid U" and `end`.
String8 callerLine(const char* what, const String16& name, const Caller& caller, const char* end) {
  String8 line("zyvel-directoryd: ");
  line.append(what);
  line.append(' ');
  line.append(logSafeName(name).view());
  line.append(" (pid ");
  appendNumber(&line, static_cast<unsigned long long>(caller.pid));
  line.append(", uid ");
  appendNumber(&line, caller.uid);
  line.append(end);
  return line;
}

String8 addedLine(const String16& name, const Caller& caller) {
  return callerLine("added", name, caller, ")\n");
}

// A registration the policy refused, with whom it refused.
String8 refusedLine(const String16& name, const Caller& caller) {
  return callerLine("refused", name, caller, "): the policy does not allow this user the name\n");
}

int64_t monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// How often a lookup waiting for a held name looks whether its call was cancelled.
constexpr std::chrono::milliseconds kCallerCheck{100};

// What a registration costs beyond its name's text, for giving memory back once many go.
constexpr size_t kEntryBytes = 256;

}  // namespace

// Appends instead of returning a line, so that connectionClosed can gather many into one string.
void appendRemovedLine(String8* out, const String16& name) {
  out->append("zyvel-directoryd: removed ");
  out->append(logSafeName(name).view());
  out->append('\n');
}

void putLines(TextOutput& out, const String8& text) {
  if (!text.empty()) out.put(text.c_str(), text.size());
}

String8 logSafeName(const String16& name) {
  String8 out;
  // The cut counts code units before escaping, so 200 units can grow to 1200 characters, plus the
  // dots. If it splits a surrogate pair nothing breaks, as each half is escaped alone.
  size_t n = name.size() < kMaxLoggedUnits ? name.size() : kMaxLoggedUnits;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    char16_t c = name[i];
    if (c == u'\\') {
      out.append("\\\\");
    } else if (c >= 0x20 && c < 0x7F) {
      out.append(static_cast<char>(c));
    } else {
      out.append("\\u");
      appendHex4(&out, c);
    }
  }
  if (name.size() > n) out.append("...");
  return out;
}

Directory::Directory(uid_t ownerUid, TextOutput& log, RegistrationPolicy policy,
                     size_t budgetPerUser)
    : LocalVorrel(directoryToken(), directoryCalls()),
      ownerUid_(ownerUid),
      log_(log),
      policy_(std::move(policy)),
      quiet_([&log](const String8& summaries) { putLines(log, summaries); }),
      watchers_(ownerUid, budgetPerUser) {}

void Directory::logRefusal(const Caller& caller, const String8& line) {
  // A refusal costs the refused little, so a loop of them must not buy a flood of lines.
  String8 text;
  if (quiet_.admit(caller.uid, monotonicMs(), &text)) text.append(line.view());
  putLines(log_, text);
}

// Root and the directory's owner may use any name; other users need the policy to allow this very
// name.
bool Directory::mayRegister(const Caller& caller, const String16& name) const {
  return caller.uid == 0 || caller.uid == ownerUid_ || policy_.allows(caller.uid, name);
}

sp<IVorrel> Directory::find(const String16& name) const {
  if (!serviceNameFits(name)) return nullptr;
  std::unique_lock lock(mutex_);
  // A name held for its owner after a restart is answered once it is back, or gone: an answer
  // in between would be a NOT_FOUND for a host that lives. The wait holds a serving thread, so
  // it ends with the grace, with the caller's time, or when the caller goes, whichever is first;
  // and only so many wait: beyond them a lookup is answered as if the name were not held.
  if (held_.count(name) != 0 && waiting_ < kMaxWaitingLookups) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point until = graceEnd_;
    if (const int64_t left = callTimeLeftMs(); left >= 0) {
      until = std::min(until, Clock::now() + std::chrono::milliseconds(left));
    }
    ++waiting_;
    while (held_.count(name) != 0 && Clock::now() < until) {
      // Wakes now and then to see whether the caller is still there; it gives no sign itself.
      heldChanged_.wait_until(lock, std::min(until, Clock::now() + kCallerCheck),
                              [&] { return held_.count(name) == 0; });
      lock.unlock();
      const bool cancelled = callCancelled();  // not under the lock: it may start a watch
      lock.lock();
      if (cancelled) break;
    }
    --waiting_;
  }
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second.service;
}

status_t Directory::add(const String16& name, const sp<IVorrel>& service, const Caller& caller) {
  if (!mayRegister(caller, name)) return PERMISSION_DENIED;
  if (name.empty() || !serviceNameFits(name) || !service) return BAD_VALUE;
  Details details = detailsOf(service, caller);
  sp<IVorrel> replaced;  // released after the lock, as dropping a handle may close a connection
  bool tookBack = false;
  // A name kept for the host of the last run is another's only while that process lives: once it
  // is gone, the hold goes at the first registration that asks, not at the end of the grace.
  if (releaseIfOwnerGone(name, caller)) tookBack = true;
  {
    std::lock_guard lock(mutex_);
    if (auto held = held_.find(name); held != held_.end()) {
      if (!ownedBy(held->second.pid, held->second.uid, caller)) return NAME_TAKEN;
      held_.erase(held);
      tookBack = true;
    }
    auto it = entries_.find(name);
    if (it != entries_.end()) {
      const Origin& was = *it->second.origin;
      if (was.connection != caller.connection) {
        auto unclaimed = unclaimed_.find(name);
        if (unclaimed == unclaimed_.end() || !ownedBy(was.pid, was.uid, caller)) {
          return NAME_TAKEN;
        }
        unclaimed_.erase(unclaimed);
      }
      const int64_t registeredMs = details.registeredMs;
      // Let go of first, so that a name registered again does not count twice on its origin.
      releaseOriginLocked(it->second.origin, name);
      Origin* origin =
          originLocked(caller.connection, false, caller.pid, caller.uid, std::move(details), name);
      replaced = std::move(it->second.service);
      it->second = Entry{service, origin, registeredMs};
      keptAddedLocked(name, it->second);
    } else {
      const int64_t registeredMs = details.registeredMs;
      Origin* origin =
          originLocked(caller.connection, false, caller.pid, caller.uid, std::move(details), name);
      it = entries_.emplace(name, Entry{service, origin, registeredMs}).first;
      keptAddedLocked(name, it->second);
    }
    persistLocked();
  }
  if (tookBack) heldChanged_.notify_all();
  putLines(log_, addedLine(name, caller));
  watchers_.registered(name, service, caller.uid);
  return OK;
}

status_t Directory::remove(const String16& name, const Caller& caller) {
  if (!mayRegister(caller, name)) return PERMISSION_DENIED;
  if (!serviceNameFits(name)) return BAD_VALUE;
  sp<IVorrel> removed;
  bool wasHeld = false;
  {
    std::lock_guard lock(mutex_);
    if (auto held = held_.find(name); held != held_.end()) {
      if (!ownedBy(held->second.pid, held->second.uid, caller)) return NAME_TAKEN;
      held_.erase(held);
      wasHeld = true;
    }
    auto it = entries_.find(name);
    if (it == entries_.end() && !wasHeld) return NOT_FOUND;
    if (it != entries_.end()) {
      const bool unclaimed = unclaimed_.count(name) != 0;
      const Origin& origin = *it->second.origin;
      if (unclaimed ? !ownedBy(origin.pid, origin.uid, caller)
                    : origin.connection != caller.connection) {
        return NAME_TAKEN;
      }
      unclaimed_.erase(name);
      eraseLocked(it, &removed);
    }
    keptRemovedLocked(name);
    persistLocked();
  }
  if (wasHeld) heldChanged_.notify_all();
  String8 line;
  appendRemovedLine(&line, name);
  putLines(log_, line);
  return OK;
}

Vector<String16> Directory::namesAfter(const String16& after, size_t max, bool* more) const {
  Vector<String16> names;
  // Count, the names, the more flag: within one page, and so within one parcel.
  size_t bytes = 2 * kInt32Bytes;
  std::lock_guard lock(mutex_);
  auto it = after.empty() ? entries_.begin() : entries_.upper_bound(after);
  for (; it != entries_.end() && names.size() < max; ++it) {
    size_t cost = string16Bytes(it->first);
    if (!names.empty() && bytes + cost > kDirectoryPageBytes) break;
    bytes += cost;
    names.add(it->first);
  }
  *more = it != entries_.end();
  return names;
}

void Directory::connectionClosed(uint64_t connection) {
  watchers_.connectionClosed(connection);
  std::vector<sp<IVorrel>> dropped;
  String8 lines;
  size_t bytes = 0;
  {
    std::lock_guard lock(mutex_);
    auto origins = origins_.find(connection);
    if (origins == origins_.end()) return;
    size_t left = 0;
    bool walk = false;
    std::vector<String16> keys;
    for (const Origin& origin : origins->second) {
      if (origin.reloaded) continue;
      left += origin.names;
      walk = walk || origin.spilled;
      if (!walk) keys.insert(keys.end(), origin.keys.begin(), origin.keys.end());
    }
    if (left == 0) return;
    dropped.reserve(left);
    // Takes out the entry at `it`, one of this connection's; the entry after it.
    auto take = [&](Entries::iterator it) {
      const String16& name = it->first;
      bytes += kEntryBytes + 4 * name.size() + 2 * it->second.origin->command.size();
      keptRemovedLocked(name);
      appendRemovedLine(&lines, name);
      dropped.emplace_back();
      return eraseLocked(it, &dropped.back());
    };
    if (!walk) {
      // In code-unit order, as a walk would take them.
      std::sort(keys.begin(), keys.end());
      for (const String16& key : keys) {
        ++closeVisits_;
        auto it = entries_.find(key);
        if (it != entries_.end() && it->second.origin->connection == connection &&
            !it->second.origin->reloaded) {
          take(it);
        }
      }
    } else {
      for (auto it = entries_.begin(); it != entries_.end() && left != 0;) {
        ++closeVisits_;
        const Origin& origin = *it->second.origin;
        if (origin.connection != connection || origin.reloaded) {
          ++it;
          continue;
        }
        it = take(it);
        --left;
      }
    }
    persistLocked();
  }
  // One write for all of them: a host with many names leaves in one go.
  putLines(log_, lines);
  dropped.clear();
  watchers_.freed(bytes);
}

Directory::Origin* Directory::originLocked(uint64_t connection, bool reloaded, pid_t pid, uid_t uid,
                                           Details details, const String16& name) {
  std::list<Origin>& origins = origins_[connection];
  Origin* found = nullptr;
  for (Origin& origin : origins) {
    if (origin.reloaded == reloaded && origin.pid == pid && origin.uid == uid &&
        origin.endpoint == details.endpoint && origin.command == details.command) {
      found = &origin;
      ++found->names;
      break;
    }
  }
  if (found == nullptr) {
    // A reloaded origin keeps no keys: no close takes its names.
    origins.push_back(Origin{connection, reloaded, pid, uid, std::move(details.command),
                             std::move(details.endpoint), 1, std::vector<String16>(), reloaded});
    found = &origins.back();
  }
  if (found->spilled) return found;
  if (found->names > kClosedByLookup) {
    // Given up with its memory: from here on this origin's close is a walk.
    std::vector<String16>().swap(found->keys);
    found->spilled = true;
  } else {
    found->keys.push_back(name);
  }
  return found;
}

void Directory::releaseOriginLocked(Origin* origin, const String16& name) {
  if (!origin->spilled) {
    auto key = std::find(origin->keys.begin(), origin->keys.end(), name);
    if (key != origin->keys.end()) {
      *key = std::move(origin->keys.back());
      origin->keys.pop_back();
    }
  }
  if (--origin->names != 0) return;
  auto slot = origins_.find(origin->connection);
  if (slot == origins_.end()) return;
  slot->second.remove_if([origin](const Origin& o) { return &o == origin; });
  if (slot->second.empty()) origins_.erase(slot);
}

Directory::Entries::iterator Directory::eraseLocked(Entries::iterator it, sp<IVorrel>* service) {
  *service = std::move(it->second.service);
  releaseOriginLocked(it->second.origin, it->first);
  return entries_.erase(it);
}

size_t Directory::entriesVisitedByCloses() const {
  std::lock_guard lock(mutex_);
  return closeVisits_;
}

size_t Directory::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

status_t Directory::onInvoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) {
  return handleCall(code, data, reply, currentCaller());
}

status_t Directory::onList(const Parcel& data, Parcel* reply) const {
  String16 after;
  int32_t max = 0;
  if (data.readString16(&after) != OK || data.readInt32(&max) != OK) return BAD_PARCEL;
  if (max < 1 || !serviceNameFits(after)) return BAD_VALUE;
  bool more = false;
  Vector<String16> names = namesAfter(after, static_cast<size_t>(max), &more);
  status_t status = reply->writeInt32(static_cast<int32_t>(names.size()));
  for (const String16& name : names) {
    if (status != OK) break;
    status = reply->writeString16(name);
  }
  if (status == OK) status = reply->writeInt32(more ? 1 : 0);
  return status;
}

status_t Directory::handleCall(uint32_t code, const Parcel& data, Parcel* reply,
                               const Caller& caller) {
  if (isQuery(code)) return handleQuery(code, data, reply, caller);
  if (code < kDirectoryFind || code > kDirectoryUnregister) return UNKNOWN_CODE;
  if (!data.acceptInterfaceToken(descriptor())) return BAD_INTERFACE_TOKEN;
  switch (code) {
    case kDirectoryFind: {
      String16 name;
      if (data.readString16(&name) != OK) return BAD_PARCEL;
      if (!serviceNameFits(name)) return BAD_VALUE;
      return reply->writeStrongVorrel(find(name));
    }
    case kDirectoryList:
      return onList(data, reply);
    case kDirectoryRegister: {
      String16 name;
      const bool named = data.readString16(&name) == OK;
      // Before the reference is looked at; a user the policy names nowhere is refused whatever
      // the request holds.
      if (!mayRegister(caller, name)) {
        if (named) logRefusal(caller, refusedLine(name, caller));
        return PERMISSION_DENIED;
      }
      sp<IVorrel> service;
      if (!named || data.readStrongVorrel(&service) != OK) return BAD_PARCEL;
      return add(name, service, caller);
    }
    case kDirectoryUnregister: {
      String16 name;
      if (data.readString16(&name) != OK) return BAD_PARCEL;
      return remove(name, caller);
    }
  }
  return UNKNOWN_CODE;
}

}  // namespace zyvel
