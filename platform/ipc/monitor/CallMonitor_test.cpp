// SPDX-License-Identifier: MIT
#include "ipc/monitor/CallMonitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "Eventually.h"
#include "Listener.h"
#include "ipc/base/UniqueFd.h"
#include "ipc/server/ServedConnection.h"
#include "ipc/transport/Connection.h"
#include "ipc/transport/Endpoint.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {
namespace {

using namespace std::chrono_literals;

const String16 kSinkToken(kCallSinkDescriptor, std::size(kCallSinkDescriptor) - 1);

// A monitor's sink in this process: keeps what it is sent, answers as told, and can be held so
// that the host's queue fills behind it.
class Sink final : public LocalVorrel {
 public:
  Sink() : LocalVorrel(kSinkToken) {}

  // Waits at most `timeout` until `count` reports (lost ones counted) have come.
  bool waitFor(size_t count, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return reports.size() + lost >= count; });
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    arrived_.notify_all();
  }
  bool waitUntilHeld(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return holding_; });
  }

  std::mutex mutex_;
  std::vector<CallReport> reports;
  uint64_t lost = 0;
  int batches = 0;
  status_t answer = OK;

 protected:
  status_t onInvoke(uint32_t code, const Parcel& data, Parcel*, uint32_t) override {
    if (code != kSinkCalls || !data.acceptInterfaceToken(descriptor())) return UNKNOWN_CODE;
    int32_t lostHere = 0;
    int32_t count = 0;
    if (data.readInt32(&lostHere) != OK || data.readInt32(&count) != OK) return BAD_PARCEL;
    std::vector<CallReport> batch(static_cast<size_t>(count));
    for (CallReport& r : batch) {
      if (readReport(data, &r) != OK) return BAD_PARCEL;
    }
    std::unique_lock lock(mutex_);
    holding_ = held_;
    arrived_.notify_all();
    arrived_.wait(lock, [&] { return !held_; });
    holding_ = false;
    ++batches;
    lost += static_cast<uint64_t>(lostHere);
    for (CallReport& r : batch) reports.push_back(std::move(r));
    arrived_.notify_all();
    return answer;
  }

 private:
  std::condition_variable arrived_;
  bool held_ = false;
  bool holding_ = false;
};

class Plain final : public LocalVorrel {
 public:
  Plain() : LocalVorrel(String16("test.IPlain")) {}

 protected:
  status_t onInvoke(uint32_t, const Parcel&, Parcel*, uint32_t) override { return OK; }
};

// A call as the serving loop tells the observer of it.
struct Call {
  Caller caller{4242, 1000, 7};
  uint64_t object = 5;
  uint32_t code = 1;
  Parcel request;
  Parcel reply;

  ServedCall served(const IVorrel& target) const {
    return ServedCall{caller, target, object, code, 0, CALL_FAILED, 0, 1500, request, reply};
  }
  void observe(const IVorrel& target) const { observeCall(served(target)); }
};

class Monitors : public testing::Test {
 protected:
  // Each test its own monitor id: the host's state is the process's.
  static uint32_t nextId() {
    static uint32_t id = 100;
    return ++id;
  }
  void TearDown() override {
    for (uint32_t id : attached_) detachMonitor(id);
    EXPECT_EQ(currentCallObserver(), nullptr) << "no observer is left with no monitor";
  }
  uint32_t attach(const sp<IVorrel>& sink, uint64_t object, const char* name, bool all = false) {
    MonitorAttachment a;
    a.monitor = nextId();
    a.monitorPid = 1;  // nobody's calls here come from pid 1
    a.object = object;
    a.name = String16(name);
    a.allObjects = all;
    a.sink = sink;
    EXPECT_EQ(attachMonitor(a), OK);
    attached_.push_back(a.monitor);
    return a.monitor;
  }

  std::vector<uint32_t> attached_;
  sp<Plain> target_ = make<Plain>();
};

