// SPDX-License-Identifier: MIT
// zyvel-session: what it runs, what it passes on, and that it leaves nothing behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Background.h"
#include "Eventually.h"
#include "Folder.h"
#include "Subprocess.h"

namespace zyvel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

std::string client() { return testBin("platform_client"); }

// Every session of a test makes its folder under a TMPDIR of the test's own, so that what is
// left behind, files or processes, can be told apart from anything else on the machine.
class Session : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(base_.path().empty());
    ASSERT_FALSE(binDir().empty()) << "ZYVEL_BIN_DIR is not set";
    ASSERT_EQ(access(client().c_str(), X_OK), 0) << client();
  }

  void TearDown() override { expectNothingLeft(); }

  RunResult session(std::vector<std::string> args, int timeoutMs = 60000) {
    args.insert(args.begin(), bin("zyvel-session"));
    RunOptions options;
    options.setEnv = {"TMPDIR=" + base_.path()};
    options.unsetEnv = {"ZYVEL_SERVICE_MANAGER"};
    options.timeoutMs = timeoutMs;
    return run(args, options);
  }

  void expectNothingLeft() {
    std::vector<std::string> files = base_.entries();
    EXPECT_TRUE(files.empty()) << files.size() << " files are left, "
                               << (files.empty() ? "" : files[0]);
    // Helpers die with the session at once; give the kernel's reaping a bound, not a pause.
    EXPECT_TRUE(eventually([&] { return processesMentioning(base_.path()).empty(); }, 20000))
        << processesMentioning(base_.path()).size() << " processes are left";
  }

  Folder base_;
};

