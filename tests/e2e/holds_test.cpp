// SPDX-License-Identifier: MIT
// No serving thread waits on a third process, end to end: requests that carry references to a
// tarpit (a socket whose queue is full and that accepts nobody) from several users at once
// leave the directory and the sample host answering the owner; and the requests a killed client
// left queued at a host are dropped, not served. Each prints what it measured, for the
// reliability figures.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// An abstract socket that listens with room for no one, and two connections it never accepts
// (the first fills its queue, the second finds it full): whoever connects next waits, or is told
// to try again.
class Tarpit {
 public:
  // At `name` in the abstract namespace of the directory whose socket is `directory`, where
  // the endpoint "@name" of that directory's hosts is.
  bool open(const std::string& directory, const std::string& name) {
    const std::string path = std::string(1, '\0') + "zyvel:" + directory + "/" + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() > sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 0) != 0) {
      return false;
    }
    for (int& queued : queued_) {
      queued = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (queued < 0) return false;
      (void)::connect(queued, reinterpret_cast<sockaddr*>(&address), length);
    }
    // Full: one more is told to try again.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const bool full =
        ::connect(probe, reinterpret_cast<sockaddr*>(&address), length) != 0 && errno == EAGAIN;
    ::close(probe);
    return full;
  }
  ~Tarpit() {
    for (int fd : queued_)
      if (fd >= 0) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }

 private:
  int listener_ = -1;
  int queued_[2] = {-1, -1};
};

// The owner's lookups of sample.echo through the directory, one after another until one fails:
// how many succeeded, and how long they took in all.
int lookups(const Session& session, int count, long long* tookMs) {
  const long long start = monotonicMs();
  int found = 0;
  for (int i = 0; i < count; ++i) {
    RawClient client;
    int32_t status = -1;
    std::string parcel;
    std::string endpoint;
    uint64_t id = 0;
    if (client.connect(session.socket()) &&
        client.send(directoryRequest(1, pString16(u"sample.echo"))) &&
        client.readReply(&status, &parcel, 30000) && status == OK &&
        readObject(parcel, &endpoint, &id)) {
      ++found;
    } else {
      break;
    }
  }
  *tookMs = monotonicMs() - start;
  return found;
}

class Holds : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    // Without a call deadline of their own, a directory or host whose thread waited on the
    // tarpit would wait for as long as the tarpit stands: the test sees it, not a slow machine.
    ASSERT_EQ(::setenv(kCallTimeoutEnv, "0", 1), 0);
    const bool started = session_.startDirectory();
    ASSERT_TRUE(started) << session_.log();
    // Open to every user of the machine, as a system directory is.
    ASSERT_EQ(::chmod(session_.folder().path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(session_.socket().c_str(), 0666), 0);
    ASSERT_TRUE(session_.startSamples()) << session_.log();
    ::unsetenv(kCallTimeoutEnv);
  }
  void TearDown() override {
    ::unsetenv(kCallTimeoutEnv);
    if (HasFailure()) std::fprintf(stderr, "--- programs' log ---\n%s", session_.log().c_str());
  }

  Session session_;
};

