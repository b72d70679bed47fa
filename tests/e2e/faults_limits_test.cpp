// SPDX-License-Identifier: MIT
// Limits and access end to end: oversized frames, descriptor limits, who may register, and
// what others may do with a session's files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>

#include "Eventually.h"
#include "RawClient.h"
#include "Session.h"
#include "Subprocess.h"
#include "Wire.h"
#include "zyvel/ipc.h"

namespace zyvel::test {
namespace {

struct Oversized {
  const char* name;
  bool toHost;
  uint32_t claimed;
};

void PrintTo(const Oversized& c, std::ostream* os) { *os << c.name; }

class OversizedFrame : public testing::TestWithParam<Oversized> {};

// A length beyond the maximum closes the connection before any of it is stored: the server's
// peak memory does not follow the claim.
TEST_P(OversizedFrame, RefusedBeforeAllocating) {
  Session session;
  ASSERT_TRUE(session.start()) << session.log();
  pid_t server = GetParam().toHost ? session.samples().pid() : session.directory().pid();
  std::string path = GetParam().toHost ? session.hostSocket() : session.socket();
  long peakBefore = statusKb(server, "VmHWM");
  ASSERT_GT(peakBefore, 0);

  RawClient client;
  ASSERT_TRUE(client.connect(path));
  // The header and the start of a body; the rest would never come.
  const std::string headerStart = requestFrame(1, 0, "").substr(kLengthBytes, 9);
  ASSERT_TRUE(client.send(u32le(GetParam().claimed) + headerStart));
  EXPECT_TRUE(client.closedByPeer());

  long peakAfter = statusKb(server, "VmHWM");
  EXPECT_LT(peakAfter - peakBefore, 8 * 1024) << "kB grown";
  RunResult r = session.olvet({"call", "sample.echo", "1", "i32", "7"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Result: Parcel(i32 7)\n");
}

// One byte more than a request of the largest parcel.
constexpr uint32_t kJustOver = kMaxParcelBytes + kRequestHeaderBytes + 1;

INSTANTIATE_TEST_SUITE_P(Claims, OversizedFrame,
                         testing::Values(Oversized{"DirectoryFourGiB", false, 0xFFFFFFFFu},
                                         Oversized{"DirectoryJustOver", false, kJustOver},
                                         Oversized{"HostFourGiB", true, 0xFFFFFFFFu},
                                         Oversized{"HostJustOver", true, kJustOver}),
                         [](const auto& info) { return std::string(info.param.name); });

// Any reply at all: the connection is served. (A host has no object 0 and answers NOT_FOUND.)
bool answers(RawClient& client) {
  int32_t status = -1;
  std::string reply;
  return client.send(directoryRequest(1, pString16(u"sample.echo"))) &&
         client.readReply(&status, &reply);
}

class DescriptorLimit : public testing::TestWithParam<bool> {};

// Out of descriptors before its connection bound, a server refuses the newcomers, keeps serving
// the others, and waits rather than spins.
TEST_P(DescriptorLimit, NewcomersAreRefused) {
  const bool host = GetParam();
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker reads an object's type through a pipe of its own: at the
  // limit it gets no descriptors for one and takes a sound object for a broken one.
  GTEST_SKIP() << "the sanitizer's type checks need descriptors of their own";
#endif
  Session session;
  ASSERT_TRUE(host ? session.start() : session.startDirectory()) << session.log();
  pid_t server = host ? session.samples().pid() : session.directory().pid();
  std::string path = host ? session.hostSocket() : session.socket();
  rlimit low = {64, 64};
  ASSERT_EQ(prlimit(server, RLIMIT_NOFILE, &low, nullptr), 0);

  std::vector<RawClient> served;
  size_t refused = 0;
  for (int i = 0; i < 100; ++i) {
    RawClient client;
    ASSERT_TRUE(client.connect(path));
    if (answers(client)) {
      EXPECT_EQ(refused, 0u) << "served after a refusal, with nothing closed in between";
      served.push_back(std::move(client));
    } else {
      ++refused;
    }
  }
  ASSERT_GT(served.size(), 8u);
  EXPECT_GT(refused, 0u);
  EXPECT_TRUE(eventually([&] { return allThreadsAsleep(server); }))
      << "the server keeps running with nothing to do";
  EXPECT_TRUE(answers(served.front()));
  EXPECT_TRUE(answers(served.back()));

  served.resize(served.size() - 8);
  EXPECT_TRUE(eventually([&] {
    RawClient next;
    return next.connect(path) && answers(next);
  }));
  std::vector<std::string> args = {"list"};
  if (host) args = {"call", "sample.echo", "1", "i32", "3"};
  RunResult r = session.olvet(args);
  EXPECT_EQ(r.status, 0) << r.err << session.log();
  EXPECT_EQ((host ? session.samples() : session.directory()).stop(SIGTERM), 0) << session.log();
}

INSTANTIATE_TEST_SUITE_P(Servers, DescriptorLimit, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Host" : "Directory"; });

class Probe final : public LocalVorrel {
 public:
  Probe() : LocalVorrel(String16("zyvel.test.IProbe")) {}

 protected:
  status_t onInvoke(uint32_t, const Parcel&, Parcel*, uint32_t) override { return OK; }
};

// The outcomes of the other user's attempts, as its exit status.
enum Outcome { kDenied = 0, kNoManager = 3, kCannotFind = 4, kCannotList = 5, kAllowed = 6 };

TEST(Access, RegistrationFromAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Session session;
  ASSERT_TRUE(session.start()) << session.log();
  // Open the session to everyone, as a directory serving a whole machine would be: the user may
  // reach the socket and make its own host socket in the folder.
  ASSERT_EQ(chmod(session.folder().path().c_str(), 01777), 0);
  ASSERT_EQ(chmod(session.socket().c_str(), 0666), 0);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    setenv(kServiceManagerEnv, session.socket().c_str(), 1);
    sp<ServiceDirectory> directory = defaultServiceManager();
    if (!directory) _exit(kNoManager);
    // Anyone who reaches the socket may find and list.
    if (!directory->findService(String16("sample.echo"))) _exit(kCannotFind);
    if (directory->serviceNames().size() < 6) _exit(kCannotList);
    status_t added = directory->registerService(String16("intruder"), make<Probe>());
    status_t removed = directory->unregisterService(String16("sample.echo"));
    _exit(added == PERMISSION_DENIED && removed == PERMISSION_DENIED ? kDenied : kAllowed);
  }
  int ws = 0;
  ASSERT_TRUE(eventually([&] { return waitpid(child, &ws, WNOHANG) == child; }));
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), kDenied);

  RunResult check = session.olvet({"check", "intruder"});
  EXPECT_EQ(check.out, "Service intruder: not found\n");
  EXPECT_EQ(session.olvet({"check", "sample.echo"}).out, "Service sample.echo: found\n");
  // Registrations are logged with the peer's credentials.
  std::string line =
      "added sample.echo (pid " + std::to_string(session.samples().pid()) + ", uid 0)";
  EXPECT_NE(session.log().find(line), std::string::npos) << session.log();
}

TEST(Access, SessionFolderAndSocketsAreNotWritableByOthers) {
  RunOptions options;
  options.timeoutMs = 60000;
  RunResult r = run({bin("zyvel-session"), "--", "sh", "-c",
                     "d=$(dirname \"$ZYVEL_SERVICE_MANAGER\"); stat -c '%a %F %n' \"$d\" \"$d\"/*"},
                    options);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  int sockets = 0;
  bool folder = false;
  while (std::getline(lines, line)) {
    unsigned mode = std::stoul(line.substr(0, line.find(' ')), nullptr, 8);
    if (line.find(" directory ") != std::string::npos) {
      folder = true;
      EXPECT_EQ(mode, 0700u) << line;
    } else {
      EXPECT_EQ(mode & 0022u, 0u) << "writable by others: " << line;
      if (line.find(" socket ") != std::string::npos) ++sockets;
    }
  }
  EXPECT_TRUE(folder) << r.out;
  EXPECT_GE(sockets, 2) << r.out;  // the directory's and the host's
}

}  // namespace
}  // namespace zyvel::test
