// SPDX-License-Identifier: MIT
#include "ipc/monitor/CallMonitor.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "ipc/base/UniqueFd.h"
#include "ipc/objects/RemoteVorrel.h"
#include "ipc/transport/Connection.h"
#include "ipc/transport/Endpoint.h"

namespace zyvel::ipc {
namespace {

// Monitors attached to one host at once: each costs a copy of every call it watches.
constexpr size_t kMaxMonitors = 16;
// What waits to be sent, at most; beyond, reports are dropped and counted.
constexpr size_t kMaxQueued = 1024;
constexpr size_t kMaxQueuedBytes = 4u << 20;
// Reports in one call to a sink.
constexpr size_t kBatch = 64;
// A sink that takes longer than this for a batch is taken for gone.
constexpr std::chrono::milliseconds kSendTimeout{2000};

struct Monitor {
  sp<IVorrel> sink;
  pid_t pid = 0;
  bool allObjects = false;
  std::map<uint64_t, String16> objects;  // the objects watched by id, with their names
  uint64_t lost = 0;                     // dropped since the last batch went
};

struct Item {
  uint32_t monitor;
  CallReport report;
};

// The process at the directory's socket as this runtime saw it, for the socket file it saw
// there. Asked once; asked again when another file stands at the path (a directory that started
// anew) or that process has ended (one the service manager started again on the socket it
// keeps), so that a control call costs no connection of its own while the directory lives. A
// caller it refuses is taken at its word for kRefusalKept only: under socket activation a
// connection made before the directory listens as its own shows the service manager, which
// never ends, and trusting that for good would refuse the directory until this process ends.
// A stranger's calls so cost a connection a second at most.
constexpr std::chrono::milliseconds kRefusalKept{1000};
struct KnownDirectory {
  bool known = false;
  std::chrono::steady_clock::time_point asked;
  dev_t device = 0;
  ino_t inode = 0;
  pid_t pid = 0;
  uid_t uid = 0;
  UniqueFd process;  // a pidfd of it, which no other process can take for its own; -1 without

  bool ended() const {
    if (!process) return ::kill(pid, 0) != 0 && errno == ESRCH;
    pollfd p{process.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;  // a pidfd reads as ready once its process has ended
  }
};

// A pidfd of `pid`, or -1 on a kernel without them (before Linux 5.3).
int openProcess(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

struct CallMonitors::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::map<uint32_t, Monitor> monitors;
  std::deque<Item> queue;
  size_t queuedBytes = 0;
  bool lostPending = false;
  bool senderRunning = false;
  bool stopping = false;  // its owner goes: the sender ends, nothing more is attached
  std::condition_variable senderEnded;
  String16 endpoint;
  uint64_t dropped = 0;
  uint64_t sent = 0;

  // A lock of its own: asking the directory takes a connection, which no serving thread that
  // queues a report may wait for.
  std::mutex knownMutex;
  KnownDirectory knownDirectory;
};

namespace {

using State = CallMonitors::State;

size_t itemBytes(const CallReport& report) {
  return sizeof(Item) + report.request.size() + report.reply.size() + 2 * report.name.size();
}

// The next batch: reports of the monitor first in line (or one that only lost some), taken out
// of the queue. False when there is nothing to send.
bool takeBatchLocked(State& s, uint32_t* id, std::vector<CallReport>* batch, uint64_t* lost,
                     sp<IVorrel>* sink) {
  if (!s.queue.empty()) {
    *id = s.queue.front().monitor;
  } else {
    bool found = false;
    for (auto& [monitor, m] : s.monitors) {
      if (m.lost != 0) {
        *id = monitor;
        found = true;
        break;
      }
    }
    s.lostPending = false;
    if (!found) return false;
  }
  for (auto it = s.queue.begin(); it != s.queue.end() && batch->size() < kBatch;) {
    if (it->monitor == *id) {
      s.queuedBytes -= itemBytes(it->report);
      batch->push_back(std::move(it->report));
      it = s.queue.erase(it);
    } else {
      ++it;
    }
  }
  auto m = s.monitors.find(*id);
  if (m == s.monitors.end()) return true;  // gone meanwhile: its reports go nowhere
  *lost = m->second.lost;
  m->second.lost = 0;
  *sink = m->second.sink;
  return true;
}

status_t sendBatch(const sp<IVorrel>& sink, const std::vector<CallReport>& batch, uint64_t lost) {
  Parcel data;
  Parcel reply;
  status_t status = data.writeInterfaceToken(callSinkToken());
  if (status == OK) {
    status = data.writeInt32(lost > INT32_MAX ? INT32_MAX : static_cast<int32_t>(lost));
  }
  if (status == OK) status = data.writeInt32(static_cast<int32_t>(batch.size()));
  for (const CallReport& report : batch) {
    if (status == OK) status = writeReport(&data, report);
  }
  if (status != OK) return status;
  CallTimeout timeout(kSendTimeout);
  return sink->invoke(kSinkCalls, data, &reply);
}

// Who listens at the directory's socket `path` now, by a connection there.
bool askDirectory(std::string_view path, ucred* peer) {
  sockaddr_un address;
  socklen_t length;
  if (!socketAddress(path, &address, &length)) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length);
  } while (rc != 0 && errno == EINTR);
  // A full queue (EAGAIN) gives no answer now: no answer is no.
  if (rc != 0) return false;
  socklen_t size = sizeof(*peer);
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, peer, &size) == 0;
}

int64_t realtimeUs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

}  // namespace

