// SPDX-License-Identifier: MIT
// A handle on an object in another process. The directory holds one per registered service, so
// it is kept to a pointer and an id; the socket belongs to the shared Connection.
#pragma once

#include <cstdint>

#include "ipc/Connection.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {

class RemoteVorrel final : public IVorrel {
 public:
  RemoteVorrel(sp<Connection> connection, uint64_t object)
      : connection_(std::move(connection)), object_(object) {}

  status_t invoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0) override {
    return connection_->call(object_, code, data, reply, flags);
  }

  const String8& endpoint() const { return connection_->endpoint(); }
  uint64_t object() const { return object_; }
  const sp<Connection>& connection() const { return connection_; }

 private:
  const sp<Connection> connection_;
  const uint64_t object_;
};

static_assert(sizeof(RemoteVorrel) <= 4 * sizeof(void*), "held by the hundred thousand");

// A handle on object `object` of whoever answers at the socket `path`, without connecting.
sp<IVorrel> remoteObjectAt(const char* path, uint64_t object);

}  // namespace zyvel::ipc
