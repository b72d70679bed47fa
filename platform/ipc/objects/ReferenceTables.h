// SPDX-License-Identifier: MIT
// The reference tables of one runtime: how object references in parcels map to objects. The
// objects the runtime exports, the references it holds on other runtimes' objects, and the
// counting between them on each link.
//
// Contract: a runtime owns one ReferenceTables and outlives it; the tables reach what they need
// of the runtime (its endpoint, its peers, "make me an endpoint") through ReferenceHost, and
// never keep a link alive: what is counted on a link is keyed by it and goes when it closes.
// Deferred drops are the tables' to keep; the host is told when one is due, and flushes them.
//
// Holds never wait, whoever sends them (a serving thread taking a request's references, a
// caller taking its reply's): a host whose queue is full is tried again by the runtime's timer,
// which the tables tell when one is due, for at most kHoldTimeout, and its reference fails then
// (see failHoldLocked). Every hold that went out is counted here on the link it went by, so that
// a drop gives back exactly what the host counted; one that finds its reference gone meanwhile
// is given back at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ipc/transport/Connection.h"
#include "ipc/transport/Link.h"
#include "ipc/wire/ParcelAccess.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {

class RemoteVorrel;

// What the reference tables need of their runtime.
class ReferenceHost {
 public:
  // Its endpoint name; empty while it has none.
  virtual String8 ownEndpoint() = 0;
  // Its object 0; null for a host listener.
  virtual sp<IVorrel> rootObject() = 0;
  // Makes it reachable (a listener, served) unless it is.
  virtual status_t ensureEndpoint() = 0;
  // The Peer of an endpoint name; null for an invalid one.
  virtual sp<Peer> peerFor(std::string_view endpoint) = 0;
  // Sends a hold for object `id` to `peer` without waiting; the link it is to be counted on, with
  // the hold in flight there until the SentHold goes, or an empty one with *status: TIMED_OUT
  // when the peer's queue is full (to be tried again), another status when it cannot be sent.
  virtual SentHold sendHold(Peer& peer, uint64_t id, status_t* status) {
    return peer.sendHold(id, status);
  }
  // A drop was deferred: flushDeferredDrops() is to be called by `dueMs` (monotonic).
  virtual void dropDeferred(int64_t dueMs) = 0;
  // A hold waits to be tried again: retryHolds() is to be called by `dueMs` (monotonic).
  virtual void holdWaiting(int64_t dueMs) = 0;

 protected:
  ~ReferenceHost() = default;
};

class ReferenceTables final : public LinkReferences, public ParcelReferences {
 public:
  explicit ReferenceTables(ReferenceHost& host);
  ~ReferenceTables();
  ReferenceTables(const ReferenceTables&) = delete;
  ReferenceTables& operator=(const ReferenceTables&) = delete;

  // ParcelReferences: the address under which `object` can be reached (a local object is
  // exported, the endpoint made when needed; a remote one gives its own), BAD_VALUE for an
  // object that is neither; and a reference made from bytes that did not arrive as a parcel.
  status_t addressOf(const sp<IVorrel>& object, String8* endpoint, uint64_t* id) override;
  sp<IVorrel> importReference(std::string_view endpoint, uint64_t id) override;

  // LinkReferences (see Link.h).
  bool countOutgoing(const Parcel& parcel, Link& link) override;
  void takeIncoming(Parcel* parcel, Link& link, PendingHolds* later) override;
  void sendHolds(PendingHolds* holds) override;
  void dropCounted(Link& link, uint64_t id, uint32_t count) override;
  void holdCounted(Link& link, uint64_t id) override;
  void linkClosed(Link& link) override;
  int64_t flushDeferredDrops() override;

  // Tries the holds that wait for a host's queue again, those due by `nowMs` (monotonic): sent,
  // or failed once kHoldTimeout has passed since their first try. The monotonic ms of the next
  // try; 0 when none waits.
  int64_t retryHolds(int64_t nowMs);
  // The runtime goes: the holds that still wait fail.
  void failWaitingHolds();

