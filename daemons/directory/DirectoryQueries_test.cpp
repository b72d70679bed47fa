// SPDX-License-Identifier: MIT
// The directory's status records, watches and monitors, in this process: the directory object
// is called directly, as its serving threads call it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Directory.h"
#include "Folder.h"
#include "ipc/directory/ServiceQueries.h"
#include "ipc/monitor/CallMonitor.h"
#include "zyvel/ipc.h"

namespace zyvel {
namespace {

using namespace std::chrono_literals;

// Drops the log, which these tests do not examine.
class Discard final : public TextOutput {
 public:
  void put(const char*, size_t) override {}
};

// A host's object. Called in this process it meets no serving path, which would hand the monitor
// control to its library: it answers that code as the library answers anyone but the directory.
class Plain final : public LocalVorrel {
 public:
  Plain() : LocalVorrel(String16("test.IPlain")) {}

 protected:
  status_t onInvoke(uint32_t code, const Parcel&, Parcel*, uint32_t) override {
    return code == MONITOR_CONTROL_CODE ? PERMISSION_DENIED : OK;
  }
};

// An object the directory calls back, keeping what it was told and on which thread; it may be
// held so that a call to it cannot end until the test lets it.
class Recorder final : public LocalVorrel {
 public:
  explicit Recorder(const char16_t* descriptor, size_t size)
      : LocalVorrel(String16(descriptor, size)) {}

  // Waits for at least `count` recorded calls and returns as soon as they are there, so the long
  // default costs time only when a test fails. It takes mutex_ itself and must not be called with
  // it held.
  bool waitFor(size_t count, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return calls.size() >= count; });
  }
  // Stops calls before they are recorded. To be sure of catching a call, a test has to hold before
  // it triggers that call.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

  // One call as received. Numbers and texts are kept apart, so the order between a number and a
  // text is lost while the order within each list remains.
  struct Call {
    uint32_t code;
    std::thread::id thread;
    std::vector<int32_t> numbers;
    std::vector<std::u16string> texts;
  };
  // Public so that a test can hold it while it looks at `calls`, which other threads append to.
  std::mutex mutex_;
  std::vector<Call> calls;
  // What each call returns once recorded. Set it before the object is handed to the directory,
  // since other threads read it.
  status_t answer = OK;

 protected:
  status_t onInvoke(uint32_t code, const Parcel& data, Parcel*, uint32_t) override {
    if (!data.acceptInterfaceToken(descriptor())) return BAD_INTERFACE_TOKEN;
    Call call{code, std::this_thread::get_id(), {}, {}};
    Parcel::Kind kind;
    // Takes integers and strings until the parcel ends or something of another kind comes, so one
    // recorder serves both the watcher's and the sink's calls.
    while (data.nextKind(&kind) == OK) {
      if (kind == Parcel::Kind::kInt32) {
        call.numbers.push_back(data.readInt32());
      } else if (kind == Parcel::Kind::kString16) {
        call.texts.emplace_back(data.readString16().view());
      } else {
        break;
      }
    }
    std::unique_lock lock(mutex_);
    // Keeps the calling thread here while held. The call is recorded only afterwards, so waitFor
    // does not count a call that is still stuck.
    changed_.wait(lock, [&] { return !held_; });
    calls.push_back(std::move(call));
    // Tests in waitFor and held calls sleep on the same condition variable, so all of them are
    // woken and each checks its own condition.
    changed_.notify_all();
    return answer;
  }

 private:
  std::condition_variable changed_;
  bool held_ = false;
};

sp<Recorder> makeWatcher() {
  return make<Recorder>(kWatcherDescriptor, std::size(kWatcherDescriptor) - 1);
}
sp<Recorder> makeSink() {
  return make<Recorder>(kCallSinkDescriptor, std::size(kCallSinkDescriptor) - 1);
}

constexpr uid_t kOwner = 1000;
// The fields are pid, uid and connection. Host and client share a uid but not a connection, so the
// client may monitor the host's names while its watches go only with its own connection.
const Caller kHost{100, kOwner, 1};
const Caller kClient{300, kOwner, 3};
const Caller kStranger{400, 1002, 4};
const Caller kRoot{500, 0, 5};

const String16 kToken{std::u16string_view(kDirectoryDescriptor)};

