// SPDX-License-Identifier: MIT
// How many refusals are logged: a few lines per user per window, then one summary.
#include "QuietLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace zyvel {
namespace {

struct Refusal {
  uid_t uid;
  int64_t atMs;
  bool logged;
  const char* summaries;  // what comes out before it
};

struct Case {
  const char* name;
  std::vector<Refusal> refusals;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Quiet : public testing::TestWithParam<Case> {};

TEST_P(Quiet, LogsAFewLinesPerUserThenHowManyMore) {
  QuietLog log;
  for (size_t i = 0; i < GetParam().refusals.size(); ++i) {
    const Refusal& r = GetParam().refusals[i];
    String8 summaries;
    EXPECT_EQ(log.admit(r.uid, r.atMs, &summaries), r.logged) << i;
    EXPECT_EQ(std::string(summaries.view()), r.summaries) << i;
  }
}

constexpr int64_t kT = 50000;

INSTANTIATE_TEST_SUITE_P(
    Windows, Quiet,
    testing::Values(Case{"FewAreAllLogged",
                         {{7, kT, true, ""}, {7, kT + 999, true, ""}, {7, kT + 1000, true, ""}}},
                    Case{"TheSixthIsCountedAndSummedUpLater",
                         {{7, kT, true, ""},
                          {7, kT + 1, true, ""},
                          {7, kT + 2, true, ""},
                          {7, kT + 3, true, ""},
                          {7, kT + 4, true, ""},
                          {7, kT + 5, false, ""},
                          {7, kT + 6, false, ""},
                          {7, kT + 1000, true, "zyvel-directoryd: 2 more refused for uid 7\n"}}},
                    Case{"UsersHaveWindowsOfTheirOwn",
                         {{7, kT, true, ""},
                          {7, kT, true, ""},
                          {7, kT, true, ""},
                          {7, kT, true, ""},
                          {7, kT, true, ""},
                          {7, kT, false, ""},
                          {8, kT + 10, true, ""},
                          {8, kT + 1009, true, "zyvel-directoryd: 1 more refused for uid 7\n"}}},
                    Case{"ASummaryComesWithAnotherUsersLine",
                         {{7, kT, true, ""},
                          {7, kT, true, ""},
                          {7, kT, true, ""},
                          {7, kT, true, ""},
                          {7, kT, true, ""},
                          {7, kT, false, ""},
                          {7, kT, false, ""},
                          {7, kT, false, ""},
                          {0, kT + 5000, true, "zyvel-directoryd: 3 more refused for uid 7\n"}}}),
    [](const auto& info) { return info.param.name; });

TEST(QuietLog, FlushGivesTheSummariesOfEndedWindowsOnce) {
  QuietLog log;
  String8 out;
  for (int i = 0; i < 100; ++i) (void)log.admit(65534, kT, &out);
  log.flush(kT + 999, &out);
  EXPECT_EQ(out.view(), "");
  log.flush(kT + 1000, &out);
  EXPECT_EQ(out.view(), "zyvel-directoryd: 95 more refused for uid 65534\n");
  String8 again;
  log.flush(kT + 5000, &again);
  EXPECT_EQ(again.view(), "");
}

// What the log's own timer writes, and a wait for it bounded far beyond any machine's delay.
class Written {
 public:
  void put(const String8& text) {
    std::lock_guard lock(mutex_);
    text_.append(text.view());
    changed_.notify_all();
  }
  std::string waitFor(const std::string& text) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return text_ == text; });
    return text_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

// A burst and then silence: the summary is written when its window ends, not with a later
// refusal that may never come, and only once. The timer reads the injected clock.
TEST(QuietLog, TheSummaryIsWrittenWhenTheWindowEndsWithNothingRefusedAfter) {
  std::atomic<int64_t> now{kT + 1000};
  Written written;
  QuietLog log([&](const String8& text) { written.put(text); }, [&] { return now.load(); });
  String8 out;
  for (int i = 0; i < 7; ++i) (void)log.admit(65534, kT, &out);
  EXPECT_EQ(written.waitFor("zyvel-directoryd: 2 more refused for uid 65534\n"),
            "zyvel-directoryd: 2 more refused for uid 65534\n");

  // A window that ends after the timer last looked: it wakes for it by itself.
  now = kT + 1500;
  for (int i = 0; i < 6; ++i) (void)log.admit(7, kT + 1000, &out);
  now = kT + 2000;
  const std::string both =
      "zyvel-directoryd: 2 more refused for uid 65534\n"
      "zyvel-directoryd: 1 more refused for uid 7\n";
  EXPECT_EQ(written.waitFor(both), both);
  // What the timer wrote, admit does not give again.
  EXPECT_TRUE(log.admit(7, kT + 5000, &out));
  EXPECT_EQ(out.view(), "");
}

}  // namespace
}  // namespace zyvel
