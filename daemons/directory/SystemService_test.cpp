// SPDX-License-Identifier: MIT
#include "SystemService.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>

#include "Folder.h"

namespace zyvel {
namespace {

// Checks the daemon's side of the service manager's protocol: counting handed sockets, announcing
// readiness, reading a socket's path and becoming the listener that peers see. The counting runs
// over a table of variable values, while the other tests use real Unix sockets and, for the
// listener, a forked child in the manager's role. Several tests change this process's environment,
// which they share, so each variable set has to be gone again before the next test.
struct HandedCase {
  const char* name;
  const char* listenPid;  // "self" for this process's pid
  const char* listenFds;
  int count;
};

void PrintTo(const HandedCase& c, std::ostream* os) { *os << c.name; }

class HandedSockets : public testing::TestWithParam<HandedCase> {};

TEST_P(HandedSockets, AreCountedOnlyForThisProcess) {
  const HandedCase& c = GetParam();
  // A fixed pid lets the table hold plain strings: "self" becomes "4242", and "4241" is a
  // neighbour that must not match.
  constexpr pid_t kSelf = 4242;
  const char* pid =
      c.listenPid != nullptr && strcmp(c.listenPid, "self") == 0 ? "4242" : c.listenPid;
  EXPECT_EQ(handedSocketCount(pid, c.listenFds, kSelf), c.count);
}

// A bad pid and a bad count end differently: "42x" reads as -1, which is not 4242, so the sockets
// are another's and the result is 0. Once the pid matches, a count that is no number gives -1.
// 99999999999 is refused as soon as its digits pass INT32_MAX, before the value could overflow.
INSTANTIATE_TEST_SUITE_P(
    Variables, HandedSockets,
    testing::Values(HandedCase{"One", "self", "1", 1}, HandedCase{"Two", "self", "2", 2},
                    HandedCase{"None", "self", "0", 0}, HandedCase{"Unset", nullptr, nullptr, 0},
                    HandedCase{"NoPid", nullptr, "1", 0}, HandedCase{"NoCount", "self", nullptr, 0},
                    HandedCase{"AnotherProcess", "4241", "1", 0},
                    HandedCase{"PidNotANumber", "42x", "1", 0},
                    HandedCase{"CountNotANumber", "self", "one", -1},
                    HandedCase{"NegativeCount", "self", "-1", -1},
                    HandedCase{"EmptyCount", "self", "", -1},
                    HandedCase{"HugeCount", "self", "99999999999", -1}),
    [](const auto& info) { return info.param.name; });

TEST(HandedSockets, AreTakenFromTheEnvironmentOnce) {
  // takeHandedSockets compares with getpid(), so the real pid is needed here.
  const std::string self = std::to_string(getpid());
  setenv("LISTEN_PID", self.c_str(), 1);
  setenv("LISTEN_FDS", "1", 1);
  setenv("LISTEN_FDNAMES", "directory", 1);
  EXPECT_EQ(takeHandedSockets(), 1);
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
    EXPECT_EQ(getenv(name), nullptr) << name;
  }
  // The first call removed the variables, so nothing is left to claim.
  EXPECT_EQ(takeHandedSockets(), 0);
}

// A datagram socket standing in for the service manager's, at a path or an abstract name.
class FakeNotifySocket : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    // Runs even when SetUp failed before the socket was made, and fd_ is still -1 then.
    if (fd_ >= 0) close(fd_);
    unsetenv("NOTIFY_SOCKET");
  }

  // Binds the socket at `name` ('@' for an abstract one) and names it in NOTIFY_SOCKET.
  void bindAt(const std::string& name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(name.size(), sizeof(address.sun_path));
    memcpy(address.sun_path, name.data(), name.size());
    // No terminating NUL is counted. For an abstract name each counted byte is part of the name,
    // so this length must equal the one notifyReady sends to: "@ab" is three bytes, the first
    // turned into NUL.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0) << strerror(errno);
    // Comes last because a failed ASSERT leaves only this helper: the variable stays unset, and
    // the test then fails on the missing datagram.
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
  }

  // The next datagram, within a bound; empty when none came.
  std::string received() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return "";
    char buffer[256];
    // poll has already waited, up to 10 seconds, so this read need not block.
    ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
  }

  test::Folder folder_;
  int fd_ = -1;
};