  // The local object exported as `id`; null when there is none (any more).
  sp<IVorrel> exportedObject(uint64_t id);
  // `handle` is being destroyed: unless a newer handle took its reference over, the reference
  // is given back to its host (at once, or after kPassedReferenceGrace when it was passed on a
  // moment ago).
  void releaseImport(const RemoteVorrel* handle);
  // The local object is being destroyed: its export here goes.
  void forgetExport(LocalVorrel* object, uint64_t id);

  // For tests: exported objects, held references, the links anything is counted on, and the
  // holds waiting for a host's queue.
  size_t exportedCount();
  size_t importedCount();
  size_t linkCount();
  size_t waitingHoldCount();

  // Holds that may wait at once for hosts whose queue is full; a reference beyond them fails.
  static constexpr size_t kMaxWaitingHolds = 1024;
  // The first wait before a hold is tried again, doubled after each try up to the last.
  static constexpr int64_t kFirstHoldRetryMs = 5;
  static constexpr int64_t kLastHoldRetryMs = 160;

 private:
  // A reference's key: its one handle (whose Peer holds the endpoint it is known by) and the
  // object there; a deferred drop's, the Peer it keeps instead. The endpoint is not copied: the
  // directory holds references by the hundred thousand, all on a few endpoints.
  struct ImportKey {
    mutable RemoteVorrel* handle;  // a newer handle taking the entry over puts itself here
    uint64_t id;
  };
  struct DeferredKey {
    const Peer* peer;
    uint64_t id;
  };
  // What a lookup brings: the endpoint as a parcel or a handle names it.
  struct ImportProbe {
    std::string_view endpoint;
    uint64_t id;
  };
  static std::string_view endpointOf(const ImportKey& key);  // ReferenceTables.cpp
  static std::string_view endpointOf(const DeferredKey& key) { return key.peer->endpoint().view(); }
  static std::string_view endpointOf(const ImportProbe& probe) { return probe.endpoint; }
  struct ImportKeyHash {
    using is_transparent = void;
    template <typename K>
    size_t operator()(const K& key) const noexcept {
      return std::hash<std::string_view>()(endpointOf(key)) ^ (key.id * 0x9E3779B97F4A7C15ull);
    }
  };
  struct ImportKeyEqual {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return a.id == b.id && endpointOf(a) == endpointOf(b);
    }
  };
  struct Export {
    LocalVorrel* object = nullptr;  // the object takes its entry out as it is destroyed
    sp<IVorrel> keep;               // while other runtimes hold references to it
    uint64_t holds = 0;
  };
  // What this runtime owns at an object's host: references counted on links, by link id. A
  // link that closed is no longer in links_, and its counts are given back by the close itself.
  // Nearly always on one link: that one is kept inline, any others apart.
  class Counts {
   public:
    Counts() = default;
    // What is moved out is no longer counted where it was.
    Counts(Counts&& other) noexcept
        : more_(std::move(other.more_)),
          firstLink_(other.firstLink_),
          firstCount_(std::exchange(other.firstCount_, 0)) {}
    Counts& operator=(Counts&& other) noexcept {
      more_ = std::move(other.more_);
      firstLink_ = other.firstLink_;
      firstCount_ = std::exchange(other.firstCount_, 0);
      return *this;
    }
    bool empty() const { return firstCount_ == 0; }
    // `count` more on the link `linkId`; true when that link had none here before.
    bool add(uint64_t linkId, uint32_t count = 1);
    template <typename F>
    void forEach(F&& take) const {
      if (empty()) return;
      take(firstLink_, firstCount_);
      if (more_) {
        for (const auto& [linkId, count] : *more_) take(linkId, count);
      }
    }

   private:
    std::unique_ptr<std::vector<std::pair<uint64_t, uint32_t>>> more_;
    uint64_t firstLink_ = 0;
    uint32_t firstCount_ = 0;
  };
  // Kept to half a cache line with its key: the flag sits in the counts' tail.
  struct Import {
    int64_t passedOnAtMs = 0;  // when a parcel last passed the reference to a third runtime
    [[no_unique_address]] Counts counts;
    bool holdWaiting = false;  // its hold is in waitingHolds_
  };
  static_assert(sizeof(Import) <= 32, "held by the hundred thousand");
  // A hold whose host's queue was full, with the handle it is for (kept until it is settled).
  struct WaitingHold {
    sp<RemoteVorrel> handle;
    int64_t giveUpMs;
    int64_t nextMs;
    int64_t retryMs;
  };
  struct Deferred {
    int64_t dueMs;
    uint64_t id;
    Counts counts;
    sp<Peer> peer;  // keeps the connections that carry the counts through the grace
  };

  sp<IVorrel> takeReference(std::string_view endpoint, uint64_t id, Link* counted,
                            PendingHolds* later);
  // Sends the hold `handle` stands for, or has it wait for its host's queue, or fails it.
  void hold(const sp<RemoteVorrel>& handle);
  // Counts the hold on the link it went by; only then is it no longer in flight there.
  void holdSent(const RemoteVorrel& handle, SentHold on);
  // The hold `handle` stands for found no room within kHoldTimeout: see the source.
  void failHoldLocked(RemoteVorrel& handle);
  // Its host refused it, or is not there: nothing waits for it any more.
  void holdRefusedLocked(const RemoteVorrel& handle);
  void addCountLocked(Counts* counts, Link& link);
  // The links of `counts` that are still open, each with its count; their counts are taken.
  std::vector<std::pair<sp<Link>, uint32_t>> liveLinksLocked(const Counts& counts);
  static void sendDrops(uint64_t id, const std::vector<std::pair<sp<Link>, uint32_t>>& links);
  uint64_t newIdLocked();
  sp<IVorrel> referenceLocked(Export& entry);
  bool countExportLocked(Link& link, uint64_t id);
  sp<IVorrel> uncountLocked(Link& link, uint64_t id, uint64_t count);

  ReferenceHost& host_;

  std::mutex exportsMutex_;
  std::unordered_map<uint64_t, Export> exports_;
  // Ids come from the kernel's random source, fetched in batches.
  uint64_t random_[64] = {};
  size_t randomLeft_ = 0;

  std::mutex importsMutex_;
  std::unordered_map<ImportKey, Import, ImportKeyHash, ImportKeyEqual> imports_;
  std::unordered_map<DeferredKey, Deferred, ImportKeyHash, ImportKeyEqual> deferred_;
  std::atomic<bool> anyDeferred_{false};
  std::vector<WaitingHold> waitingHolds_;
  // The open links that imports are counted on, by id; a link takes itself out as it closes
  // or goes, so a pointer here is always to a live link (taken with incStrongIfAlive).
  std::unordered_map<uint64_t, Link*> links_;
};

