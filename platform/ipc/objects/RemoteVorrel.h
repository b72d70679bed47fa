// SPDX-License-Identifier: MIT
// A handle on an object in another runtime. The directory holds one per registered service, so
// it is kept to a few pointers; the sockets belong to the endpoint's Peer, and the reference it
// stands for to the reference tables its Peer's runtime keeps.
#pragma once

#include <atomic>
#include <cstdint>

#include "ipc/transport/Connection.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {

class RemoteVorrel final : public IVorrel {
 public:
  // `imported`: this process holds a reference on the object, given back when the handle goes;
  // false for an object that needs none (the directory's object 0).
  RemoteVorrel(sp<Peer> peer, uint64_t object, bool imported = false)
      : peer_(std::move(peer)), object_(object), imported_(imported) {}
  // Gives its reference back to the tables (ReferenceTables.cpp).
  ~RemoteVorrel() override;

  status_t invoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) override {
    if (unreachable_.load(std::memory_order_relaxed)) return UNREACHABLE;
    return peer_->call(object_, code, data, reply, flags);
  }
  // Its hold never reached the host (ReferenceTables::failHoldLocked): every call fails at once.
  void markUnreachable() { unreachable_.store(true, std::memory_order_relaxed); }
  bool unreachable() const { return unreachable_.load(std::memory_order_relaxed); }

  const String8& endpoint() const { return peer_->endpoint(); }
  uint64_t object() const { return object_; }
  const sp<Peer>& peer() const { return peer_; }

 private:
  const sp<Peer> peer_;
  const uint64_t object_;
  const bool imported_;
  std::atomic<bool> unreachable_{false};
};

static_assert(sizeof(RemoteVorrel) <= 5 * sizeof(void*), "held by the hundred thousand");

// A handle on object `object` of whoever answers at the socket `path`, without connecting; of
// the process's runtime (defined by the runtime).
sp<IVorrel> remoteObjectAt(const char* path, uint64_t object);

}  // namespace zyvel::ipc