TEST_F(Monitors, ReportTheCallsOfTheWatchedObjectByName) {
  ASSERT_EQ(currentCallObserver(), nullptr) << "none until a monitor is attached";
  sp<Sink> sink = make<Sink>();
  attach(sink, 5, "svc");
  EXPECT_EQ(currentCallObserver(), &observeCall);

  Call call;
  ASSERT_EQ(call.request.writeInterfaceToken(String16("test.IPlain")), OK);
  ASSERT_EQ(call.request.writeInt32(9), OK);
  ASSERT_EQ(call.reply.writeString16(String16("no")), OK);
  call.observe(*target_);
  Call other = Call();
  other.object = 6;  // another object of the host: not watched
  other.observe(*target_);
  Call control = Call();
  control.code = MONITOR_CONTROL_CODE;  // the directory's word to the host is no call of interest
  control.observe(*target_);
  Call own = Call();
  own.caller.pid = 1;  // the monitor's own calls do not come back to it
  own.observe(*target_);
  Call last = Call();
  last.code = 2;
  last.observe(*target_);

  ASSERT_TRUE(sink->waitFor(2));
  std::lock_guard lock(sink->mutex_);
  ASSERT_EQ(sink->reports.size(), 2u);
  const CallReport& r = sink->reports[0];
  EXPECT_EQ(r.name, String16("svc"));
  EXPECT_EQ(r.object, 5u);
  EXPECT_EQ(r.pid, 4242);
  EXPECT_EQ(r.uid, 1000u);
  EXPECT_EQ(r.code, 1u);
  EXPECT_EQ(r.status, CALL_FAILED);
  EXPECT_EQ(r.durationNs, 1500);
  EXPECT_EQ(r.request, std::string(reinterpret_cast<const char*>(call.request.bytes()),
                                   call.request.byteCount()));
  EXPECT_EQ(r.requestBytes, call.request.byteCount());
  EXPECT_EQ(r.reply,
            std::string(reinterpret_cast<const char*>(call.reply.bytes()), call.reply.byteCount()));
  EXPECT_EQ(sink->reports[1].code, 2u);
  EXPECT_EQ(sink->lost, 0u);
}

// A report keeps a call's bytes, and of a descriptor its kind only: no copy of one is made, so
// none outlives the call, and what reaches the sink carries none.
TEST_F(Monitors, ReportDescriptorsAsTheirKindWithoutCopies) {
  sp<Sink> sink = make<Sink>();
  attach(sink, 5, "svc");
  Call call;
  ASSERT_EQ(call.request.writeInterfaceToken(String16("test.IPlain")), OK);
  ASSERT_EQ(call.request.writeFileDescriptor(0), OK);
  ASSERT_EQ(call.reply.writeFileDescriptor(0), OK);
  // The lowest free number: a copy made while reporting would take it.
  const int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  call.observe(*target_);
  ASSERT_TRUE(sink->waitFor(1));
  EXPECT_LT(::fcntl(probe, F_GETFD), 0) << "a descriptor was copied for the report";
  std::lock_guard lock(sink->mutex_);
  ASSERT_EQ(sink->reports.size(), 1u);
  const CallReport& r = sink->reports[0];
  EXPECT_EQ(r.request, std::string(reinterpret_cast<const char*>(call.request.bytes()),
                                   call.request.byteCount()));
  Parcel shown;
  ASSERT_EQ(shown.setBytes(reinterpret_cast<const uint8_t*>(r.reply.data()), r.reply.size()), OK);
  EXPECT_TRUE(shown.descriptors().empty());
  Parcel::Kind kind;
  ASSERT_EQ(shown.nextKind(&kind), OK);
  EXPECT_EQ(kind, Parcel::Kind::kFileDescriptor);
}

