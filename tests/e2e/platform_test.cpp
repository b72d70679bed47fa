// SPDX-License-Identifier: MIT
// The directory, the sample host and the client library, each in a process of its own.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Subprocess.h"
#include "platform_support.h"

namespace zyvel::test {
namespace {

using ::testing::HasSubstr;

const std::string kSampleList =
    "sample.counter\nsample.echo\nsample.failing\nsample.mute\nsample.slow\nsample.wide\n";

int countLines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// A directory and, once asked, the sample host, in a folder of their own.
class Platform : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    ASSERT_FALSE(binDir().empty()) << "ZYVEL_BIN_DIR is not set";
    ASSERT_EQ(access(client().c_str(), X_OK), 0) << client();
    socket_ = folder_.file("service-manager");
    directoryLog_ = folder_.file("directory.log");
    ASSERT_TRUE(directory_.start({bin("zyvel-directoryd"), "--socket", socket_}, {}, directoryLog_,
                                 Background::Ready::kFlag))
        << readFile(directoryLog_);
  }

  void startSamples() {
    ASSERT_TRUE(samples_.start({bin("zyvel-samples")}, env(), folder_.file("samples.log"),
                               Background::Ready::kFlag))
        << readFile(folder_.file("samples.log"));
  }

  std::vector<std::string> env() const { return {"ZYVEL_SERVICE_MANAGER=" + socket_}; }

  RunResult runClient(std::vector<std::string> args, int timeoutMs = 30000) {
    args.insert(args.begin(), client());
    RunOptions options;
    options.setEnv = env();
    options.timeoutMs = timeoutMs;
    return run(args, options);
  }

  // The client's one line of output, or what went wrong instead.
  std::string clientLine(std::vector<std::string> args) {
    RunResult r = runClient(std::move(args));
    if (r.status != 0 || r.timedOut) {
      return "status " + std::to_string(r.status) + (r.timedOut ? " (timed out) " : " ") + r.err;
    }
    return r.out.substr(0, r.out.find('\n'));
  }

  std::string list() { return runClient({"list"}).out; }

  Folder folder_;
  std::string socket_;
  std::string directoryLog_;
  Background directory_;
  Background samples_;
};

