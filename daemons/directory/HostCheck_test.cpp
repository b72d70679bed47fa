// SPDX-License-Identifier: MIT
// The check of reloaded names' hosts against hosts that never answer: the grace ends on time.
#include "HostCheck.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "Directory.h"
#include "Eventually.h"
#include "zyvel/ipc.h"

namespace zyvel {
namespace {

using namespace std::chrono_literals;

class Quiet : public TextOutput {
 public:
  void put(const char*, size_t) override {}
};

// A host that is stopped: each call hangs, whatever its timeout, until the test lets it answer.
class StoppedHost {
 public:
  HostQuery query() {
    return
        [this](const StateRecord& record, std::chrono::milliseconds timeout, sp<IVorrel>* service) {
          std::unique_lock lock(mutex_);
          asked_.push_back(record.name);
          timeouts_.push_back(timeout);
          changed_.notify_all();
          changed_.wait(lock, [&] { return resumed_; });
          *service = referenceAt(record.endpoint, record.object);
          return OK;  // it answers for its object, but too late
        };
  }
  void resume() {
    std::lock_guard lock(mutex_);
    resumed_ = true;
    changed_.notify_all();
  }
  size_t asked() {
    std::lock_guard lock(mutex_);
    return asked_.size();
  }
  std::vector<std::chrono::milliseconds> timeouts() {
    std::lock_guard lock(mutex_);
    return timeouts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool resumed_ = false;
  std::vector<String16> asked_;
  std::vector<std::chrono::milliseconds> timeouts_;
};

// The names' owner lives (this process), so only the grace can let others have them.
TEST(HostCheck, EndsTheGraceOnTimeWhileAHostHangs) {
  constexpr uid_t kOwner = 1000;
  const Caller owner{::getpid(), kOwner, 7};
  const Caller other{::getpid() + 1, kOwner, 8};
  const String16 first("probe.first");
  const String16 second("probe.second");
  const std::chrono::milliseconds grace = 300ms;
  Quiet log;
  sp<Directory> directory = make<Directory>(kOwner, log);
  std::map<String16, StateRecord> records;
  records[first] = StateRecord{first, String8("host-a"), 5, owner.pid, owner.uid};
  records[second] = StateRecord{second, String8("host-b"), 6, owner.pid, owner.uid};
  directory->restore(std::move(records), grace);

  StoppedHost host;
  const sp<IVorrel> squatter = referenceAt(String8("host-other"), 9);
  {
    HostCheck check(*directory, host.query());
    ASSERT_TRUE(test::eventually([&] { return host.asked() == 1; }));
    EXPECT_TRUE(test::eventually([&] { return directory->add(first, squatter, other) == OK; }))
        << "the name is still held for its owner after the grace";
    EXPECT_EQ(directory->add(second, squatter, other), OK);
    host.resume();
  }
  // Once the grace is over, the late answer changes nothing and nobody else is asked.
  EXPECT_EQ(directory->find(first), squatter);
  EXPECT_EQ(host.asked(), 1u);
  for (std::chrono::milliseconds timeout : host.timeouts()) {
    EXPECT_GT(timeout, 0ms);  // zero would be no bound at all
    EXPECT_LE(timeout, grace);
  }
}

}  // namespace
}  // namespace zyvel
