// SPDX-License-Identifier: MIT
// Fair shares end to end: another local user (nobody) attacks a session's directory and host
// with idle connections, half-sent frames, replies it never reads and slow calls it keeps in
// flight, while the session's own user goes on using them; a burst of one user's clients; a
// directory that lists without end. Each prints what it measured, for the reliability figures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Background.h"
#include "Eventually.h"
#include "Folder.h"
#include "RawClient.h"
#include "Session.h"
#include "Subprocess.h"
#include "Wire.h"
#include "zyvel/ipc.h"

extern char** environ;

namespace zyvel::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's runtime takes memory of its own for every allocation: no figure to hold it to.
constexpr bool kMemoryFigures = false;
#else
constexpr bool kMemoryFigures = true;
#endif
constexpr long kPeakBoundKb = 128 * 1024;
constexpr long kKeptBoundKb = 16 * 1024;

// What the hostile client said once it had done its worst.
struct Attack {
  size_t open = 0;
  size_t closed = 0;
  unsigned long long sent = 0;
};

class Shares : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user (nobody)";
    // nobody runs its own copy of the attacker, from a folder it may enter: the build's may lie
    // in a folder only its owner can (a clone under a 0700 one).
    ASSERT_FALSE(attackerFolder_.path().empty());
    ASSERT_EQ(::chmod(attackerFolder_.path().c_str(), 0711), 0);
    const std::string attacker = readFile(testBin("hostile_client"));
    ASSERT_FALSE(attacker.empty()) << testBin("hostile_client");
    ASSERT_TRUE(writeFile(attackerFolder_.file("hostile_client"), attacker, 0755));
    // The sanitizer's suppressions lie in the clone as well: nobody gets a copy of them too.
    if (const char* options = std::getenv("TSAN_OPTIONS"); options != nullptr) {
      std::string passed = options;
      const size_t at = passed.find("suppressions=");
      if (at != std::string::npos) {
        const size_t from = at + sizeof("suppressions=") - 1;
        const size_t to = std::min(passed.find(':', from), passed.size());
        const std::string copy = attackerFolder_.file("tsan.supp");
        ASSERT_TRUE(writeFile(copy, readFile(passed.substr(from, to - from)), 0644));
        passed.replace(from, to - from, copy);
      }
      attackerEnv_.push_back("TSAN_OPTIONS=" + passed);
    }
    // Open to every user of the machine, as a system directory is: nobody may reach the
    // sockets, and the host's socket takes the directory's mode.
    ASSERT_TRUE(session_.startDirectory()) << session_.log();
    ASSERT_EQ(::chmod(session_.folder().path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(session_.socket().c_str(), 0666), 0);
    ASSERT_TRUE(session_.startSamples()) << session_.log();
  }
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "--- programs' log ---\n%s", session_.log().c_str());
  }

  // Starts the hostile client as nobody and waits until it has done its worst.
  bool attack(const std::vector<std::string>& args, Attack* out) {
    std::vector<std::string> argv = {attackerFolder_.file("hostile_client")};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!attacker_.start(argv, attackerEnv_, session_.folder().file("attacker.log"),
                         Background::Ready::kLine, 120000, User::kNobody)) {
      return false;
    }
    return std::sscanf(attacker_.firstLine().c_str(), "ready open=%zu closed=%zu sent=%llu",
                       &out->open, &out->closed, &out->sent) == 3;
  }

  void expectServed() {
    RunResult check = session_.olvet({"check", "sample.echo"});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, "Service sample.echo: found\n");
    RunResult call = session_.olvet({"call", "sample.echo", "1", "i32", "7"});
    EXPECT_EQ(call.status, 0) << call.err;
    EXPECT_EQ(call.out, "Result: Parcel(i32 7)\n");
  }

  void expectMemoryBounded(pid_t server, const char* what, const std::vector<std::string>& args,
                           Attack* a);

  Session session_;
  Folder attackerFolder_;  // removed after the attacker it holds has stopped
  std::vector<std::string> attackerEnv_;
  Background attacker_;
};

