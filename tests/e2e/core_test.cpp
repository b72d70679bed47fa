// SPDX-License-Identifier: MIT
// The IPC core end to end, as olvet meets it: calls that do not wait on each other, deadlines on
// peers that stop or trickle, a directory that fails after start-up told from an empty one,
// output a person watches on a terminal or reads from a file, a list whose answers come out of
// order, hosts that serve while they register and stop in time.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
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

constexpr char kNoManager[] = "olvet: Unable to get default service manager!\n";
constexpr char kDirectoryUnreachable[] =
    "olvet: Unable to reach the service manager (unreachable)\n";

// A peer written by hand at `path`, answering each request as `answer` says, on a thread of its
// own; each connection gets the hello first. Stopped at the end of the scope.
class FakePeer {
 public:
  // `answer` gets the connection and the request's body (type, call, code, ...), and writes
  // what it likes; it returns false to stop serving that connection.
  using Answer = std::function<bool(int fd, const std::string& request)>;

  // `role` 1: its hello says it is the directory.
  FakePeer(const std::string& path, Answer answer, uint8_t role = 0)
      : answer_(std::move(answer)), hello_(helloFrame({}, kProtocolVersion, role)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 16) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~FakePeer() {
    stop_ = true;
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    for (std::thread& t : served_) t.join();
    if (listener_ >= 0) ::close(listener_);
  }
  bool valid() const { return listener_ >= 0; }

  // Sends all of `bytes`; false once the client is gone.
  static bool sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // The call id of a request body.
  static uint32_t callOf(const std::string& request) { return readU32le(request.data() + 1); }
  static uint32_t codeOf(const std::string& request) { return readU32le(request.data() + 5); }
  bool stopping() const { return stop_; }

 private:
  void run() {
    while (!stop_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // Each connection on a thread of its own: the directory's hold on the peer's object comes
      // on one that stays open.
      served_.emplace_back([this, fd] {
        if (sendAll(fd, hello_)) {
          for (;;) {
            std::string frame;
            if (!readFrame(fd, &frame)) break;
            if (static_cast<uint8_t>(frame[0]) != kRequestType) continue;
            if (!answer_(fd, frame)) break;
          }
        }
        ::close(fd);
      });
    }
  }
  bool readFrame(int fd, std::string* body) {
    std::string length;
    if (!readExactly(fd, 4, &length)) return false;
    return readExactly(fd, readU32le(length.data()), body);
  }
  bool readExactly(int fd, size_t n, std::string* out) {
    out->clear();
    while (out->size() < n) {
      if (stop_) return false;
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, 100);
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) continue;
      char buffer[4096];
      size_t want = n - out->size() < sizeof(buffer) ? n - out->size() : sizeof(buffer);
      ssize_t got = ::recv(fd, buffer, want, 0);
      if (got <= 0) return false;
      out->append(buffer, static_cast<size_t>(got));
    }
    return true;
  }

  int listener_ = -1;
  Answer answer_;
  const std::string hello_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> served_;  // by the accepting thread only, until it is joined
};

std::string descriptorReply(const std::string& request, const std::u16string& descriptor) {
  return replyFrame(OK, pString16(descriptor), FakePeer::callOf(request));
}

class Core : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(session_.start()) << session_.log(); }
  void TearDown() override {
    if (HasFailure()) fprintf(stderr, "--- programs' log ---\n%s", session_.log().c_str());
  }

  // Registers `name` for the object `endpoint`/`id` on a connection of this test, which holds
  // the name while it stays open.
  bool registerRaw(RawClient* holder, const std::string& name, const std::string& endpoint,
                   uint64_t id) {
    std::u16string name16(name.begin(), name.end());
    int32_t status = -1;
    std::string reply;
    return holder->connect(session_.socket()) &&
           holder->send(
               directoryRequest(kDirectoryRegister, pString16(name16) + pObject(endpoint, id))) &&
           holder->readReply(&status, &reply) && status == OK;
  }

  Session session_;
};

// ---------------------------------------------------------------------------------------------
// Deadlines.

