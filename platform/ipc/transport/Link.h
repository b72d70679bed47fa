// SPDX-License-Identifier: MIT
// A connection seen as a carrier of references: one of a runtime's client connections, or one a
// client made to its listener. Each side counts the references to its own objects that it sent
// over a link; the other side gives them back (a drop) over the same link, and a link that closes
// gives back everything counted on it.
//
// What a link holds of references is kept by the reference tables of its runtime, reached
// through LinkReferences (declared here, implemented by objects/): a link knows its tables, the
// tables never keep a link alive. A runtime outlives its links.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "zyvel/ipc.h"

namespace zyvel::ipc {

class Link;

// Handles taken from a parcel whose holds still have to go to their hosts: sent once the lock
// of the link the parcel came over is released, while the parcel already holds the handles.
struct PendingHolds {
  std::vector<sp<RefBase>> handles;
};

// What a link asks of the reference tables of its runtime.
class LinkReferences {
 public:
  // Before a parcel goes out over `link`: counts the references to the runtime's own objects
  // in it on the link and notes those it passes on. True when it carries any of its own.
  virtual bool countOutgoing(const Parcel& parcel, Link& link) = 0;
  // As a parcel arrives over `link`: takes every reference it carries. The holds to send for
  // references passed on by a third process go into *later when given (the caller sends them
  // with sendHolds() once it may wait), else at once.
  virtual void takeIncoming(Parcel* parcel, Link& link, PendingHolds* later) = 0;
  virtual void sendHolds(PendingHolds* holds) = 0;
  // The peer gives back `count` references to object `id`, or holds one from a third process.
  virtual void dropCounted(Link& link, uint64_t id, uint32_t count) = 0;
  virtual void holdCounted(Link& link, uint64_t id) = 0;
  // `link` closed, or is being destroyed: everything counted on it in both directions goes.
  virtual void linkClosed(Link& link) = 0;
  // Sends the drops deferred whose grace has passed; the monotonic ms of the next, 0 for none.
  virtual int64_t flushDeferredDrops() = 0;

 protected:
  ~LinkReferences() = default;
};

// The reference tables of the process's runtime, for links made without a runtime of their own
// (the server's, until it is one runtime's). Defined by the runtime.
LinkReferences& processLinkReferences();

class Link : public RefBase {
 public:
  // Sends, or queues to send, a drop of `count` references to the peer's object `id`; nothing
  // once the link has closed.
  virtual void sendDrop(uint64_t id, uint32_t count) = 0;
  // The endpoint whose objects the peer counts on this link: the endpoint a client connection
  // reaches, or the one a client announced on a served connection (empty when none).
  virtual String8 peerEndpoint() const = 0;

  uint64_t linkId() const { return linkId_; }
  // Whether anything is counted on it in either direction that a close would lose.
  bool carriesCounts() const {
    return importsCounted.load(std::memory_order_relaxed) != 0 ||
           exportsCounted.load(std::memory_order_relaxed) != 0;
  }
  LinkReferences& references() const { return references_; }
  // Whether a hold went out over it that the tables have not counted on it yet (a SentHold
  // lives): closing it now would lose the count that hold is about to make, though it carries
  // none yet. Looked at before carriesCounts(): a hold is counted before it stops being in
  // flight, so one of the two is always seen.
  bool holdsInFlight() const { return holdsInFlight_.load(std::memory_order_acquire) != 0; }

  // References to the runtime's objects counted on this link, by object id. Guarded by the
  // export table (ReferenceTables.cpp).
  std::unordered_map<uint64_t, uint64_t> exportCounts;
  // How many objects of the runtime have counts on this link (kept with exportCounts), and how
  // many of its held references have counts on it.
  std::atomic<uint32_t> exportsCounted{0};
  std::atomic<uint32_t> importsCounted{0};

 protected:
  explicit Link(LinkReferences& references)
      : references_(references), linkId_(nextLinkId_.fetch_add(1, std::memory_order_relaxed)) {}
  Link() : Link(processLinkReferences()) {}
  // Whatever is still counted on it goes with it, closed or not.
  ~Link() override { references_.linkClosed(*this); }

 private:
  friend class SentHold;
  static inline std::atomic<uint64_t> nextLinkId_{1};
  LinkReferences& references_;
  const uint64_t linkId_;
  std::atomic<uint32_t> holdsInFlight_{0};
};

// A hold sent over a link, from before the link is let go by whoever sent it until the tables
// counted it there, or dropped it unused: for as long as it lives, the link has a hold in flight
// (Link::holdsInFlight). Moves, never copies; empty for a hold that was not sent.
class SentHold {
 public:
  SentHold() = default;
  explicit SentHold(sp<Link> link) : link_(std::move(link)) {
    if (link_) link_->holdsInFlight_.fetch_add(1, std::memory_order_relaxed);
  }
  SentHold(SentHold&& other) noexcept : link_(std::move(other.link_)) {}
  SentHold& operator=(SentHold&& other) noexcept {
    if (this != &other) {
      release();
      link_ = std::move(other.link_);
    }
    return *this;
  }
  SentHold(const SentHold&) = delete;
  SentHold& operator=(const SentHold&) = delete;
  ~SentHold() { release(); }

  explicit operator bool() const { return link_ != nullptr; }
  Link& operator*() const { return *link_; }
  Link* operator->() const { return link_.get(); }
  const sp<Link>& link() const { return link_; }

 private:
  // Release: whoever sees no hold in flight sees what the tables counted before it ended.
  void release() {
    if (link_) link_->holdsInFlight_.fetch_sub(1, std::memory_order_release);
    link_ = nullptr;
  }
  sp<Link> link_;
};

}  // namespace zyvel::ipc