TEST_F(FakeNotifySocket, HearsReadyAtAPath) {
  bindAt(folder_.file("notify"));
  EXPECT_EQ(notifyReady(), 0);
  EXPECT_EQ(received(), "READY=1");
}

TEST_F(FakeNotifySocket, HearsReadyAtAnAbstractName) {
  // Abstract names have no folder to keep them apart, so the pid separates test runs going on at
  // the same time.
  bindAt("@zyvel-notify-test/" + std::to_string(getpid()));
  EXPECT_EQ(notifyReady(), 0);
  EXPECT_EQ(received(), "READY=1");
}

TEST_F(FakeNotifySocket, NobodyToTellIsNoFailure) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(notifyReady(), 0);
  setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_EQ(notifyReady(), 0);
}

TEST_F(FakeNotifySocket, AManagerThatIsNotThereIsAnError) {
  struct Case {
    std::string value;
    int error;
  };
  // Only the first case reaches sendto, which finds no such path. The next two start with neither
  // '/' nor '@', and the last has 201 bytes, more than sun_path holds; these are refused before a
  // socket is opened.
  const Case cases[] = {
      {folder_.file("missing"), ENOENT},
      {"relative/notify", EAFNOSUPPORT},
      {"vsock:2:1234", EAFNOSUPPORT},
      {"/" + std::string(200, 'x'), ENAMETOOLONG},
  };
  for (const Case& c : cases) {
    setenv("NOTIFY_SOCKET", c.value.c_str(), 1);
    EXPECT_EQ(notifyReady(), c.error) << c.value;
  }
}

TEST(BoundPath, NamesAListenersPathAndNothingElse) {
  test::Folder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string path = folder.file("socket");
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string found;
  EXPECT_TRUE(boundPath(fd, &found));
  EXPECT_EQ(found, path);

  // An unbound Unix socket reports its family and no path bytes, so the length check in boundPath
  // turns it down.
  int unbound = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  found = "kept";
  EXPECT_FALSE(boundPath(unbound, &found));
  EXPECT_FALSE(boundPath(STDIN_FILENO, &found)) << "not a socket";
  EXPECT_FALSE(boundPath(-1, &found));
  close(unbound);
  close(fd);
}

// The pid a connecting peer sees at a socket another process listened on first, as the service
// manager does, and after the daemon listens on it again.
TEST(ListenAsOwn, MakesThisProcessTheListenerPeersSee) {
  test::Folder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string path = folder.file("socket");
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const pid_t manager = fork();
  ASSERT_GE(manager, 0);
  // The child shares the bound socket, so its listen() records the child's credentials. _exit
  // skips the exit handlers and buffered output copied from the test process.
  if (manager == 0) _exit(listen(fd, 16) == 0 ? 0 : 1);
  int status = -1;
  // Waiting makes sure that the child has listened before anyone connects; the socket lives on
  // through the parent's descriptor.
  ASSERT_EQ(waitpid(manager, &status, 0), manager);
  ASSERT_EQ(status, 0);
  // Connects anew on each call, since a connection keeps the credentials it was given when made.
  // Nobody accepts: waiting in the listen queue is enough for connect to succeed. A failure gives
  // -1, which matches no process.
  auto listenerSeen = [&] {
    const int peer = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
      credentials.pid = -1;
    }
    close(peer);
    return credentials.pid;
  };
  EXPECT_EQ(listenerSeen(), manager);
  EXPECT_EQ(listenAsOwn(fd), 0);
  EXPECT_EQ(listenerSeen(), getpid());
  const int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(listenAsOwn(file), ENOTSOCK);
  close(file);
  close(fd);
}

}  // namespace
}  // namespace zyvel