TEST_F(Monitors, EveryObjectWhenAskedAndOneReportPerCall) {
  sp<Sink> sink = make<Sink>();
  // Attached once per service of the host, as the directory does for a monitor of everything.
  const uint32_t id = attach(sink, 5, "a", true);
  MonitorAttachment again;
  again.monitor = id;
  again.object = 8;
  again.name = String16("b");
  again.allObjects = true;
  again.sink = sink;
  again.monitorPid = 1;
  ASSERT_EQ(attachMonitor(again), OK);
  EXPECT_EQ(monitorCounts().monitors, 1u);

  for (uint64_t object : {5u, 8u, 77u}) {
    Call call;
    call.object = object;
    call.observe(*target_);
  }
  ASSERT_TRUE(sink->waitFor(3));
  std::lock_guard lock(sink->mutex_);
  ASSERT_EQ(sink->reports.size(), 3u);
  EXPECT_EQ(sink->reports[0].name, String16("a"));
  EXPECT_EQ(sink->reports[1].name, String16("b"));
  EXPECT_EQ(sink->reports[2].name, String16()) << "an object of no name watched";
}

// A monitor that does not keep up loses reports and is told how many; the host's serving
// threads never wait for it.
TEST_F(Monitors, ASlowSinkLosesReportsAndIsToldHowMany) {
  sp<Sink> sink = make<Sink>();
  attach(sink, 5, "svc");
  sink->hold();
  Call first;
  first.code = 0;
  first.observe(*target_);
  ASSERT_TRUE(sink->waitUntilHeld());
  constexpr size_t kCalls = 3000;  // more than the queue takes
  for (size_t i = 1; i < kCalls; ++i) {
    Call call;
    call.code = static_cast<uint32_t>(i);
    call.observe(*target_);
  }
  EXPECT_GT(monitorCounts().dropped, 0u);
  sink->release();
  ASSERT_TRUE(sink->waitFor(kCalls));
  std::lock_guard lock(sink->mutex_);
  EXPECT_GT(sink->lost, 0u);
  EXPECT_EQ(sink->reports.size() + sink->lost, kCalls);
  // What did come came in order.
  for (size_t i = 1; i < sink->reports.size(); ++i) {
    EXPECT_LT(sink->reports[i - 1].code, sink->reports[i].code);
  }
}

TEST_F(Monitors, ASinkThatFailsIsDetached) {
  sp<Sink> sink = make<Sink>();
  sink->answer = UNREACHABLE;
  const uint32_t id = attach(sink, 5, "svc");
  Call call;
  call.observe(*target_);
  ASSERT_TRUE(sink->waitFor(1));
  for (int i = 0; i < 2000 && currentCallObserver() != nullptr; ++i) usleep(1000);
  EXPECT_EQ(currentCallObserver(), nullptr);
  EXPECT_FALSE(detachMonitor(id)) << "it is gone already";
  attached_.clear();
}

// A child forked without exec has none of its parent's monitors, nor the thread that sent to them.
TEST_F(Monitors, AForkedChildStartsWithNone) {
  sp<Sink> sink = make<Sink>();
  attach(sink, 5, "svc");
  ASSERT_EQ(monitorCounts().monitors, 1u);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No gtest here: the child only says by its exit status what it found.
    int code = 0;
    if (monitorCounts().monitors != 0 || currentCallObserver() != nullptr) code = 1;
    Call call;
    call.observe(*target_);  // watched by nobody now: nothing is queued
    if (code == 0 && monitorCounts().queued != 0) code = 2;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a monitor or observer left, 2: a report queued";
  EXPECT_EQ(monitorCounts().monitors, 1u) << "the parent's stays";
}

