// SPDX-License-Identifier: MIT
#include "ipc/objects/ObjectTable.h"

#include <sys/random.h>
#include <time.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ipc/transport/Connection.h"
#include "ipc/transport/Endpoint.h"
#include "ipc/wire/ParcelAccess.h"
#include "ipc/objects/RemoteVorrel.h"
#include "ipc/server/Server.h"
#include "ipc/base/Wire.h"

namespace zyvel::ipc {
namespace {

int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// ---------------------------------------------------------------------------------------------
// Exports: this process's objects that other processes may reach.

struct Export {
  LocalVorrel* object = nullptr;  // the object takes its entry out as it is destroyed
  sp<IVorrel> keep;               // while other processes hold references to it
  uint64_t holds = 0;
};

struct Exports {
  std::mutex mutex;
  std::unordered_map<uint64_t, Export> byId;
  // Ids come from the kernel's random source, fetched in batches.
  uint64_t random[64] = {};
  size_t randomLeft = 0;
};

Exports& exports() {
  static Exports* const instance = new Exports;  // serving threads outlive main()
  return *instance;
}

// A fresh id, never 0 (the root object) and not in use; called with the table's lock held.
uint64_t newIdLocked(Exports& table) {
  for (;;) {
    if (table.randomLeft == 0) {
      size_t got = 0;
      while (got < sizeof(table.random)) {
        ssize_t n =
            ::getrandom(reinterpret_cast<char*>(table.random) + got, sizeof(table.random) - got, 0);
        if (n > 0) {
          got += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
          // Without the kernel's randomness no id may be handed out: a guessable one would let
          // anyone call the object. This does not return until the source answers.
          struct timespec pause = {0, 1000000};
          nanosleep(&pause, nullptr);
        }
      }
      table.randomLeft = std::size(table.random);
    }
    const uint64_t id = table.random[--table.randomLeft];
    if (id != 0 && !table.byId.contains(id)) return id;
  }
}

// Takes a strong reference to an entry's object unless it is already being destroyed.
sp<IVorrel> referenceLocked(Export& entry) {
  if (entry.keep) return entry.keep;
  if (!RefAccess::incStrongIfAlive(entry.object)) return nullptr;
  sp<IVorrel> object(entry.object);
  entry.object->decStrong(&object);  // the reference taken above moves into `object`
  return object;
}

bool countExportLocked(Exports& table, Link& link, uint64_t id) {
  auto it = table.byId.find(id);
  if (it == table.byId.end()) return false;
  Export& entry = it->second;
  if (!entry.keep) {
    entry.keep = referenceLocked(entry);
    if (!entry.keep) return false;
  }
  ++entry.holds;
  if (++link.exportCounts[id] == 1) link.exportsCounted.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Takes `count` of the link's counted references back; the object reference to drop after the
// lock when nothing holds the object any more.
sp<IVorrel> uncountLocked(Exports& table, Link& link, uint64_t id, uint64_t count) {
  auto counted = link.exportCounts.find(id);
  if (counted == link.exportCounts.end()) return nullptr;
  // Never more than the link was given: a peer cannot take away someone else's hold.
  const uint64_t taken = count < counted->second ? count : counted->second;
  counted->second -= taken;
  if (counted->second == 0) {
    link.exportCounts.erase(counted);
    link.exportsCounted.fetch_sub(1, std::memory_order_relaxed);
  }
  auto it = table.byId.find(id);
  if (it == table.byId.end()) return nullptr;
  it->second.holds -= taken < it->second.holds ? taken : it->second.holds;
  return it->second.holds == 0 ? std::move(it->second.keep) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Imports: references this process holds on other processes' objects.

struct ImportKey {
  std::string endpoint;
  uint64_t id;
  bool operator==(const ImportKey&) const = default;
};

struct ImportKeyHash {
  size_t operator()(const ImportKey& key) const {
    return std::hash<std::string>()(key.endpoint) ^ (key.id * 0x9E3779B97F4A7C15ull);
  }
};

// What this process owns at the object's host: references counted on links.
using Counts = std::vector<std::pair<sp<Link>, uint32_t>>;

// One reference held on another process's object, shared by this process's handle on it.
struct Import {
  RemoteVorrel* handle = nullptr;  // the one handle; it takes the entry out as it goes
  Counts counts;
  int64_t passedOnAtMs = 0;  // when a parcel last passed the reference to a third process
};

struct Deferred {
  int64_t dueMs;
  uint64_t id;
  Counts counts;
};

struct Imports {
  std::mutex mutex;
  std::unordered_map<ImportKey, Import, ImportKeyHash> byKey;
  std::unordered_map<ImportKey, Deferred, ImportKeyHash> deferred;
  std::atomic<bool> anyDeferred{false};
};

Imports& imports() {
  static Imports* const instance = new Imports;
  return *instance;
}

void sendDrops(uint64_t id, const Counts& counts) {
  for (const auto& [link, count] : counts) {
    link->sendDrop(id, count);
    link->importsCounted.fetch_sub(1, std::memory_order_relaxed);
  }
}

void addCount(Counts* counts, const sp<Link>& link) {
  for (auto& [held, count] : *counts) {
    if (held.get() == link.get()) {
      ++count;
      return;
    }
  }
  counts->emplace_back(link, 1);
  link->importsCounted.fetch_add(1, std::memory_order_relaxed);
}

// The one handle on `endpoint`/`id` in this process, taking one more reference counted on
// `counted` (null: a hold must be sent to the host, unless one is owned already).
sp<IVorrel> takeReference(std::string_view endpoint, uint64_t id, const sp<Link>& counted) {
  Imports& table = imports();
  ImportKey key{std::string(endpoint), id};
  bool mustHold = false;
  sp<RemoteVorrel> handle;
  {
    std::lock_guard lock(table.mutex);
    auto [it, added] = table.byKey.try_emplace(key);
    Import& entry = it->second;
    if (added) {
      // A reference dropped a moment ago whose drops still wait: they become this one's again.
      if (auto late = table.deferred.find(key); late != table.deferred.end()) {
        entry.counts = std::move(late->second.counts);
        table.deferred.erase(late);
      }
    }
    if (counted) addCount(&entry.counts, counted);
    mustHold = entry.counts.empty();
    if (entry.handle && RefAccess::incStrongIfAlive(entry.handle)) {
      handle = sp<RemoteVorrel>(entry.handle);
      entry.handle->decStrong(&handle);
    }
    if (!handle) {
      sp<Peer> peer = Peer::forEndpoint(endpoint);
      if (!peer) {
        if (added) table.byKey.erase(it);
        return nullptr;
      }
      handle = make<RemoteVorrel>(std::move(peer), id, true);
      entry.handle = handle.get();
    }
  }
  if (mustHold) {
    // Sent before the parcel reaches the code that reads it, so that the host learns of this
    // process's hold while the sender's own still stands.
    sp<Link> on = handle->peer()->sendHold(id);
    if (on) {
      std::lock_guard lock(table.mutex);
      auto it = table.byKey.find(key);
      if (it != table.byKey.end() && it->second.handle == handle.get())
        addCount(&it->second.counts, on);
    }
  }
  return handle;
}

}  // namespace

void releaseImport(const RemoteVorrel* handle) {
  Imports& table = imports();
  Counts counts;
  const uint64_t id = handle->object();
  {
    std::lock_guard lock(table.mutex);
    // Found by its key, not through a pointer kept in the handle: while this one was on its way
    // out, a newer handle may have taken the entry over, and even gone with it.
    auto it = table.byKey.find(ImportKey{std::string(handle->endpoint().view()), id});
    if (it == table.byKey.end() || it->second.handle != handle) return;
    counts = std::move(it->second.counts);
    const int64_t passedOn = it->second.passedOnAtMs;
    auto entry = table.byKey.extract(it);
    const int64_t due = passedOn + kPassedReferenceGrace.count();
    if (passedOn != 0 && !counts.empty() && due > nowMs()) {
      Deferred& late = table.deferred[std::move(entry.key())];
      late.dueMs = due;
      late.id = id;
      for (auto& held : counts) late.counts.push_back(std::move(held));
      table.anyDeferred.store(true, std::memory_order_relaxed);
      needHousekeeping();
      return;
    }
  }
  sendDrops(id, counts);
}

int64_t flushDeferredDrops() {
  Imports& table = imports();
  if (!table.anyDeferred.load(std::memory_order_relaxed)) return 0;
  std::vector<Deferred> due;
  int64_t next = 0;
  {
    std::lock_guard lock(table.mutex);
    const int64_t now = nowMs();
    for (auto it = table.deferred.begin(); it != table.deferred.end();) {
      if (it->second.dueMs <= now) {
        due.push_back(std::move(it->second));
        it = table.deferred.erase(it);
      } else {
        if (next == 0 || it->second.dueMs < next) next = it->second.dueMs;
        ++it;
      }
    }
    table.anyDeferred.store(!table.deferred.empty(), std::memory_order_relaxed);
  }
  for (const Deferred& late : due) sendDrops(late.id, late.counts);
  return next;
}

size_t importedCount() {
  Imports& table = imports();
  std::lock_guard lock(table.mutex);
  return table.byKey.size();
}

size_t exportedCount() {
  Exports& table = exports();
  std::lock_guard lock(table.mutex);
  return table.byId.size();
}

void forgetExport(LocalVorrel* object) {
  const uint64_t id = RefAccess::exportId(object).load(std::memory_order_relaxed);
  if (id == 0) return;
  Exports& table = exports();
  std::lock_guard lock(table.mutex);
  auto it = table.byId.find(id);
  if (it != table.byId.end() && it->second.object == object) table.byId.erase(it);
}

status_t addressOf(const sp<IVorrel>& object, ObjectAddress* address) {
  if (!object) return BAD_VALUE;
  if (auto* remote = dynamic_cast<RemoteVorrel*>(object.get())) {
    address->endpoint = remote->endpoint();
    address->id = remote->object();
    return OK;
  }
  LocalVorrel* local = object->asLocal();
  // Only a local object knows to take its export out as it goes.
  if (local == nullptr) return BAD_VALUE;
  if (status_t status = ensureListener(); status != OK) return status;
  String8 endpoint = ownEndpoint();
  if (endpoint.empty()) return UNREACHABLE;  // the listener closed meanwhile

  std::atomic<uint64_t>& exportId = RefAccess::exportId(local);
  uint64_t id = exportId.load(std::memory_order_acquire);
  if (id == 0) {
    Exports& table = exports();
    std::lock_guard lock(table.mutex);
    id = exportId.load(std::memory_order_relaxed);
    if (id == 0) {
      id = newIdLocked(table);
      table.byId.emplace(id, Export{local, nullptr, 0});
      exportId.store(id, std::memory_order_release);
    }
  }
  address->endpoint = std::move(endpoint);
  address->id = id;
  return OK;
}

sp<IVorrel> exportedObject(uint64_t id) {
  Exports& table = exports();
  std::lock_guard lock(table.mutex);
  auto it = table.byId.find(id);
  return it == table.byId.end() ? nullptr : referenceLocked(it->second);
}

bool countOutgoing(const Parcel& parcel, Link& link) {
  if (!ParcelAccess::mayCarryReferences(parcel)) return false;
  const String8 own = ownEndpoint();
  const String8 peer = link.peerEndpoint();
  const uint8_t* bytes = parcel.bytes();
  const size_t size = parcel.byteCount();
  bool carriesOwn = false;
  Exports& exported = exports();
  for (size_t at = 0; at < size;) {
    ParcelValue v;
    // Bytes that do not decode are no reference to anyone, here or there.
    if (!decodeValue(bytes + at, size - at, &v)) break;
    if (v.kind == Parcel::Kind::kVorrel) {
      if (!own.empty() && v.endpoint == own.view()) {
        std::lock_guard lock(exported.mutex);
        carriesOwn |= countExportLocked(exported, link, v.id);
      } else if (v.endpoint != peer.view()) {
        Imports& table = imports();
        std::lock_guard lock(table.mutex);
        auto it = table.byKey.find(ImportKey{std::string(v.endpoint), v.id});
        if (it != table.byKey.end()) it->second.passedOnAtMs = nowMs();
      }
    }
    at += v.size;
  }
  return carriesOwn;
}

void takeIncoming(Parcel* parcel, Link& link) {
  if (!ParcelAccess::mayCarryReferences(*parcel)) return;
  ParcelAccess::markScanned(parcel);
  const String8 own = ownEndpoint();
  const String8 peer = link.peerEndpoint();
  const uint8_t* bytes = parcel->bytes();
  const size_t size = parcel->byteCount();
  const sp<Link> self(&link);
  for (size_t at = 0; at < size;) {
    ParcelValue v;
    if (!decodeValue(bytes + at, size - at, &v)) break;
    if (v.kind == Parcel::Kind::kVorrel) {
      sp<IVorrel> object;
      if (!own.empty() && v.endpoint == own.view()) {
        object = v.id == 0 ? rootObject() : exportedObject(v.id);
      } else {
        object = takeReference(v.endpoint, v.id, v.endpoint == peer.view() ? self : nullptr);
      }
      if (object) ParcelAccess::keep(parcel, at, std::move(object));
    }
    at += v.size;
  }
}

sp<IVorrel> importReference(std::string_view endpoint, uint64_t id) {
  if (!validEndpointName(endpoint)) return nullptr;
  const String8 own = ownEndpoint();
  if (!own.empty() && endpoint == own.view()) return id == 0 ? rootObject() : exportedObject(id);
  return takeReference(endpoint, id, nullptr);
}

void dropCounted(Link& link, uint64_t id, uint32_t count) {
  Exports& table = exports();
  sp<IVorrel> released;
  {
    std::lock_guard lock(table.mutex);
    released = uncountLocked(table, link, id, count);
  }
  // Released after the lock: the object may be destroyed now, and take its entry out.
}

void holdCounted(Link& link, uint64_t id) {
  Exports& table = exports();
  std::lock_guard lock(table.mutex);
  (void)countExportLocked(table, link, id);
}

void linkClosed(Link& link) {
  Exports& table = exports();
  std::vector<sp<IVorrel>> released;
  {
    std::lock_guard lock(table.mutex);
    while (!link.exportCounts.empty()) {
      auto [id, count] = *link.exportCounts.begin();
      if (sp<IVorrel> object = uncountLocked(table, link, id, count)) {
        released.push_back(std::move(object));
      }
    }
  }
}

bool linkCarriesCounts(const Link& link) {
  return link.importsCounted.load(std::memory_order_relaxed) != 0 ||
         link.exportsCounted.load(std::memory_order_relaxed) != 0;
}

}  // namespace zyvel::ipc