// Same clock and same rounding as the directory uses, so a registration made between two readings
// must lie between them, ends included.
int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

class DirectoryQueries : public testing::Test {
 protected:
  // Objects passed in parcels are exported, which needs a folder for this process's socket,
  // beside a (here absent) directory; the variable is read once for the process.
  static void SetUpTestSuite() {
    // Created once and never deleted. WatchRefused derives from this fixture and runs this again,
    // and the path must stay the one the process has already read.
    static test::Folder* const folder = new test::Folder;
    setenv(kServiceManagerEnv, folder->file("service-manager").c_str(), 1);
  }

  // Takes log_ by reference, which is why log_ is declared, and so constructed, before directory_.
  DirectoryQueries() : directory_(make<Directory>(kOwner, log_)) {}

  // Starts a request with the token that is checked before any argument is read. EXPECT is used
  // because ASSERT cannot be used in a function that returns a value.
  Parcel request() {
    Parcel p;
    EXPECT_EQ(p.writeInterfaceToken(kToken), OK);
    return p;
  }

  // Writes the arguments in the order onWatch reads them: the watcher, the count, the names. The
  // reply is left unread for the test.
  status_t watch(const sp<IVorrel>& watcher, const std::vector<const char*>& names,
                 const Caller& caller, Parcel* reply) {
    Parcel p = request();
    EXPECT_EQ(p.writeStrongVorrel(watcher), OK);
    EXPECT_EQ(p.writeInt32(static_cast<int32_t>(names.size())), OK);
    for (const char* name : names) EXPECT_EQ(p.writeString16(String16(name)), OK);
    return directory_->handleCall(kDirectoryWatch, p, reply, caller);
  }

  // As for watch, with the flags between the object and the names. The reply with the monitor's id
  // is dropped, so tests end monitors by closing the connection.
  status_t monitor(const sp<IVorrel>& sink, int32_t flags, const std::vector<const char*>& names,
                   const Caller& caller) {
    Parcel p = request();
    Parcel reply;
    EXPECT_EQ(p.writeStrongVorrel(sink), OK);
    EXPECT_EQ(p.writeInt32(flags), OK);
    EXPECT_EQ(p.writeInt32(static_cast<int32_t>(names.size())), OK);
    for (const char* name : names) EXPECT_EQ(p.writeString16(String16(name)), OK);
    return directory_->handleCall(kDirectoryMonitor, p, &reply, caller);
  }

  Discard log_;
  sp<Directory> directory_;
  sp<IVorrel> object_ = make<Plain>();
};

TEST_F(DirectoryQueries, KeepWhoRegisteredEachName) {
  const int64_t before = nowMs();
  // Uses the real pid, so that the command recorded for it can be compared with this process's
  // own.
  const Caller self{getpid(), kOwner, 9};
  ASSERT_EQ(directory_->add(String16("b.self"), object_, self), OK);
  ASSERT_EQ(directory_->add(String16("a.host"), object_, kHost), OK);
  const int64_t after = nowMs();

  Vector<ServiceRecord> records;
  // Records come in name order, not in order of registration: b.self was added first and is listed
  // second.
  ASSERT_EQ(ipc::listServiceRecords(directory_, &records), OK);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, String16("a.host"));
  EXPECT_EQ(records[0].pid, 100);
  EXPECT_EQ(records[1].name, String16("b.self"));
  EXPECT_EQ(records[1].pid, getpid());
  EXPECT_EQ(records[1].uid, kOwner);
  // The command name as the kernel keeps it, read when the name was registered.
  std::string comm = test::readFile("/proc/self/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  EXPECT_EQ(toUtf8(records[1].command).view(), comm);
  EXPECT_GE(records[1].registeredMs, before);
  EXPECT_LE(records[1].registeredMs, after);

  ServiceRecord one;
  ASSERT_EQ(ipc::findServiceRecord(directory_, String16("b.self"), &one), OK);
  EXPECT_EQ(one.pid, getpid());
  // Nothing is called "a", but an inclusive search from it lands on a.host, and so does one from
  // the empty name. Neither may be taken for a match, and "c" runs off the end.
  EXPECT_EQ(ipc::findServiceRecord(directory_, String16("a"), &one), NOT_FOUND);
  EXPECT_EQ(ipc::findServiceRecord(directory_, String16("c"), &one), NOT_FOUND);
  EXPECT_EQ(ipc::findServiceRecord(directory_, String16(""), &one), NOT_FOUND);
}

