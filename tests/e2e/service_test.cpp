// SPDX-License-Identifier: MIT
// The directory as the machine's service, end to end: hosts that outlive a directory, socket
// modes whatever the umask, the registration policy with a second user, readiness and socket
// activation as a service manager does them, host endpoints that another user cannot take or
// fake, and two directories started at once on one stale socket.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <ostream>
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

namespace zyvel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const std::string& kListing = kSamplesListing;
const std::string kEchoed = "Result: Parcel(i32 7)\n";
constexpr uid_t kNobody = 65534;
// How a service manager would start a program as nobody, and how these tests do.
const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};

std::string helper() { return testBin("service_helper"); }

// The state letter of a process ('R', 'S', 'T' for stopped...); 0 when it is gone.
char processState(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

RunResult olvetAt(const std::string& socket, const std::vector<std::string>& args) {
  return runOlvet({std::string(kServiceManagerEnv) + "=" + socket}, args);
}

std::vector<std::string> asNobody(std::vector<std::string> argv) {
  argv.insert(argv.begin(), kAsNobody.begin(), kAsNobody.end());
  return argv;
}

// The permission bits of a file; -1 when it is not there.
int modeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The endpoint and object id the directory at `socket` gives for `name`; empty when none.
std::string endpointOf(const std::string& socket, const std::u16string& name) {
  RawClient client;
  if (!client.connect(socket)) return "";
  if (!client.send(directoryRequest(kDirectoryFind, pString16(name)))) return "";
  int32_t status = -1;
  std::string parcel, endpoint;
  uint64_t id = 0;
  if (!client.readReply(&status, &parcel) || status != OK || !readObject(parcel, &endpoint, &id)) {
    return "";
  }
  return endpoint;
}

// Tests that play a second user: as root they start programs as nobody; otherwise they skip.
class AsNobody : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start programs as nobody (setpriv)";
    RunResult probe = run(asNobody({bin("zyvel-directoryd"), "--version"}));
    if (probe.status != 0) {
      GTEST_SKIP() << "nobody cannot run " << bin("zyvel-directoryd")
                   << " with setpriv: " << probe.err;
    }
    ASSERT_FALSE(folder_.path().empty());
  }

  // A directory of root's at `socket`, with `args` besides.
  void startDirectory(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {bin("zyvel-directoryd"), "--socket", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(
        directory_.start(argv, {env()}, folder_.file("directory.log"), Background::Ready::kFlag))
        << directory_.log();
  }

  std::string env() const { return std::string(kServiceManagerEnv) + "=" + socket_; }

  RunResult runWithDirectory(const std::vector<std::string>& argv) {
    RunOptions options;
    options.setEnv = {env()};
    options.timeoutMs = 30000;
    return run(argv, options);
  }

  Folder folder_;
  const std::string socket_ = folder_.file("service-manager");
  Background directory_;
};

// --- Hosts outlive their directory ---------------------------------------------------------

// A host registers its names again, in the background, with a directory started afresh at the
// same socket. The library promises that within its retry of 100 ms plus the registrations'
// round trips: the second here is a bound on that promise, not a measure of speed.
constexpr int kBackWithinMs = 1000;

struct Restart {
  const char* name;
  int signal;  // how the directory ends: killed, or stopped and its socket removed
};

void PrintTo(const Restart& c, std::ostream* os) { *os << c.name; }

class DirectoryRestart : public testing::TestWithParam<Restart> {};

TEST_P(DirectoryRestart, EverySampleIsBackWithinASecond) {
  Session session;
  ASSERT_TRUE(session.start()) << session.log();
  const int ended = GetParam().signal == SIGKILL ? 128 + SIGKILL : 0;
  for (int round = 1; round <= 3; ++round) {
    ASSERT_EQ(session.directory().stop(GetParam().signal), ended) << session.log();
    ASSERT_TRUE(session.startDirectory()) << session.log();
    const long long started = monotonicMs();
    RunResult list, call;
    const bool back = eventually(
        [&] {
          list = olvetAt(session.socket(), {"list"});
          if (list.out != kListing) return false;
          call = olvetAt(session.socket(), {"call", "sample.echo", "1", "i32", "7"});
          return call.status == 0 && call.out == kEchoed;
        },
        kBackWithinMs);
    EXPECT_TRUE(back) << "round " << round << ", " << monotonicMs() - started
                      << " ms after the directory answered:\n"
                      << list.out << list.err << call.out << call.err << session.log();
  }
  EXPECT_EQ(session.samples().wait(0), -1) << "the host goes on serving";
}

