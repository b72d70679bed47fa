// SPDX-License-Identifier: MIT
// The directory under a hostile local user, as the real programs meet it: a user who floods it
// with watches and monitors, one whose watchers never answer while root waits, one who asks
// again and again for what it may not have, and a host that outlives a directory killed while
// it registers, and one who takes every endpoint name it can tell in advance before the owner's
// hosts start. The attacker runs as nobody, which needs root; otherwise those tests skip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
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
  // The summary is written when the window ends, with nothing more refused after the burst.
  EXPECT_TRUE(eventually(
      [&] {
        return readFile(directory_.logPath()).find("more refused for uid 65534\n") !=
               std::string::npos;
      },
      60000));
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

// Where the owner's hosts make their endpoints. The attacker may write the folder in both.
struct Squat {
  const char* name;
  // The hosts run without the capabilities that let root write any folder, in one that is the
  // attacker's: their endpoints are abstract sockets of the directory's namespace.
  bool abstract;
};

void PrintTo(const Squat& c, std::ostream* os) { *os << c.name; }

class HostileSquat : public Hostile, public testing::WithParamInterface<Squat> {
 protected:
  // argv, held back until its gate (a fifo) gives a line: its pid is known, and its names
  // squatted, before it makes its endpoint.
  std::vector<std::string> gated(const std::string& gate, std::vector<std::string> argv) const {
    std::vector<std::string> all;
    if (GetParam().abstract) {
      all = {"setpriv", "--inh-caps=" + std::string(kDacCaps),
             "--bounding-set=" + std::string(kDacCaps)};
    }
    for (const char* word : {"sh", "-c", "read -r _ < \"$0\" && exec \"$@\""}) all.push_back(word);
    all.push_back(gate);
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
  }

  // The names a host of `pid` took when they carried no random bits, "host-<pid>" and then ".1"
  // to ".9", in the folder and among the directory's abstract sockets.
  std::vector<std::string> predictedNames(pid_t pid) const {
    std::vector<std::string> paths;
    for (int n = 0; n <= 9; ++n) {
      std::string name = "host-" + std::to_string(pid);
      if (n != 0) name.append(".").append(std::to_string(n));
      paths.push_back(folder_.file(name));
      paths.push_back("zyvel:" + socket_ + "/" + name);
    }
    return paths;
  }

  // Whether `pid` listens at an endpoint of its own, with random bits, where it should.
  bool hasEndpoint(pid_t pid) const {
    if (!GetParam().abstract) return !hostEndpointIn(folder_.path(), pid).empty();
    const std::string prefix = " @zyvel:" + socket_ + "/host-" + std::to_string(pid) + "-";
    return readFile("/proc/net/unix").find(prefix) != std::string::npos;
  }

  static constexpr char kDacCaps[] = "-dac_override,-dac_read_search,-fowner";
};

// A gate's reader may not have opened it yet: until it has, a writer is refused, not held.
bool openGate(const std::string& gate) {
  return eventually([&] {
    const int fd = open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool given = write(fd, "\n", 1) == 1;
    close(fd);
    return given;
  });
}

// Another user holds every endpoint name it can tell for the owner's hosts, whose pids it knows
// before they make their endpoints: the hosts register all the same, and a wait for one of their
// names, which makes an endpoint for its watch, is told.
TEST_P(HostileSquat, HostsOfTheOwnerStillRegister) {
  needNobody();
  if (IsSkipped()) return;
  if (GetParam().abstract) {
    ASSERT_EQ(chown(folder_.path().c_str(), 65534, 65534), 0);
  } else {
    ASSERT_EQ(chmod(folder_.path().c_str(), 01777), 0);
  }
  startDirectory();
  const std::vector<std::string> gates = {folder_.file("gate-wait"), folder_.file("gate-samples"),
                                          folder_.file("gate-hello")};
  for (const std::string& gate : gates) ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0) << gate;
  Background wait, samples, hello;
  ASSERT_TRUE(
      wait.start(gated(gates[0], {bin("zyvelctl"), "--timeout", "120", "wait", "hello.squat"}),
                 {env()}, folder_.file("wait.log"), Background::Ready::kNone));
  ASSERT_TRUE(samples.start(gated(gates[1], {bin("zyvel-samples")}), {env()},
                            folder_.file("samples.log"), Background::Ready::kNone));
  ASSERT_TRUE(hello.start(gated(gates[2], {testBin("hello"), "hello.squat"}), {env()},
                          folder_.file("hello.log"), Background::Ready::kNone));
  std::vector<std::string> squat = {testBin("hostile_user"), "squat"};
  for (pid_t pid : {wait.pid(), samples.pid(), hello.pid()}) {
    for (std::string& path : predictedNames(pid)) squat.push_back(std::move(path));
  }
  Background squatter;
  ASSERT_TRUE(
      squatter.start(asNobody(squat), {env()}, folder_.file("squat.log"), Background::Ready::kLine))
      << squatter.log();
  ASSERT_EQ(squatter.firstLine(), "ready");

  ASSERT_TRUE(openGate(gates[0]));
  EXPECT_TRUE(eventually([&] { return hasEndpoint(wait.pid()); }, 60000)) << wait.log();
  ASSERT_TRUE(openGate(gates[1]));
  ASSERT_TRUE(openGate(gates[2]));
  EXPECT_EQ(wait.wait(120000), 0) << wait.log();
  EXPECT_TRUE(eventually([&] { return listed() == "Found 7 services:"; }, 60000))
      << listed() << samples.log() << hello.log();
  EXPECT_TRUE(hasEndpoint(samples.pid())) << samples.log();
  EXPECT_TRUE(hasEndpoint(hello.pid())) << hello.log();
}

INSTANTIATE_TEST_SUITE_P(Folders, HostileSquat,
                         testing::Values(Squat{"InTheFolder", false},
                                         Squat{"AmongAbstractSockets", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zyvel::test