TEST_F(DirectoryQueries, StatusPagesStayBoundedAndReachEveryName) {
  // Names as long as they may be, so many that they fill more than a page, whatever the request
  // asks for.
  constexpr int kNames = 1200;
  for (int i = 0; i < kNames; ++i) {
    std::string name(kMaxServiceNameUnits, 'x');
    snprintf(name.data(), 6, "n%04d", i);
    name[5] = 'x';
    ASSERT_EQ(directory_->add(String16(name.c_str()), object_, kHost), OK);
  }
  Parcel p = request();
  ASSERT_EQ(p.writeString16(String16()), OK);
  ASSERT_EQ(p.writeInt32(INT32_MAX), OK);
  ASSERT_EQ(p.writeInt32(0), OK);
  Parcel reply;
  ASSERT_EQ(directory_->handleCall(kDirectoryStatus, p, &reply, kStranger), OK);
  EXPECT_LE(reply.byteCount(), 300u * 1024);
  int32_t count = 0;
  ASSERT_EQ(reply.readInt32(&count), OK);
  EXPECT_GT(count, 0);
  EXPECT_LT(count, kNames);
  Vector<ServiceRecord> all;
  ASSERT_EQ(ipc::listServiceRecords(directory_, &all), OK);
  EXPECT_EQ(all.size(), static_cast<size_t>(kNames));

  for (int32_t max : {0, -1}) {
    Parcel bad = request();
    ASSERT_EQ(bad.writeString16(String16()), OK);
    ASSERT_EQ(bad.writeInt32(max), OK);
    ASSERT_EQ(bad.writeInt32(0), OK);
    Parcel none;
    EXPECT_EQ(directory_->handleCall(kDirectoryStatus, bad, &none, kStranger), BAD_VALUE);
  }
  Parcel cut = request();
  ASSERT_EQ(cut.writeString16(String16()), OK);
  Parcel none;
  EXPECT_EQ(directory_->handleCall(kDirectoryStatus, cut, &none, kStranger), BAD_PARCEL);
}

// The directory tells a watcher from a thread of its own: a registration never waits for it,
// even when the watcher takes its time.
TEST_F(DirectoryQueries, AWatcherIsToldFromAThreadOfItsOwn) {
  ASSERT_EQ(directory_->add(String16("here"), object_, kHost), OK);
  sp<Recorder> watcher = makeWatcher();
  Parcel reply;
  ASSERT_EQ(watch(watcher, {"here", "later", "last"}, kClient, &reply), OK);
  // The reply holds the watch's id, the number of names already there, then those names. The id is
  // not 0 because two names are still missing.
  const int32_t id = reply.readInt32();
  EXPECT_NE(id, 0);
  EXPECT_EQ(reply.readInt32(), 1);
  EXPECT_EQ(reply.readString16(), String16("here"));
  EXPECT_EQ(directory_->watchers().watchCount(), 1u);

  // Held before the names are added: were the watcher called from within add, the test would hang
  // here, since only this thread releases it.
  watcher->hold();
  ASSERT_EQ(directory_->add(String16("later"), object_, kHost), OK);
  ASSERT_EQ(directory_->add(String16("unwatched"), object_, kHost), OK);
  ASSERT_EQ(directory_->add(String16("last"), object_, kHost), OK);
  watcher->release();
  // Two calls and not three: "unwatched" is not reported, and "here" was already in the reply.
  ASSERT_TRUE(watcher->waitFor(2));
  std::lock_guard lock(watcher->mutex_);
  ASSERT_EQ(watcher->calls.size(), 2u);
  EXPECT_EQ(watcher->calls[0].code, kWatcherRegistered);
  EXPECT_EQ(watcher->calls[0].texts, std::vector<std::u16string>{u"later"});
  EXPECT_EQ(watcher->calls[1].texts, std::vector<std::u16string>{u"last"});
  EXPECT_NE(watcher->calls[0].thread, std::this_thread::get_id());
  // Checked without waiting, so the watch has to be gone by the time its last call is recorded.
  EXPECT_EQ(directory_->watchers().watchCount(), 0u) << "done once the last has come";
}

