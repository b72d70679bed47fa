// SPDX-License-Identifier: MIT
#include "ipc/monitor/CallMonitor.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "ipc/transport/Endpoint.h"
#include "ipc/objects/ObjectTable.h"
#include "ipc/wire/ParcelAccess.h"
#include "ipc/objects/RemoteVorrel.h"
#include "ipc/server/Server.h"
#include "ipc/base/UniqueFd.h"

namespace zyvel::ipc {
namespace {

// Monitors attached to one process at once: each costs a copy of every call it watches.
constexpr size_t kMaxMonitors = 16;
// What waits to be sent, at most; beyond, reports are dropped and counted.
constexpr size_t kMaxQueued = 1024;
constexpr size_t kMaxQueuedBytes = 4u << 20;
// Reports in one call to a sink.
constexpr size_t kBatch = 64;
// A sink that takes longer than this for a batch is taken for gone.
constexpr std::chrono::milliseconds kSendTimeout{2000};

const String16& sinkToken() {
  static const String16* const token =
      new String16(kCallSinkDescriptor, std::size(kCallSinkDescriptor) - 1);
  return *token;
}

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

struct State {
  std::mutex mutex;
  std::condition_variable wake;
  std::map<uint32_t, Monitor> monitors;
  std::deque<Item> queue;
  size_t queuedBytes = 0;
  bool lostPending = false;
  bool senderStarted = false;
  String16 endpoint;
  uint64_t dropped = 0;
  uint64_t sent = 0;
};

// Never destroyed: the sender and serving threads may use it while the process exits. A forked
// child starts with none of it, as it has none of the threads.
std::atomic<State*> current{new State};
State& state() { return *current.load(std::memory_order_acquire); }

void forgetMonitorsInChild() {
  current.store(new State);
  setCallObserver(nullptr);
}

size_t itemBytes(const CallReport& report) {
  return sizeof(Item) + report.request.size() + report.reply.size() + 2 * report.name.size();
}

// Called with the lock held.
void updateObserverLocked(State& s) { setCallObserver(s.monitors.empty() ? nullptr : observeCall); }

// The sink comes back to be let go of after the lock: dropping a reference may talk to its
// host, and a serving thread must never wait on that.
[[nodiscard]] sp<IVorrel> dropMonitorLocked(State& s, uint32_t id) {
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
  status_t status = data.writeInterfaceToken(sinkToken());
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

void sendReports() {
  for (;;) {
    State& s = state();
    uint32_t id = 0;
    std::vector<CallReport> batch;
    uint64_t lost = 0;
    sp<IVorrel> sink;
    {
      std::unique_lock lock(s.mutex);
      s.wake.wait(lock, [&] { return !s.queue.empty() || s.lostPending; });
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

// Whether `caller` is the process listening at the directory's socket, as a connection of this
// process there shows it.
bool fromDirectory(const Caller& caller) {
  sockaddr_un address;
  socklen_t length;
  if (!socketAddress(directoryPath().view(), &address, &length)) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length);
  } while (rc != 0 && errno == EINTR);
  // A full queue (EAGAIN) gives no answer now: no answer is no.
  if (rc != 0) return false;
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.pid == caller.pid && peer.uid == caller.uid;
}

String16 packBytes(const std::string& bytes) {
  std::u16string units((bytes.size() + 1) / 2, u'\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<char16_t>(static_cast<uint8_t>(bytes[i]));
    units[i / 2] = static_cast<char16_t>(units[i / 2] | (i % 2 == 0 ? byte : byte << 8));
  }
  return String16(units);
}

bool unpackBytes(const String16& units, uint32_t count, std::string* bytes) {
  if (units.size() != (size_t{count} + 1) / 2) return false;
  bytes->resize(count);
  for (size_t i = 0; i < count; ++i) {
    const char16_t unit = units[i / 2];
    (*bytes)[i] = static_cast<char>(i % 2 == 0 ? unit & 0xFF : unit >> 8);
  }
  return true;
}

status_t writeBytes(Parcel* parcel, const std::string& kept, uint32_t size) {
  status_t status = parcel->writeInt32(static_cast<int32_t>(size));
  if (status == OK) status = parcel->writeInt32(static_cast<int32_t>(kept.size()));
  if (status == OK) status = parcel->writeString16(packBytes(kept));
  return status;
}

bool readBytes(const Parcel& parcel, std::string* kept, uint32_t* size) {
  int32_t whole = 0;
  int32_t count = 0;
  String16 units;
  if (parcel.readInt32(&whole) != OK || parcel.readInt32(&count) != OK ||
      parcel.readString16(&units) != OK) {
    return false;
  }
  if (count < 0 || whole < count) return false;
  if (!unpackBytes(units, static_cast<uint32_t>(count), kept)) return false;
  *size = static_cast<uint32_t>(whole);
  return true;
}

int64_t realtimeUs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

}  // namespace

status_t writeInt64(Parcel* parcel, int64_t value) {
  const auto bits = static_cast<uint64_t>(value);
  status_t status = parcel->writeInt32(static_cast<int32_t>(static_cast<uint32_t>(bits >> 32)));
  if (status == OK) status = parcel->writeInt32(static_cast<int32_t>(static_cast<uint32_t>(bits)));
  return status;
}

status_t readInt64(const Parcel& parcel, int64_t* value) {
  const size_t start = parcel.readPosition();
  int32_t high = 0;
  int32_t low = 0;
  if (parcel.readInt32(&high) != OK || parcel.readInt32(&low) != OK) {
    parcel.setReadPosition(start);
    return BAD_PARCEL;
  }
  *value = static_cast<int64_t>(uint64_t{static_cast<uint32_t>(high)} << 32 |
                                static_cast<uint32_t>(low));
  return OK;
}

size_t keptBytes(const uint8_t* bytes, size_t size, size_t max) {
  if (size <= max) return size;
  size_t at = 0;
  ParcelValue v;
  while (at < size && decodeValue(bytes + at, size - at, &v) && at + v.size <= max) at += v.size;
  return at;
}

status_t writeReport(Parcel* p, const CallReport& r) {
  status_t status = p->writeString16(r.name);
  if (status == OK) status = p->writeString16(r.endpoint);
  if (status == OK) status = writeInt64(p, static_cast<int64_t>(r.object));
  for (int32_t value : {static_cast<int32_t>(r.pid), static_cast<int32_t>(r.uid),
                        static_cast<int32_t>(r.code), static_cast<int32_t>(r.flags), r.status}) {
    if (status == OK) status = p->writeInt32(value);
  }
  if (status == OK) status = writeInt64(p, r.startUs);
  if (status == OK) status = writeInt64(p, r.durationNs);
  if (status == OK) status = writeBytes(p, r.request, r.requestBytes);
  if (status == OK) status = writeBytes(p, r.reply, r.replyBytes);
  return status;
}

status_t readReport(const Parcel& p, CallReport* out) {
  CallReport r;
  int64_t object = 0;
  int32_t pid = 0, uid = 0, code = 0, flags = 0;
  if (p.readString16(&r.name) != OK || p.readString16(&r.endpoint) != OK ||
      readInt64(p, &object) != OK || p.readInt32(&pid) != OK || p.readInt32(&uid) != OK ||
      p.readInt32(&code) != OK || p.readInt32(&flags) != OK || p.readInt32(&r.status) != OK ||
      readInt64(p, &r.startUs) != OK || readInt64(p, &r.durationNs) != OK ||
      !readBytes(p, &r.request, &r.requestBytes) || !readBytes(p, &r.reply, &r.replyBytes)) {
    return BAD_PARCEL;
  }
  r.object = static_cast<uint64_t>(object);
  r.pid = static_cast<pid_t>(pid);
  r.uid = static_cast<uid_t>(uid);
  r.code = static_cast<uint32_t>(code);
  r.flags = static_cast<uint32_t>(flags);
  *out = std::move(r);
  return OK;
}

status_t attachMonitor(const MonitorAttachment& a) {
  if (a.monitor == 0 || !a.sink) return BAD_VALUE;
  static const bool forkHandlerSet = ::pthread_atfork(nullptr, nullptr, forgetMonitorsInChild) == 0;
  (void)forkHandlerSet;
  const String8 endpoint = ownEndpoint();
  State& s = state();
  sp<IVorrel> replaced;  // let go of after the lock
  std::lock_guard lock(s.mutex);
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
  if (!s.senderStarted) {
    s.senderStarted = true;
    runDetached(sendReports);
  }
  updateObserverLocked(s);
  return OK;
}

bool detachMonitor(uint32_t monitor) {
  State& s = state();
  sp<IVorrel> sink;
  {
    std::lock_guard lock(s.mutex);
    if (s.monitors.find(monitor) == s.monitors.end()) return false;
    sink = dropMonitorLocked(s, monitor);
  }
  return true;
}

status_t answerMonitorControl(LocalVorrel&, const Parcel& data, Parcel* reply) {
  reply->clear();
  const Caller caller = currentCaller();
  // In this process's own code there is no directory asking.
  if (caller.connection == 0 || !fromDirectory(caller)) return PERMISSION_DENIED;
  int32_t op = 0;
  int32_t monitor = 0;
  if (data.readInt32(&op) != OK || data.readInt32(&monitor) != OK) return BAD_PARCEL;
  if (op == kMonitorDetach) return detachMonitor(static_cast<uint32_t>(monitor)) ? OK : NOT_FOUND;
  if (op != kMonitorAttach) return BAD_VALUE;
  int32_t pid = 0;
  int32_t flags = 0;
  String16 endpoint;
  int64_t sink = 0;
  int32_t count = 0;
  if (data.readInt32(&pid) != OK || data.readInt32(&flags) != OK ||
      data.readString16(&endpoint) != OK || readInt64(data, &sink) != OK ||
      data.readInt32(&count) != OK || count < 0 || count > kMaxAttachObjects) {
    return BAD_PARCEL;
  }
  std::vector<std::pair<uint64_t, String16>> objects;
  for (int32_t i = 0; i < count; ++i) {
    int64_t object = 0;
    String16 name;
    if (readInt64(data, &object) != OK || data.readString16(&name) != OK) return BAD_PARCEL;
    objects.emplace_back(static_cast<uint64_t>(object), std::move(name));
  }
  // The sink is called by its address, not held: the monitor keeps it alive, and its end shows
  // as calls that fail, with nothing counted that would have to be given back to it.
  const String8 name = toUtf8(endpoint);
  sp<Peer> peer = Peer::forEndpoint(name.view());
  if (!peer || sink == 0) return BAD_VALUE;
  MonitorAttachment a;
  a.monitor = static_cast<uint32_t>(monitor);
  a.monitorPid = static_cast<pid_t>(pid);
  a.allObjects = (flags & kReportAllObjects) != 0;
  a.sink = make<RemoteVorrel>(std::move(peer), static_cast<uint64_t>(sink));
  // A monitor of everything needs no object named; any other does.
  if (objects.empty()) return a.allObjects ? attachMonitor(a) : BAD_VALUE;
  for (auto& [object, service] : objects) {
    a.object = object;
    a.name = std::move(service);
    if (status_t status = attachMonitor(a); status != OK) return status;
  }
  return OK;
}

void observeCall(const ServedCall& call) {
  if (call.code == MONITOR_CONTROL_CODE) return;
  State& s = state();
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

MonitorCounts monitorCounts() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  MonitorCounts counts;
  counts.monitors = s.monitors.size();
  counts.queued = s.queue.size();
  counts.dropped = s.dropped;
  counts.sent = s.sent;
  return counts;
}

status_t writeAttach(Parcel* data, const MonitorAttachment& a,
                     const std::vector<std::pair<uint64_t, String16>>& objects) {
  ObjectAddress sink;
  status_t status = addressOf(a.sink, &sink);
  if (status == OK) status = data->writeInt32(kMonitorAttach);
  if (status == OK) status = data->writeInt32(static_cast<int32_t>(a.monitor));
  if (status == OK) status = data->writeInt32(static_cast<int32_t>(a.monitorPid));
  if (status == OK) status = data->writeInt32(a.allObjects ? kReportAllObjects : 0);
  if (status == OK) {
    status = data->writeString16(String16(sink.endpoint.c_str(), sink.endpoint.size()));
  }
  if (status == OK) status = writeInt64(data, static_cast<int64_t>(sink.id));
  if (status == OK) status = data->writeInt32(static_cast<int32_t>(objects.size()));
  for (const auto& [object, name] : objects) {
    if (status == OK) status = writeInt64(data, static_cast<int64_t>(object));
    if (status == OK) status = data->writeString16(name);
  }
  return status;
}

status_t writeDetach(Parcel* data, uint32_t monitor) {
  status_t status = data->writeInt32(kMonitorDetach);
  if (status == OK) status = data->writeInt32(static_cast<int32_t>(monitor));
  return status;
}

status_t startMonitor(const sp<IVorrel>& sink, int32_t flags, const Vector<String16>& names,
                      int32_t* monitor) {
  sp<IVorrel> directory = remoteObjectAt(directoryPath().c_str(), 0);
  Parcel data;
  Parcel reply;
  status_t status =
      data.writeInterfaceToken(String16(kDirectoryDescriptor, std::size(kDirectoryDescriptor) - 1));
  if (status == OK) status = data.writeStrongVorrel(sink);
  if (status == OK) status = data.writeInt32(flags);
  if (status == OK) status = data.writeInt32(static_cast<int32_t>(names.size()));
  for (const String16& name : names) {
    if (status == OK) status = data.writeString16(name);
  }
  if (status == OK) status = directory->invoke(kDirectoryMonitor, data, &reply);
  if (status != OK) return status;
  int32_t id = 0;
  if (reply.readInt32(&id) != OK) return BAD_PROTOCOL;
  *monitor = id;
  return OK;
}

}  // namespace zyvel::ipc