// A runtime other than the process's keeps monitors of its own, sets no observer while it serves
// nothing, and its sender ends before it goes.
TEST(MonitorsOfOneRuntime, AreItsOwnAndEndWithIt) {
  EndpointState endpoint("/nonexistent/service-manager", false);
  Peers peers(endpoint, processLinkReferences(), 1000);
  sp<Sink> sink = make<Sink>();
  sp<Plain> target = make<Plain>();
  {
    CallMonitors monitors(peers, nullptr);
    MonitorAttachment a;
    a.monitor = 7;
    a.monitorPid = 1;
    a.object = 5;
    a.sink = sink;
    ASSERT_EQ(monitors.attach(a), OK);
    EXPECT_EQ(monitors.counts().monitors, 1u);
    EXPECT_EQ(monitorCounts().monitors, 0u) << "not the process's";
    EXPECT_EQ(currentCallObserver(), nullptr);
    Call call;
    monitors.observe(call.served(*target));
    ASSERT_TRUE(sink->waitFor(1));
  }
  std::lock_guard lock(sink->mutex_);
  EXPECT_EQ(sink->reports.size(), 1u);
}

TEST_F(Monitors, AHostTakesABoundedNumber) {
  std::vector<sp<Sink>> sinks;
  status_t status = OK;
  for (int i = 0; i < 100 && status == OK; ++i) {
    sinks.push_back(make<Sink>());
    MonitorAttachment a;
    a.monitor = nextId();
    a.object = 5;
    a.sink = sinks.back();
    status = attachMonitor(a);
    if (status == OK) attached_.push_back(a.monitor);
  }
  EXPECT_EQ(status, OUT_OF_RESOURCES);
  EXPECT_GE(attached_.size(), 1u);
  EXPECT_LT(attached_.size(), 100u);
}

// Only the directory may attach a monitor; this process's own code is no directory. The served
// call path hands the code to the monitor's handler, whatever object it is sent to, from the
// moment the process's runtime is made (here by its first monitor call).
TEST(MonitorControl, IsRefusedOutsideAServedCallFromTheDirectory) {
  EXPECT_EQ(monitorCounts().monitors, 0u);
  ASSERT_EQ(currentControlHandler(), &answerMonitorControl);
  Parcel data, reply;
  ASSERT_EQ(data.writeInt32(kMonitorDetach), OK);
  ASSERT_EQ(data.writeInt32(1), OK);
  ASSERT_EQ(reply.writeInt32(5), OK);
  EXPECT_EQ(currentControlHandler()(data, &reply), PERMISSION_DENIED);
  EXPECT_EQ(reply.byteCount(), 0u);
}

// What the control handler answers a detach of monitor 1 made by process `pid` of this user.
status_t detachAs(pid_t pid) {
  Parcel detach, reply;
  if (detach.writeInt32(kMonitorDetach) != OK || detach.writeInt32(1) != OK) {
    return OUT_OF_RESOURCES;
  }
  setCurrentCaller(Caller{pid, ::getuid(), 9});
  const status_t status = answerMonitorControl(detach, &reply);
  setCurrentCaller(Caller{});
  return status;
}

// The directory as this process knows it answers for every control call after the first: a few
// of them open one connection to the directory's socket, not one each, and a stranger none.
TEST(MonitorControl, KnowsTheDirectoryWithoutAConnectionPerCall) {
  char folder[] = "/tmp/zyvel-monitor-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/service-manager";
  ::setenv(kServiceManagerEnv, path.c_str(), 1);
  if (path != directorySocketPath()) GTEST_SKIP() << "the directory's path was read before";
  // This process listens at the directory's socket, so its own calls come from the directory.
  UniqueFd listener = test::listenAt(path, 16, SOCK_NONBLOCK);
  ASSERT_TRUE(listener);
  auto accepted = [&] {
    int count = 0;
    while (UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC))) ++count;
    return count;
  };
  int connections = 0;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(detachAs(::getpid()), NOT_FOUND) << "taken from the directory, and nothing attached";
    connections += accepted();
  }
  EXPECT_EQ(detachAs(::getpid() + 1), PERMISSION_DENIED);
  connections += accepted();
  EXPECT_EQ(connections, 1);
  ::unlink(path.c_str());
  ::rmdir(folder);
}