TEST_F(DirectoryQueries, WaitingReturnsAsNamesComeOrAtItsDeadline) {
  Vector<String16> names = {String16("w.one"), String16("w.two")};
  std::thread registers([&] {
    // The first comes before the watch, the second after, whichever way the threads run.
    EXPECT_EQ(directory_->add(String16("w.one"), object_, kHost), OK);
    EXPECT_EQ(directory_->add(String16("w.two"), object_, kHost), OK);
  });
  // A name registered before the watch is in its reply and one registered later comes as a call,
  // so the wait must end well either way. The 20 seconds are only an upper bound.
  EXPECT_EQ(ipc::waitForNames(directory_, names, 20000ms), OK);
  registers.join();
  EXPECT_EQ(ipc::waitForNames(directory_, names, 1ms), OK) << "there already";
  EXPECT_EQ(ipc::waitForNames(directory_, Vector<String16>(), 1ms), OK);

  // One missing name is enough to time out, though the other is there from the start.
  Vector<String16> missing = {String16("w.one"), String16("w.never")};
  EXPECT_EQ(ipc::waitForNames(directory_, missing, 50ms), TIMED_OUT);
  EXPECT_EQ(directory_->watchers().watchCount(), 0u) << "a wait given up is forgotten";
}

TEST_F(DirectoryQueries, WatchesAreBoundedPerUserAndGoWithTheirConnection) {
  sp<Recorder> watcher = makeWatcher();
  // The same watcher and the same name each time: every request is a watch of its own and counts
  // towards the share of the user.
  for (size_t i = 0; i < Watchers::kMaxWatchesPerUser; ++i) {
    Parcel reply;
    ASSERT_EQ(watch(watcher, {"never"}, kClient, &reply), OK) << i;
  }
  Parcel reply;
  EXPECT_EQ(watch(watcher, {"never"}, kClient, &reply), OUT_OF_RESOURCES);
  EXPECT_EQ(watch(watcher, {"never"}, kStranger, &reply), OK) << "another user's share";
  const int32_t strangers = reply.readInt32();

  // Only its own user (or root) may give a watch up.
  Parcel cancel = request();
  ASSERT_EQ(cancel.writeInt32(strangers), OK);
  Parcel ignored;
  // The watch exists but belongs to another user. The answer is the same as for an unknown id, so
  // it does not reveal that there is one.
  EXPECT_EQ(directory_->handleCall(kDirectoryUnwatch, cancel, &ignored, kClient), NOT_FOUND);
  // Handling a request moves its read position; going back to 0 puts the token in front again.
  cancel.setReadPosition(0);
  EXPECT_EQ(directory_->handleCall(kDirectoryUnwatch, cancel, &ignored, kStranger), OK);
  cancel.setReadPosition(0);
  EXPECT_EQ(directory_->handleCall(kDirectoryUnwatch, cancel, &ignored, kStranger), NOT_FOUND);

  // The stranger's watch was given up above, so closing the client's connection alone brings the
  // count to zero.
  directory_->connectionClosed(kClient.connection);
  EXPECT_EQ(directory_->watchers().watchCount(), 0u);
  EXPECT_EQ(watch(watcher, {"never"}, kClient, &reply), OK) << "the share is free again";
}

TEST_F(DirectoryQueries, AWatcherThatFailsIsForgotten) {
  sp<Recorder> watcher = makeWatcher();
  // Only f.one is ever registered, so the watch cannot end by completion. If it goes, it goes
  // because the call failed.
  watcher->answer = UNREACHABLE;
  Parcel reply;
  ASSERT_EQ(watch(watcher, {"f.one", "f.two"}, kClient, &reply), OK);
  ASSERT_EQ(directory_->add(String16("f.one"), object_, kHost), OK);
  ASSERT_TRUE(watcher->waitFor(1));
  // The recorder wakes the test before its call has returned to the directory, so the watch may
  // outlive waitFor for a moment. This polls for about two seconds at least.
  for (int i = 0; i < 2000 && directory_->watchers().watchCount() != 0; ++i) usleep(1000);
  EXPECT_EQ(directory_->watchers().watchCount(), 0u);
}

struct BadWatch {
  const char* name;
  uint32_t code;
  int32_t count;  // names written: as many as said, unless negative
  status_t status;
};

// Found by gtest through the parameter's type; it prints the case's name instead of its bytes.
void PrintTo(const BadWatch& c, std::ostream* os) { *os << c.name; }

