// SPDX-License-Identifier: MIT
// The reference tables on their own: links that are fakes recording what would go out, so that
// what the tables keep and send can be seen without a socket.
#include "ipc/objects/ReferenceTables.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/transport/Link.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {
namespace {

using namespace std::chrono_literals;

// A link to `endpoint` that records the drops it is given and tells when it is destroyed.
class FakeLink final : public Link {
 public:
  FakeLink(std::string endpoint, std::atomic<bool>* gone)
      : endpoint_(std::move(endpoint)), gone_(gone) {}
  ~FakeLink() override { gone_->store(true); }
  void sendDrop(uint64_t id, uint32_t count) override {
    std::lock_guard lock(mutex_);
    drops_.push_back({id, count});
    dropped_.notify_all();
  }
  String8 peerEndpoint() const override { return String8(endpoint_); }
  std::vector<std::pair<uint64_t, uint32_t>> drops() {
    std::lock_guard lock(mutex_);
    return drops_;
  }
  // The drops once there is one, or when `bound` passes first.
  std::vector<std::pair<uint64_t, uint32_t>> awaitDrop(std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    dropped_.wait_for(lock, bound, [this] { return !drops_.empty(); });
    return drops_;
  }

 private:
  const std::string endpoint_;
  std::atomic<bool>* const gone_;
  std::mutex mutex_;
  std::condition_variable dropped_;
  std::vector<std::pair<uint64_t, uint32_t>> drops_;
};

// A parcel as it arrives: the bytes of one reference to object `id` of `endpoint`.
Parcel arrivedReference(std::string_view endpoint, uint64_t id) {
  std::vector<uint8_t> bytes{static_cast<uint8_t>(Parcel::Kind::kVorrel),
                             static_cast<uint8_t>(endpoint.size())};
  bytes.insert(bytes.end(), endpoint.begin(), endpoint.end());
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(id >> (8 * i)));
  Parcel parcel;
  EXPECT_EQ(parcel.setBytes(bytes.data(), bytes.size()), OK);
  return parcel;
}

// Imports counted on a link must not keep it: a closed connection and its buffers would stay in
// memory for as long as the references it brought.
TEST(ReferenceTables, KeepNothingOfALinkThatClosed) {
  std::atomic<bool> gone{false};
  sp<FakeLink> link = make<FakeLink>("host-2000000001", &gone);
  Parcel parcel = arrivedReference("host-2000000001", 7);
  takeIncoming(&parcel, *link);
  sp<IVorrel> held = parcel.readStrongVorrel();
  ASSERT_NE(held, nullptr);
  linkClosed(*link);
  link.clear();
  EXPECT_TRUE(gone.load()) << "the tables still hold the closed link";
}

// A reference passed on and dropped at once keeps its hold for the grace, and then gives it back
// by itself, in a process that serves nothing: no server's housekeeping is there to flush it.
TEST(ReferenceTables, GiveBackADeferredDropWithoutAServer) {
  // The runtime's flusher may let go of a link after this test has: the flag outlives both.
  static std::atomic<bool> gone{false};
  sp<FakeLink> from = make<FakeLink>("host-2000000002", &gone);
  sp<FakeLink> onward = make<FakeLink>("host-2000000003", &gone);
  {
    Parcel arrived = arrivedReference("host-2000000002", 9);
    takeIncoming(&arrived, *from);
    Parcel passed;
    ASSERT_EQ(passed.writeStrongVorrel(arrived.readStrongVorrel()), OK);
    countOutgoing(passed, *onward);
  }
  const auto drops = from->awaitDrop(20s);
  ASSERT_EQ(drops.size(), 1u) << "the deferred drop never went out";
  EXPECT_EQ(drops[0], (std::pair<uint64_t, uint32_t>{9, 1}));
  EXPECT_TRUE(onward->drops().empty());
}

}  // namespace
}  // namespace zyvel::ipc