// A directory started again by the service manager answers at the same socket file, which the
// manager keeps: once the directory this process knew has ended, the one that listens there now
// is asked for, and a control call from it is taken.
TEST(MonitorControl, KnowsADirectoryStartedAgainAtTheSameSocket) {
  char folder[] = "/tmp/zyvel-monitor-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/service-manager";
  ::setenv(kServiceManagerEnv, path.c_str(), 1);
  if (path != directorySocketPath()) GTEST_SKIP() << "the directory's path was read before";
  UniqueFd socket = test::listenAt(path, 16, SOCK_NONBLOCK);
  ASSERT_TRUE(socket);
  // A directory: a child that listens on the socket as its own, says so, and lives until told to
  // end.
  struct Started {
    pid_t pid;
    int end;
  };
  auto start = [&]() -> Started {
    int ending[2], listening[2];
    if (::pipe2(ending, O_CLOEXEC) != 0) return {-1, -1};
    if (::pipe2(listening, O_CLOEXEC) != 0) return {-1, -1};
    const pid_t pid = ::fork();
    if (pid == 0) {
      char byte = 1;
      if (::listen(socket.get(), 16) != 0 || ::write(listening[1], &byte, 1) != 1) _exit(1);
      ::close(ending[1]);
      _exit(::read(ending[0], &byte, 1) >= 0 ? 0 : 1);
    }
    ::close(ending[0]);
    ::close(listening[1]);
    char byte = 0;
    const bool listened = pid > 0 && ::read(listening[0], &byte, 1) == 1;
    ::close(listening[0]);
    return {listened ? pid : -1, ending[1]};
  };
  auto end = [](const Started& d) {
    ::close(d.end);
    int status = -1;
    return ::waitpid(d.pid, &status, 0) == d.pid && status == 0;
  };
  const Started first = start();
  ASSERT_GT(first.pid, 0);
  EXPECT_EQ(detachAs(first.pid), NOT_FOUND) << "the first directory is not taken";
  ASSERT_TRUE(end(first));
  const Started second = start();
  ASSERT_GT(second.pid, 0);
  EXPECT_EQ(detachAs(second.pid), NOT_FOUND) << "the directory started again is not taken";
  EXPECT_EQ(detachAs(first.pid), PERMISSION_DENIED) << "the directory that ended is still taken";
  ASSERT_TRUE(end(second));
  ::unlink(path.c_str());
  ::rmdir(folder);
}

// Under socket activation the service manager listens first: a connection made before the
// directory listens as its own shows the manager. That answer refuses the directory only briefly:
// once the directory listens as its own, its control calls are taken.
TEST(MonitorControl, TakesADirectoryThatListensAsItsOwnAfterTheServiceManager) {
  char folder[] = "/tmp/zyvel-monitor-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/service-manager";
  ::setenv(kServiceManagerEnv, path.c_str(), 1);
  if (path != directorySocketPath()) GTEST_SKIP() << "the directory's path was read before";
  // The manager, which lives on: this process.
  UniqueFd socket = test::listenAt(path, 16, SOCK_NONBLOCK);
  ASSERT_TRUE(socket);
  // The directory: a child handed the socket, which listens on it as its own when told to.
  int told[2], listening[2];
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(listening, O_CLOEXEC), 0);
  const pid_t directory = ::fork();
  if (directory == 0) {
    char byte = 0;
    ::close(told[1]);
    if (::read(told[0], &byte, 1) != 1) _exit(1);
    if (::listen(socket.get(), 16) != 0 || ::write(listening[1], &byte, 1) != 1) _exit(1);
    _exit(::read(told[0], &byte, 1) >= 0 ? 0 : 1);  // until the test ends
  }
  ASSERT_GT(directory, 0);
  ::close(told[0]);
  ::close(listening[1]);
  EXPECT_EQ(detachAs(directory), PERMISSION_DENIED) << "taken before it listens as its own";
  char byte = 1;
  ASSERT_EQ(::write(told[1], &byte, 1), 1);
  ASSERT_EQ(::read(listening[0], &byte, 1), 1);
  EXPECT_TRUE(test::eventually([&] { return detachAs(directory) == NOT_FOUND; }))
      << "the directory is refused for good";
  EXPECT_EQ(detachAs(::getpid()), PERMISSION_DENIED) << "the manager is still taken";
  ::close(told[1]);
  ::close(listening[0]);
  int status = -1;
  EXPECT_EQ(::waitpid(directory, &status, 0), directory);
  EXPECT_EQ(status, 0);
  ::unlink(path.c_str());
  ::rmdir(folder);
}