// Adds only the parameter interface. TestWithParam would bring in testing::Test a second time
// beside the fixture's.
class WatchRefused : public DirectoryQueries, public testing::WithParamInterface<BadWatch> {};

TEST_P(WatchRefused, WithTheRightStatus) {
  const BadWatch& c = GetParam();
  Parcel p = request();
  if (c.code == kDirectoryMonitor) {
    ASSERT_EQ(p.writeStrongVorrel(makeSink()), OK);
    ASSERT_EQ(p.writeInt32(0), OK);
  } else {
    // The case with count 0 sends a null watcher and no names.
    ASSERT_EQ(p.writeStrongVorrel(c.count == 0 ? nullptr : makeWatcher()), OK);
  }
  ASSERT_EQ(p.writeInt32(c.count), OK);
  // The cap lies above the 1025 names of the largest case, so that request is complete and is
  // refused for its count alone. A negative count writes no names.
  for (int32_t i = 0; i < c.count && i < 2000; ++i) {
    ASSERT_EQ(p.writeString16(String16(i == 0 && c.count == 1 ? "" : "n")), OK);
  }
  Parcel reply;
  EXPECT_EQ(directory_->handleCall(c.code, p, &reply, kClient), c.status);
  // A refused request must leave no watch or monitor behind.
  EXPECT_EQ(directory_->watchers().watchCount(), 0u);
  EXPECT_EQ(directory_->watchers().monitorCount(), 0u);
}

// The case names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Requests, WatchRefused,
    testing::Values(BadWatch{"NullWatcher", kDirectoryWatch, 0, BAD_VALUE},
                    BadWatch{"EmptyName", kDirectoryWatch, 1, BAD_PARCEL},
                    BadWatch{"NegativeCount", kDirectoryWatch, -1, BAD_PARCEL},
                    BadWatch{"TooManyNames", kDirectoryWatch, 1025, BAD_PARCEL},
                    BadWatch{"MonitorEmptyName", kDirectoryMonitor, 1, BAD_PARCEL},
                    BadWatch{"MonitorTooManyNames", kDirectoryMonitor, 1025, BAD_PARCEL}),
    [](const auto& info) { return info.param.name; });

// Only root and a host's own user may watch its calls, and only root and the directory's user
// the directory's own.
TEST_F(DirectoryQueries, MonitorsAreForTheHostsOwnUserAndRoot) {
  ASSERT_EQ(directory_->add(String16("owned"), object_, kHost), OK);
  sp<Recorder> sink = makeSink();
  EXPECT_EQ(monitor(sink, 0, {"owned"}, kStranger), PERMISSION_DENIED);
  EXPECT_EQ(monitor(sink, 0, {}, kStranger), PERMISSION_DENIED) << "nothing there is its own";
  EXPECT_EQ(monitor(sink, kMonitorDirectory, {}, kStranger), PERMISSION_DENIED);
  EXPECT_EQ(directory_->watchers().monitorCount(), 0u);

  // The stranger may wait for not.yet, as the next line shows, but one name held by another user
  // refuses the whole request.
  EXPECT_EQ(monitor(sink, 0, {"owned", "not.yet"}, kStranger), PERMISSION_DENIED);
  EXPECT_EQ(monitor(sink, 0, {"not.yet"}, kStranger), OK) << "attached once it registers";
  EXPECT_EQ(monitor(sink, 0, {"owned"}, kClient), OK);
  EXPECT_EQ(monitor(sink, 0, {"owned"}, kRoot), OK);
  EXPECT_EQ(monitor(sink, 0, {}, kClient), OK);
  // One of the stranger's, two of the client's and one of root's. Each ends with the connection
  // that asked for it.
  EXPECT_EQ(directory_->watchers().monitorCount(), 4u);
  directory_->connectionClosed(kStranger.connection);
  directory_->connectionClosed(kClient.connection);
  directory_->connectionClosed(kRoot.connection);
  EXPECT_EQ(directory_->watchers().monitorCount(), 0u);
}

