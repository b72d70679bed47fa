// SPDX-License-Identifier: MIT
// The async example serving and calling from one thread each under a real directory, and
// zyvelctl's call --oneway and wait --gone against real hosts.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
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

// How many sockets process `pid` holds open.
int socketsOf(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  int count = 0;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      char target[64] = {};
      const std::string link = folder + "/" + entry->d_name;
      if (::readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
          std::string(target).rfind("socket:", 0) == 0) {
        ++count;
      }
    }
    ::closedir(dir);
  }
  return count;
}

class AsyncSession : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(session_.start()) << session_.log(); }

  RunResult ctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {bin("zyvelctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.setEnv.push_back(session_.env());
    return run(argv, options);
  }
  std::vector<std::string> env() const { return {session_.env()}; }

  // A host of the example, or of hello, serving `name`; ready once it says so.
  bool startHost(Background* host, std::vector<std::string> argv, const std::string& log) {
    return host->start(argv, env(), session_.folder().file(log), Background::Ready::kLine);
  }

  Session session_;
};

TEST_F(AsyncSession, TheExampleServesAndCallsEachFromOneThread) {
  Background service;
  ASSERT_TRUE(startHost(&service, {testBin("async"), "serve", "async.squares"}, "serve.log"))
      << service.log();
  EXPECT_EQ(service.firstLine(), "async: serving async.squares");
  // The sum of 1..100 squared: every reply reached its own call.
  RunResult r = run({testBin("async"), "call", "async.squares", "100"}, {.setEnv = env()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "async: 100 calls, sum of squares 338350\n");
  // Served from the loop: the host runs its main thread and no serving thread.
  EXPECT_EQ(readFile("/proc/" + std::to_string(service.pid()) + "/status").find("Threads:\t1\n") !=
                std::string::npos,
            true);

  Background caller;
  ASSERT_TRUE(caller.start({testBin("async"), "call", "async.squares", "3", "--until-gone"}, env(),
                           session_.folder().file("call.log"), Background::Ready::kLine))
      << caller.log();
  EXPECT_EQ(caller.firstLine(), "async: 3 calls, sum of squares 14");
  EXPECT_EQ(service.stop(SIGTERM), 0);
  EXPECT_EQ(caller.wait(30000), 0) << caller.log();
}

TEST_F(AsyncSession, CallOneWayEndsOnceSent) {
  RunResult r = ctl({"call", "--oneway", "sample.counter", "1", "i32", "7"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  RunResult json = ctl({"--json", "call", "--oneway", "sample.counter", "1", "i32", "3"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\"sent\":true}\n");
  // Both reach the host, though nobody waited for them to be served.
  std::string total;
  EXPECT_TRUE(eventually([&] {
    total = ctl({"call", "sample.counter", "2"}).out;
    return total == "Result: Parcel(i32 10)\n";
  })) << total;
  EXPECT_EQ(ctl({"call", "--oneway", "no.such.name", "1"}).status, 3);
}

TEST_F(AsyncSession, WaitGoneReturnsWhenTheHostIsKilled) {
  Background hello;
  ASSERT_TRUE(startHost(&hello, {testBin("hello"), "hello.gone"}, "hello.log")) << hello.log();
  Background waiting;
  ASSERT_TRUE(waiting.start({bin("zyvelctl"), "--timeout", "60", "wait", "--gone", "hello.gone"},
                            env(), session_.folder().file("wait.log"), Background::Ready::kNone));
  // Its watch stands once it has a connection to the host beside the directory's.
  ASSERT_TRUE(eventually([&] { return socketsOf(waiting.pid()) >= 2; })) << waiting.log();
  EXPECT_EQ(waiting.wait(0), -1) << "it returned while the host lives";
  hello.stop(SIGKILL);
  EXPECT_EQ(waiting.wait(30000), 0) << waiting.log();
}

TEST_F(AsyncSession, WaitGoneStatuses) {
  EXPECT_EQ(ctl({"wait", "--gone", "never.there"}).status, 3);
  RunResult r = ctl({"wait", "--timeout", "0.3", "--gone", "sample.echo"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, "zyvelctl: sample.echo still served after 0.3 s\n");
  EXPECT_EQ(ctl({"wait", "--gone", "a", "b"}).status, 2);
}

}  // namespace
}  // namespace zyvel::test
