// SPDX-License-Identifier: MIT
// The directory under a hostile local user, as the real programs meet it: a user who floods it
// with watches and monitors, one whose watchers never answer while root waits, one who asks
// again and again for what it may not have, and a host that outlives a directory killed while
// it registers. The attacker runs as nobody, which needs root; otherwise those tests skip.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Background.h"
#include "Eventually.h"
#include "Folder.h"
#include "Subprocess.h"
#include "zyvel/ipc.h"

namespace zyvel::test {
namespace {

// A sanitizer's allocator keeps freed memory in quarantine and gives none back: resident sizes
// say nothing of the directory's own under it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};

std::vector<std::string> asNobody(std::vector<std::string> argv) {
  argv.insert(argv.begin(), kAsNobody.begin(), kAsNobody.end());
  return argv;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Hostile : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    // Another user must reach the socket, and write nothing in the folder.
    ASSERT_EQ(chmod(folder_.path().c_str(), 0755), 0);
  }

  void needNobody() {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start programs as nobody (setpriv)";
    // With no command it only says so, by its status: nobody can run it.
    RunResult probe = run(asNobody({testBin("hostile_user")}), {.timeoutMs = 30000});
    if (probe.status != 2) {
      GTEST_SKIP() << "nobody cannot run " << testBin("hostile_user") << ": " << probe.err;
    }
  }

  void startDirectory(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {bin("zyvel-directoryd"), "--socket", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(
        directory_.start(argv, {env()}, folder_.file("directory.log"), Background::Ready::kFlag))
        << directory_.log();
  }

  std::string env() const { return std::string(kServiceManagerEnv) + "=" + socket_; }

  // The first line of `olvet list`, "Found N services:".
  std::string listed() {
    const std::string out = runOlvet({env()}, {"list"}, 60000).out;
    return out.substr(0, out.find('\n'));
  }

  Folder folder_;
  const std::string socket_ = folder_.file("service-manager");
  Background directory_;
};

// Watches and monitors of many long names from one user: refused beyond its budget, the
// directory's memory stays near where it was, and what it held goes back when the user goes.
TEST_F(Hostile, AFloodOfWatchesAndMonitorsIsBoundedAndGivenBack) {
  needNobody();
  if (IsSkipped()) return;
  startDirectory();
  const long before = statusKb(directory_.pid(), "VmRSS");
  ASSERT_GT(before, 0);
  Background flood;
  ASSERT_TRUE(flood.start(asNobody({testBin("hostile_user"), "flood"}), {env()},
                          folder_.file("flood.log"), Background::Ready::kLine, 120000))
      << flood.log();
  const long during = statusKb(directory_.pid(), "VmRSS");
  EXPECT_NE(flood.firstLine().find("refused="), std::string::npos) << flood.firstLine();
  EXPECT_EQ(flood.firstLine().find("refused=0"), std::string::npos) << flood.firstLine();
  if (kSanitized) return;  // what was refused is refused all the same
  // Its budget (4 MiB) and what the requests in flight took, far below the 64 watches' 32 MiB.
  EXPECT_LT(during - before, 24 * 1024) << before << " kB before, " << during << " kB after";
  flood.stop(SIGKILL);
  EXPECT_TRUE(eventually([&] { return statusKb(directory_.pid(), "VmRSS") < before + 8 * 1024; }))
      << before << " kB before, " << statusKb(directory_.pid(), "VmRSS") << " kB after";
  RecordProperty("rss_before_kb", std::to_string(before));
  RecordProperty("rss_during_kb", std::to_string(during));
}

// Another user's watchers that never answer, on every name a host registers: root's wait for
// the host's last name is told all the same, long before the wait's own timeout.
TEST_F(Hostile, AStallingWatcherOfAnotherUserDoesNotHoldUpRootsWait) {
  needNobody();
  if (IsSkipped()) return;
  startDirectory();
  std::vector<std::string> stall = {testBin("hostile_user"), "stall", "sample.counter",
                                    "sample.echo", "sample.wide"};
  for (int i = 0; i < 200; ++i) stall.push_back("bulk." + std::to_string(i));
  Background attacker;
  ASSERT_TRUE(
      attacker.start(asNobody(stall), {env()}, folder_.file("stall.log"), Background::Ready::kLine))
      << attacker.log();
  ASSERT_EQ(attacker.firstLine(), "ready watches=64");
  Background wait;
  ASSERT_TRUE(wait.start({bin("zyvelctl"), "--timeout", "300", "wait", "bulk.199"}, {env()},
                         folder_.file("wait.log"), Background::Ready::kNone))
      << wait.log();
  // The wait's watch is made before the names come: its endpoint is there then.
  ASSERT_TRUE(eventually([&] { return !hostEndpointIn(folder_.path(), wait.pid()).empty(); }));
  Background samples;
  ASSERT_TRUE(samples.start({bin("zyvel-samples"), "--bulk", "200"}, {env()},
                            folder_.file("samples.log"), Background::Ready::kFlag))
      << samples.log();
  const long long told = monotonicMs();
  // 64 * 206 notices of a second each wait for the attacker's watcher: told through them, the
  // wait would take hours; at its timeout, five minutes.
  EXPECT_EQ(wait.wait(60000), 0) << wait.log();
  RecordProperty("told_ms", std::to_string(monotonicMs() - told));
}

// Registrations refused in a loop cost the directory a few log lines per second.
TEST_F(Hostile, RefusedRegistrationsInALoopKeepTheLogShort) {
  needNobody();
  if (IsSkipped()) return;
  startDirectory();
  const long long start = monotonicMs();
  RunResult r = run(asNobody({testBin("hostile_user"), "refuse", "5000", "sample.echo"}),
                    {.setEnv = {env()}, .timeoutMs = 120000});
  ASSERT_EQ(r.out, "refused 5000\n") << r.err;
  // A summary comes with the next line after the window: one more refusal brings it.
  EXPECT_TRUE(eventually([&] {
    (void)run(asNobody({testBin("hostile_user"), "refuse", "1", "sample.echo"}),
              {.setEnv = {env()}, .timeoutMs = 60000});
    return readFile(directory_.logPath()).find("more refused for uid 65534\n") != std::string::npos;
  }));
  const long long seconds = (monotonicMs() - start) / 1000;
  const std::string log = readFile(directory_.logPath());
  const size_t lines = countOf(log, "refused sample.echo");
  EXPECT_LE(lines, 5 * static_cast<size_t>(seconds + 3)) << log.substr(0, 2000);
  EXPECT_NE(log.find("more refused for uid 65534\n"), std::string::npos) << log.substr(0, 2000);
}

// A directory killed while a host registers many names: the host waits for the next one and
// goes on, and every name is there after the restart.
TEST_F(Hostile, ADirectoryKilledDuringABulkStartHasEveryNameAfterItsRestart) {
  startDirectory();
  Background samples;
  ASSERT_TRUE(samples.start({bin("zyvel-samples"), "--bulk", "20000"}, {env()},
                            folder_.file("samples.log"), Background::Ready::kNone))
      << samples.log();
  ASSERT_TRUE(eventually([&] { return countOf(directory_.log(), "added bulk.") >= 2000; }, 120000))
      << directory_.log().substr(0, 2000);
  EXPECT_EQ(directory_.stop(SIGKILL), 128 + SIGKILL);
  startDirectory();
  EXPECT_TRUE(eventually([&] { return listed() == "Found 20006 services:"; }, 120000))
      << listed() << samples.log();
  EXPECT_EQ(samples.wait(0), -1) << "the host gave up: " << samples.log();
}

}  // namespace
}  // namespace zyvel::test
