// SPDX-License-Identifier: MIT
// zyvelctl -H end to end: the real programs, with a stand-in ssh that runs the bridge on this
// machine against a private session. The near side's own ZYVEL_SERVICE_MANAGER names nothing,
// so whatever answers came over the bridge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Background.h"
#include "Eventually.h"
#include "Folder.h"
#include "Session.h"
#include "Subprocess.h"

namespace zyvel::test {
namespace {

// "ssh [OPTION...] -- HOST COMMAND": notes its words, then runs COMMAND with the far side's
// directory; FAR_KILL_AFTER set, it kills the bridge after that many seconds.
constexpr char kStandIn[] = R"(#!/bin/sh
printf '%s\n' "$@" > "$FAR_DIR/ssh-args"
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do shift; done
shift; shift
export ZYVEL_SERVICE_MANAGER="$FAR_DIRECTORY"
if [ -n "$FAR_KILL_AFTER" ]; then
  # A job in the background reads /dev/null unless its input is named.
  exec 3<&0
  (eval "exec $1") <&3 3<&- & bridge=$!
  sleep "$FAR_KILL_AFTER"; kill $bridge; wait $bridge
  exit 255
fi
exec sh -c "$1"
)";

class Remote : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.start()) << session_.log();
    ASSERT_TRUE(writeFile(far_.file("ssh"), kStandIn, 0755));
  }

  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    std::vector<std::string> e = {"ZYVEL_SSH=" + far_.file("ssh"),
                                  "FAR_DIR=" + far_.path(),
                                  "FAR_DIRECTORY=" + session_.socket(),
                                  "ZYVEL_SERVICE_MANAGER=" + far_.file("nothing-here"),
                                  "TMPDIR=" + near_.path(),
                                  "XDG_RUNTIME_DIR=",
                                  "PATH=" + binDir() + ":" + kSystemPath};
    for (const std::string& m : more) {
      const std::string name = m.substr(0, m.find('=') + 1);
      std::erase_if(e, [&](const std::string& v) { return v.rfind(name, 0) == 0; });
      e.push_back(m);
    }
    return e;
  }

  RunResult remote(const std::vector<std::string>& args, std::vector<std::string> more = {}) {
    std::vector<std::string> argv = {bin("zyvelctl"), "-H", "box"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {.setEnv = env(std::move(more))});
  }

  RunResult local(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {bin("zyvelctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {.setEnv = {session_.env()}});
  }

  // Nothing of the relay is left behind in the folder it was given: it removes its own folder
  // once it sees zyvelctl end, a moment after.
  void expectNoRelayFolder() {
    EXPECT_TRUE(eventually([&] { return near_.entries().empty(); })) << near_.entries().front();
  }

  Session session_;
  Folder far_;
  Folder near_;
};

TEST_F(Remote, EveryVerbAnswersAsItDoesHere) {
  const std::vector<std::vector<std::string>> lines = {
      {"status"},
      {"status", "--names"},
      {"--json", "status", "sample.echo"},
      {"status", "nope"},
      {"describe", "sample.echo"},
      {"--json", "describe", "sample.counter"},
      {"describe", "sample.mute"},
      {"call", "sample.echo", "1", "i32", "5", "s16", "hi", "null"},
      {"--json", "call", "sample.echo", "echo", "s16", "x"},
      {"call", "sample.failing", "1"},
      {"call", "nope", "1"},
      {"wait", "sample.echo", "sample.slow"},
      {"--timeout", "1", "wait", "nope.never"},
      {"--timeout", "1", "call", "sample.slow", "1", "i32", "5000"},
  };
  for (const auto& line : lines) {
    std::string words;
    for (const std::string& w : line) words += " " + w;
    const RunResult here = local(line);
    const RunResult there = remote(line);
    EXPECT_EQ(there.status, here.status) << words << "\n" << there.err;
    EXPECT_EQ(there.out, here.out) << words;
    EXPECT_EQ(there.err, here.err) << words;
  }
  // The call above went to the far side's counter, not to one here.
  expectNoRelayFolder();
}

TEST_F(Remote, TheFarSideIsCalledBackForWaitAndMonitor) {
  // wait: the directory over there calls the watcher of this process when the name comes.
  Background waiter;
  ASSERT_TRUE(waiter.start({bin("zyvelctl"), "-H", "box", "--timeout", "60", "wait", "late.one"},
                           env(), far_.file("wait.log"), Background::Ready::kNone));
  Background late;
  ASSERT_TRUE(late.start({testBin("hello"), "late.one"}, {session_.env()}, far_.file("late.log"),
                         Background::Ready::kNone));
  EXPECT_EQ(waiter.wait(60000), 0) << readFile(far_.file("wait.log"));

  Background monitor;
  ASSERT_TRUE(
      monitor.start({bin("zyvelctl"), "-H", "box", "monitor", "--count", "2", "sample.echo"}, env(),
                    far_.file("monitor.log"), Background::Ready::kLine))
      << monitor.log();
  EXPECT_EQ(monitor.firstLine(), "-- monitoring 1 service");
  ASSERT_EQ(session_.olvet({"call", "sample.echo", "1", "s16", "hi"}).status, 0);
  std::string query, line;
  ASSERT_TRUE(monitor.readLine(&query)) << monitor.log();
  ASSERT_TRUE(monitor.readLine(&line)) << monitor.log();
  EXPECT_NE(line.find(" sample.echo code=1(echo) status=OK "), std::string::npos) << line;
  EXPECT_EQ(monitor.wait(30000), 0) << monitor.log();
  expectNoRelayFolder();
}

TEST_F(Remote, AOneWayCallGoesOutThoughZyvelctlEndsOnceItIsSent) {
  // zyvelctl is gone as soon as the request is written to the relay: the relay carries it on.
  for (int i = 0; i < 5; ++i) {
    const RunResult sent = remote({"call", "--oneway", "sample.counter", "1", "i32", "2"});
    ASSERT_EQ(sent.status, 0) << sent.err;
  }
  std::string total;
  EXPECT_TRUE(eventually([&] {
    total = local({"call", "sample.counter", "2"}).out;
    return total == "Result: Parcel(i32 10)\n";
  })) << total;
  expectNoRelayFolder();
}

TEST_F(Remote, SshIsGivenTheTargetAsWordsNotAShellLine) {
  const RunResult r = remote({"--address", "/some where/it's", "status", "--names"});
  EXPECT_EQ(r.status, 6) << r.err;
  EXPECT_EQ(readFile(far_.file("ssh-args")),
            "-x\n-T\n--\nbox\nzyvel-stdio-bridge '--address' '/some where/it'\\''s'\n");
  EXPECT_EQ(r.err,
            "zyvelctl: no directory answers on box\n"
            "zyvelctl: try: zyvelctl status on box itself, or -H with --system, --user or "
            "--address PATH for another directory there\n");

  const RunResult user =
      run({bin("zyvelctl"), "-H", "me@box", "status", "--names"}, {.setEnv = env()});
  EXPECT_EQ(user.status, 0) << user.err;
  EXPECT_EQ(readFile(far_.file("ssh-args")), "-x\n-T\n-l\nme\n--\nbox\nzyvel-stdio-bridge\n");

  const struct {
    const char* target;
    const char* message;
  } refused[] = {
      {"-oProxyCommand=x", "zyvelctl: -H needs [USER@]HOST with a plain host name (see --help)\n"},
      {"-x@box", "zyvelctl: -H needs [USER@]HOST with a plain user name (see --help)\n"},
      {"a b", "zyvelctl: -H needs [USER@]HOST with a plain host name (see --help)\n"},
      {"", "zyvelctl: -H needs [USER@]HOST with a plain host name (see --help)\n"},
  };
  for (const auto& c : refused) {
    ASSERT_TRUE(writeFile(far_.file("ssh-args"), ""));
    const RunResult r = run({bin("zyvelctl"), "-H", c.target, "status"}, {.setEnv = env()});
    EXPECT_EQ(r.status, 2) << c.target;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.message) << c.target;
    EXPECT_EQ(readFile(far_.file("ssh-args")), "") << "ssh ran for " << c.target;
  }
}

TEST_F(Remote, ADeadSessionEndsEveryVerbWithAFailure) {
  // A call in progress fails with its own status; a verb that waits for news is hung up.
  const RunResult call = remote({"call", "sample.slow", "1", "i32", "20000"}, {"FAR_KILL_AFTER=1"});
  EXPECT_EQ(call.status, 4) << call.err;
  EXPECT_NE(call.err.find("zyvelctl: the connection to box ended\n"), std::string::npos)
      << call.err;
  const RunResult wait = remote({"--timeout", "0", "wait", "never.comes"}, {"FAR_KILL_AFTER=1"});
  EXPECT_NE(wait.status, 0);
  EXPECT_FALSE(wait.timedOut);
  EXPECT_NE(wait.err.find("zyvelctl: the connection to box ended\n"), std::string::npos)
      << wait.err;
  const RunResult never =
      run({bin("zyvelctl"), "-H", "box", "status"}, {.setEnv = env({"ZYVEL_SSH=/bin/false"})});
  EXPECT_EQ(never.status, 6);
  EXPECT_EQ(never.err, "zyvelctl: cannot reach box: the far end ended or said nothing\n");
  expectNoRelayFolder();
}

}  // namespace
}  // namespace zyvel::test