TEST_F(Platform, FindsListsAndCallsAcrossProcesses) {
  startSamples();
  RunResult listed = runClient({"list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, kSampleList);
  EXPECT_EQ(clientLine({"find", "sample.echo"}), "found");
  EXPECT_EQ(clientLine({"find", "sample.nothing"}), "none");
  EXPECT_EQ(clientLine({"find", ""}), "none");

  struct Call {
    std::vector<std::string> args;
    std::string line;
  };
  const Call calls[] = {
      {{"call", "sample.echo", "5", "token", "i32:7", "s16:hi", "null", "s16:"},
       "OK i32 7 s16 \"hi\" null s16 \"\""},
      {{"call", "sample.echo", "1", "token:zyvel.sample.IOther", "i32:1"}, "BAD_INTERFACE_TOKEN"},
      {{"call", "sample.counter", "1", "token", "i32:5"}, "OK i32 5"},
      {{"call", "sample.counter", "1", "token"}, "OK i32 6"},
      {{"call", "sample.counter", "2", "token"}, "OK i32 6"},
      {{"call", "sample.counter", "9", "token"}, "UNKNOWN_CODE"},
      {{"call", "sample.failing", "1", "token"}, "CALL_FAILED s16 \"this call always fails\""},
      {{"call", "sample.mute", "desc"}, "UNKNOWN_CODE"},
      {{"call", "sample.wide", "desc"}, "OK s16 \"zyvel.sample.IWide\\u00e9\\u0000\\u001bx\""},
      {{"call", "sample.wide", "3", "i32:1"}, "OK"},
      {{"call", "sample.slow", "1", "token", "i32:0"}, "OK"},
      {{"call", "sample.slow", "1", "token", "i32:60001"}, "BAD_VALUE"},
      {{"call", "sample.echo", "desc"}, "OK s16 \"zyvel.sample.IEcho\""},
  };
  for (const Call& c : calls) EXPECT_EQ(clientLine(c.args), c.line) << c.args[1];

  std::string log = readFile(directoryLog_);
  EXPECT_THAT(
      log, HasSubstr("zyvel-directoryd: added sample.echo (pid " + std::to_string(samples_.pid()) +
                     ", uid " + std::to_string(getuid()) + ")\n"));
  EXPECT_EQ(countLines(log), 6) << log;
}

TEST_F(Platform, ClientRegistersAndItsNameLeavesWithIt) {
  EXPECT_EQ(clientLine({"add", "test.visitor"}), "OK");
  // The client has exited: its connection closed, and the name went with it.
  EXPECT_TRUE(eventually([&] { return list().empty(); }, 30000)) << list();
  EXPECT_THAT(readFile(directoryLog_), HasSubstr("zyvel-directoryd: removed test.visitor\n"));
}

TEST_F(Platform, ASlowCallHoldsUpNoOtherClient) {
  startSamples();
  Background slow;
  ASSERT_TRUE(slow.start({client(), "slow-after-echo", "60000"}, env(), folder_.file("slow.log"),
                         Background::Ready::kLine));
  std::string line;
  ASSERT_TRUE(slow.readLine(&line));
  EXPECT_EQ(line, "calling");
  // The slow call holds one of the host's threads for a minute; these are answered meanwhile.
  EXPECT_EQ(clientLine({"call", "sample.echo", "1", "token", "i32:3"}), "OK i32 3");
  EXPECT_EQ(clientLine({"call", "sample.counter", "2", "token"}), "OK i32 0");
  EXPECT_EQ(list(), kSampleList);
}

TEST_F(Platform, AHostKilledDuringACallGivesDeadObjectAndLosesItsNames) {
  startSamples();
  Background caller;
  ASSERT_TRUE(caller.start({client(), "slow-after-echo", "60000"}, env(),
                           folder_.file("caller.log"), Background::Ready::kLine));
  std::string line;
  ASSERT_TRUE(caller.readLine(&line));
  ASSERT_EQ(line, "calling");
  EXPECT_EQ(samples_.stop(SIGKILL), 128 + SIGKILL);

  // The call would last a minute; the bound is far shorter, so only a dead peer noticed ends it.
  ASSERT_TRUE(caller.readLine(&line, 20000)) << "the caller hung";
  EXPECT_EQ(line, "UNREACHABLE");
  EXPECT_EQ(caller.wait(20000), 0);

  EXPECT_TRUE(eventually([&] { return list().empty(); }, 30000)) << list();
  EXPECT_EQ(clientLine({"find", "sample.echo"}), "none");
  EXPECT_THAT(readFile(directoryLog_), HasSubstr("zyvel-directoryd: removed sample.wide\n"));

  // A new host may take the names again.
  startSamples();
  EXPECT_EQ(list(), kSampleList);
}

TEST_F(Platform, ASecondHostIsRefusedALiveName) {
  startSamples();
  RunOptions options;
  options.setEnv = env();
  options.timeoutMs = 30000;
  RunResult second = run({bin("zyvel-samples")}, options);
  EXPECT_NE(second.status, 0);
  EXPECT_FALSE(second.timedOut);
  EXPECT_EQ(second.err, "zyvel-samples: cannot register sample.counter with the directory at " +
                            socket_ + ": name taken\n");
  EXPECT_EQ(list(), kSampleList);
  EXPECT_EQ(clientLine({"call", "sample.counter", "1", "token"}), "OK i32 1");
}

int connectTo(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

constexpr uint32_t kDirectoryFindCode = 1;

// Reads exactly `n` bytes within the bound.
bool readBytes(int fd, size_t n, std::string* out, int timeoutMs = 20000) {
  long long deadline = monotonicMs() + timeoutMs;
  while (out->size() < n) {
    long long left = deadline - monotonicMs();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[256];
    ssize_t got = recv(fd, buf, n - out->size() < sizeof buf ? n - out->size() : sizeof buf, 0);
    if (got <= 0) return false;
    out->append(buf, static_cast<size_t>(got));
  }
  return true;
}

// True once the peer has closed the connection: end of file or a reset, within the bound.
bool closedByPeer(int fd, int timeoutMs = 20000) {
  long long deadline = monotonicMs() + timeoutMs;
  for (;;) {
    long long left = deadline - monotonicMs();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[256];
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
    if (got < 0 && errno != EINTR && errno != EAGAIN) return true;
  }
}

TEST_F(Platform, GarbageAndHalfFramesLeaveTheOthersServed) {
  startSamples();
  struct Bad {
    const char* name;
    std::string bytes;
    bool closedByDirectory;  // malformed: the directory drops it; incomplete: it waits
  };
  const std::string token = std::string("\x01") + le32(2) + std::string("x\0y\0", 4);
  const Bad bad[] = {
      {"HugeLength", le32(0xFFFFFFFFu) + "junk", true},
      {"OverMaximum", le32((16u << 20) + 18) + "\x01", true},
      {"ZeroLength", le32(0), true},
      {"ReplyAsRequest", le32(5) + std::string("\x02\0\0\0\0", 5), true},
      {"UnknownType", le32(8) + "\x09garbage", true},
      {"ShortRequest", le32(3) + "\x01\x01\x00", true},
      {"HalfLength", std::string("\x10\x00", 2), false},
      {"HalfBody", le32(100) + std::string("\x01\x01\0\0\0", 5), false},
      {"Text", "GET / HTTP/1.0\r\n\r\n", true},
  };
  std::vector<int> held;
  for (const Bad& b : bad) {
    int fd = connectTo(socket_);
    ASSERT_GE(fd, 0) << b.name;
    ASSERT_TRUE(sendAll(fd, b.bytes)) << b.name;
    if (b.closedByDirectory) {
      EXPECT_TRUE(closedByPeer(fd)) << b.name;
      close(fd);
    } else {
      held.push_back(fd);
    }
  }
  // A client that sends half a frame and goes away, after a good one.
  int quitter = connectTo(socket_);
  ASSERT_GE(quitter, 0);
  ASSERT_TRUE(sendAll(quitter, le32(200) + "\x01"));
  close(quitter);

  // With the half-sent frames still open, everyone else is served.
  EXPECT_EQ(list(), kSampleList);
  EXPECT_EQ(clientLine({"call", "sample.echo", "1", "token", "s16:still"}), "OK s16 \"still\"");
  // A well-formed frame around a parcel that is not: an answer, and the connection stays.
  int odd = connectTo(socket_);
  ASSERT_GE(odd, 0);
  std::string body = std::string("\x01") + le32(kDirectoryFindCode) + le32(0) + le32(0) + le32(0) +
                     std::string("\xff\x07\x00", 3);
  ASSERT_TRUE(sendAll(odd, le32(static_cast<uint32_t>(body.size())) + body));
  std::string reply;
  EXPECT_TRUE(readBytes(odd, 9, &reply));
  EXPECT_EQ(reply, le32(5) + "\x02" + le32(static_cast<uint32_t>(-2))) << "a bad interface token";
  close(odd);

  for (int fd : held) close(fd);
  EXPECT_EQ(list(), kSampleList);
  EXPECT_EQ(directory_.wait(0), -1) << "the directory is still running";
}

// A host that registers and is gone before the answer comes takes its name along all the same.
TEST_F(Platform, ANameAddedByAHostGoneBeforeTheAnswerLeavesWithIt) {
  auto units = [](std::string* out, const std::string& ascii) {
    out->append(le32(static_cast<uint32_t>(ascii.size())));
    for (char c : ascii) out->append({c, '\0'});
  };
  constexpr uint32_t kDirectoryAddCode = 3;
  std::string body(1, '\x01');
  body.append(le32(kDirectoryAddCode)).append(le32(0)).append(le32(0)).append(le32(0));
  body.push_back('\x01');
  units(&body, "zyvel.os.IServiceDirectory");
  body.push_back('\x03');
  units(&body, "test.gone");
  body.append("\x05\x06host-1").append(le32(1)).append(le32(0));
  int fd = connectTo(socket_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, le32(static_cast<uint32_t>(body.size())) + body));
  close(fd);

  EXPECT_TRUE(eventually(
      [&] {
        return readFile(directoryLog_).find("zyvel-directoryd: removed test.gone\n") !=
               std::string::npos;
      },
      30000))
      << readFile(directoryLog_);
  EXPECT_THAT(readFile(directoryLog_), HasSubstr("zyvel-directoryd: added test.gone (pid "));
  EXPECT_EQ(clientLine({"find", "test.gone"}), "none");
}

TEST_F(Platform, ASecondDirectoryIsRefusedAndStopsClean) {
  RunResult second = run({bin("zyvel-directoryd"), "--socket", socket_}, {.timeoutMs = 30000});
  EXPECT_NE(second.status, 0);
  EXPECT_EQ(second.err, "zyvel-directoryd: a directory already answers at " + socket_ + "\n");
  EXPECT_EQ(clientLine({"find", "x"}), "none") << "the first one still answers";

  EXPECT_EQ(directory_.stop(SIGTERM), 0);
  EXPECT_EQ(access(socket_.c_str(), F_OK), -1) << "the socket was removed";
  RunResult none = runClient({"list"});
  EXPECT_EQ(none.status, 20);
}

TEST_F(Platform, AStaleSocketIsReplaced) {
  Folder other;
  std::string path = other.file("service-manager");
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);  // the file stays, with nobody behind it

  Background replacement;
  ASSERT_TRUE(replacement.start({bin("zyvel-directoryd"), "--socket", path}, {}, other.file("log"),
                                Background::Ready::kFlag))
      << readFile(other.file("log"));
  RunResult r = run({client(), "find", "x"}, {.setEnv = {"ZYVEL_SERVICE_MANAGER=" + path}});
  EXPECT_EQ(r.out, "none\n") << r.err;
  EXPECT_EQ(replacement.stop(SIGINT), 0);
}

TEST_F(Platform, OnlyTheDirectorysUserMayRegister) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  // The stranger must reach the socket and make its own beside it.
  ASSERT_EQ(chmod(folder_.path().c_str(), 01777), 0);
  ASSERT_EQ(chmod(socket_.c_str(), 0666), 0);
  EXPECT_EQ(clientLine({"--uid", "65534", "add", "test.stranger"}), "PERMISSION_DENIED");
  EXPECT_EQ(clientLine({"--uid", "65534", "find", "test.stranger"}), "none");
  EXPECT_EQ(clientLine({"add", "test.owner"}), "OK");
}

