// Calls across real sockets: a server loop on a thread of this process, clients on others.
#include "ipc/Server.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "ipc/Frame.h"
#include "ipc/ObjectTable.h"
#include "ipc/RemoteVorrel.h"
#include "ipc/UniqueFd.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {
namespace {

using namespace std::chrono_literals;

// Runs a real server loop on a second thread and calls it through its socket from the test body.
// The fixture makes a temporary folder, listens there with a TestObject as the context object, and
// serves until TearDown stops the loop and checks its result. Each request ends in
// TestObject::onInvoke, which picks its behaviour by code. A test has to call serve() before
// remote() or rawClient(), since these connect to the path it sets.
constexpr auto kBound = 20s;  // generous: only a broken transport gets near it

enum TestCode : uint32_t {
  kAddOne = 1,    // i32 v -> i32 v + 1
  kBigReply = 2,  // i32 n -> s16 of n units
  kBlock = 3,     // waits until released
  kCallBack = 4,  // reference r -> i32 of r.invoke(kAddOne, 41)
  kWhoCalls = 5,  // -> i32 pid, i32 uid
};

class TestObject : public LocalVorrel {
 public:
  explicit TestObject(const char* descriptor = "test.IObject") : LocalVorrel(descriptor) {}

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // True once a kBlock call has arrived, false if none does within kBound. The count is not
  // lowered when a call leaves, so this stays true afterwards.
  bool waitBlocked() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return blocked_ > 0; });
  }

 protected:
  status_t onInvoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    switch (code) {
      case kAddOne:
        return reply->writeInt32(data.readInt32() + 1);
      case kBigReply:
        return reply->writeString16(String16(std::u16string(data.readInt32(), u'x')));
      case kBlock: {
        std::unique_lock lock(mutex_);
        ++blocked_;
        changed_.notify_all();
        // Waiting gives up the mutex, so release() and waitBlocked() can get in. released_ is not
        // reset: after one release(), later kBlock calls return at once. The reply is OK even if
        // the wait runs out.
        changed_.wait_for(lock, kBound, [&] { return released_; });
        return OK;
      }
      case kCallBack: {
        sp<IVorrel> other = data.readStrongVorrel();
        if (!other) return BAD_PARCEL;
        Parcel request, answer;
        (void)request.writeInt32(41);
        // A failed nested call hands its own status to the outer caller and leaves the reply
        // unwritten; otherwise 41 comes back as 42.
        if (status_t status = other->invoke(kAddOne, request, &answer); status != OK) return status;
        return reply->writeInt32(answer.readInt32());
      }
      case kWhoCalls: {
        Caller caller = currentCaller();
        (void)reply->writeInt32(caller.pid);
        (void)reply->writeInt32(static_cast<int32_t>(caller.uid));
        // A third value follows pid and uid: 1 when the caller has a nonzero connection, else 0.
        return reply->writeInt32(caller.connection != 0);
      }
      default:
        return UNKNOWN_CODE;
    }
  }

 private:
  std::mutex mutex_;
  // Shared by two waits with different conditions, which is why both notifiers use notify_all.
  std::condition_variable changed_;
  int blocked_ = 0;
  bool released_ = false;
};

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zyvel-ipc-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern then holds the real name. On failure path_
    // stays empty, which valid() reports and the destructor checks before removing anything.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const char* name) const { return path_ + "/" + name; }
  bool valid() const { return !path_.empty(); }

 private:
  std::string path_;
};

// A server loop on its own thread, stopped (and checked to return) at the end of the test.
class ServerTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder_.valid()); }

  void serve(ServeOptions options = {}) {
    path_ = folder_.file("server");
    // Listening starts before the thread does, so a client can connect as soon as serve() returns.
    // A failure here leaves only serve(), with served_ still invalid, and TearDown then skips the
    // server checks.
    ASSERT_EQ(listenAt(path_.c_str(), context_), OK);
    served_ = std::async(std::launch::async, [options] { return serveForever(options); });
  }

  void TearDown() override {
    // Comes first, so that a call still waiting in kBlock can finish and not hold up the server's
    // stop.
    context_->release();
    if (!served_.valid()) return;
    stopServing();
    ASSERT_EQ(served_.wait_for(kBound), std::future_status::ready) << "serveForever hangs";
    EXPECT_EQ(served_.get(), OK);
    struct stat st;
    EXPECT_NE(::lstat(path_.c_str(), &st), 0) << "socket file left behind";
  }

  sp<IVorrel> remote(uint64_t id = 0) { return remoteObjectAt(path_.c_str(), id); }

  // A raw client socket on the server, for what a well-behaved client never does.
  UniqueFd rawClient() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      fd.reset();
    }
    return fd;
  }

  // Declared first and so destroyed last, after the server's future and the context object.
  TempFolder folder_;
  sp<TestObject> context_ = make<TestObject>();
  std::string path_;
  std::future<status_t> served_;
};

int32_t addOne(const sp<IVorrel>& object, int32_t value, status_t* status = nullptr) {
  Parcel data, reply;
  (void)data.writeInt32(value);
  status_t result = object->invoke(kAddOne, data, &reply);
  if (status != nullptr) *status = result;
  return reply.readInt32();
}

TEST_F(ServerTest, RoundTrip) {
  serve();
  sp<IVorrel> object = remote();
  status_t status = UNKNOWN_CODE;
  EXPECT_EQ(addOne(object, 6, &status), 7);
  EXPECT_EQ(status, OK);

  Parcel data, reply;
  EXPECT_EQ(object->invoke(DESCRIPTOR_QUERY_CODE, data, &reply), OK);
  EXPECT_EQ(reply.readString16(), String16("test.IObject"));
  EXPECT_EQ(object->invoke(99, data, &reply), UNKNOWN_CODE);
  // The reply still held the descriptor from the call before, so this also shows that a failed
  // call empties it.
  EXPECT_EQ(reply.dataSize(), 0u);
}

}  // namespace
}  // namespace zyvel::ipc