CallMonitors::CallMonitors(Peers& peers, CallObserver observer)
    : peers_(peers), observer_(observer), state_(new State) {}

CallMonitors::~CallMonitors() {
  {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    s.stopping = true;
    s.wake.notify_all();
    s.senderEnded.wait(lock, [&] { return !s.senderRunning; });
    active_.store(nullptr);
  }
  delete state_;
}

void CallMonitors::forgetInChild() {
  state_ = new State;  // the parent's is leaked on purpose
  active_.store(nullptr);
}

// Called with the lock held.
void CallMonitors::updateObserverLocked(State& s) {
  active_.store(s.monitors.empty() ? nullptr : observer_);
}

// The sink comes back to be let go of after the lock: dropping a reference may talk to its
// host, and a serving thread must never wait on that.
sp<IVorrel> CallMonitors::dropMonitorLocked(State& s, uint32_t id) {
  sp<IVorrel> sink;
  if (auto it = s.monitors.find(id); it != s.monitors.end()) {
    sink = std::move(it->second.sink);
    s.monitors.erase(it);
  }
  for (auto it = s.queue.begin(); it != s.queue.end();) {
    if (it->monitor == id) {
      s.queuedBytes -= itemBytes(it->report);
      it = s.queue.erase(it);
    } else {
      ++it;
    }
  }
  updateObserverLocked(s);
  return sink;
}

void CallMonitors::sendReports(State& s) {
  for (;;) {
    uint32_t id = 0;
    std::vector<CallReport> batch;
    uint64_t lost = 0;
    sp<IVorrel> sink;
    {
      std::unique_lock lock(s.mutex);
      s.wake.wait(lock, [&] { return !s.queue.empty() || s.lostPending || s.stopping; });
      if (s.stopping) {
        s.senderRunning = false;
        s.senderEnded.notify_all();
        return;
      }
      if (!takeBatchLocked(s, &id, &batch, &lost, &sink)) continue;
    }
    if (!sink) continue;
    const status_t status = sendBatch(sink, batch, lost);
    sp<IVorrel> dropped;
    {
      std::lock_guard lock(s.mutex);
      if (status == OK) {
        s.sent += batch.size();
        continue;
      }
      // A sink that fails is a monitor gone, or one too slow to be worth the wait.
      auto m = s.monitors.find(id);
      if (m != s.monitors.end() && m->second.sink == sink) dropped = dropMonitorLocked(s, id);
    }
  }
}

// Whether `caller` is the process listening at the directory's socket.
bool CallMonitors::fromDirectory(const Caller& caller) {
  State& s = *state_;
  const String8 path = peers_.endpoint().directoryPath();
  struct stat file;
  if (::stat(path.c_str(), &file) != 0 || !S_ISSOCK(file.st_mode)) return false;
  {
    std::lock_guard lock(s.knownMutex);
    const KnownDirectory& k = s.knownDirectory;
    if (k.known && k.device == file.st_dev && k.inode == file.st_ino && !k.ended()) {
      if (k.pid == caller.pid && k.uid == caller.uid) return true;
      if (std::chrono::steady_clock::now() - k.asked < kRefusalKept) return false;
    }
  }
  const auto asked = std::chrono::steady_clock::now();
  ucred peer{};
  if (!askDirectory(path.view(), &peer)) return false;
  UniqueFd process(openProcess(peer.pid));
  std::lock_guard lock(s.knownMutex);
  // Kept under the file seen before asking: if another took its place meanwhile, the next call
  // asks again.
  KnownDirectory& known = s.knownDirectory;
  known = {true, asked, file.st_dev, file.st_ino, peer.pid, peer.uid, std::move(process)};
  return peer.pid == caller.pid && peer.uid == caller.uid;
}

status_t CallMonitors::attach(const MonitorAttachment& a) {
  if (a.monitor == 0 || !a.sink) return BAD_VALUE;
  const String8 endpoint = peers_.endpoint().ownEndpoint();
  State& s = *state_;
  sp<IVorrel> replaced;  // let go of after the lock
  std::lock_guard lock(s.mutex);
  if (s.stopping) return UNREACHABLE;
  auto it = s.monitors.find(a.monitor);
  if (it == s.monitors.end()) {
    if (s.monitors.size() >= kMaxMonitors) return OUT_OF_RESOURCES;
    it = s.monitors.emplace(a.monitor, Monitor{}).first;
  }
  Monitor& m = it->second;
  replaced = std::exchange(m.sink, a.sink);
  m.pid = a.monitorPid;
  m.allObjects = m.allObjects || a.allObjects;
  m.objects[a.object] = a.name;
  s.endpoint = String16(endpoint.c_str(), endpoint.size());
  if (!s.senderRunning) {
    pthread_t thread;
    auto run = [](void* self) -> void* {
      auto* monitors = static_cast<CallMonitors*>(self);
      monitors->sendReports(*monitors->state_);
      return nullptr;
    };
    // Without a thread the reports wait in the queue for the next attach to start one.
    if (::pthread_create(&thread, nullptr, run, this) == 0) {
      ::pthread_detach(thread);
      s.senderRunning = true;
    }
  }
  updateObserverLocked(s);
  return OK;
}

