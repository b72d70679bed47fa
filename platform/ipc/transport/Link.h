// SPDX-License-Identifier: MIT
// A connection seen as a carrier of references: one of this process's client connections, or one
// a client made to this process's listener. Each side counts the references to its own objects
// that it sent over a link; the other side gives them back (a drop) over the same link, and a
// link that closes gives back everything counted on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>

#include "zyvel/ipc.h"

namespace zyvel::ipc {

class Link : public RefBase {
 public:
  // Sends, or queues to send, a drop of `count` references to the peer's object `id`; nothing
  // once the link has closed.
  virtual void sendDrop(uint64_t id, uint32_t count) = 0;
  // The endpoint whose objects the peer counts on this link: the endpoint a client connection
  // reaches, or the one a client announced on a served connection (empty when none).
  virtual String8 peerEndpoint() const = 0;

  uint64_t linkId() const { return linkId_; }

  // References to this process's objects counted on this link, by object id. Guarded by the
  // export table (ObjectTable.cpp).
  std::unordered_map<uint64_t, uint64_t> exportCounts;
  // How many objects of this process have counts on this link (kept with exportCounts), and how
  // many of this process's held references have counts on it.
  std::atomic<uint32_t> exportsCounted{0};
  std::atomic<uint32_t> importsCounted{0};

 protected:
  Link() : linkId_(nextLinkId_.fetch_add(1, std::memory_order_relaxed)) {}

 private:
  static inline std::atomic<uint64_t> nextLinkId_{1};
  const uint64_t linkId_;
};

}  // namespace zyvel::ipc
