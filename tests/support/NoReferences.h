// SPDX-License-Identifier: MIT
// Reference tables that count nothing, for tests of a connection that carries no references:
// a client connection needs its runtime's tables, and these stand in for a runtime.
#pragma once

#include "ipc/transport/Link.h"

namespace zyvel::test {

class NoReferences final : public ipc::LinkReferences {
 public:
  bool countOutgoing(const Parcel&, ipc::Link&) override { return false; }
  void takeIncoming(Parcel*, ipc::Link&, ipc::PendingHolds*) override {}
  void sendHolds(ipc::PendingHolds*) override {}
  void dropCounted(ipc::Link&, uint64_t, uint32_t) override {}
  void holdCounted(ipc::Link&, uint64_t) override {}
  void linkClosed(ipc::Link&) override {}
  int64_t flushDeferredDrops() override { return 0; }
};

}  // namespace zyvel::test