struct ReportCase {
  const char* name;
  std::string request;
  uint32_t requestBytes;
  std::string reply;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class Reports : public testing::TestWithParam<ReportCase> {};

TEST_P(Reports, ReadBackAsWritten) {
  CallReport r;
  r.name = String16(u"svc\u00e9");
  r.endpoint = String16("host-1");
  r.object = 0xFEDCBA9876543210u;
  r.pid = 77;
  r.uid = 4294967294u;
  r.code = 0xFFFFFFFFu;
  r.flags = 3;
  r.status = -12;
  r.startUs = -5;
  r.durationNs = INT64_MAX;
  r.request = GetParam().request;
  r.requestBytes = GetParam().requestBytes;
  r.reply = GetParam().reply;
  r.replyBytes = static_cast<uint32_t>(GetParam().reply.size());
  Parcel p;
  ASSERT_EQ(writeReport(&p, r), OK);
  CallReport back;
  ASSERT_EQ(readReport(p, &back), OK);
  EXPECT_EQ(p.remaining(), 0u);
  EXPECT_EQ(back.name, r.name);
  EXPECT_EQ(back.endpoint, r.endpoint);
  EXPECT_EQ(back.object, r.object);
  EXPECT_EQ(back.pid, r.pid);
  EXPECT_EQ(back.uid, r.uid);
  EXPECT_EQ(back.code, r.code);
  EXPECT_EQ(back.flags, r.flags);
  EXPECT_EQ(back.status, r.status);
  EXPECT_EQ(back.startUs, r.startUs);
  EXPECT_EQ(back.durationNs, r.durationNs);
  EXPECT_EQ(back.request, r.request);
  EXPECT_EQ(back.requestBytes, r.requestBytes);
  EXPECT_EQ(back.reply, r.reply);
  // Cut anywhere, it is no report.
  for (size_t cut = 0; cut < p.byteCount(); ++cut) {
    Parcel part;
    ASSERT_EQ(part.setBytes(p.bytes(), cut), OK);
    CallReport ignored;
    EXPECT_EQ(readReport(part, &ignored), BAD_PARCEL) << "cut at " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Parcels, Reports,
    testing::Values(ReportCase{"Empty", "", 0, ""},
                    ReportCase{"OddLength", std::string("\x02\x01\x00\x00\x00", 5), 5, "\x04"},
                    ReportCase{"EveryByte",
                               [] {
                                 std::string all;
                                 for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
                                 return all;
                               }(),
                               1000, std::string(3, '\0')}),
    [](const auto& info) { return info.param.name; });

TEST(ReportBytes, RefuseKeptBytesThatDoNotAddUp) {
  for (auto [size, kept, units] :
       {std::tuple{4, 5, 3}, std::tuple{10, 4, 3}, std::tuple{-1, 0, 0}, std::tuple{4, -1, 0}}) {
    Parcel p;
    ASSERT_EQ(p.writeString16(String16("n")), OK);
    ASSERT_EQ(p.writeString16(String16("e")), OK);
    for (int i = 0; i < 11; ++i) ASSERT_EQ(p.writeInt32(0), OK);
    ASSERT_EQ(p.writeInt32(size), OK);
    ASSERT_EQ(p.writeInt32(kept), OK);
    ASSERT_EQ(p.writeString16(String16(std::u16string(static_cast<size_t>(units), u'x'))), OK);
    ASSERT_EQ(p.writeInt32(0), OK);
    ASSERT_EQ(p.writeInt32(0), OK);
    ASSERT_EQ(p.writeString16(String16()), OK);
    CallReport r;
    EXPECT_EQ(readReport(p, &r), BAD_PARCEL) << size << " " << kept << " " << units;
  }
}

TEST(KeptBytes, CutAfterTheLastWholeValue) {
  Parcel p;
  ASSERT_EQ(p.writeInt32(1), OK);                                       // 5 bytes
  ASSERT_EQ(p.writeString16(String16("abc")), OK);                      // 11 bytes
  ASSERT_EQ(p.writeString16(String16(std::u16string(100, u'x'))), OK);  // 205 bytes
  EXPECT_EQ(keptBytes(p.bytes(), p.byteCount(), 4096), p.byteCount());
  EXPECT_EQ(keptBytes(p.bytes(), p.byteCount(), 100), 16u);
  EXPECT_EQ(keptBytes(p.bytes(), p.byteCount(), 16), 16u);
  EXPECT_EQ(keptBytes(p.bytes(), p.byteCount(), 15), 5u);
  EXPECT_EQ(keptBytes(p.bytes(), p.byteCount(), 4), 0u);
  const uint8_t bad[] = {9, 9, 9, 9, 9, 9};
  EXPECT_EQ(keptBytes(bad, sizeof bad, 4), 0u) << "nothing that decodes is kept when cut";
}

// The call table a LocalVorrel was made with is its answer to the query; without one the
// object does not describe itself.
TEST(CallTable, IsAnsweredFromTheTable) {
  static constexpr CallDescription kCalls[] = {{1, "add", "[i32]", "i32", "adds"},
                                               {0xFFFFFFFFu, "last", "", "", ""}};
  class Described final : public LocalVorrel {
   public:
    Described() : LocalVorrel(String16("test.IDescribed"), kCalls) {}

   protected:
    status_t onInvoke(uint32_t, const Parcel&, Parcel*, uint32_t) override { return OK; }
  };
  sp<Described> described = make<Described>();
  Parcel query, reply;
  ASSERT_EQ(query.writeString16(String16("ignored")), OK);
  ASSERT_EQ(reply.writeInt32(99), OK);  // a reply starts afresh
  ASSERT_EQ(described->invoke(CALL_TABLE_QUERY_CODE, query, &reply), OK);
  EXPECT_EQ(reply.readInt32(), 2);
  EXPECT_EQ(reply.readInt32(), 1);
  for (const char* text : {"add", "[i32]", "i32", "adds"}) {
    EXPECT_EQ(reply.readString16(), String16(text));
  }
  EXPECT_EQ(static_cast<uint32_t>(reply.readInt32()), 0xFFFFFFFFu);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(reply.readString16(), String16(i == 0 ? "last" : ""));
  // Then the kinds, after what an older reader takes: none told by this table.
  EXPECT_EQ(reply.readInt32(), 2);
  for (int i = 0; i < 2; ++i) {
    bool given = true;
    std::vector<uint8_t> arguments = {1}, replies = {1};
    EXPECT_EQ(reply.readBool(&given), OK);
    EXPECT_FALSE(given);
    EXPECT_EQ(reply.readByteArray(&arguments), OK);
    EXPECT_EQ(reply.readByteArray(&replies), OK);
    EXPECT_TRUE(arguments.empty() && replies.empty());
  }
  EXPECT_EQ(reply.remaining(), 0u);

  sp<Plain> plain = make<Plain>();
  Parcel none;
  EXPECT_EQ(plain->invoke(CALL_TABLE_QUERY_CODE, query, &none), UNKNOWN_CODE);
}

}  // namespace
}  // namespace zyvel::ipc