struct ProgramHelp {
  const char* program;
  const char* badOption;
};

class Help : public testing::TestWithParam<ProgramHelp> {};

TEST_P(Help, UsageAndOneLineErrors) {
  RunResult help = run({bin(GetParam().program), "--help"}, {.timeoutMs = 30000});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, testing::StartsWith(std::string("Usage: ") + GetParam().program));
  EXPECT_EQ(help.err, "");

  RunResult bad = run({bin(GetParam().program), GetParam().badOption, "x"}, {.timeoutMs = 30000});
  EXPECT_NE(bad.status, 0);
  EXPECT_EQ(countLines(bad.err), 1) << bad.err;
  EXPECT_THAT(bad.err, HasSubstr(GetParam().badOption));
  EXPECT_EQ(bad.out, "");
}

INSTANTIATE_TEST_SUITE_P(Programs, Help,
                         testing::Values(ProgramHelp{"zyvel-directoryd", "--sockets"},
                                         ProgramHelp{"zyvel-samples", "--bulky"},
                                         ProgramHelp{"zyvel-session", "--frobnicate"}),
                         [](const auto& info) {
                           std::string n = info.param.program;
                           return n.substr(n.find('-') + 1);
                         });

TEST(Programs, SamplesWithoutADirectorySaySo) {
  Folder empty;
  std::string path = empty.file("service-manager");
  RunResult r = run({bin("zyvel-samples")},
                    {.setEnv = {"ZYVEL_SERVICE_MANAGER=" + path}, .timeoutMs = 30000});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zyvel-samples: no service directory answers at " + path + "\n");
}

// Paths the directory cannot or must not take; each is one line naming the path, and nothing
// already there is touched.
TEST(Programs, DirectoryNamesAPathItCannotUse) {
  Folder folder;
  std::string file = folder.file("notes");
  ASSERT_TRUE(run({"sh", "-c", "echo keep > \"$0\"", file}).status == 0);
  struct Bad {
    std::string path;
    std::string why;
  };
  const Bad bad[] = {
      {folder.file("missing/service-manager"), "its folder does not exist"},
      {file, "exists and is not a socket"},
      {folder.path(), "exists and is not a socket"},
      {folder.file(std::string(120, 'x')), "longer than a Unix socket allows"},
  };
  for (const Bad& b : bad) {
    RunResult r = run({bin("zyvel-directoryd"), "--socket", b.path}, {.timeoutMs = 30000});
    EXPECT_EQ(r.status, 1) << b.path;
    EXPECT_EQ(countLines(r.err), 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr(b.path));
    EXPECT_THAT(r.err, HasSubstr(b.why));
  }
  EXPECT_EQ(readFile(file), "keep\n");
}

}  // namespace
}  // namespace zyvel::test