// The sink hears how many hosts took the monitor. Objects of this process take no word but
// their directory's, which the directory itself is not, being called here without a connection.
TEST_F(DirectoryQueries, AMonitorHearsWhenTheHostsHaveBeenTold) {
  ASSERT_EQ(directory_->add(String16("m.one"), object_, kHost), OK);
  ASSERT_EQ(directory_->add(String16("m.two"), make<Plain>(), kHost), OK);
  ASSERT_EQ(directory_->add(String16("m.root"), object_, kRoot), OK);  // not the client's
  sp<Recorder> sink = makeSink();
  ASSERT_EQ(monitor(sink, kMonitorDirectory, {}, kClient), OK);
  EXPECT_EQ(ipc::monitorCounts().monitors, 1u) << "the directory reports its own calls";
  ASSERT_TRUE(sink->waitFor(1));
  {
    std::lock_guard lock(sink->mutex_);
    EXPECT_EQ(sink->calls[0].code, kSinkReady);
    // The directory's own, and the two hosts of its user, which refuse.
    EXPECT_EQ(sink->calls[0].numbers, (std::vector<int32_t>{1, 2}));
  }
  directory_->connectionClosed(kClient.connection);
  EXPECT_EQ(ipc::monitorCounts().monitors, 0u);
}

TEST_F(DirectoryQueries, MonitorsAreBoundedPerUser) {
  sp<Recorder> sink = makeSink();
  // Nothing registers "x", so no host is involved, yet each waiting monitor takes up a place in
  // the user's share.
  for (size_t i = 0; i < Watchers::kMaxMonitorsPerUser; ++i) {
    ASSERT_EQ(monitor(sink, 0, {"x"}, kClient), OK) << i;
  }
  EXPECT_EQ(monitor(sink, 0, {"x"}, kClient), OUT_OF_RESOURCES);
  EXPECT_EQ(monitor(sink, 0, {"x"}, kRoot), OK);
  directory_->connectionClosed(kClient.connection);
  EXPECT_EQ(monitor(sink, 0, {"x"}, kClient), OK);
}

// A watch or monitor request may carry many long names; what each user keeps of them is held to
// its budget, with nothing kept of a request refused, and given back as its connection goes.
TEST_F(DirectoryQueries, WatchesAndMonitorsAreHeldToTheirUsersBudget) {
  std::vector<std::string> texts;
  for (int i = 0; i < kMaxRequestNames; ++i) {
    texts.push_back(std::to_string(i) + std::string(kMaxServiceNameUnits - 8, 'w'));
  }
  std::vector<const char*> many;
  for (const std::string& t : texts) many.push_back(t.c_str());
  sp<Recorder> watcher = makeWatcher();
  auto fill = [&](const Caller& caller) {
    size_t accepted = 0;
    for (size_t i = 0; i < Watchers::kMaxWatchesPerUser; ++i) {
      Parcel reply;
      const status_t status = watch(watcher, many, caller, &reply);
      if (status != OK) {
        EXPECT_EQ(status, OUT_OF_RESOURCES);
        break;
      }
      ++accepted;
    }
    return accepted;
  };
  const size_t accepted = fill(kStranger);
  EXPECT_GT(accepted, 0u);
  EXPECT_LT(accepted, Watchers::kMaxWatchesPerUser) << "refused by bytes before the count";
  EXPECT_EQ(directory_->watchers().watchCount(), accepted) << "nothing kept of the refused one";
  EXPECT_EQ(monitor(makeSink(), 0, many, kStranger), OUT_OF_RESOURCES);
  EXPECT_EQ(directory_->watchers().monitorCount(), 0u);
  // Each name of each watch is at least its text.
  const size_t kept = accepted * kMaxRequestNames * 2 * kMaxServiceNameUnits;
  EXPECT_LE(kept, UserBudgets::kDefaultPerUser);

  EXPECT_EQ(fill(kClient), accepted) << "another user's budget is its own";
  directory_->connectionClosed(kStranger.connection);
  EXPECT_EQ(fill(kStranger), accepted) << "the budget is given back with the connection";
}

