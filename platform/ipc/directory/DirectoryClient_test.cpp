// SPDX-License-Identifier: MIT
// defaultServiceManager() against a small directory served by this process.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>

#include "Folder.h"
#include "Listener.h"
#include "gtest/gtest.h"
#include "ipc/base/Deadline.h"
#include "ipc/base/UniqueFd.h"
#include "ipc/transport/Endpoint.h"
#include "ipc/wire/Frame.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {
namespace {

using namespace std::chrono_literals;

// The directory's path is read once per process, so every test here shares one folder, made
// before main() runs, with the directory's socket in it.
test::Folder folder;
const std::string directorySocket = [] {
  std::string socket = folder.file("service-manager");
  setenv(kServiceManagerEnv, socket.c_str(), 1);
  return socket;
}();

// Just enough of the directory protocol: names in a map, pages as asked.
class FakeDirectory : public LocalVorrel {
 public:
  FakeDirectory() : LocalVorrel(String16(kDirectoryDescriptor)) {}
  int listCalls = 0;

 protected:
  status_t onInvoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    if (!data.acceptInterfaceToken(String16(kDirectoryDescriptor))) return BAD_INTERFACE_TOKEN;
    String16 name = data.readString16();
    switch (code) {
      case kDirectoryFind: {
        auto it = names_.find(name);
        return reply->writeStrongVorrel(it == names_.end() ? nullptr : it->second);
      }
      case kDirectoryList: {
        ++listCalls;
        int32_t max = data.readInt32();
        auto it = names_.upper_bound(name);
        std::vector<String16> page;
        for (; it != names_.end() && static_cast<int32_t>(page.size()) < max; ++it) {
          page.push_back(it->first);
        }
        (void)reply->writeInt32(static_cast<int32_t>(page.size()));
        for (const String16& n : page) (void)reply->writeString16(n);
        return reply->writeInt32(it != names_.end());
      }
      case kDirectoryRegister: {
        sp<IVorrel> service = data.readStrongVorrel();
        if (name.empty() || !service) return BAD_VALUE;
        if (!names_.emplace(name, service).second) return NAME_TAKEN;
        return OK;
      }
      case kDirectoryUnregister:
        return names_.erase(name) == 1 ? OK : NOT_FOUND;
      default:
        return UNKNOWN_CODE;
    }
  }

 private:
  std::map<String16, sp<IVorrel>> names_;
};

class Service : public LocalVorrel {
 public:
  Service() : LocalVorrel("test.IService") {}
  status_t onInvoke(uint32_t, const Parcel&, Parcel*, uint32_t) override { return OK; }
};

