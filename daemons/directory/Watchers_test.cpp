// SPDX-License-Identifier: MIT
// The watchers' notifiers when none can be made: what they would have run is let go of.
#include "Watchers.h"

#include <gtest/gtest.h>

#include <atomic>

namespace zyvel {
namespace {

int failToSpawn(pthread_t*, void* (*)(void*), void*) { return EAGAIN; }

// A watcher that says when its last reference goes.
class CountedWatcher final : public LocalVorrel {
 public:
  explicit CountedWatcher(std::atomic<int>* gone)
      : LocalVorrel(String16(kWatcherDescriptor)), gone_(gone) {}
  ~CountedWatcher() override { ++*gone_; }

 protected:
  status_t onInvoke(uint32_t, const Parcel&, Parcel*, uint32_t) override { return OK; }

 private:
  std::atomic<int>* gone_;
};

// With no notifier thread, every notice is refused at once; what it held goes with the call that
// made it, not into a pile nothing empties.
TEST(Watchers, WithNoNotifierThreadNoticesAreLetGoOf) {
  Watchers watchers(1000, 1u << 20, failToSpawn);
  constexpr int kRounds = 100;
  std::atomic<int> gone{0};
  for (int i = 0; i < kRounds; ++i) {
    const String16 name(("w." + std::to_string(i)).c_str());
    uint32_t watch = 0;
    ASSERT_EQ(watchers.addWatch(make<CountedWatcher>(&gone), {name}, Caller{1, 2000, 7}, &watch),
              OK);
    watchers.registered(name, nullptr, 2000);
    EXPECT_EQ(gone.load(), i + 1) << "the notice of round " << i << " still holds its watcher";
  }
  EXPECT_EQ(watchers.watchCount(), 0u);
  EXPECT_EQ(watchers.unservedCount(), static_cast<size_t>(kRounds));
  EXPECT_EQ(watchers.budgets().used(2000), 0u) << "nothing is kept for the user";
}

}  // namespace
}  // namespace zyvel