// Names have at most kMaxServiceNameUnits code units, wherever they are given.
TEST_F(DirectoryQueries, NamesLongerThanAnyMayBeAreRefused) {
  const std::string longest(kMaxServiceNameUnits, 'l');
  const std::string tooLong(kMaxServiceNameUnits + 1, 'l');
  EXPECT_EQ(directory_->add(String16(tooLong.c_str()), object_, kHost), BAD_VALUE);
  EXPECT_EQ(directory_->add(String16(longest.c_str()), object_, kHost), OK);
  EXPECT_EQ(directory_->size(), 1u);
  auto named = [&](uint32_t code, const std::string& name, std::initializer_list<int32_t> after) {
    Parcel p = request();
    EXPECT_EQ(p.writeString16(String16(name.c_str())), OK);
    for (int32_t v : after) EXPECT_EQ(p.writeInt32(v), OK);
    Parcel reply;
    return directory_->handleCall(code, p, &reply, kClient);
  };
  EXPECT_EQ(named(kDirectoryFind, tooLong, {}), BAD_VALUE);
  EXPECT_EQ(named(kDirectoryFind, longest, {}), OK);
  EXPECT_EQ(named(kDirectoryUnregister, tooLong, {}), BAD_VALUE);
  EXPECT_EQ(named(kDirectoryStatus, tooLong, {1, 1}), BAD_VALUE);
  EXPECT_EQ(named(kDirectoryList, tooLong, {1}), BAD_VALUE);
  Parcel reply;
  EXPECT_EQ(watch(makeWatcher(), {"short", tooLong.c_str()}, kClient, &reply), BAD_VALUE);
  EXPECT_EQ(monitor(makeSink(), 0, {tooLong.c_str()}, kClient), BAD_VALUE);
  EXPECT_EQ(directory_->watchers().watchCount(), 0u);
  EXPECT_EQ(directory_->watchers().monitorCount(), 0u);
  ServiceRecord record;
  EXPECT_EQ(ipc::findServiceRecord(directory_, String16(tooLong.c_str()), &record), BAD_VALUE);
}

// Another user's watcher that never answers holds up only that user's notices: root's and the
// directory's own user's waits are told all the same.
TEST_F(DirectoryQueries, AStuckWatcherDelaysOnlyItsOwnUsersNotices) {
  sp<Recorder> stuck = makeWatcher();
  stuck->hold();
  Parcel reply;
  for (int i = 0; i < 8; ++i) ASSERT_EQ(watch(stuck, {"s.name", "s.other"}, kStranger, &reply), OK);
  sp<Recorder> root = makeWatcher();
  sp<Recorder> owner = makeWatcher();
  ASSERT_EQ(watch(root, {"s.name"}, kRoot, &reply), OK);
  ASSERT_EQ(watch(owner, {"s.other"}, kClient, &reply), OK);
  ASSERT_EQ(directory_->add(String16("s.name"), object_, kHost), OK);
  ASSERT_EQ(directory_->add(String16("s.other"), object_, kHost), OK);
  EXPECT_TRUE(root->waitFor(1)) << "root's watcher was not told";
  EXPECT_TRUE(owner->waitFor(1)) << "the owner's watcher was not told";
  stuck->release();
  EXPECT_TRUE(stuck->waitFor(16));
}

// Memory freed in bulk is given back to the system by the directory, not only after a large call.
TEST_F(DirectoryQueries, MemoryFreedInBulkIsGivenBack) {
  const size_t before = directory_->watchers().trimCount();
  for (int i = 0; i < 20000; ++i) {
    const Caller host{100, kOwner, static_cast<uint64_t>(1000 + i % 4)};
    ASSERT_EQ(directory_->add(String16(("t." + std::to_string(i)).c_str()), object_, host), OK);
  }
  for (uint64_t c = 1000; c < 1004; ++c) directory_->connectionClosed(c);
  for (int i = 0; i < 20000 && directory_->watchers().trimCount() == before; ++i) usleep(1000);
  EXPECT_GT(directory_->watchers().trimCount(), before);
}

TEST_F(DirectoryQueries, TheDirectoryDescribesItsCalls) {
  Parcel query, reply;
  ASSERT_EQ(directory_->invoke(CALL_TABLE_QUERY_CODE, query, &reply), OK);
  const int32_t count = reply.readInt32();
  // Eight calls with the codes 1 to 8 in order. A call added to the protocol changes this number,
  // and code 9 in Directory_test.cpp then stops being unknown.
  ASSERT_EQ(count, 8);
  for (int32_t i = 1; i <= count; ++i) {
    EXPECT_EQ(reply.readInt32(), i);
    EXPECT_FALSE(reply.readString16().empty());
    for (int text = 0; text < 3; ++text) (void)reply.readString16();
  }
}

}  // namespace
}  // namespace zyvel