bool CallMonitors::detach(uint32_t monitor) {
  State& s = *state_;
  sp<IVorrel> sink;
  {
    std::lock_guard lock(s.mutex);
    if (s.monitors.find(monitor) == s.monitors.end()) return false;
    sink = dropMonitorLocked(s, monitor);
  }
  return true;
}

status_t CallMonitors::answerControl(const Parcel& data, Parcel* reply) {
  reply->clear();
  const Caller caller = currentCaller();
  // In this process's own code there is no directory asking.
  if (caller.connection == 0 || !fromDirectory(caller)) return PERMISSION_DENIED;
  MonitorRequest request;
  if (status_t status = readMonitorRequest(data, &request); status != OK) return status;
  if (request.op == kMonitorDetach) return detach(request.monitor) ? OK : NOT_FOUND;
  // The sink is called by its address, not held: the monitor keeps it alive, and its end shows
  // as calls that fail, with nothing counted that would have to be given back to it.
  sp<Peer> peer = peers_.forEndpoint(request.sinkEndpoint.view());
  if (!peer || request.sinkId == 0) return BAD_VALUE;
  MonitorAttachment a;
  a.monitor = request.monitor;
  a.monitorPid = request.monitorPid;
  a.allObjects = (request.flags & kReportAllObjects) != 0;
  a.sink = make<RemoteVorrel>(std::move(peer), request.sinkId);
  // A monitor of everything needs no object named; any other does.
  if (request.objects.empty()) return a.allObjects ? attach(a) : BAD_VALUE;
  for (auto& [object, service] : request.objects) {
    a.object = object;
    a.name = std::move(service);
    if (status_t status = attach(a); status != OK) return status;
  }
  return OK;
}

void CallMonitors::observe(const ServedCall& call) {
  if (call.code == MONITOR_CONTROL_CODE) return;
  State& s = *state_;
  struct Target {
    uint32_t monitor;
    String16 name;
  };
  Target targets[kMaxMonitors];
  size_t count = 0;
  bool dropped = false;
  String16 endpoint;
  {
    std::lock_guard lock(s.mutex);
    for (auto& [id, m] : s.monitors) {
      if (call.caller.pid == m.pid) continue;
      auto object = m.objects.find(call.object);
      if (object == m.objects.end() && !m.allObjects) continue;
      if (s.queue.size() + count >= kMaxQueued ||
          s.queuedBytes + (count + 1) * 2 * kMaxReportedBytes > kMaxQueuedBytes) {
        ++m.lost;
        ++s.dropped;
        s.lostPending = true;
        dropped = true;
        continue;
      }
      targets[count++] = {id, object != m.objects.end() ? object->second : String16()};
    }
    if (count != 0) endpoint = s.endpoint;
  }
  if (count == 0) {
    if (dropped) s.wake.notify_one();
    return;
  }
  // Copied outside the lock: serving threads wait for each other only to queue.
  CallReport report;
  report.endpoint = endpoint;
  report.object = call.object;
  report.pid = call.caller.pid;
  report.uid = call.caller.uid;
  report.code = call.code;
  report.flags = call.flags;
  report.status = call.status;
  report.durationNs = call.durationNs;
  report.startUs = realtimeUs() - call.durationNs / 1000;
  const Parcel* parcels[] = {&call.request, &call.reply};
  std::string* kept[] = {&report.request, &report.reply};
  uint32_t* sizes[] = {&report.requestBytes, &report.replyBytes};
  for (int i = 0; i < 2; ++i) {
    const Parcel& parcel = *parcels[i];
    *sizes[i] = static_cast<uint32_t>(parcel.byteCount());
    const size_t n = keptBytes(parcel.bytes(), parcel.byteCount(), kMaxReportedBytes);
    kept[i]->assign(reinterpret_cast<const char*>(parcel.bytes()), n);
  }
  {
    std::lock_guard lock(s.mutex);
    for (size_t i = 0; i < count; ++i) {
      if (s.monitors.find(targets[i].monitor) == s.monitors.end()) continue;
      Item item{targets[i].monitor, i + 1 == count ? std::move(report) : report};
      item.report.name = targets[i].name;
      s.queuedBytes += itemBytes(item.report);
      s.queue.push_back(std::move(item));
    }
  }
  s.wake.notify_one();
}

MonitorCounts CallMonitors::counts() {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  MonitorCounts counts;
  counts.monitors = s.monitors.size();
  counts.queued = s.queue.size();
  counts.dropped = s.dropped;
  counts.sent = s.sent;
  return counts;
}

}  // namespace zyvel::ipc