// One user's idle connections beyond its share are closed at once; the session's own user still
// finds room, at the directory and at the host.
TEST_F(Shares, IdleConnectionsBeyondAUsersShareAreClosed) {
  struct Target {
    std::string socket;
    const char* count;
  };
  for (const Target& target :
       {Target{session_.socket(), "1000"}, Target{session_.hostSocket(), "1024"}}) {
    Attack a;
    ASSERT_TRUE(attack({"idle", target.socket, target.count}, &a)) << attacker_.log();
    EXPECT_EQ(a.open, 256u) << target.socket;
    EXPECT_EQ(a.open + a.closed, std::stoul(target.count));
    expectServed();
    RunResult list = session_.olvet({"list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("1\tsample.echo: [zyvel.sample.IEcho]\n"), std::string::npos)
        << list.out;
    EXPECT_EQ(attacker_.stop(SIGKILL), 128 + SIGKILL);
  }
}

// Runs an attack on the process `server`, then checks that the session is still served, that
// the server's memory stayed within the bound, and that it went back once the attacker did.
void Shares::expectMemoryBounded(pid_t server, const char* what,
                                 const std::vector<std::string>& args, Attack* a) {
  const long before = statusKb(server, "VmRSS");
  ASSERT_TRUE(attack(args, a)) << attacker_.log();
  const long peak = statusKb(server, "VmHWM");
  std::printf("%s: sent %llu MiB, from %ld kB to a peak of %ld kB\n", what, a->sent >> 20, before,
              peak);
  expectServed();
  EXPECT_EQ(attacker_.stop(SIGKILL), 128 + SIGKILL);
  long after = 0;
  const bool handedBack = eventually([&] {
    after = statusKb(server, "VmRSS");
    return !kMemoryFigures || after - before <= kKeptBoundKb;
  });
  std::printf("%s: at %ld kB once they closed\n", what, after);
  if (kMemoryFigures) {
    EXPECT_LE(peak, kPeakBoundKb);
    EXPECT_TRUE(handedBack) << before << " kB before, " << after << " kB after";
  }
}

// Half-sent largest frames cost the directory its budget for that user, not 16 MiB each; what
// they held goes back to the system when they close.
TEST_F(Shares, PartialFramesStayWithinTheBudget) {
  Attack a;
  expectMemoryBounded(session_.directory().pid(), "partial frames to the directory",
                      {"partial", session_.socket(), "300"}, &a);
  EXPECT_EQ(a.open, 256u) << "the user's share of connections";
}

// Largest echo requests whose replies are never read: the host stops reading that user's
// requests once its budget is held, and gives the memory back when they go.
TEST_F(Shares, UnreadRepliesStayWithinTheBudget) {
  Attack a;
  expectMemoryBounded(session_.samples().pid(), "unread replies of a host",
                      {"unread", session_.socket(), "sample.echo", "50"}, &a);
  EXPECT_EQ(a.open, 50u);
  EXPECT_LT(a.sent, 50ull * kMaxParcelBytes) << "the host read everything it was sent";
}

// Slow calls that another user keeps in flight on every connection it may have hold none of the
// threads kept for callers with no call in progress: the session's echo is answered while every
// slow call still sleeps.
TEST_F(Shares, SlowCallsInFlightLeaveThreadsForOthers) {
  constexpr int kSlowMs = 30000;
  Attack a;
  ASSERT_TRUE(attack(
      {"pipeline", session_.socket(), "sample.slow", "32", "4", std::to_string(kSlowMs)}, &a))
      << attacker_.log();
  ASSERT_EQ(a.open, 32u);
  const long long start = monotonicMs();

  RawClient victim;
  ASSERT_TRUE(victim.connect(session_.hostSocket()));
  std::string parcel;
  int32_t status = -1;
  std::string endpoint;
  uint64_t echo = 0;
  RawClient directory;
  ASSERT_TRUE(directory.connect(session_.socket()));
  ASSERT_TRUE(directory.send(directoryRequest(kDirectoryFind, pString16(u"sample.echo"))));
  ASSERT_TRUE(directory.readReply(&status, &parcel));
  ASSERT_TRUE(readObject(parcel, &endpoint, &echo));
  const long long asked = monotonicMs();
  ASSERT_TRUE(victim.send(requestFrame(1, echo, pToken(u"zyvel.sample.IEcho") + pInt32(5))));
  ASSERT_TRUE(victim.readReply(&status, &parcel, kSlowMs));
  const long long answered = monotonicMs();
  std::printf("slow calls in flight: the echo was answered in %lld ms\n", answered - asked);
  EXPECT_EQ(status, OK);
  EXPECT_EQ(parcel, pInt32(5));
  EXPECT_LT(answered - start, kSlowMs) << "answered only once a slow call was done";
  expectServed();
}

// A burst of one user's clients, each a process of its own, all at once: every call is served,
// the last ones after a wait in the socket's queue.
TEST(Burst, EveryClientOfOneUserIsServed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kClients = 300;  // a sanitized program takes tens of megabytes
#else
  constexpr int kClients = 1500;
#endif
  Session session;
  ASSERT_TRUE(session.start()) << session.log();
  std::vector<std::string> env = childEnvironment({session.env()});
  std::vector<char*> envp = pointersTo(env);
  const std::string olvet = bin("olvet");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<pid_t> clients;
  for (int i = 0; i < kClients; ++i) {
    std::string value = std::to_string(i);
    std::vector<std::string> args = {olvet, "call", "sample.echo", "1", "i32", value};
    std::vector<char*> argv = pointersTo(args);
    pid_t pid = -1;
    if (posix_spawn(&pid, olvet.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
      clients.push_back(pid);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  int failed = 0;
  for (pid_t pid : clients) {
    int ws = 0;
    if (::waitpid(pid, &ws, 0) != pid || exitStatusOf(ws) != 0) ++failed;
  }
  EXPECT_EQ(clients.size(), static_cast<size_t>(kClients));
  EXPECT_EQ(failed, 0) << "of " << kClients << " clients";
}

// A directory whose every page brings new names and the promise of more: the list ends at the
// client's bound, as a failed directory.
TEST(Lists, EndlessPagesEndAtTheBound) {
  Folder folder;
  const std::string socket = folder.file("service-manager");
  Background directory;
  ASSERT_TRUE(
      directory.start({testBin("platform_client"), "paged-directory", socket, "0", "0", "flood"},
                      {}, folder.file("directory.log"), Background::Ready::kLine))
      << directory.log();
  RunResult r = runOlvet({std::string(kServiceManagerEnv) + "=" + socket}, {"list"});
  std::printf("endless pages: olvet's peak %ld kB\n", r.peakKb);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 20);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "olvet: Unable to reach the service manager (too large)\n");
  if (kMemoryFigures) {
    EXPECT_LE(r.peakKb, kPeakBoundKb);
  }
}

}  // namespace
}  // namespace zyvel::test