INSTANTIATE_TEST_SUITE_P(Ends, DirectoryRestart,
                         testing::Values(Restart{"Killed", SIGKILL}, Restart{"Stopped", SIGTERM}),
                         [](const auto& info) { return info.param.name; });

// The directory goes while the host is in a call to it, on the very connection that carried its
// names: the names come back all the same.
TEST(DirectoryRestart, AHostInACallToItRegistersAgain) {
  Session session;
  ASSERT_TRUE(session.startDirectory()) << session.log();
  Background host;
  ASSERT_TRUE(host.start({helper(), "busy-host", "test.busy"}, {session.env()},
                         session.folder().file("host.log"), Background::Ready::kLine))
      << host.log();
  const pid_t directory = session.directory().pid();
  ASSERT_EQ(kill(directory, SIGSTOP), 0);
  // Stopped, the directory answers no more: once every thread of the host sleeps, its lookup
  // waits for a reply that will not come.
  EXPECT_TRUE(eventually([&] { return processState(directory) == 'T'; })) << "not stopped";
  EXPECT_TRUE(eventually([&] { return allThreadsAsleep(host.pid()); })) << "the host spins";
  ASSERT_EQ(session.directory().stop(SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(session.startDirectory()) << session.log();
  RunResult check;
  EXPECT_TRUE(eventually(
      [&] {
        check = olvetAt(session.socket(), {"check", "test.busy"});
        return check.out == "Service test.busy: found\n";
      },
      kBackWithinMs))
      << check.out << check.err << host.log() << session.log();
}

// --- Socket modes ----------------------------------------------------------------------------

struct ModeCase {
  const char* name;
  const char* umask;
  const char* option;  // --socket-mode's value; empty for the default
  int directoryMode;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class SocketModes : public testing::TestWithParam<ModeCase> {};

// The directory's socket has the mode asked for whatever the umask, and a host's endpoint the
// mode of the directory's socket.
TEST_P(SocketModes, AreTheOnesAskedForWhateverTheUmask) {
  const ModeCase& c = GetParam();
  Folder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string socket = folder.file("service-manager");
  const std::string underUmask = std::string("umask ") + c.umask + "; exec \"$0\" \"$@\"";
  std::vector<std::string> argv = {"sh",       "-c",  underUmask, bin("zyvel-directoryd"),
                                   "--socket", socket};
  if (*c.option != '\0') argv.insert(argv.end(), {"--socket-mode", c.option});
  const std::string env = std::string(kServiceManagerEnv) + "=" + socket;
  Background directory, samples;
  ASSERT_TRUE(directory.start(argv, {}, folder.file("directory.log"), Background::Ready::kFlag))
      << directory.log();
  ASSERT_TRUE(samples.start({"sh", "-c", underUmask, bin("zyvel-samples")}, {env},
                            folder.file("samples.log"), Background::Ready::kFlag))
      << samples.log();

  EXPECT_EQ(modeOf(socket), c.directoryMode) << std::oct << modeOf(socket);
  const std::string host = folder.file(hostEndpointIn(folder.path(), samples.pid()));
  EXPECT_EQ(modeOf(host), c.directoryMode & 0666) << std::oct << modeOf(host);
  EXPECT_EQ(olvetAt(socket, {"call", "sample.echo", "1", "i32", "7"}).out, kEchoed);
}

INSTANTIATE_TEST_SUITE_P(
    Umasks, SocketModes,
    testing::Values(ModeCase{"DefaultUnderNone", "000", "", 0666},
                    ModeCase{"DefaultUnderPrivate", "077", "", 0666},
                    ModeCase{"PrivateUnderNone", "000", "0600", 0600},
                    ModeCase{"PrivateUnderPrivate", "077", "600", 0600},
                    ModeCase{"GroupUnderNone", "000", "0660", 0660},
                    ModeCase{"GroupUnderPrivate", "077", "0660", 0660},
                    // Only read and write mean anything for a socket; a host takes no more.
                    ModeCase{"ExecuteBitsUnderNone", "000", "0777", 0777}),
    [](const auto& info) { return info.param.name; });

// A session's directory and host are its user's alone, even where the umask gives away all.
TEST(SocketModes, ASessionsSocketsArePrivate) {
  RunResult r =
      run({"sh", "-c", "umask 000; exec \"$0\" \"$@\"", bin("zyvel-session"), "--", "sh", "-c",
           "d=$(dirname \"$ZYVEL_SERVICE_MANAGER\"); stat -c %a \"$ZYVEL_SERVICE_MANAGER\" "
           "\"$d\"/host-*"},
          {.timeoutMs = 60000});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "600\n600\n");
}

struct BadOption {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};

void PrintTo(const BadOption& c, std::ostream* os) { *os << c.name; }

class DirectoryOptions : public testing::TestWithParam<BadOption> {};

TEST_P(DirectoryOptions, RefuseWhatTheyCannotTake) {
  std::vector<std::string> argv = {bin("zyvel-directoryd")};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  RunResult r = run(argv, {.timeoutMs = 30000});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, std::string("zyvel-directoryd: ") + GetParam().message + "\n");
  EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Words, DirectoryOptions,
    testing::Values(
        BadOption{"ModeNotOctal",
                  {"--socket-mode", "0680"},
                  "--socket-mode '0680' is not an octal mode from 0 to 0777"},
        BadOption{"ModeTooLarge",
                  {"--socket-mode", "01666"},
                  "--socket-mode '01666' is not an octal mode from 0 to 0777"},
        BadOption{"ModeEmpty",
                  {"--socket-mode", ""},
                  "--socket-mode '' is not an octal mode from 0 to 0777"},
        BadOption{"ModeWords",
                  {"--socket-mode", "u+rw"},
                  "--socket-mode 'u+rw' is not an octal mode from 0 to 0777"},
        BadOption{"AllowWithoutPattern", {"--allow", "root"}, "--allow 'root': not USER:PATTERN"},
        BadOption{"AllowUnknownUser",
                  {"--allow", "zyvel-no-such-user:x"},
                  "--allow 'zyvel-no-such-user:x': no user named zyvel-no-such-user"},
        BadOption{"AllowStarInside",
                  {"--allow", "0:a*b"},
                  "--allow '0:a*b': a '*' may only end the pattern"},
        BadOption{"AllowNoValue", {"--allow"}, "option '--allow' needs a value"}),
    [](const auto& info) { return info.param.name; });

// --- The registration policy, with a second user ----------------------------------------------

class Policy : public AsNobody {
 protected:
  void SetUp() override {
    AsNobody::SetUp();
    if (IsSkipped()) return;
    // Nobody reaches the socket, and makes its endpoints where the namespace holds them.
    ASSERT_EQ(chmod(folder_.path().c_str(), 0755), 0);
    startDirectory({"--allow", "nobody:test.allowed.*", "--allow", "65534:test.exact"});
  }

  // What registering `name` as nobody answers.
  std::string addAsNobody(const std::string& name) {
    RunResult r = runWithDirectory(asNobody({testBin("platform_client"), "add", name}));
    return r.status == 0 ? r.out : "status " + std::to_string(r.status) + ": " + r.err;
  }
};

TEST_F(Policy, AllowsTheNamesItGivesAnotherUserAndLogsEachRefusal) {
  struct Case {
    const char* name;
    const char* answer;
  };
  const Case cases[] = {
      {"test.allowed.one", "OK\n"},
      {"test.allowed.", "OK\n"},
      {"test.exact", "OK\n"},
      {"test.exact.more", "PERMISSION_DENIED\n"},
      {"test.allowe", "PERMISSION_DENIED\n"},
      {"sample.echo", "PERMISSION_DENIED\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(addAsNobody(c.name), c.answer) << c.name;

  const std::string log = directory_.log();
  EXPECT_THAT(log, HasSubstr("added test.allowed.one (pid "));
  EXPECT_THAT(log, HasSubstr(", uid 65534)\n"));
  for (const char* refused : {"test.exact.more", "test.allowe", "sample.echo"}) {
    EXPECT_THAT(log, MatchesRegex("(.*\n)?zyvel-directoryd: refused " + std::string(refused) +
                                  " \\(pid [0-9]+, uid 65534\\): the policy does not allow this "
                                  "user the name\n(.*\n)?"))
        << log;
  }
  // Root, and the directory's own user, are not bound by it.
  EXPECT_EQ(runWithDirectory({testBin("platform_client"), "add", "sample.echo"}).out, "OK\n");
}

TEST_F(Policy, AHostRefusedANameSaysWhy) {
  RunResult r = runWithDirectory(asNobody({bin("zyvel-samples")}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zyvel-samples: cannot register sample.counter with the directory at " +
                       socket_ +
                       ": the directory's policy does not allow this user (uid 65534) the name\n");
  EXPECT_THAT(directory_.log(), HasSubstr("refused sample.counter (pid "));
}

// --- Readiness and socket activation -------------------------------------------------------

// A datagram socket where a service manager waits to hear that a service is ready.
class NotifySocket {
 public:
  // At `path`, or at an abstract name when it begins with '@'.
  explicit NotifySocket(const std::string& path) : name_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof address.sun_path) return;
    memcpy(address.sun_path, path.data(), path.size());
    if (path[0] == '@') address.sun_path[0] = '\0';
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return bound_; }
  std::string env() const { return "NOTIFY_SOCKET=" + name_; }
  // The next datagram within `timeoutMs`; empty when none came.
  std::string next(int timeoutMs = 30000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return "";
    char buffer[512];
    ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

struct NotifyCase {
  const char* name;
  bool abstract;
};

void PrintTo(const NotifyCase& c, std::ostream* os) { *os << c.name; }

class Readiness : public testing::TestWithParam<NotifyCase> {};

TEST_P(Readiness, IsToldToTheServiceManagerOnceTheDirectoryAnswers) {
  Folder folder;
  ASSERT_FALSE(folder.path().empty());
  NotifySocket manager(GetParam().abstract ? "@zyvel-test-notify/" + std::to_string(getpid())
                                           : folder.file("notify"));
  ASSERT_TRUE(manager.bound());
  const std::string socket = folder.file("service-manager");
  Background directory;
  ASSERT_TRUE(directory.start({bin("zyvel-directoryd"), "--socket", socket}, {manager.env()},
                              folder.file("directory.log"), Background::Ready::kNone));
  EXPECT_EQ(manager.next(), "READY=1") << directory.log();
  // Ready means answering: the very next client is served.
  EXPECT_EQ(olvetAt(socket, {"list"}).out, "Found 0 services:\n");
  EXPECT_EQ(manager.next(0), "") << "one datagram";
  EXPECT_EQ(directory.stop(SIGTERM), 0);
  EXPECT_EQ(directory.log(), "");
}

INSTANTIATE_TEST_SUITE_P(Sockets, Readiness,
                         testing::Values(NotifyCase{"AtAPath", false},
                                         NotifyCase{"AtAnAbstractName", true}),
                         [](const auto& info) { return info.param.name; });

TEST(Readiness, AServiceManagerThatIsGoneIsSaidAndServedAnyway) {
  Folder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string socket = folder.file("service-manager");
  Background directory;
  ASSERT_TRUE(directory.start({bin("zyvel-directoryd"), "--socket", socket},
                              {"NOTIFY_SOCKET=" + folder.file("gone")},
                              folder.file("directory.log"), Background::Ready::kFlag));
  EXPECT_EQ(olvetAt(socket, {"list"}).out, "Found 0 services:\n");
  EXPECT_EQ(directory.stop(SIGTERM), 0);
  EXPECT_EQ(directory.log(),
            "zyvel-directoryd: cannot tell NOTIFY_SOCKET that it is ready: No such file or "
            "directory\n");
}

// The directory started as a service manager starts it: its socket made beforehand, handed over
// as descriptor 3, readiness told on NOTIFY_SOCKET.
TEST(SocketActivation, ServesTheSocketItIsHandedAndLeavesItThere) {
  Folder folder;
  ASSERT_FALSE(folder.path().empty());
  NotifySocket manager(folder.file("notify"));
  ASSERT_TRUE(manager.bound());
  const std::string socket = folder.file("service-manager");
  const std::string env = std::string(kServiceManagerEnv) + "=" + socket;
  Background directory, samples;
  // No --socket: the directory learns where it answers from the socket itself.
  ASSERT_TRUE(directory.start({helper(), "activate", socket, "0640", bin("zyvel-directoryd")},
                              {manager.env(), env}, folder.file("directory.log"),
                              Background::Ready::kNone));
  ASSERT_EQ(manager.next(), "READY=1") << directory.log();
  ASSERT_TRUE(samples.start({bin("zyvel-samples")}, {env}, folder.file("samples.log"),
                            Background::Ready::kFlag))
      << samples.log();
  EXPECT_EQ(olvetAt(socket, {"list"}).out, kListing);
  EXPECT_EQ(olvetAt(socket, {"call", "sample.echo", "1", "i32", "7"}).out, kEchoed);
  // The service manager's mode, not the directory's default; and a host takes it.
  EXPECT_EQ(modeOf(socket), 0640);
  EXPECT_EQ(modeOf(folder.file(hostEndpointIn(folder.path(), samples.pid()))), 0640);
  EXPECT_FALSE(pathExists(socket + ".lock")) << "the service manager guards its own socket";

  EXPECT_EQ(samples.stop(SIGTERM), 0);
  EXPECT_EQ(directory.stop(SIGTERM), 0);
  EXPECT_TRUE(pathExists(socket)) << "the socket is the service manager's to remove";
  EXPECT_THAT(directory.log(), HasSubstr("added sample.echo"));
}

// What a service manager may hand over wrongly, and one whose sockets are another process's.
struct Handed {
  const char* name;
  const char* listenFds;
  const char* listenPid;          // "self": the directory's own pid
  bool socket;                    // descriptor 3 is a listening socket at the session's socket path
  const char* otherSocketOption;  // --socket elsewhere than the socket handed over, or empty
  const char* message;
};

void PrintTo(const Handed& c, std::ostream* os) { *os << c.name; }

class SocketActivationRefuses : public testing::TestWithParam<Handed> {};

TEST_P(SocketActivationRefuses, WhatItCannotServe) {
  const Handed& c = GetParam();
  Folder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string socket = folder.file("service-manager");
  std::vector<std::string> argv;
  if (c.socket) argv = {helper(), "activate", socket, "0666"};
  // LISTEN_PID is the directory's own pid: that of the shell that becomes it.
  const std::string pid = std::strcmp(c.listenPid, "self") == 0 ? "$$" : c.listenPid;
  argv.insert(argv.end(), {"/bin/sh", "-c",
                           std::string("LISTEN_PID=") + pid + " LISTEN_FDS=" + c.listenFds +
                               " exec \"$0\" \"$@\"" + (c.socket ? "" : " 3</dev/null"),
                           bin("zyvel-directoryd")});
  if (*c.otherSocketOption != '\0') argv.insert(argv.end(), {"--socket", folder.file("other")});
  RunResult r = run(argv, {.timeoutMs = 30000});
  EXPECT_EQ(r.status, 1);
  std::string message = c.message;
  for (size_t at; (at = message.find("FOLDER")) != std::string::npos;) {
    message.replace(at, 6, folder.path());
  }
  EXPECT_EQ(r.err, "zyvel-directoryd: " + message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Variables, SocketActivationRefuses,
    testing::Values(
        Handed{"TwoSockets", "2", "self", true, "",
               "the service manager handed over 2 sockets; it serves one"},
        Handed{"NoCount", "x", "self", true, "", "LISTEN_FDS is not a count of sockets"},
        Handed{"NotASocket", "1", "self", false, "",
               "the service manager handed over no Unix socket at a path (descriptor 3)"},
        Handed{"ElsewhereThanTheOption", "1", "self", true, "yes",
               "the service manager handed over a socket at FOLDER/service-manager, not at "
               "FOLDER/other (--socket)"}),
    [](const auto& info) { return info.param.name; });

TEST(SocketActivation, SocketsForAnotherProcessAreNotTaken) {
  Folder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string socket = folder.file("service-manager");
  Background directory;
  // Descriptor 3 is the readiness pipe here: taken for a socket, it would fail.
  ASSERT_TRUE(directory.start({bin("zyvel-directoryd"), "--socket", socket},
                              {"LISTEN_PID=1", "LISTEN_FDS=1"}, folder.file("directory.log"),
                              Background::Ready::kFlag))
      << directory.log();
  EXPECT_EQ(olvetAt(socket, {"list"}).out, "Found 0 services:\n");
  EXPECT_EQ(directory.stop(SIGTERM), 0);
  EXPECT_FALSE(pathExists(socket)) << "a socket of its own is removed";
}

// --- Endpoints nobody can take or fake -------------------------------------------------------

// A host of another user, allowed its names, under a directory whose folder it may not write:
// its endpoint is an abstract socket, which clients reach all the same.
TEST_F(AsNobody, AHostThatMayNotWriteTheFolderServesFromAnAbstractEndpoint) {
  ASSERT_EQ(chmod(folder_.path().c_str(), 0755), 0);
  startDirectory({"--allow", "nobody:sample.*"});
  ASSERT_EQ(modeOf(socket_), 0666);
  Background samples;
  ASSERT_TRUE(samples.start(asNobody({bin("zyvel-samples")}), {env()}, folder_.file("samples.log"),
                            Background::Ready::kFlag))
      << samples.log() << directory_.log();

  const std::string endpoint = endpointOf(socket_, u"sample.echo");
  EXPECT_TRUE(isHostEndpoint(endpoint, samples.pid(), true)) << endpoint;
  RunResult call = olvetAt(socket_, {"call", "sample.echo", "1", "i32", "7"});
  EXPECT_EQ(call.out, kEchoed) << call.err;
  EXPECT_EQ(call.status, 0);
  EXPECT_EQ(olvetAt(socket_, {"list"}).out, kListing);
  for (const std::string& entry : folder_.entries()) {
    EXPECT_EQ(entry.rfind("host-", 0), std::string::npos) << "a file endpoint: " << entry;
  }
}

// A host held back until its pid is known, so that another user can take its endpoint names
// first: a shell that waits on a fifo, then becomes the host and says it is ready on another.
class HeldHost {
 public:
  explicit HeldHost(const Folder& folder)
      : gate_(folder.file("gate")), ready_(folder.file("ready")), log_(folder.file("host.log")) {}
  ~HeldHost() {
    if (readyFd_ >= 0) close(readyFd_);
  }

  bool start(const std::string& env) {
    if (mkfifo(gate_.c_str(), 0600) != 0 || mkfifo(ready_.c_str(), 0600) != 0) return false;
    // Open before the host may write to it, so that its open does not wait for a reader.
    readyFd_ = open(ready_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return readyFd_ >= 0 &&
           host_.start({"sh", "-c", "read -r go <\"$1\" && exec \"$0\" --ready-fd 3 3>\"$2\"",
                        bin("zyvel-samples"), gate_, ready_},
                       {env}, log_, Background::Ready::kNone);
  }
  pid_t pid() const { return host_.pid(); }
  std::string log() const { return host_.log(); }

  // Lets it go on, and waits until it is ready; false when it ended first.
  bool release(int timeoutMs = 30000) {
    // Read and write: the open never waits, whether or not the shell reads yet.
    int gate = open(gate_.c_str(), O_RDWR | O_CLOEXEC);
    if (gate < 0 || write(gate, "go\n", 3) != 3) return false;
    const long long deadline = monotonicMs() + timeoutMs;
    bool ready = false;
    for (;;) {
      long long left = deadline - monotonicMs();
      pollfd p{readyFd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) < 0) break;
      char byte;
      if ((p.revents & POLLIN) && read(readyFd_, &byte, 1) == 1) ready = true;
      if (ready || (p.revents & POLLHUP)) break;
    }
    close(gate);
    return ready;
  }

 private:
  std::string gate_, ready_, log_;
  int readyFd_ = -1;
  Background host_;
};

struct Squat {
  const char* name;
  int liveNames;  // host-P, host-P.1, ... taken by live listeners of another user
  int fileNames;  // the names after those taken by plain files
};

void PrintTo(const Squat& c, std::ostream* os) { *os << c.name; }

class Squatted : public AsNobody, public testing::WithParamInterface<Squat> {};

// In a folder anyone may write, another user takes every endpoint name of a root host's pid that
// it can tell before the host starts: the host serves under one with random bits nobody could
// tell, and a reference to the squatter's endpoint is refused by the client, as its listener is
// not the process the name says.
TEST_P(Squatted, AHostStillServesAndTheFakeIsRefused) {
  const Squat& c = GetParam();
  ASSERT_EQ(chmod(folder_.path().c_str(), 01777), 0);
  startDirectory({"--allow", "nobody:fake.*"});
  HeldHost host(folder_);
  ASSERT_TRUE(host.start(env()));
  const std::string base = "host-" + std::to_string(host.pid());

  std::vector<std::string> squat = {helper(), "squat", "--register", socket_, "fake.echo", base};
  for (int i = 0; i < c.liveNames + c.fileNames; ++i) {
    std::string name = folder_.file(base);
    if (i != 0) name.append(1, '.').append(std::to_string(i));
    squat.push_back(i < c.liveNames ? name : "file:" + name);
  }
  Background squatter;
  ASSERT_TRUE(
      squatter.start(asNobody(squat), {}, folder_.file("squatter.log"), Background::Ready::kLine))
      << squatter.log();
  EXPECT_EQ(squatter.firstLine(), "ready OK") << "the policy gives nobody fake.*";

  ASSERT_TRUE(host.release()) << host.log() << directory_.log();
  const std::string endpoint = endpointOf(socket_, u"sample.echo");
  EXPECT_TRUE(isHostEndpoint(endpoint, host.pid())) << endpoint;
  RunResult call = olvetAt(socket_, {"call", "sample.echo", "1", "i32", "7"});
  EXPECT_EQ(call.out, kEchoed) << call.err << host.log();
  EXPECT_EQ(olvetAt(socket_, {"list"}).out.substr(0, 17), "Found 7 services:");

  // The squatter's endpoint says it is the host's; the client finds another process there.
  EXPECT_EQ(endpointOf(socket_, u"fake.echo"), base);
  // Refused at once; were it believed, the silent squatter would hold the call to its deadline.
  const std::vector<std::string> quick = {env(), std::string(kCallTimeoutEnv) + "=5"};
  RunResult fake = run({testBin("platform_client"), "call", "fake.echo", "desc"},
                       {.setEnv = quick, .timeoutMs = 30000});
  EXPECT_EQ(fake.out, "PEER_MISMATCH\n") << fake.err;
  RunResult tool = run({bin("olvet"), "call", "fake.echo", "1", "i32", "7"},
                       {.setEnv = quick, .timeoutMs = 30000});
  EXPECT_EQ(tool.err, "olvet: Service fake.echo does not exist\n");
  EXPECT_EQ(tool.status, 10);
}

INSTANTIATE_TEST_SUITE_P(Names, Squatted,
                         testing::Values(Squat{"OneLive", 1, 0}, Squat{"LiveAndAFile", 1, 1},
                                         Squat{"AllTen", 5, 5}),
                         [](const auto& info) { return info.param.name; });

// --- Two directories at once on one stale socket ---------------------------------------------

// Both are held at a gate until they are there, then let go at once, so that they come to the
// socket as nearly together as two processes can. Each says on one notify socket when it
// serves: two such words are two directories at one place.
TEST(StaleSocket, OfTwoDirectoriesStartedTogetherExactlyOneServes) {
  Folder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string socket = folder.file("service-manager");
  const std::string gate = folder.file("gate");
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  NotifySocket serving(folder.file("notify"));
  ASSERT_TRUE(serving.bound());
  constexpr int kRounds = 200;
  for (int round = 1; round <= kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(makeStaleSocket(socket));
    Background directories[2];
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(directories[i].start(
          {"sh", "-c", "read -r go <\"$0\" && exec \"$1\" --socket \"$2\"", gate,
           bin("zyvel-directoryd"), socket},
          {serving.env()}, folder.file("directory" + std::to_string(i) + ".log"),
          Background::Ready::kNone));
    }
    // Read and write: the open never waits, and each shell reads one line of the two.
    const int opened = open(gate.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    ASSERT_EQ(write(opened, "go\ngo\n", 6), 6);
    // Until one has ended and the other serves, or both serve.
    int loser = -1, status = -1, ready = 0;
    const long long deadline = monotonicMs() + 30000;
    while ((loser < 0 || ready == 0) && ready < 2 && monotonicMs() < deadline) {
      if (serving.next(10) == "READY=1") ++ready;
      for (int i = 0; i < 2 && loser < 0; ++i) {
        if ((status = directories[i].wait(0)) >= 0) loser = i;
      }
    }
    close(opened);
    ASSERT_LT(ready, 2) << "both serve";
    ASSERT_EQ(ready, 1) << "none serves";
    ASSERT_GE(loser, 0) << "neither ended";
    Background& winner = directories[1 - loser];
    EXPECT_EQ(status, 1);
    EXPECT_EQ(directories[loser].log(),
              "zyvel-directoryd: a directory already answers at " + socket + "\n");
    RunResult list = olvetAt(socket, {"list"});
    EXPECT_EQ(list.out, "Found 0 services:\n") << list.err << winner.log();
    EXPECT_EQ(winner.stop(SIGTERM), 0) << winner.log();
    EXPECT_EQ(winner.log(), "");
    EXPECT_FALSE(pathExists(socket));
    for (Background& d : directories) unlink(d.logPath().c_str());
  }
}

}  // namespace
}  // namespace zyvel::test
