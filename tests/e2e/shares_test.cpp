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

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kBurstClients = 300;  // a sanitized program takes tens of megabytes
#else
constexpr int kBurstClients = 1500;
#endif

// Starts `clients` olvet processes at once, each with `args` (a "%d" in one of them becomes the
// client's number), and waits for them all: how many did not exit 0, and *started of them began.
int burstOfOlvet(const Session& session, const std::vector<std::string>& args, int clients,
                 size_t* started, long long* ms = nullptr) {
  std::vector<std::string> env = childEnvironment({session.env()});
  std::vector<char*> envp = pointersTo(env);
  const std::string olvet = bin("olvet");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const long long start = monotonicMs();
  std::vector<pid_t> pids;
  for (int i = 0; i < clients; ++i) {
    std::vector<std::string> argv = {olvet};
    for (const std::string& a : args) argv.push_back(a == "%d" ? std::to_string(i) : a);
    std::vector<char*> argp = pointersTo(argv);
    pid_t pid = -1;
    if (posix_spawn(&pid, olvet.c_str(), &actions, nullptr, argp.data(), envp.data()) == 0) {
      pids.push_back(pid);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  int failed = 0;
  for (pid_t pid : pids) {
    int ws = 0;
    if (::waitpid(pid, &ws, 0) != pid || exitStatusOf(ws) != 0) ++failed;
  }
  if (ms != nullptr) *ms = monotonicMs() - start;
  *started = pids.size();
  return failed;
}

// The host's serving threads: each call in service has one, each home an owner besides.
size_t servingThreads(pid_t host) {
  const std::string tasks = "/proc/" + std::to_string(host) + "/task";
  size_t n = 0;
  for (const std::string& task : Folder::entriesOf(tasks)) {
    if (readFile(tasks + "/" + task + "/comm") == "zyvel-serve\n") ++n;
  }
  return n;
}

// A burst of one user's clients, each a process of its own, all at once: every call is served,
// the last ones after a wait in the socket's queue.
TEST(Burst, EveryClientOfOneUserIsServed) {
  Session session;
  ASSERT_TRUE(session.start()) << session.log();
  size_t started = 0;
  const int failed =
      burstOfOlvet(session, {"call", "sample.echo", "1", "i32", "%d"}, kBurstClients, &started);
  EXPECT_EQ(started, static_cast<size_t>(kBurstClients));
  EXPECT_EQ(failed, 0) << "of " << kBurstClients << " clients";
}

// Another user's slow calls, abandoned: its clients are killed while the host sleeps in them.
// The calls end with their connections, so the session's own burst of slow calls finds every
// thread free again: all of them are served within their deadline.
TEST_F(Shares, AbandonedSlowCallsLeaveTheirThreads) {
  Attack a;
  ASSERT_TRUE(attack({"pipeline", session_.socket(), "sample.slow", "64", "1", "20000"}, &a))
      << attacker_.log();
  ASSERT_EQ(a.open, 64u);
  EXPECT_EQ(attacker_.stop(SIGKILL), 128 + SIGKILL);
  size_t started = 0;
  long long ms = 0;
  const int failed = burstOfOlvet(session_, {"call", "sample.slow", "1", "i32", "300"},
                                  kBurstClients, &started, &ms);
  std::printf("burst after abandoned calls: %d of %zu failed, in %lld ms\n", failed, started, ms);
  EXPECT_EQ(started, static_cast<size_t>(kBurstClients));
  EXPECT_EQ(failed, 0) << "of " << started << " slow calls";
  expectServed();
}

// Another user keeps 64 slow calls in flight while the session's own user makes 200 at once:
// the own user's calls get threads of their own beside the other's, as many as the other
// holds, and all of them are served.
TEST_F(Shares, LiveSlowCallsOfAnotherUserLeaveTheOwnerItsShare) {
  constexpr int kCalls = 200;
  const std::vector<std::string> slow = {"call", "sample.slow", "1", "i32", "300"};
  size_t started = 0;
  long long idleMs = 0;
  ASSERT_EQ(burstOfOlvet(session_, slow, kCalls, &started, &idleMs), 0) << "on an idle host";
  Attack a;
  ASSERT_TRUE(attack({"pipeline", session_.socket(), "sample.slow", "64", "1", "60000"}, &a))
      << attacker_.log();
  ASSERT_EQ(a.open, 64u);
  const pid_t host = session_.samples().pid();
  // The other's calls take every thread short of the reserve.
  ASSERT_TRUE(eventually([&] { return servingThreads(host) >= 28; })) << servingThreads(host);
  const size_t before = servingThreads(host);
  long long ms = 0;
  const int failed = burstOfOlvet(session_, slow, kCalls, &started, &ms);
  const size_t after = servingThreads(host);
  std::printf(
      "beside another user's live slow calls: %d of %zu failed, in %lld ms (idle: %lld ms, "
      "%.2f of its throughput); serving threads %zu, then %zu\n",
      failed, started, ms, idleMs, ms > 0 ? double(idleMs) / double(ms) : 0.0, before, after);
  EXPECT_EQ(failed, 0) << "of " << started << " slow calls";
  // The pool never shrinks: what it grew by is the own user's calls side by side at most,
  // where the reserve alone gave one at a time.
  EXPECT_GE(after - before, 8u) << "the own user's calls went through a few threads";
  EXPECT_EQ(attacker_.stop(SIGKILL), 128 + SIGKILL);
}

// The object id of `name` at its host, found at the directory as any client finds it.
bool findObject(const Session& session, const std::u16string& name, uint64_t* id) {
  RawClient directory;
  std::string parcel;
  std::string endpoint;
  int32_t status = -1;
  return directory.connect(session.socket()) &&
         directory.send(directoryRequest(kDirectoryFind, pString16(name))) &&
         directory.readReply(&status, &parcel) && status == OK && readObject(parcel, &endpoint, id);
}

// A client killed while the host sleeps in its slow call: the call ends with its connection, as
// the host's monitor reports, long before the minute it asked for.
TEST(Cancelled, AKilledClientsSlowCallEndsWithIt) {
  Session session;
  ASSERT_TRUE(session.start()) << session.log();
  Background monitor;
  ASSERT_TRUE(monitor.start({bin("zyvelctl"), "--json", "monitor", "sample.slow"}, {session.env()},
                            session.folder().file("monitor.log"), Background::Ready::kLine))
      << monitor.log();
  uint64_t slow = 0;
  ASSERT_TRUE(findObject(session, u"sample.slow", &slow));
  // A client whose whole request went out, then whose socket the kernel closed, as it does for a
  // killed process: whether the host had begun the call or finds it with the end of the stream,
  // nobody waits for it, and it ends at once instead of in a minute.
  {
    RawClient client;
    ASSERT_TRUE(client.connect(session.hostSocket()));
    ASSERT_TRUE(client.send(requestFrame(1, slow, pToken(u"zyvel.sample.ISlow") + pInt32(60000))));
    std::string hello;
    ASSERT_TRUE(client.readFrame(&hello, 30000));
  }
  const long long closed = monotonicMs();
  std::string line;
  bool ended = false;
  while (!ended && monitor.readLine(&line, 30000)) {
    ended = line.find("\"code\":1,") != std::string::npos;
  }
  ASSERT_TRUE(ended) << "no end of the call within 30 s: " << line;
  std::printf("a killed client's call held its thread %lld ms after the kill\n",
              monotonicMs() - closed);
  EXPECT_EQ(monitor.stop(SIGINT), 0);
}

// One-way calls sent in one write by a client that closes at once: the host finds them with the
// end of the stream, and serves every one, in order, for what it does; nobody waits for them.
TEST(Cancelled, OneWayCallsOfAClientThatClosedAreAllServed) {
  Session session;
  ASSERT_TRUE(session.start()) << session.log();
  uint64_t counter = 0;
  ASSERT_TRUE(findObject(session, u"sample.counter", &counter));
  {
    RawClient client;
    ASSERT_TRUE(client.connect(session.hostSocket()));
    std::string calls;
    for (int i = 0; i < 5; ++i) {
      calls += requestFrame(1, counter, pToken(u"zyvel.sample.ICounter") + pInt32(1), FLAG_ONEWAY,
                            static_cast<uint32_t>(i + 1));
    }
    ASSERT_TRUE(client.send(calls));
  }
  std::string total;
  EXPECT_TRUE(eventually(
      [&] {
        total = session.olvet({"call", "sample.counter", "2"}).out;
        return total == "Result: Parcel(i32 5)\n";
      },
      60000))
      << total;
}

// A call whose caller's time runs out: the host cancels it, and no reply of it is ever sent: the
// next reply on the connection is the next call's.
TEST(Cancelled, ALateReplyReachesNobody) {
  Session session;
  ASSERT_TRUE(session.start()) << session.log();
  uint64_t slow = 0;
  uint64_t echo = 0;
  ASSERT_TRUE(findObject(session, u"sample.slow", &slow));
  ASSERT_TRUE(findObject(session, u"sample.echo", &echo));
  RawClient client;
  ASSERT_TRUE(client.connect(session.hostSocket()));
  // Served one after the other: the echo only once the slow call is over.
  ASSERT_TRUE(
      client.send(requestFrame(1, slow, pToken(u"zyvel.sample.ISlow") + pInt32(5000), 0, 1, 200) +
                  requestFrame(1, echo, pToken(u"zyvel.sample.IEcho") + pInt32(9), 0, 2)));
  // The first reply after the host's hello.
  std::string body;
  int32_t status = -1;
  std::string parcel;
  uint32_t call = 0;
  do {
    ASSERT_TRUE(client.readFrame(&body, 30000));
  } while (!parseReply(body, &status, &parcel, &call));
  EXPECT_EQ(call, 2u) << "the reply of a call out of time went out";
  EXPECT_EQ(status, OK);
  EXPECT_EQ(parcel, pInt32(9));
}

// A deadline given to a host that calls a second host on its caller's behalf reaches the
// second: its handler sees no more time than the first caller gave, though the first host's own
// timeout is the default 25 s.
TEST(Deadlines, TravelWithTheCallsAHostMakes) {
  Session session;
  ASSERT_TRUE(session.start()) << session.log();
  Background first;
  Background second;
  ASSERT_TRUE(second.start({testBin("shares_relay"), "test.second"}, {session.env()},
                           session.folder().file("second.log"), Background::Ready::kLine))
      << second.log();
  ASSERT_TRUE(first.start({testBin("shares_relay"), "test.first", "test.second"}, {session.env()},
                          session.folder().file("first.log"), Background::Ready::kLine))
      << first.log();
  struct Case {
    const char* timeout;
    long long atMostMs;  // what the second host may see
  };
  for (const Case& c : {Case{"3", 3000}, Case{"0.5", 500}}) {
    RunResult r = session.olvet({"call", "test.first", "1"},
                                {std::string(kCallTimeoutEnv) + "=" + c.timeout});
    ASSERT_EQ(r.status, 0) << r.err;
    long long left = -1;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "Result: Parcel(i64 %lld)", &left), 1) << r.out;
    EXPECT_GT(left, 0) << c.timeout;
    EXPECT_LE(left, c.atMostMs) << c.timeout;
  }
  // No deadline of the caller's: the first host's own default.
  RunResult none =
      session.olvet({"call", "test.first", "1"}, {std::string(kCallTimeoutEnv) + "=0"});
  long long left = -1;
  ASSERT_EQ(std::sscanf(none.out.c_str(), "Result: Parcel(i64 %lld)", &left), 1) << none.out;
  EXPECT_GT(left, 3000);
  EXPECT_LE(left, 25000);
  EXPECT_EQ(first.stop(SIGKILL), 128 + SIGKILL);
  EXPECT_EQ(second.stop(SIGKILL), 128 + SIGKILL);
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