// Eight users send 84 requests in all, each carrying a reference to an object of the tarpit,
// half to the directory's object 0 and half to sample.echo: one user as many as anyone may have
// served at once, then seven more users two each, more than enough for the threads kept for
// users with no call in progress. While the tarpit stands, every one of them is answered and the
// owner's 50 lookups all succeed: no thread waits for the tarpit to take a hold.
TEST_F(Holds, ATarpitHoldsNoServingThread) {
  constexpr int kUsers = 8;
  constexpr int kFirst = 28;  // maxThreads less reservedThreads, of the directory and the host
  constexpr int kRest = 2;
  constexpr int kSent = 2 * (kFirst + (kUsers - 1) * kRest);
  Tarpit tarpit;
  ASSERT_TRUE(tarpit.open(session_.socket(), "tarpit"));
  long long normalMs = 0;
  ASSERT_EQ(lookups(session_, 50, &normalMs), 50);

  Background attackers;
  ASSERT_TRUE(
      attackers.start({testBin("holds_helper"), "tarpit", session_.socket(), "@tarpit",
                       std::to_string(kUsers), std::to_string(kFirst), std::to_string(kRest)},
                      {}, session_.folder().file("attackers.log"), Background::Ready::kLine, 60000))
      << attackers.log();
  EXPECT_EQ(attackers.firstLine(), "ready sent=" + std::to_string(kSent));
  long long underAttackMs = 0;
  EXPECT_EQ(lookups(session_, 50, &underAttackMs), 50) << "lookups failed beside the tarpit";
  std::string answered;
  ASSERT_TRUE(attackers.readLine(&answered, 90000));
  EXPECT_EQ(answered, "answered=" + std::to_string(kSent))
      << "requests carrying a tarpit's reference went unanswered";
  std::printf("tarpit: 50 lookups took %lld ms alone, %lld ms beside %d tarpit requests\n",
              normalMs, underAttackMs, kSent);
  RunResult call = session_.olvet({"call", "sample.echo", "1", "i32", "7"});
  EXPECT_EQ(call.status, 0) << call.err;
  EXPECT_EQ(call.out, "Result: Parcel(i32 7)\n");
}

// A client's calls queued at a host behind calls that hold every thread: the client is killed,
// the threads come free, and none of its queued calls starts.
TEST(QueuedCalls, OfAKilledClientAreDropped) {
  constexpr int kCalls = 6;  // two start, on the gate's two threads (at most); the rest wait
  Folder folder;
  const std::string socket = folder.file("gate");
  Background host;
  ASSERT_TRUE(host.start({testBin("holds_helper"), "gate", socket}, {}, folder.file("gate.log"),
                         Background::Ready::kLine))
      << host.log();
  Background client;
  ASSERT_TRUE(client.start({testBin("holds_helper"), "queue", socket, std::to_string(kCalls)}, {},
                           folder.file("queue.log"), Background::Ready::kLine))
      << client.log();
  ASSERT_EQ(client.firstLine(), "ready") << "the host did not read the calls";
  std::string line;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(host.readLine(&line)) << host.log();
    ASSERT_EQ(line, "started");
  }
  EXPECT_EQ(client.stop(SIGKILL), 128 + SIGKILL);

  // Asked behind the queued calls, by the same user, once the host has read it (what it has not
  // read stays in this side's send queue): it waits behind them, and is served after any of
  // them would be, when each dropped one hands its turn on.
  RawClient asking;
  ASSERT_TRUE(asking.connect(socket));
  ASSERT_TRUE(asking.send(requestFrame(2, 0, "")));
  ASSERT_TRUE(eventually([&] {
    int unread = 0;
    return ::ioctl(asking.fd(), SIOCOUTQ, &unread) == 0 && unread == 0;
  }));
  ASSERT_EQ(::kill(host.pid(), SIGUSR1), 0);
  int32_t status = -1;
  std::string parcel;
  ASSERT_TRUE(asking.readReply(&status, &parcel, 60000)) << host.log();
  ASSERT_EQ(status, OK);
  ASSERT_EQ(parcel.size(), 2 * pInt32(0).size());
  const int32_t late = static_cast<int32_t>(readU32le(parcel.data() + 1));
  const int32_t started = static_cast<int32_t>(readU32le(parcel.data() + 6));
  const int32_t queued = kCalls - (started - late);
  std::printf("queued calls of a killed client: %d of %d started after it had gone\n", late,
              queued);
  EXPECT_GT(queued, 0) << "none was left queued: the test shows nothing";
  EXPECT_EQ(late, 0) << "calls of a client that had gone were served";
}

}  // namespace
}  // namespace zyvel::test
