// SPDX-License-Identifier: MIT
// Faults end to end: processes that die, hang up halfway or never read, around the real
// directory, host and tool. In every case nothing hangs or crashes, the status is the right one,
// and the other clients go on being served.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include "Background.h"
#include "Eventually.h"
#include "Folder.h"
#include "RawClient.h"
#include "Session.h"
#include "Subprocess.h"
#include "Wire.h"

namespace zyvel::test {
namespace {

constexpr char kNoManager[] = "olvet: Unable to get default service manager!\n";

class Faults : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(session_.start()) << session_.log(); }
  void TearDown() override {
    if (HasFailure()) fprintf(stderr, "--- programs' log ---\n%s", session_.log().c_str());
  }

  // The echo answers, through the directory and the host: everyone is still served.
  void expectServed() {
    RunResult r = session_.olvet({"call", "sample.echo", "1", "i32", "7", "s16", "hi"});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Result: Parcel(i32 7, s16 \"hi\")\n");
  }

  bool registered(const std::string& name) {
    return session_.olvet({"check", name}).out == "Service " + name + ": found\n";
  }

  Session session_;
};

// The number of sockets a process holds open.
int socketCount(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    char target[64] = {};
    std::string link = dir + "/" + std::to_string(fd);
    ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
    if (len > 0 && std::string(target, len).rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

TEST_F(Faults, HostKilledDuringCall) {
  int before = socketCount(session_.samples().pid());
  Background caller;
  ASSERT_TRUE(caller.start({bin("olvet"), "call", "sample.slow", "1", "i32", "60000"},
                           {session_.env()}, session_.folder().file("caller.log"),
                           Background::Ready::kNone));
  // Once the tool is connected to the host its request is on the way; killing the host a little
  // earlier or later gives the same unreachable.
  ASSERT_TRUE(eventually([&] { return socketCount(session_.samples().pid()) > before; }));
  EXPECT_EQ(session_.samples().stop(SIGKILL), 128 + SIGKILL);

  // The caller learns at once that the object died, and says so.
  EXPECT_EQ(caller.wait(30000), 10);
  EXPECT_EQ(caller.log(),
            "Result: Parcel()\n"
            "olvet: Call to sample.slow failed with status -4 (unreachable)\n");
  EXPECT_TRUE(eventually([&] { return !registered("sample.echo"); }));
  RunResult list = session_.olvet({"list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "Found 0 services:\n");

  // The names are free again for a new host.
  ASSERT_TRUE(session_.startSamples()) << session_.log();
  expectServed();
}

TEST_F(Faults, DirectoryKilledBetweenRunsAndStartedAgain) {
  expectServed();
  EXPECT_EQ(session_.directory().stop(SIGKILL), 128 + SIGKILL);
  // The killed directory leaves its socket file behind, with nobody listening.
  EXPECT_TRUE(pathExists(session_.socket()));

  for (const char* command : {"list", "check"}) {
    RunResult r = session_.olvet({command, "sample.echo"});
    EXPECT_EQ(r.status, 20) << command;
    EXPECT_EQ(r.err, kNoManager) << command;
    EXPECT_EQ(r.out, "") << command;
  }

  // A new directory replaces the stale socket; a new host registers there.
  ASSERT_TRUE(session_.startDirectory()) << session_.log();
  EXPECT_EQ(session_.olvet({"list"}).status, 0);
  session_.samples().stop(SIGTERM);
  ASSERT_TRUE(session_.startSamples()) << session_.log();
  expectServed();
}

// A client dies halfway through a frame: only its own connection goes.
struct HalfFrame {
  const char* name;
  bool toHost;
  uint32_t claimed;  // the body length the frame claims
  size_t sent;       // body bytes sent before dying
};

void PrintTo(const HalfFrame& c, std::ostream* os) { *os << c.name; }

class ClientKilledMidFrame : public Faults, public testing::WithParamInterface<HalfFrame> {};

TEST_P(ClientKilledMidFrame, OthersStillServed) {
  const HalfFrame& c = GetParam();
  std::string path = c.toHost ? session_.hostSocket() : session_.socket();
  int sent[2];
  ASSERT_EQ(pipe(sent), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(sent[0]);
    RawClient client;
    if (!client.connect(path)) _exit(1);
    std::string frame = requestFrame(1, 0, std::string(c.claimed - kRequestHeaderBytes, 'x'));
    frame.resize(kLengthBytes + c.sent);
    if (!client.send(frame)) _exit(2);
    char done = 1;
    if (write(sent[1], &done, 1) != 1) _exit(3);
    pause();
    _exit(0);
  }
  close(sent[1]);
  char done = 0;
  bool childSent = read(sent[0], &done, 1) == 1;
  close(sent[0]);
  kill(child, SIGKILL);
  int ws = 0;
  waitpid(child, &ws, 0);
  ASSERT_TRUE(childSent);
  expectServed();
  EXPECT_TRUE(registered("sample.counter"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientKilledMidFrame,
                         testing::Values(HalfFrame{"DirectoryInLength", false, 100, 0},
                                         HalfFrame{"DirectoryInHeader", false, 100, 3},
                                         HalfFrame{"DirectoryInBody", false, 1 << 20, 300000},
                                         HalfFrame{"HostInHeader", true, 100, 9},
                                         HalfFrame{"HostInBody", true, 1 << 20, 300000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sends as much of `bytes` as the peer takes before it stops taking for a while.
size_t sendWhatFits(RawClient& client, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    pollfd p = {client.fd(), POLLOUT, 0};
    if (poll(&p, 1, 20) != 1) break;
    ssize_t n =
        send(client.fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// More clients than the servers have threads, each asking for replies it never reads.
constexpr int kSilentClients = 40;

TEST_F(Faults, ClientsThatNeverReadTheirReplies) {
  RawClient probe;
  ASSERT_TRUE(probe.connect(session_.socket()));
  ASSERT_TRUE(probe.send(directoryRequest(1, pString16(u"sample.echo"))));
  int32_t status = -1;
  std::string reply, endpoint;
  uint64_t echoId = 0;
  ASSERT_TRUE(probe.readReply(&status, &reply));
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(readObject(reply, &endpoint, &echoId));
  ASSERT_EQ(session_.folder().file(endpoint), session_.hostSocket());

  // To the host: echo calls whose replies (a megabyte each) outgrow any socket buffer.
  std::string big = requestFrame(
      1, echoId, pToken(u"zyvel.sample.IEcho") + pString16(std::u16string(512 * 1024, u'e')));
  // To the directory: a stream of finds whose replies pile up unread.
  std::string finds;
  for (int i = 0; i < 20000; ++i) finds += directoryRequest(1, pString16(u"sample.echo"));

  std::vector<RawClient> silent(2 * kSilentClients);
  for (int i = 0; i < kSilentClients; ++i) {
    ASSERT_TRUE(silent[i].connect(session_.hostSocket()));
    sendWhatFits(silent[i], big + big);
    ASSERT_TRUE(silent[kSilentClients + i].connect(session_.socket()));
    sendWhatFits(silent[kSilentClients + i], finds);
  }

  expectServed();
  EXPECT_EQ(session_.olvet({"list"}).status, 0);
  silent.clear();
  expectServed();
}

// zyvel-session stopped by a signal while its command runs leaves no folder and no process.
struct SessionStop {
  const char* name;
  int signal;
  const char* command;  // run by sh once it has printed where its session lives
};

void PrintTo(const SessionStop& c, std::ostream* os) { *os << c.name; }

class SessionKilled : public testing::TestWithParam<SessionStop> {};

TEST_P(SessionKilled, LeavesNothingBehind) {
  Folder scratch;
  Background session;
  ASSERT_TRUE(session.start({bin("zyvel-session"), "--", "sh", "-c",
                             std::string("echo \"$ZYVEL_SERVICE_MANAGER\"; ") + GetParam().command},
                            {}, scratch.file("session.log"), Background::Ready::kLine));
  std::string socketPath = session.firstLine();
  ASSERT_FALSE(socketPath.empty());
  std::string folder = socketPath.substr(0, socketPath.rfind('/'));
  ASSERT_TRUE(pathExists(folder));
  ASSERT_FALSE(processesMentioning(folder).empty());

  int status = session.stop(GetParam().signal, 60000);
  EXPECT_EQ(status, 128 + GetParam().signal);
  EXPECT_TRUE(eventually([&] { return !pathExists(folder); })) << folder;
  EXPECT_TRUE(eventually([&] { return processesMentioning(folder).empty(); }))
      << processesMentioning(folder).size() << " processes left of " << folder;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SessionKilled,
    testing::Values(SessionStop{"Sigterm", SIGTERM, "exec sleep 120"},
                    SessionStop{"Sigint", SIGINT, "exec sleep 120"},
                    // A command that will not stop is ended all the same.
                    SessionStop{"SigtermIgnored", SIGTERM, "trap '' TERM INT HUP; sleep 120"},
                    SessionStop{"SigintIgnored", SIGINT, "trap '' TERM INT HUP; sleep 120"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StaleSocket, ClientsSeeNoManagerAndTheDirectoryReplacesIt) {
  Folder dir;
  std::string socket = dir.file("service-manager");
  ASSERT_TRUE(makeStaleSocket(socket));
  std::string env = "ZYVEL_SERVICE_MANAGER=" + socket;
  RunOptions options;
  options.setEnv = {env};
  options.timeoutMs = 30000;

  RunResult r = run({bin("olvet"), "list"}, options);
  EXPECT_EQ(r.status, 20);
  EXPECT_EQ(r.err, kNoManager);
  RunResult host = run({bin("zyvel-samples")}, options);
  EXPECT_NE(host.status, 0);
  EXPECT_FALSE(host.timedOut);
  EXPECT_NE(host.err.find("zyvel-samples: "), std::string::npos) << host.err;

  Background directory;
  ASSERT_TRUE(directory.start({bin("zyvel-directoryd"), "--socket", socket}, {env},
                              dir.file("directory.log"), Background::Ready::kFlag));
  r = run({bin("olvet"), "list"}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Found 0 services:\n");
  EXPECT_EQ(directory.stop(SIGTERM), 0);
  // A clean stop takes its socket with it.
  EXPECT_FALSE(pathExists(socket));
}

}  // namespace
}  // namespace zyvel::test
