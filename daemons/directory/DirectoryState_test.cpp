// SPDX-License-Identifier: MIT
// Names a restarted directory holds for their owners, and the state file kept as names change.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Directory.h"
#include "Eventually.h"
#include "Folder.h"
#include "HostCheck.h"
#include "RawClient.h"
#include "StateFile.h"
#include "Wire.h"
#include "ipc/objects/RemoteVorrel.h"
#include "zyvel/ipc.h"
#include "zyvel/protocol/directory.h"

namespace zyvel {
namespace {

using namespace std::chrono_literals;

class Quiet : public TextOutput {
 public:
  void put(const char*, size_t) override {}
};

constexpr uid_t kOwner = 1000;
// The host of the last run, back on a new connection, and another user the policy allows.
const Caller kOldHost{100, kOwner, 7};
const Caller kStranger{400, 1001, 8};
const String16 kName("probe.victim");

// Handles on objects of hosts that are not there: enough for what the directory keeps of them.
sp<IVorrel> objectAt(const char* endpoint, uint64_t id) {
  return referenceAt(String8(endpoint), id);
}

StateRecord recordOf(const String16& name, const char* endpoint, uint64_t id, const Caller& c) {
  return StateRecord{name, String8(endpoint), id, c.pid, c.uid};
}

class HeldNames : public testing::Test {
 protected:
  HeldNames() {
    RegistrationPolicy policy;
    RegistrationPolicy::Rule rule;
    std::string why;
    EXPECT_TRUE(parseAllowRule("1001:probe.*", lookUpUser, &rule, &why)) << why;
    policy.allow(std::move(rule));
    directory_ = make<Directory>(kOwner, log_, std::move(policy));
  }

  void hold(std::chrono::milliseconds grace) {
    std::map<String16, StateRecord> records;
    records[kName] = held_;
    directory_->restore(std::move(records), grace);
  }