TEST(DefaultServiceManager, NullWhenNothingAnswers) {
  ASSERT_FALSE(folder.path().empty());
  EXPECT_EQ(defaultServiceManager(), nullptr) << "no socket";

  // A socket file nobody listens at any more.
  UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  directorySocket.copy(address.sun_path, sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  stale.reset();
  EXPECT_EQ(defaultServiceManager(), nullptr) << "stale socket";
  std::filesystem::remove(directorySocket);
}

// Serves `root` at the directory's socket, its hellos saying it is the directory or not.
status_t listenAsDirectory(const sp<IVorrel>& root, bool asDirectory = true) {
  ServeOptions options;
  options.asDirectory = asDirectory;
  setServeOptions(options);
  return listenAt(directorySocket.c_str(), root);
}

// Whatever else answers at the directory's socket is no directory, and is found out in bounded
// time: each stranger takes one connection and does as its case says.
TEST(DefaultServiceManager, NullForAStrangerAtItsSocket) {
  struct Case {
    const char* name;
    std::string sends;  // once it accepted
    bool accepts = true;
  };
  uint8_t other[kMaxHelloFrameBytes];
  const std::string otherVersion(
      reinterpret_cast<const char*>(other),
      encodeHello(other, {}, kProtocolVersion + 1, HelloRole::kDirectory));
  const std::string unknownRole = {9, 0, 0, 0, 3, 'Z', 'Y', 'V', 'L', 4, 0, 7, 0};
  for (const Case& c : {Case{"ClosesAtOnce", ""}, Case{"SpeaksOtherwise", "HTTP/1.0 200 OK\r\n"},
                        Case{"AnotherVersion", otherVersion}, Case{"UnknownRole", unknownRole},
                        Case{"NeverAccepts", "", false}}) {
    UniqueFd listener = test::listenAt(directorySocket);
    ASSERT_TRUE(listener);
    std::future<void> stranger = std::async(std::launch::async, [&] {
      if (!c.accepts) return;
      UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (peer && !c.sends.empty()) {
        (void)::send(peer.get(), c.sends.data(), c.sends.size(), MSG_NOSIGNAL);
      }
    });
    std::future<sp<ServiceDirectory>> manager = std::async(std::launch::async, [] {
      CallTimeout timeout(1s);
      return defaultServiceManager();
    });
    ASSERT_EQ(manager.wait_for(30s), std::future_status::ready) << c.name;
    EXPECT_EQ(manager.get(), nullptr) << c.name;
    ASSERT_EQ(stranger.wait_for(30s), std::future_status::ready) << c.name;
    listener.reset();
    std::filesystem::remove(directorySocket);
  }

  // One of ours that is not the directory: its hello says so at once.
  ASSERT_EQ(listenAsDirectory(make<FakeDirectory>(), false), OK);
  std::future<status_t> served = std::async(std::launch::async, [] { return serveForever(); });
  EXPECT_EQ(defaultServiceManager(), nullptr) << "an endpoint that is not the directory";
  stopServing();
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(served.get(), OK);
}

TEST(DefaultServiceManager, SpeaksTheDirectoryProtocol) {
  sp<FakeDirectory> directory = make<FakeDirectory>();
  ASSERT_EQ(listenAsDirectory(directory), OK);
  std::future<status_t> served = std::async(std::launch::async, [] { return serveForever(); });

  sp<ServiceDirectory> manager = defaultServiceManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(defaultServiceManager(), manager) << "the handle is kept";

  sp<IVorrel> service = make<Service>();
  EXPECT_EQ(manager->registerService(String16("b.one"), service), OK);
  EXPECT_EQ(manager->registerService(String16("b.one"), service), NAME_TAKEN);
  EXPECT_EQ(manager->registerService(String16(""), service), BAD_VALUE);
  EXPECT_EQ(manager->findService(String16("b.one")), service)
      << "this process's own object comes back as itself";
  EXPECT_EQ(manager->findService(String16("none")), nullptr);
  EXPECT_EQ(manager->unregisterService(String16("b.one")), OK);
  EXPECT_EQ(manager->unregisterService(String16("b.one")), NOT_FOUND);

  // More names than one page holds, added out of order.
  constexpr int kNames = 10000;
  for (int i = kNames - 1; i >= 0; --i) {
    ASSERT_EQ(manager->registerService(String16(("n." + std::to_string(i)).c_str()), service), OK);
  }
  directory->listCalls = 0;
  Vector<String16> names = manager->serviceNames();
  ASSERT_EQ(names.size(), size_t{kNames});
  for (size_t i = 1; i < names.size(); ++i) ASSERT_LT(names[i - 1], names[i]);
  EXPECT_EQ(directory->listCalls, 3);

  stopServing();
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(served.get(), OK);
  EXPECT_EQ(manager->findService(String16("n.1")), nullptr) << "directory gone";
  EXPECT_TRUE(manager->serviceNames().empty());
  EXPECT_EQ(manager->registerService(String16("x"), service), UNREACHABLE);
}

// A directory that stays away is waited for no longer than the caller would wait for any call:
// its CallTimeout, or the deadline of the call its thread serves.
TEST(DefaultServiceManager, ARegistrationWaitsForTheDirectoryNoLongerThanItsCaller) {
  // A handle made while a directory answered, kept after it went (the test before leaves one).
  sp<ServiceDirectory> manager = defaultServiceManager();
  if (!manager) {
    ASSERT_EQ(listenAsDirectory(make<FakeDirectory>()), OK);
    std::future<status_t> served = std::async(std::launch::async, [] { return serveForever(); });
    manager = defaultServiceManager();
    stopServing();
    ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
  }
  ASSERT_NE(manager, nullptr);
  sp<IVorrel> service = make<Service>();
  struct Case {
    const char* name;
    bool inherited;
  };
  for (const Case& c : {Case{"CallTimeout", false}, Case{"Inherited", true}}) {
    std::future<status_t> registered = std::async(std::launch::async, [&] {
      if (c.inherited) {
        InheritedDeadline serving(Deadline::in(1000));
        return manager->registerService(String16("late"), service);
      }
      CallTimeout timeout(1s);
      return manager->registerService(String16("late"), service);
    });
    // Far beyond the second asked for, far short of the directory's own wait.
    ASSERT_EQ(registered.wait_for(kDirectoryReturnWait / 2), std::future_status::ready) << c.name;
    const status_t status = registered.get();
    EXPECT_TRUE(status == UNREACHABLE || status == TIMED_OUT) << c.name << ": " << status;
  }
}

}  // namespace
}  // namespace zyvel::ipc