// Of the process's runtime (defined by the runtime), for the server and the monitor until they
// are one runtime's.
struct ObjectAddress {
  String8 endpoint;
  uint64_t id = 0;
};
[[nodiscard]] status_t addressOf(const sp<IVorrel>& object, ObjectAddress* address);
sp<IVorrel> exportedObject(uint64_t id);
sp<IVorrel> importReference(std::string_view endpoint, uint64_t id);
size_t exportedCount();
int64_t flushDeferredDrops();

// Through the link's own tables.
inline bool countOutgoing(const Parcel& parcel, Link& link) {
  return link.references().countOutgoing(parcel, link);
}
inline void takeIncoming(Parcel* parcel, Link& link) {
  link.references().takeIncoming(parcel, link, nullptr);
}
inline void dropCounted(Link& link, uint64_t id, uint32_t count) {
  link.references().dropCounted(link, id, count);
}
inline void holdCounted(Link& link, uint64_t id) { link.references().holdCounted(link, id); }
inline void linkClosed(Link& link) { link.references().linkClosed(link); }
inline bool linkCarriesCounts(const Link& link) { return link.carriesCounts(); }

// A local object is being destroyed: its export goes from every runtime's tables.
void forgetExport(LocalVorrel* object);

}  // namespace zyvel::ipc