  Quiet log_;
  sp<Directory> directory_;
  const StateRecord held_ = recordOf(kName, "host-100", 5, kOldHost);
  const sp<IVorrel> service_ = objectAt("host-100", 5);
  const sp<IVorrel> squatter_ = objectAt("host-400", 9);
};

TEST_F(HeldNames, AreKeptFromOthersAndGivenBackToTheirOwner) {
  hold(30s);
  EXPECT_EQ(directory_->add(kName, squatter_, kStranger), NAME_TAKEN);
  EXPECT_EQ(directory_->remove(kName, kStranger), NAME_TAKEN);
  // Not the owner either: the same user in another process.
  EXPECT_EQ(directory_->add(kName, squatter_, Caller{101, kOwner, 9}), NAME_TAKEN);
  ASSERT_TRUE(service_);
  EXPECT_EQ(directory_->add(kName, service_, kOldHost), OK);
  EXPECT_EQ(directory_->find(kName), service_);
  EXPECT_EQ(directory_->add(kName, squatter_, kStranger), NAME_TAKEN);
  // Its own now: it leaves with the owner's connection.
  directory_->connectionClosed(kOldHost.connection);
  EXPECT_EQ(directory_->find(kName), nullptr);
  EXPECT_EQ(directory_->add(kName, squatter_, kStranger), OK);
}

TEST_F(HeldNames, ALookupWaitsForTheOwner) {
  hold(30s);
  sp<IVorrel> found;
  std::thread lookup([&] { found = directory_->find(kName); });
  ASSERT_TRUE(test::eventually([&] { return directory_->lookupsWaiting() == 1; }));
  EXPECT_EQ(directory_->add(kName, service_, kOldHost), OK);
  lookup.join();
  EXPECT_EQ(found, service_);
}

// Each way a held name ends: what a waiting lookup is told, and who may take the name after.
TEST_F(HeldNames, EndWithTheirHostOrTheGrace) {
  struct Case {
    const char* name;
    void (*end)(Directory& d, const StateRecord& held, const sp<IVorrel>& service);
    bool found;        // the waiting lookup finds the name's object
    bool strangerMay;  // another user may take it afterwards
  };
  const Case cases[] = {
      {"HostAnswers",
       [](Directory& d, const StateRecord& h, const sp<IVorrel>& s) { d.confirmHeld(h, s); }, true,
       false},
      {"HostGone", [](Directory& d, const StateRecord& h, const sp<IVorrel>&) { d.dropHeld(h); },
       false, true},
      {"GraceOver", [](Directory& d, const StateRecord&, const sp<IVorrel>&) { d.endGrace(); },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quiet log;
    sp<Directory> directory = make<Directory>(kOwner, log);
    std::map<String16, StateRecord> records;
    records[kName] = held_;
    directory->restore(std::move(records), 30s);
    sp<IVorrel> found = squatter_;
    std::thread lookup([&] { found = directory->find(kName); });
    ASSERT_TRUE(test::eventually([&] { return directory->lookupsWaiting() == 1; }));
    c.end(*directory, held_, service_);
    lookup.join();
    EXPECT_EQ(found == service_, c.found);
    EXPECT_EQ(found == nullptr, !c.found);
    const Caller owner{kStranger.pid, kOwner, 11};  // the directory's user: allowed any name
    EXPECT_EQ(directory->add(kName, squatter_, owner) == OK, c.strangerMay);
  }
}

// A name its host answers for is served, still its owner's to take back on a new connection; not
// taken back within the grace, it goes.
TEST_F(HeldNames, ServedForTheHostUntilTakenBack) {
  hold(30s);
  directory_->confirmHeld(held_, service_);
  EXPECT_FALSE(directory_->held(kName));
  EXPECT_EQ(directory_->find(kName), service_);
  EXPECT_EQ(directory_->add(kName, squatter_, kStranger), NAME_TAKEN);
  EXPECT_EQ(directory_->add(kName, service_, kOldHost), OK);
  EXPECT_EQ(directory_->endGrace(), 0u);
  EXPECT_EQ(directory_->find(kName), service_);

  const String16 other("probe.other");
  const StateRecord otherHeld = recordOf(other, "host-100", 6, kOldHost);
  std::map<String16, StateRecord> records;
  records[other] = otherHeld;
  directory_->restore(std::move(records), 30s);
  directory_->confirmHeld(otherHeld, objectAt("host-100", 6));
  EXPECT_NE(directory_->find(other), nullptr);
  EXPECT_EQ(directory_->endGrace(), 1u);
  EXPECT_EQ(directory_->find(other), nullptr);
}

// Each waiting lookup holds a serving thread: beyond the cap, one is answered at once, as if the
// name were not held.
TEST_F(HeldNames, OnlySoManyLookupsWait) {
  hold(120s);  // far beyond the bound of any wait below
  std::vector<std::thread> waiting;
  for (size_t i = 0; i < Directory::kMaxWaitingLookups; ++i) {
    waiting.emplace_back([&] { (void)directory_->find(kName); });
  }
  ASSERT_TRUE(test::eventually(
      [&] { return directory_->lookupsWaiting() == Directory::kMaxWaitingLookups; }));
  auto extra = std::async(std::launch::async, [&] { return directory_->find(kName); });
  const bool answered =
      test::eventually([&] { return extra.wait_for(0s) == std::future_status::ready; });
  directory_->endGrace();  // lets every waiter go, whatever happened
  for (std::thread& thread : waiting) thread.join();
  EXPECT_TRUE(answered) << "a lookup beyond the cap waits too";
  EXPECT_EQ(extra.get(), nullptr);
}

// The directory served by this process, looked up over its socket: a lookup of a held name
// waits no longer than its caller does.
TEST_F(HeldNames, AServedLookupWaitsNoLongerThanItsCaller) {
  hold(120s);
  test::Folder folder;
  const std::string path = folder.file("directory");
  ASSERT_EQ(listenAt(path.c_str(), directory_), OK);
  auto served = std::async(std::launch::async, [] { return serveForever(); });
  sp<IVorrel> remote = ipc::remoteObjectAt(path.c_str(), 0);
  auto lookUp = [&](const String16& name, std::chrono::milliseconds timeout, Parcel* reply) {
    Parcel request;
    EXPECT_EQ(request.writeInterfaceToken(directoryToken()), OK);
    EXPECT_EQ(request.writeString16(name), OK);
    CallTimeout bound(timeout);
    return remote->invoke(kDirectoryFind, request, reply);
  };
  auto notWaiting = [&] {
    return test::eventually([&] { return directory_->lookupsWaiting() == 0; });
  };

  // A caller with little time: told it ran out, or that there is no such name.
  Parcel reply;
  const status_t status = lookUp(kName, 200ms, &reply);
  EXPECT_TRUE(status == TIMED_OUT || status == OK) << statusText(status);
  sp<IVorrel> found;
  if (status == OK) {
    EXPECT_EQ(reply.readStrongVorrel(&found), OK);
    EXPECT_EQ(found, nullptr);
  }
  EXPECT_TRUE(notWaiting()) << "the lookup outlived its caller's deadline";

  // A caller without a deadline that goes away.
  {
    test::RawClient client;
    ASSERT_TRUE(client.connect(path));
    ASSERT_TRUE(
        client.send(test::directoryRequest(kDirectoryFind, test::pString16(u"probe.victim"))));
    ASSERT_TRUE(test::eventually([&] { return directory_->lookupsWaiting() == 1; }));
  }
  EXPECT_TRUE(notWaiting()) << "the lookup outlived its caller";

  // Others are answered meanwhile, and the name's owner still takes it back.
  Parcel other;
  EXPECT_EQ(lookUp(String16("probe.other"), 20s, &other), OK);
  EXPECT_EQ(directory_->add(kName, service_, kOldHost), OK);

  directory_->endGrace();
  stopServing();
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready) << "serveForever hangs";
  EXPECT_EQ(served.get(), OK);
}

TEST_F(HeldNames, AnExpiredGraceHoldsNothing) {
  hold(0ms);
  EXPECT_EQ(directory_->find(kName), nullptr);  // answers at once
  directory_->endGrace();
  EXPECT_EQ(directory_->add(kName, squatter_, kStranger), OK);
}

// The file says, at every step, what a restarted directory should hold.
TEST_F(HeldNames, TheStateFileFollowsTheNames) {
  test::Folder folder;
  const std::string path = folder.file("sm.state");
  hold(30s);
  std::string why;
  ASSERT_EQ(directory_->keepState(std::make_unique<StateLog>(path), &why), OK) << why;
  auto kept = [&] {
    std::map<String16, StateRecord> records;
    std::string reason;
    EXPECT_NE(loadStateFile(path, geteuid(), &records, &reason), StateLoad::kIgnored) << reason;
    std::map<std::u16string, uint64_t> out;
    for (const auto& [name, record] : records) out[std::u16string(name.view())] = record.object;
    return out;
  };
  using Kept = std::map<std::u16string, uint64_t>;
  EXPECT_EQ(kept(), (Kept{{u"probe.victim", 5}}));
  const String16 a("probe.a");
  const String16 b("probe.b");
  EXPECT_EQ(directory_->add(a, objectAt("host-400", 21), kStranger), OK);
  EXPECT_EQ(directory_->add(b, objectAt("host-400", 22), kStranger), OK);
  EXPECT_EQ(kept(), (Kept{{u"probe.a", 21}, {u"probe.b", 22}, {u"probe.victim", 5}}));
  EXPECT_EQ(directory_->remove(a, kStranger), OK);
  directory_->dropHeld(held_);
  EXPECT_EQ(kept(), (Kept{{u"probe.b", 22}}));
  // A stop keeps the file as it is; otherwise a closing host takes its names with it.
  directory_->stopKeepingState();
  directory_->connectionClosed(kStranger.connection);
  EXPECT_EQ(kept(), (Kept{{u"probe.b", 22}}));
}

}  // namespace
}  // namespace zyvel