TEST(Deadlines, AStoppedDirectoryIsNoDirectory) {
  Session session;
  ASSERT_TRUE(session.startDirectory()) << session.log();
  ASSERT_EQ(::kill(session.directory().pid(), SIGSTOP), 0);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-h"}, {"list"}, {"check", "sample.echo"}}) {
    RunResult r = runOlvet({session.env(), "ZYVEL_CALL_TIMEOUT=1"}, args, 30000);
    EXPECT_FALSE(r.timedOut) << args[0];
    EXPECT_EQ(r.status, 20) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, kNoManager) << args[0];
  }
  ::kill(session.directory().pid(), SIGCONT);
}

// A host that is stopped answers nothing: its descriptor is missing from the list, which goes
// on, and a call to it says the service does not exist.
TEST_F(Core, AStoppedHostHoldsNothingUp) {
  ASSERT_EQ(::kill(session_.samples().pid(), SIGSTOP), 0);
  RunResult list = session_.olvet({"list"}, {"ZYVEL_CALL_TIMEOUT=0.5"});
  RunResult call =
      session_.olvet({"call", "sample.echo", "1", "i32", "7"}, {"ZYVEL_CALL_TIMEOUT=0.5"});
  ::kill(session_.samples().pid(), SIGCONT);
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out,
            "Found 6 services:\n0\tsample.counter: []\n1\tsample.echo: []\n2\tsample.failing: "
            "[]\n3\tsample.mute: []\n4\tsample.slow: []\n5\tsample.wide: []\n");
  EXPECT_EQ(list.err, "");
  EXPECT_EQ(call.status, 10);
  EXPECT_EQ(call.out, "");
  EXPECT_EQ(call.err, "olvet: Service sample.echo does not exist\n");
}

// A host that answers the descriptor query and then trickles its reply, a byte every second:
// the call gives up at its deadline, however long the trickle would go on.
TEST_F(Core, ATrickleEndsAtTheDeadline) {
  FakePeer trickler(session_.folder().file("trickler"), [](int fd, const std::string& request) {
    if (FakePeer::codeOf(request) == DESCRIPTOR_QUERY_CODE) {
      return FakePeer::sendAll(fd, descriptorReply(request, u"zyvel.test.ITrickle"));
    }
    const std::string reply =
        replyFrame(OK, pString16(std::u16string(200, u'x')), FakePeer::callOf(request));
    for (char byte : reply) {
      if (!FakePeer::sendAll(fd, std::string(1, byte))) return false;
      for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pollfd p{fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) == 1) return false;  // the client gave up
      }
    }
    return true;
  });
  ASSERT_TRUE(trickler.valid());
  RawClient holder;
  ASSERT_TRUE(registerRaw(&holder, "test.trickle", "trickler", 7));
  RunResult r = session_.olvet({"call", "test.trickle", "1", "i32", "1"}, {"ZYVEL_CALL_TIMEOUT=2"});
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 10);
  EXPECT_EQ(r.out, "Result: Parcel()\n");
  EXPECT_EQ(r.err, "olvet: Call to test.trickle failed with status -12 (timed out)\n");
}

// ---------------------------------------------------------------------------------------------
// A failing directory is no empty one.

TEST(Directories, KilledDuringAListEndIt) {
  Session session;
  ASSERT_TRUE(session.start({"--bulk", "20000"})) << session.log();
  Background lister;
  const std::string out = session.folder().file("list.out");
  // Killed once the list is under way: its first lines are out.
  ASSERT_TRUE(lister.start({"sh", "-c", bin("olvet") + " list >" + out + " 2>" + out + ".err"},
                           {session.env()}, session.folder().file("lister.log"),
                           Background::Ready::kNone));
  ASSERT_TRUE(eventually([&] { return readFile(out).size() > 2000; })) << readFile(out + ".err");
  ASSERT_EQ(session.directory().stop(SIGKILL), 128 + SIGKILL);
  EXPECT_EQ(lister.wait(60000), 20);
  const std::string listed = readFile(out);
  EXPECT_EQ(listed.rfind("Found ", 0), 0u);
  EXPECT_EQ(listed.back(), '\n') << "the lines already written stay whole";
  EXPECT_EQ(readFile(out + ".err"), kDirectoryUnreachable);
}

