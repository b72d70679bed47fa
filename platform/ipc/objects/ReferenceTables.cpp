// SPDX-License-Identifier: MIT
#include "ipc/objects/ReferenceTables.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ipc/base/Deadline.h"
#include "ipc/base/Wire.h"
#include "ipc/objects/RemoteVorrel.h"
#include "ipc/wire/ParcelAccess.h"

namespace zyvel::ipc {
namespace {

// Every runtime's tables, for an object on its way out that any of them may have exported.
struct AllTables {
  std::mutex mutex;
  std::unordered_set<ReferenceTables*> live;
};

AllTables& allTables() {
  static AllTables* const instance = new AllTables;  // serving threads outlive main()
  return *instance;
}

}  // namespace

ReferenceTables::ReferenceTables(ReferenceHost& host) : host_(host) {
  AllTables& all = allTables();
  std::lock_guard lock(all.mutex);
  all.live.insert(this);
}

ReferenceTables::~ReferenceTables() {
  failWaitingHolds();
  AllTables& all = allTables();
  std::lock_guard lock(all.mutex);
  all.live.erase(this);
}

void forgetExport(LocalVorrel* object) {
  const uint64_t id = RefAccess::exportId(object).load(std::memory_order_relaxed);
  if (id == 0) return;
  AllTables& all = allTables();
  std::lock_guard lock(all.mutex);
  for (ReferenceTables* tables : all.live) tables->forgetExport(object, id);
}

RemoteVorrel::~RemoteVorrel() {
  // The only tables a link reports to are a runtime's ReferenceTables.
  if (imported_) static_cast<ReferenceTables&>(peer_->references()).releaseImport(this);
}

// ---------------------------------------------------------------------------------------------
// Exports: the runtime's objects that others may reach.

// A fresh id, never 0 (the root object) and not in use; called with the exports' lock held.
uint64_t ReferenceTables::newIdLocked() {
  for (;;) {
    if (randomLeft_ == 0) {
      size_t got = 0;
      while (got < sizeof(random_)) {
        ssize_t n = ::getrandom(reinterpret_cast<char*>(random_) + got, sizeof(random_) - got, 0);
        if (n > 0) {
          got += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
          // Without the kernel's randomness no id may be handed out: a guessable one would let
          // anyone call the object. This does not return until the source answers.
          struct timespec pause = {0, 1000000};
          nanosleep(&pause, nullptr);
        }
      }
      randomLeft_ = std::size(random_);
    }
    const uint64_t id = random_[--randomLeft_];
    if (id != 0 && !exports_.contains(id)) return id;
  }
}

// Takes a strong reference to an entry's object unless it is already being destroyed.
sp<IVorrel> ReferenceTables::referenceLocked(Export& entry) {
  if (entry.keep) return entry.keep;
  if (!RefAccess::incStrongIfAlive(entry.object)) return nullptr;
  sp<IVorrel> object(entry.object);
  entry.object->decStrong(&object);  // the reference taken above moves into `object`
  return object;
}

bool ReferenceTables::countExportLocked(Link& link, uint64_t id) {
  auto it = exports_.find(id);
  if (it == exports_.end()) return false;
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
sp<IVorrel> ReferenceTables::uncountLocked(Link& link, uint64_t id, uint64_t count) {
  auto counted = link.exportCounts.find(id);
  if (counted == link.exportCounts.end()) return nullptr;
  // Never more than the link was given: a peer cannot take away someone else's hold.
  const uint64_t taken = count < counted->second ? count : counted->second;
  counted->second -= taken;
  if (counted->second == 0) {
    link.exportCounts.erase(counted);
    link.exportsCounted.fetch_sub(1, std::memory_order_relaxed);
  }
  auto it = exports_.find(id);
  if (it == exports_.end()) return nullptr;
  it->second.holds -= taken < it->second.holds ? taken : it->second.holds;
  return it->second.holds == 0 ? std::move(it->second.keep) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Imports: references the runtime holds on others' objects.

std::string_view ReferenceTables::endpointOf(const ImportKey& key) {
  return key.handle->endpoint().view();
}

bool ReferenceTables::Counts::add(uint64_t linkId, uint32_t count) {
  if (empty()) {
    firstLink_ = linkId;
    firstCount_ = count;
    return true;
  }
  if (firstLink_ == linkId) {
    firstCount_ += count;
    return false;
  }
  if (!more_) more_ = std::make_unique<std::vector<std::pair<uint64_t, uint32_t>>>();
  for (auto& [held, counted] : *more_) {
    if (held == linkId) {
      counted += count;
      return false;
    }
  }
  more_->emplace_back(linkId, count);
  return true;
}

void ReferenceTables::addCountLocked(Counts* counts, Link& link) {
  if (!counts->add(link.linkId())) return;
  link.importsCounted.fetch_add(1, std::memory_order_relaxed);
  links_.emplace(link.linkId(), &link);
}

std::vector<std::pair<sp<Link>, uint32_t>> ReferenceTables::liveLinksLocked(const Counts& counts) {
  std::vector<std::pair<sp<Link>, uint32_t>> live;
  counts.forEach([&](uint64_t linkId, uint32_t count) {
    auto it = links_.find(linkId);
    if (it == links_.end() || !RefAccess::incStrongIfAlive(it->second)) return;
    sp<Link> link(it->second);
    it->second->decStrong(&link);  // the reference taken above moves into `link`
    // A link that carries no more of this runtime's imports needs no entry here.
    if (link->importsCounted.fetch_sub(1, std::memory_order_relaxed) == 1) links_.erase(it);
    live.emplace_back(std::move(link), count);
  });
  return live;
}

void ReferenceTables::sendDrops(uint64_t id,
                                const std::vector<std::pair<sp<Link>, uint32_t>>& links) {
  for (const auto& [link, count] : links) link->sendDrop(id, count);
}

// The one handle on `endpoint`/`id` here, taking one more reference counted on `counted` (null:
// a hold must be sent to the host, unless one is owned already; into *later when given).
sp<IVorrel> ReferenceTables::takeReference(std::string_view endpoint, uint64_t id, Link* counted,
                                           PendingHolds* later) {
  const ImportProbe key{endpoint, id};
  bool mustHold = false;
  sp<RemoteVorrel> handle;
  // Had without the lock: making a Peer may prune idle ones, and the end of their connections
  // takes this lock. Declared first, so that one made in vain goes after the lock, too.
  sp<Peer> peer;
  for (;;) {
    std::unique_lock lock(importsMutex_);
    auto it = imports_.find(key);
    if (it != imports_.end() && RefAccess::incStrongIfAlive(it->first.handle)) {
      handle = sp<RemoteVorrel>(it->first.handle);
      it->first.handle->decStrong(&handle);
    }
    if (!handle && !peer) {
      lock.unlock();
      peer = host_.peerFor(endpoint);
      if (!peer) return nullptr;
      continue;  // the table may have changed meanwhile
    }
    if (it == imports_.end()) {
      // The handle comes first: its Peer holds the endpoint the entry is known by.
      handle = make<RemoteVorrel>(std::move(peer), id, true);
      it = imports_.try_emplace(ImportKey{handle.get(), id}).first;
      // A reference dropped a moment ago whose drops still wait: they become this one's again.
      if (auto late = deferred_.find(key); late != deferred_.end()) {
        it->second.counts = std::move(late->second.counts);
        deferred_.erase(late);
      }
    } else if (!handle) {
      // The entry's handle is on its way out: a new one takes its reference over.
      handle = make<RemoteVorrel>(std::move(peer), id, true);
      it->first.handle = handle.get();
    }
    Import& entry = it->second;
    if (counted != nullptr) addCountLocked(&entry.counts, *counted);
    mustHold = entry.counts.empty() && !entry.holdWaiting;
    break;
  }
  if (mustHold) {
    // Sent (or set waiting for the host's queue) before the parcel reaches the code that reads
    // it, so that the host learns of this runtime's hold while the sender's own still stands.
    if (later != nullptr) {
      later->handles.push_back(handle);
    } else {
      hold(handle);
    }
  }
  return handle;
}

void ReferenceTables::hold(const sp<RemoteVorrel>& handle) {
  status_t status = OK;
  if (SentHold on = host_.sendHold(*handle->peer(), handle->object(), &status)) {
    return holdSent(*handle, std::move(on));
  }
  int64_t due = 0;
  {
    std::lock_guard lock(importsMutex_);
    auto it = imports_.find(ImportProbe{handle->endpoint().view(), handle->object()});
    // Failed meanwhile, held by a count of its own, or already waiting: nothing more to send.
    if (it == imports_.end() || it->first.handle != handle.get() || !it->second.counts.empty() ||
        it->second.holdWaiting) {
      return;
    }
    // A host that refused, or is not there, is no hold to wait for: a call on the reference
    // fails by itself, with its own status, and the next reference to arrive tries again.
    if (status != TIMED_OUT) return;
    if (waitingHolds_.size() < kMaxWaitingHolds) {
      const int64_t now = monotonicMs();
      due = now + kFirstHoldRetryMs;
      waitingHolds_.push_back({handle, now + kHoldTimeout.count(), due, kFirstHoldRetryMs});
      it->second.holdWaiting = true;
    } else {
      failHoldLocked(*handle);
    }
  }
  if (due != 0) host_.holdWaiting(due);
}

void ReferenceTables::holdSent(const RemoteVorrel& handle, SentHold on) {
  {
    std::lock_guard lock(importsMutex_);
    auto it = imports_.find(ImportProbe{handle.endpoint().view(), handle.object()});
    if (it != imports_.end() && it->first.handle == &handle) {
      addCountLocked(&it->second.counts, *on);
      it->second.holdWaiting = false;
      return;
    }
  }
  // The reference failed or went while its hold was on its way: what the host counted for it
  // is given back on the same link, behind the hold.
  on->sendDrop(handle.object(), 1);
}

// A host that took no connection within kHoldTimeout (or while kMaxWaitingHolds others waited):
// without a hold it may let the object go at any moment, and a call on the handle would wait on
// the same full queue. The handle fails for good (UNREACHABLE at once on every call), and its
// entry goes, so that the object's next reference to arrive tries afresh. Nothing was counted
// for it on either side, so nothing is given back. A reference that has a count of its own
// meanwhile (its host passed it directly) stands.
void ReferenceTables::failHoldLocked(RemoteVorrel& handle) {
  auto it = imports_.find(ImportProbe{handle.endpoint().view(), handle.object()});
  if (it == imports_.end() || it->first.handle != &handle) return;
  it->second.holdWaiting = false;
  if (!it->second.counts.empty()) return;
  imports_.erase(it);
  handle.markUnreachable();
}

void ReferenceTables::holdRefusedLocked(const RemoteVorrel& handle) {
  auto it = imports_.find(ImportProbe{handle.endpoint().view(), handle.object()});
  if (it != imports_.end() && it->first.handle == &handle) it->second.holdWaiting = false;
}

void ReferenceTables::sendHolds(PendingHolds* holds) {
  for (const sp<RefBase>& held : holds->handles) {
    hold(sp<RemoteVorrel>(static_cast<RemoteVorrel*>(held.get())));
  }
  holds->handles.clear();
}

int64_t ReferenceTables::retryHolds(int64_t nowMs) {
  std::vector<WaitingHold> due;
  {
    std::lock_guard lock(importsMutex_);
    if (waitingHolds_.empty()) return 0;
    std::vector<WaitingHold> later;
    for (WaitingHold& waiting : waitingHolds_) {
      (waiting.nextMs <= nowMs ? due : later).push_back(std::move(waiting));
    }
    waitingHolds_.swap(later);
  }
  // A host whose queue is full is tried once a round, whatever number of holds wait for it.
  std::vector<const Peer*> full;
  for (WaitingHold& waiting : due) {
    RemoteVorrel& handle = *waiting.handle;
    const Peer* peer = handle.peer().get();
    {
      std::lock_guard lock(importsMutex_);
      auto it = imports_.find(ImportProbe{handle.endpoint().view(), handle.object()});
      if (it == imports_.end() || it->first.handle != &handle) continue;
      if (!it->second.counts.empty()) {
        it->second.holdWaiting = false;
        continue;
      }
    }
    status_t status = TIMED_OUT;
    SentHold on;
    if (std::find(full.begin(), full.end(), peer) == full.end()) {
      on = host_.sendHold(*handle.peer(), handle.object(), &status);
    }
    if (on) {
      holdSent(handle, std::move(on));
      continue;
    }
    if (status == TIMED_OUT) full.push_back(peer);
    std::lock_guard lock(importsMutex_);
    if (status == TIMED_OUT && nowMs < waiting.giveUpMs) {
      waiting.retryMs = std::min(waiting.retryMs * 2, kLastHoldRetryMs);
      waiting.nextMs = std::min(nowMs + waiting.retryMs, waiting.giveUpMs);
      waitingHolds_.push_back(std::move(waiting));
    } else if (status == TIMED_OUT) {
      failHoldLocked(handle);
    } else {
      holdRefusedLocked(handle);  // refused, or gone: as for a hold refused at once
    }
  }
  int64_t next = 0;
  {
    std::lock_guard lock(importsMutex_);
    for (const WaitingHold& waiting : waitingHolds_) {
      if (next == 0 || waiting.nextMs < next) next = waiting.nextMs;
    }
  }
  // The handles settled here are let go of now, with no lock held: the last one gives its
  // reference back.
  due.clear();
  return next;
}

void ReferenceTables::failWaitingHolds() {
  std::vector<WaitingHold> waiting;
  std::lock_guard lock(importsMutex_);
  waiting.swap(waitingHolds_);
  for (WaitingHold& hold : waiting) failHoldLocked(*hold.handle);
  // The handles are let go of as `waiting` goes, after the lock (declared before it).
}

size_t ReferenceTables::waitingHoldCount() {
  std::lock_guard lock(importsMutex_);
  return waitingHolds_.size();
}

void ReferenceTables::releaseImport(const RemoteVorrel* handle) {
  std::vector<std::pair<sp<Link>, uint32_t>> links;
  const uint64_t id = handle->object();
  int64_t due = 0;
  {
    std::lock_guard lock(importsMutex_);
    // Found by its key, not through a pointer kept in the handle: while this one was on its way
    // out, a newer handle may have taken the entry over, and even gone with it.
    auto it = imports_.find(ImportProbe{handle->endpoint().view(), id});
    if (it == imports_.end() || it->first.handle != handle) return;
    Counts counts = std::move(it->second.counts);
    const int64_t passedOn = it->second.passedOnAtMs;
    imports_.erase(it);
    due = passedOn + kPassedReferenceGrace.count();
    if (passedOn != 0 && !counts.empty() && due > monotonicMs()) {
      // Keyed by the Peer it keeps, which names the same endpoint as the handle's.
      auto [at, added] = deferred_.try_emplace(DeferredKey{handle->peer().get(), id});
      Deferred& late = at->second;
      late.dueMs = due;
      late.id = id;
      if (added) late.peer = handle->peer();
      if (added) {
        late.counts = std::move(counts);
      } else {
        counts.forEach(
            [&late](uint64_t linkId, uint32_t count) { late.counts.add(linkId, count); });
      }
      anyDeferred_.store(true, std::memory_order_relaxed);
    } else {
      links = liveLinksLocked(counts);
      due = 0;
    }
  }
  if (due != 0) {
    host_.dropDeferred(due);
    return;
  }
  sendDrops(id, links);
}

int64_t ReferenceTables::flushDeferredDrops() {
  if (!anyDeferred_.load(std::memory_order_relaxed)) return 0;
  std::vector<std::pair<uint64_t, std::vector<std::pair<sp<Link>, uint32_t>>>> due;
  std::vector<sp<Peer>> peers;  // let go of after the lock: the last may close connections
  int64_t next = 0;
  {
    std::lock_guard lock(importsMutex_);
    const int64_t now = monotonicMs();
    for (auto it = deferred_.begin(); it != deferred_.end();) {
      if (it->second.dueMs <= now) {
        due.emplace_back(it->second.id, liveLinksLocked(it->second.counts));
        peers.push_back(std::move(it->second.peer));
        it = deferred_.erase(it);
      } else {
        if (next == 0 || it->second.dueMs < next) next = it->second.dueMs;
        ++it;
      }
    }
    anyDeferred_.store(!deferred_.empty(), std::memory_order_relaxed);
  }
  for (const auto& [id, links] : due) sendDrops(id, links);
  return next;
}

size_t ReferenceTables::importedCount() {
  std::lock_guard lock(importsMutex_);
  return imports_.size();
}

size_t ReferenceTables::linkCount() {
  std::lock_guard lock(importsMutex_);
  return links_.size();
}

size_t ReferenceTables::exportedCount() {
  std::lock_guard lock(exportsMutex_);
  return exports_.size();
}

void ReferenceTables::forgetExport(LocalVorrel* object, uint64_t id) {
  std::lock_guard lock(exportsMutex_);
  auto it = exports_.find(id);
  if (it != exports_.end() && it->second.object == object) exports_.erase(it);
}

status_t ReferenceTables::addressOf(const sp<IVorrel>& object, String8* endpoint, uint64_t* id) {
  if (!object) return BAD_VALUE;
  if (auto* remote = dynamic_cast<RemoteVorrel*>(object.get())) {
    *endpoint = remote->endpoint();
    *id = remote->object();
    return OK;
  }
  LocalVorrel* local = object->asLocal();
  // Only a local object knows to take its export out as it goes.
  if (local == nullptr) return BAD_VALUE;
  if (status_t status = host_.ensureEndpoint(); status != OK) return status;
  String8 own = host_.ownEndpoint();
  if (own.empty()) return UNREACHABLE;  // the listener closed meanwhile

  // One id per object, whichever runtime exported it first; each runtime keeps its own entry.
  std::atomic<uint64_t>& exportId = RefAccess::exportId(local);
  uint64_t exported = exportId.load(std::memory_order_acquire);
  {
    std::lock_guard lock(exportsMutex_);
    if (exported == 0) exported = exportId.load(std::memory_order_relaxed);
    if (exported == 0) {
      exported = newIdLocked();
      exportId.store(exported, std::memory_order_release);
    }
    exports_.try_emplace(exported, Export{local, nullptr, 0});
  }
  *endpoint = std::move(own);
  *id = exported;
  return OK;
}

sp<IVorrel> ReferenceTables::exportedObject(uint64_t id) {
  std::lock_guard lock(exportsMutex_);
  auto it = exports_.find(id);
  return it == exports_.end() ? nullptr : referenceLocked(it->second);
}

bool ReferenceTables::countOutgoing(const Parcel& parcel, Link& link) {
  if (!ParcelAccess::mayCarryReferences(parcel)) return false;
  const String8 own = host_.ownEndpoint();
  const String8 peer = link.peerEndpoint();
  const uint8_t* bytes = parcel.bytes();
  const size_t size = parcel.byteCount();
  bool carriesOwn = false;
  for (size_t at = 0; at < size;) {
    ParcelValue v;
    // Bytes that do not decode are no reference to anyone, here or there.
    if (!decodeValue(bytes + at, size - at, &v)) break;
    if (v.kind == Parcel::Kind::kVorrel) {
      if (!own.empty() && v.endpoint == own.view()) {
        std::lock_guard lock(exportsMutex_);
        carriesOwn |= countExportLocked(link, v.id);
      } else if (v.endpoint != peer.view()) {
        std::lock_guard lock(importsMutex_);
        auto it = imports_.find(ImportProbe{v.endpoint, v.id});
        if (it != imports_.end()) it->second.passedOnAtMs = monotonicMs();
      }
    }
    at += v.size;
  }
  return carriesOwn;
}

void ReferenceTables::takeIncoming(Parcel* parcel, Link& link, PendingHolds* later) {
  if (!ParcelAccess::mayCarryReferences(*parcel)) return;
  ParcelAccess::markScanned(parcel);
  const String8 own = host_.ownEndpoint();
  const String8 peer = link.peerEndpoint();
  const uint8_t* bytes = parcel->bytes();
  const size_t size = parcel->byteCount();
  for (size_t at = 0; at < size;) {
    ParcelValue v;
    if (!decodeValue(bytes + at, size - at, &v)) break;
    if (v.kind == Parcel::Kind::kVorrel) {
      sp<IVorrel> object;
      if (!own.empty() && v.endpoint == own.view()) {
        object = v.id == 0 ? host_.rootObject() : exportedObject(v.id);
      } else {
        object =
            takeReference(v.endpoint, v.id, v.endpoint == peer.view() ? &link : nullptr, later);
      }
      if (object) ParcelAccess::keep(parcel, at, std::move(object));
    }
    at += v.size;
  }
}

sp<IVorrel> ReferenceTables::importReference(std::string_view endpoint, uint64_t id) {
  if (!validEndpointName(endpoint)) return nullptr;
  const String8 own = host_.ownEndpoint();
  if (!own.empty() && endpoint == own.view()) {
    return id == 0 ? host_.rootObject() : exportedObject(id);
  }
  return takeReference(endpoint, id, nullptr, nullptr);
}

void ReferenceTables::dropCounted(Link& link, uint64_t id, uint32_t count) {
  sp<IVorrel> released;
  {
    std::lock_guard lock(exportsMutex_);
    released = uncountLocked(link, id, count);
  }
  // Released after the lock: the object may be destroyed now, and take its entry out.
}

void ReferenceTables::holdCounted(Link& link, uint64_t id) {
  std::lock_guard lock(exportsMutex_);
  (void)countExportLocked(link, id);
}

void ReferenceTables::linkClosed(Link& link) {
  std::vector<sp<IVorrel>> released;
  {
    std::lock_guard lock(exportsMutex_);
    while (!link.exportCounts.empty()) {
      auto [id, count] = *link.exportCounts.begin();
      if (sp<IVorrel> object = uncountLocked(link, id, count))
        released.push_back(std::move(object));
    }
  }
  // What the peer counted for this runtime went with the link at its end: the counts naming it
  // are dead, and nothing here refers to the link any more.
  std::lock_guard lock(importsMutex_);
  if (links_.erase(link.linkId()) != 0) link.importsCounted.store(0, std::memory_order_relaxed);
}

}  // namespace zyvel::ipc