TEST_F(Session, GivesTheCommandItsDirectory) {
  RunResult r = session(
      {"--", "sh", "-c", "test -S \"$ZYVEL_SERVICE_MANAGER\" && echo $ZYVEL_SERVICE_MANAGER"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out,
              MatchesRegex(base_.path() + "/zyvel-session\\.[A-Za-z0-9]+/service-manager\n"));
  EXPECT_EQ(r.err, "");
}

TEST_F(Session, FolderIsPrivate) {
  RunResult r = session({"sh", "-c",
                         "d=$(dirname \"$ZYVEL_SERVICE_MANAGER\"); stat -c '%a' \"$d\"; "
                         "stat -c '%a' \"$ZYVEL_SERVICE_MANAGER\"; umask"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(r.out.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], "700");
  EXPECT_EQ(std::stoi(lines[1], nullptr, 8) & 022, 0) << "the socket is writable by others";
  // The command itself keeps the umask it was given, so the files it makes are as usual.
  const mode_t given = umask(0);
  umask(given);
  char expected[8];
  snprintf(expected, sizeof expected, "%04o", static_cast<unsigned>(given));
  EXPECT_EQ(lines[2], expected);
}

struct Outcome {
  const char* name;
  std::vector<std::string> command;
  int status;
};

void PrintTo(const Outcome& c, std::ostream* os) { *os << c.name; }

class SessionStatus : public Session, public testing::WithParamInterface<Outcome> {};

TEST_P(SessionStatus, IsTheCommands) {
  RunResult r = session(GetParam().command);
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  EXPECT_FALSE(r.timedOut);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SessionStatus,
    testing::Values(Outcome{"Success", {"true"}, 0}, Outcome{"Three", {"sh", "-c", "exit 3"}, 3},
                    Outcome{"Signal", {"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
                    Outcome{"Abort", {"--", "sh", "-c", "kill -ABRT $$"}, 128 + SIGABRT},
                    Outcome{"Bare", {"--bare", "sh", "-c", "exit 7"}, 7},
                    Outcome{"NotFound", {"zyvel-no-such-command"}, 127},
                    Outcome{"NotExecutable", {"/dev/null"}, 126}, Outcome{"NoCommand", {}, 125},
                    Outcome{"BadOption", {"--bulk", "x", "true"}, 125}),
    [](const auto& info) { return info.param.name; });

// COMMAND is looked for on PATH as a shell looks for it: a folder there that may not be searched
// hides what it holds and finds nothing. Root may search every folder, so as root the session
// runs as nobody.
struct PathCase {
  const char* name;
  const char* command;
  int status;
  const char* out;
  const char* err;  // what zyvel-session says
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class SessionPath : public testing::TestWithParam<PathCase> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    ASSERT_EQ(mkdir(folder_.file("locked").c_str(), 0700), 0);
    ASSERT_TRUE(writeFile(folder_.file("locked/zyvel-hidden"), "#!/bin/sh\necho hidden\n", 0755));
    ASSERT_EQ(mkdir(folder_.file("tools").c_str(), 0755), 0);
    ASSERT_TRUE(writeFile(folder_.file("tools/zyvel-found"), "#!/bin/sh\necho found\n", 0755));
    ASSERT_TRUE(writeFile(folder_.file("tools/zyvel-plain"), "echo never\n", 0644));
    if (geteuid() == 0) {
      user_ = User::kNobody;
      for (const char* name : {"", "/locked", "/tools"}) {
        ASSERT_EQ(chown((folder_.path() + name).c_str(), 65534, 65534), 0) << name;
      }
      RunResult probe = run({bin("zyvel-session"), "--version"}, {.user = user_});
      if (probe.status != 0) GTEST_SKIP() << "nobody cannot run " << bin("zyvel-session");
    }
    ASSERT_EQ(chmod(folder_.file("locked").c_str(), 0), 0);
  }

  Folder folder_;
  User user_ = User::kSelf;
};

TEST_P(SessionPath, FindsTheCommandAsAShellWould) {
  const PathCase& c = GetParam();
  RunOptions options;
  options.setEnv = {"TMPDIR=" + folder_.path(), "PATH=" + folder_.file("locked") + ":" +
                                                    folder_.file("tools") + ":/usr/bin:/bin"};
  options.user = user_;
  RunResult r = run({bin("zyvel-session"), "--bare", "--", c.command}, options);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(
    UnsearchableFolder, SessionPath,
    testing::Values(
        PathCase{"NotFound", "zyvel-no-such-command", 127, "",
                 "zyvel-session: cannot run zyvel-no-such-command: No such file or directory\n"},
        PathCase{"HiddenInTheUnsearchableFolder", "zyvel-hidden", 127, "",
                 "zyvel-session: cannot run zyvel-hidden: No such file or directory\n"},
        PathCase{"FoundAfterIt", "zyvel-found", 0, "found\n", ""},
        PathCase{"NotExecutable", "zyvel-plain", 126, "",
                 "zyvel-session: cannot run zyvel-plain: Permission denied\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Session, RunsTheSamplesOrOnlyTheDirectory) {
  RunResult full = session({client(), "list"});
  EXPECT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(full.out,
            "sample.counter\nsample.echo\nsample.failing\nsample.mute\nsample.slow\nsample.wide\n");

  RunResult bare = session({"--bare", client(), "list"});
  EXPECT_EQ(bare.status, 0) << bare.err;
  EXPECT_EQ(bare.out, "");

  RunResult bulk = session({"--bulk", "1000", "--", client(), "list"});
  EXPECT_EQ(bulk.status, 0) << bulk.err;
  // Code-unit order: bulk.0, bulk.1, bulk.10, bulk.100, ... and the samples after them.
  EXPECT_THAT(bulk.out, testing::StartsWith("bulk.0\nbulk.1\nbulk.10\nbulk.100\nbulk.101\n"));
  EXPECT_THAT(bulk.out, HasSubstr("bulk.998\nbulk.999\nsample.counter\n"));
  size_t lines = 0;
  for (char c : bulk.out) lines += c == '\n';
  EXPECT_EQ(lines, 1006u);
}

TEST_F(Session, RunsTheSamplesOfEveryKindWhenAskedTo) {
  RunResult kinds = session({"--kinds", client(), "list"});
  EXPECT_EQ(kinds.status, 0) << kinds.err;
  EXPECT_EQ(kinds.out,
            "sample.counter\nsample.echo\nsample.failing\nsample.files\nsample.kinds\n"
            "sample.mute\nsample.slow\nsample.wide\n");
  RunResult bare = session({"--bare", "--kinds", "--", "true"});
  EXPECT_EQ(bare.status, 125);
  EXPECT_EQ(bare.err,
            "zyvel-session: --kinds needs the sample services, which --bare leaves out\n");
}

TEST_F(Session, TwoAtOnceKeepToThemselves) {
  RunResult results[2];
  std::vector<std::thread> threads;
  for (RunResult& r : results) {
    threads.emplace_back([&] {
      r = session({"sh", "-c",
                   "echo $ZYVEL_SERVICE_MANAGER; \"$0\" call sample.counter 1 token i32:5; "
                   "\"$0\" call sample.counter 1 token i32:5",
                   client()});
    });
  }
  for (auto& t : threads) t.join();
  for (const RunResult& r : results) {
    EXPECT_EQ(r.status, 0) << r.err;
    // Each has a counter of its own.
    EXPECT_THAT(r.out, testing::EndsWith("\nOK i32 5\nOK i32 10\n"));
  }
  EXPECT_NE(results[0].out.substr(0, results[0].out.find('\n')),
            results[1].out.substr(0, results[1].out.find('\n')));
}

struct StopSignal {
  const char* name;
  int signal;
};

void PrintTo(const StopSignal& c, std::ostream* os) { *os << c.name; }

class SessionStopped : public Session, public testing::WithParamInterface<StopSignal> {};

TEST_P(SessionStopped, EndsItsCommandAndCleansUp) {
  Background s;
  // The sleep is in the command's process group before the line comes, and outlives the shell
  // unless the session ends the whole group.
  ASSERT_TRUE(
      s.start({bin("zyvel-session"), "sh", "-c", "sleep 120 & echo running; wait; echo late"},
              {"TMPDIR=" + base_.path()}, base_.path() + "-session.log", Background::Ready::kLine));
  EXPECT_EQ(s.stop(GetParam().signal), 128 + GetParam().signal);
  std::string line;
  EXPECT_FALSE(s.readLine(&line, 1000)) << "the command went on to print " << line;
  unlink((base_.path() + "-session.log").c_str());
}

INSTANTIATE_TEST_SUITE_P(Signals, SessionStopped,
                         testing::Values(StopSignal{"Term", SIGTERM}, StopSignal{"Int", SIGINT},
                                         StopSignal{"Hup", SIGHUP}),
                         [](const auto& info) { return info.param.name; });

// A command that ends of itself may leave a job in its group that will not take SIGTERM.
TEST_F(Session, EndsWhatTheCommandLeftInItsGroup) {
  RunResult r =
      session({"sh", "-c", "trap '' TERM; sleep 120 >/dev/null 2>&1 & echo left; exit 3"}, 60000);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "left\n");
  std::vector<pid_t> left = processesMentioning(base_.path());
  EXPECT_TRUE(left.empty()) << left.size() << " processes outlived the session";
  for (pid_t pid : left) kill(pid, SIGKILL);
}

TEST_F(Session, KilledOutrightLeavesNoHelperRunning) {
  Background s;
  ASSERT_TRUE(s.start({bin("zyvel-session"), "sh", "-c", "echo running; exec sleep 120"},
                      {"TMPDIR=" + base_.path()}, base_.path() + "-killed.log",
                      Background::Ready::kLine));
  // Killed once the command is the sleep it execs, so that what is left is known.
  ASSERT_TRUE(eventually([&] {
    for (pid_t pid : processesMentioning(base_.path())) {
      if (readFile("/proc/" + std::to_string(pid) + "/cmdline")
              .rfind(std::string("sleep\0", 6), 0) == 0) {
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(s.stop(SIGKILL), 128 + SIGKILL);
  // The helpers go with it; the command is the user's and is ended here. Its folder cannot be
  // cleaned by a session that is gone, so this test removes it itself.
  std::vector<pid_t> left;
  EXPECT_TRUE(eventually(
      [&] {
        left = processesMentioning(base_.path());
        return left.size() <= 1;
      },
      20000));
  for (pid_t pid : left) {
    EXPECT_THAT(readFile("/proc/" + std::to_string(pid) + "/cmdline"),
                testing::StartsWith(std::string("sleep\0", 6)));
    kill(pid, SIGKILL);
  }
  EXPECT_TRUE(eventually([&] { return processesMentioning(base_.path()).empty(); }, 20000));
  for (const std::string& e : base_.entries()) {
    Folder::removeTree(base_.file(e));
  }
  unlink((base_.path() + "-killed.log").c_str());
}

TEST_F(Session, AFolderNameTooLongForASocketIsItsOwnFailure) {
  std::string deep = base_.path() + "/" + std::string(100, 'd');
  ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  RunOptions options;
  options.setEnv = {"TMPDIR=" + deep};
  RunResult r = run({bin("zyvel-session"), "true"}, options);
  EXPECT_EQ(r.status, 125);
  EXPECT_THAT(r.err, testing::StartsWith("zyvel-session: the folder " + deep));
  rmdir(deep.c_str());
}

}  // namespace
}  // namespace zyvel::test