// A directory that passes the start-up check (its hello, and a descriptor query, say it is the
// directory) and then closes every connection.
class FickleDirectory : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(FickleDirectory, IsAFailedDirectory) {
  Folder folder;
  const std::string path = folder.file("service-manager");
  FakePeer fickle(
      path,
      [](int fd, const std::string& request) {
        if (FakePeer::codeOf(request) == DESCRIPTOR_QUERY_CODE) {
          return FakePeer::sendAll(fd, descriptorReply(request, kDirectoryDescriptor));
        }
        return false;  // and the connection closes
      },
      1);
  ASSERT_TRUE(fickle.valid());
  RunResult r = runOlvet({"ZYVEL_SERVICE_MANAGER=" + path}, GetParam(), 30000);
  EXPECT_EQ(r.status, 20);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kDirectoryUnreachable);
}

INSTANTIATE_TEST_SUITE_P(Commands, FickleDirectory,
                         testing::Values(std::vector<std::string>{"check", "sample.echo"},
                                         std::vector<std::string>{"list"},
                                         std::vector<std::string>{"call", "sample.echo", "1"}),
                         [](const auto& info) { return info.param[0]; });

// ---------------------------------------------------------------------------------------------
// A person watching a terminal.

// On a terminal, the list's lines appear as they end: those before a service that hangs are
// there while olvet still waits on it.
TEST_F(Core, AListOnATerminalShowsItsLinesAsTheyCome) {
  FakePeer hung(session_.folder().file("hung"), [](int, const std::string&) { return true; });
  ASSERT_TRUE(hung.valid());
  RawClient holder;
  ASSERT_TRUE(registerRaw(&holder, "zz.hung", "hung", 3));

  int terminal = -1;
  pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv(kServiceManagerEnv, session_.socket().c_str(), 1);
    ::setenv(kCallTimeoutEnv, "30", 1);
    const std::string olvet = bin("olvet");
    ::execl(olvet.c_str(), "olvet", "list", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string seen;
  const bool sawSamples = eventually([&] {
    char buffer[4096];
    pollfd p{terminal, POLLIN, 0};
    while (::poll(&p, 1, 0) == 1) {
      ssize_t got = ::read(terminal, buffer, sizeof(buffer));
      if (got <= 0) break;
      seen.append(buffer, static_cast<size_t>(got));
    }
    return seen.find("5\tsample.wide: [zyvel.sample.IWide??x]") != std::string::npos;
  });
  EXPECT_TRUE(sawSamples) << seen;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "olvet was still waiting on zz.hung";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(terminal);
}

// Into a file, too, the lines before a service that hangs in the middle of the list are written
// while olvet waits on it, long before that call's deadline.
TEST_F(Core, AListIntoAFileWritesTheLinesBeforeAHungService) {
  FakePeer hung(session_.folder().file("hung"), [](int, const std::string&) { return true; });
  ASSERT_TRUE(hung.valid());
  RawClient holder;
  ASSERT_TRUE(registerRaw(&holder, "sample.hung", "hung", 3));  // after sample.failing

  Background lister;
  const std::string out = session_.folder().file("list.out");
  ASSERT_TRUE(lister.start({"sh", "-c", "exec " + bin("olvet") + " list >" + out},
                           {session_.env(), "ZYVEL_CALL_TIMEOUT=600"},
                           session_.folder().file("lister.log"), Background::Ready::kNone));
  const std::string before =
      "Found 7 services:\n0\tsample.counter: [zyvel.sample.ICounter]\n1\tsample.echo: "
      "[zyvel.sample.IEcho]\n2\tsample.failing: [zyvel.sample.IFailing]\n";
  EXPECT_TRUE(eventually([&] { return readFile(out) == before; }, 60000)) << readFile(out);
  EXPECT_EQ(lister.wait(0), -1) << "olvet was still waiting on sample.hung";
}

// Answers that come in another order than the questions went keep the list in the order of the
// names: a host holds its descriptor replies until it has all three queries, then answers the
// last first.
TEST_F(Core, AListKeepsItsOrderWhenAnswersComeOutOfOrder) {
  constexpr size_t kHeld = 3;
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> queries;
  FakePeer shuffler(session_.folder().file("shuffler"), [&](int fd, const std::string& request) {
    if (FakePeer::codeOf(request) != DESCRIPTOR_QUERY_CODE) return true;
    std::lock_guard lock(mutex);
    queries.emplace_back(fd, request);
    if (queries.size() < kHeld) return true;
    for (auto it = queries.rbegin(); it != queries.rend(); ++it) {
      const uint64_t object = readU64le(it->second.data() + 13);
      const std::u16string descriptor = u"zyvel.test.IOrder" + std::u16string(1, u'0' + object);
      (void)FakePeer::sendAll(it->first, descriptorReply(it->second, descriptor));
    }
    queries.clear();
    return true;
  });
  ASSERT_TRUE(shuffler.valid());
  RawClient holders[kHeld];
  for (size_t i = 0; i < kHeld; ++i) {
    ASSERT_TRUE(
        registerRaw(&holders[i], "sample.order." + std::to_string(i + 1), "shuffler", i + 1));
  }
  RunResult r = session_.olvet({"list"}, {"ZYVEL_CALL_TIMEOUT=10"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Found 9 services:\n0\tsample.counter: [zyvel.sample.ICounter]\n1\tsample.echo: "
            "[zyvel.sample.IEcho]\n2\tsample.failing: [zyvel.sample.IFailing]\n3\tsample.mute: "
            "[]\n4\tsample.order.1: [zyvel.test.IOrder1]\n5\tsample.order.2: "
            "[zyvel.test.IOrder2]\n6\tsample.order.3: [zyvel.test.IOrder3]\n7\tsample.slow: "
            "[zyvel.sample.ISlow]\n8\tsample.wide: [zyvel.sample.IWide??x]\n");
}

// ---------------------------------------------------------------------------------------------
// Hosts.

// A host serves what it registered from that moment, while it goes on registering.
TEST(Hosts, ServeWhileTheyRegister) {
  Session session;
  ASSERT_TRUE(session.startDirectory()) << session.log();
  Background samples;
  ASSERT_TRUE(samples.start({bin("zyvel-samples"), "--bulk", "100000"}, {session.env()},
                            session.folder().file("samples.log"), Background::Ready::kNone));
  ASSERT_TRUE(eventually([&] {
    return runOlvet({session.env()}, {"check", "sample.echo"}).out ==
           "Service sample.echo: found\n";
  }));
  RunResult call = runOlvet({session.env()}, {"call", "sample.echo", "1", "i32", "7"});
  RunResult last = runOlvet({session.env()}, {"check", "bulk.99999"});
  EXPECT_EQ(call.status, 0) << call.err;
  EXPECT_EQ(call.out, "Result: Parcel(i32 7)\n");
  EXPECT_EQ(last.out, "Service bulk.99999: not found\n") << "answered before the last name";
}

// A stop gives a call in progress two seconds, then the host ends anyway and its client hears
// that it is unreachable.
TEST_F(Core, AStopEndsALongCallInTime) {
  Background caller;
  const std::string out = session_.folder().file("call.out");
  ASSERT_TRUE(caller.start(
      {"sh", "-c", bin("olvet") + " call sample.slow 1 i32 30000 >" + out + " 2>" + out + ".err"},
      {session_.env()}, session_.folder().file("caller.log"), Background::Ready::kNone));
  // The call is under way once one of the host's serving threads sleeps in it (on the wait that
  // a cancellation ends, in the kernel's futex wait): then the stop comes.
  const std::string tasks = "/proc/" + std::to_string(session_.samples().pid()) + "/task";
  ASSERT_TRUE(eventually([&] {
    for (const std::string& task : Folder::entriesOf(tasks)) {
      if (readFile(tasks + "/" + task + "/comm") == "zyvel-serve\n" &&
          readFile(tasks + "/" + task + "/wchan").find("futex") != std::string::npos) {
        return true;
      }
    }
    return false;
  })) << readFile(out + ".err");
  const long long start = monotonicMs();
  EXPECT_EQ(session_.samples().stop(SIGTERM, 20000), 0);
  EXPECT_LT(monotonicMs() - start, 15000) << "the host waited for the call";
  EXPECT_EQ(caller.wait(20000), 10);
  EXPECT_EQ(readFile(out), "Result: Parcel()\n");
  EXPECT_EQ(readFile(out + ".err"),
            "olvet: Call to sample.slow failed with status -4 (unreachable)\n");
}

}  // namespace
}  // namespace zyvel::test
