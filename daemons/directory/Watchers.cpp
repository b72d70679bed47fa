// SPDX-License-Identifier: MIT
#include "Watchers.h"

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include <string>

#include "zyvel/protocol/directory.h"
#include "zyvel/protocol/monitor.h"

namespace zyvel {
namespace {

// Keeps the directory's watches and monitors under one mutex and makes the calls to watchers,
// hosts and sinks on a single notifier thread. registered() and connectionClosed() change the maps
// under the lock and queue closures through postLocked(); run() takes these off one at a time and
// runs them with the lock free. A job that notifies or attaches runs later than the event behind
// it, so it carries an id and looks it up again in case the entry has gone. Handles taken out of
// the maps go to locals that are destroyed after the lock.
constexpr CallDescription kDirectoryCalls[] = {
    {kDirectoryFind, "find", "s16", "vorrel|null", "the service registered under a name"},
    {kDirectoryList, "list", "s16 i32", "i32 s16... i32",
     "the names after the first, at most the second value of them, and whether more follow"},
    {kDirectoryRegister, "register", "s16 vorrel", "", "registers a service under a name"},
    {kDirectoryUnregister, "unregister", "s16", "", "gives a name up"},
    {kDirectoryStatus, "status", "s16 i32 i32", "i32 record... i32",
     "who registered each name, paged like the list"},
    {kDirectoryWatch, "watch", "vorrel i32 s16...", "i32 i32 s16...",
     "calls the watcher back as each name registers"},
    {kDirectoryUnwatch, "unwatch", "i32", "", "forgets a watch"},
    {kDirectoryMonitor, "monitor", "vorrel i32 i32 s16...", "i32",
     "reports the calls served on the services to the sink"},
};

// /proc/PID/comm without its line end; empty when it cannot be read.
String16 readCommand(pid_t pid) {
  if (pid <= 0) return String16();
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return String16();
  char text[64];
  const ssize_t got = ::read(fd, text, sizeof text);
  ::close(fd);
  if (got <= 0) return String16();
  // A read of "hello\n" gives got = 6, and the loop brings size to 5. Text made only of line ends
  // comes out empty.
  size_t size = static_cast<size_t>(got);
  while (size > 0 && (text[size - 1] == '\n' || text[size - 1] == '\0')) --size;
  return String16(text, size);
}

// What keeping things costs, beyond their text: a container's node, an allocation's header, a
// job's function and captures. Round figures on the high side; they need only be proportional.
constexpr size_t kWatchBytes = 256;
constexpr size_t kMonitorBytes = 512;
constexpr size_t kJobBytes = 256;
constexpr size_t kHostBytes = 128;
size_t nameBytes(const String16& name) { return 64 + 2 * name.size(); }
size_t namesBytes(const std::set<String16>& names) {
  size_t bytes = 0;
  for (const String16& name : names) bytes += nameBytes(name);
  return bytes;
}

// The word that a monitor has ended, for a host it was attached to.
status_t writeDetach(Parcel* data, uint32_t monitor) {
  MonitorRequest request;
  request.op = kMonitorDetach;
  request.monitor = monitor;
  return writeMonitorRequest(data, request);
}

}  // namespace

std::span<const CallDescription> directoryCalls() { return kDirectoryCalls; }

Watchers::Watchers(uid_t ownerUid, size_t budgetPerUser)
    : ownerUid_(ownerUid), budgets_(ownerUid, budgetPerUser) {}

Watchers::~Watchers() {
  std::unordered_map<uid_t, Queue> left;
  std::vector<std::function<void()>> discarded;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (Notifier& n : notifiers_) ::pthread_join(n.thread, nullptr);
  std::lock_guard lock(mutex_);
  left.swap(queues_);
  discarded.swap(discarded_);
}

void* Watchers::threadMain(void* notifier) {
  Notifier* n = static_cast<Notifier*>(notifier);
  n->self->run(n->privileged);
  return nullptr;
}

bool Watchers::nextUserLocked(bool privileged, uid_t* uid) {
  for (auto it = turns_.begin(); it != turns_.end(); ++it) {
    if (privileged && !this->privileged(*it)) continue;
    *uid = *it;
    turns_.erase(it);
    return true;
  }
  return false;
}

bool Watchers::trimDueLocked(std::chrono::steady_clock::time_point now) const {
  return freedSinceTrim_ >= kTrimAfterBytes && now - lastTrim_ >= kTrimInterval;
}

void Watchers::run(bool privileged) {
  // Every call from here keeps to the short deadline: a peer that does not answer holds this
  // notifier up that long, no longer, and only for its own user's jobs.
  CallTimeout timeout(kCallTimeout);
  std::unique_lock lock(mutex_);
  for (;;) {
    std::vector<std::function<void()>> discarded;
    discarded.swap(discarded_);
    if (!discarded.empty()) {
      lock.unlock();
      discarded.clear();
      lock.lock();
      continue;
    }
    if (stopping_) return;
    const auto now = std::chrono::steady_clock::now();
    // Giving memory back is the kept notifier's, which no other user can hold up.
    if (privileged && trimDueLocked(now)) {
      freedSinceTrim_ = 0;
      lastTrim_ = now;
      ++trims_;
      lock.unlock();
#if defined(__GLIBC__)
      ::malloc_trim(0);
#endif
      lock.lock();
      continue;
    }
    uid_t uid = 0;
    if (!nextUserLocked(privileged, &uid)) {
      if (privileged && freedSinceTrim_ >= kTrimAfterBytes) {
        wake_.wait_until(lock, lastTrim_ + kTrimInterval);
      } else {
        wake_.wait(lock);
      }
      continue;
    }
    Queue& queue = queues_[uid];
    queue.queued = false;
    queue.busy = true;
    Job job = std::move(queue.jobs.front());
    queue.jobs.pop_front();
    lock.unlock();
    job.run();
    // Its handles go here, outside the lock, as a handle may talk to its host as it goes.
    job.run = nullptr;
    lock.lock();
    releaseLocked(uid, job.bytes);
    Queue& after = queues_[uid];
    after.busy = false;
    if (!after.jobs.empty()) {
      after.queued = true;
      turns_.push_back(uid);
      wake_.notify_all();
    } else {
      queues_.erase(uid);
    }
  }
}

void Watchers::releaseLocked(uid_t uid, size_t bytes) {
  budgets_.release(uid, bytes);
  freedLocked(bytes);
}

void Watchers::freedLocked(size_t bytes) {
  freedSinceTrim_ += bytes;
  if (freedSinceTrim_ < kTrimAfterBytes) return;
  startLocked();
  wake_.notify_all();
}

void Watchers::freed(size_t bytes) {
  std::lock_guard lock(mutex_);
  freedLocked(bytes);
}

void Watchers::startLocked() {
  if (started_ || stopping_) return;
  started_ = true;
  notifiers_.resize(kSharedNotifiers + 1);
  for (size_t i = 0; i < notifiers_.size(); ++i) {
    notifiers_[i].self = this;
    notifiers_[i].privileged = i == 0;
    if (::pthread_create(&notifiers_[i].thread, nullptr, threadMain, &notifiers_[i]) != 0) {
      // Serving goes on with those there are; with none, nothing is told.
      notifiers_.resize(i);
      break;
    }
  }
}

bool Watchers::postLocked(uid_t uid, std::function<void()> job, size_t extra) {
  if (stopping_) return false;
  startLocked();
  const size_t bytes = kJobBytes + extra;
  Queue& queue = queues_[uid];
  // A job holds handles, which are let go of outside the lock: by a notifier, also when the
  // job is not run.
  if (notifiers_.empty() || queue.jobs.size() >= kMaxJobsPerUser || !budgets_.charge(uid, bytes)) {
    if (queue.jobs.empty() && !queue.busy) queues_.erase(uid);
    discarded_.push_back(std::move(job));
    wake_.notify_one();
    return false;
  }
  queue.jobs.push_back(Job{std::move(job), bytes});
  if (!queue.queued && !queue.busy) {
    queue.queued = true;
    turns_.push_back(uid);
  }
  // The kept notifier may be the only one allowed to take it.
  wake_.notify_all();
  return true;
}

// A monitor of uid 1000 is not attached to a service that uid 1001 registers, while one of root is
// attached to either.
bool Watchers::mayWatch(const Monitor& monitor, uid_t hostUid) const {
  return monitor.uid == 0 || monitor.uid == hostUid;
}

void Watchers::notify(uint32_t watch, const sp<IVorrel>& watcher, const String16& name) {
  Parcel data;
  Parcel reply;
  status_t status = writeWatcherRegistered(&data, name);
  if (status == OK) status = watcher->invoke(kWatcherRegistered, data, &reply);
  if (status == OK) return;
  // Nobody to tell any more, or nobody answering: the watch is of no use.
  sp<IVorrel> released;  // let go of after the lock, as a handle may talk to its host as it goes
  std::lock_guard lock(mutex_);
  auto it = watches_.find(watch);
  if (it == watches_.end()) return;
  --watchesByUser_[it->second.uid];
  releaseLocked(it->second.uid, it->second.bytes);
  released = std::move(it->second.watcher);
  watches_.erase(it);
}

bool Watchers::attach(uint32_t monitor,
                      const std::vector<std::pair<String16, sp<IVorrel>>>& services) {
  if (services.empty()) return true;
  MonitorRequest request;
  sp<IVorrel> sink;
  {
    std::lock_guard lock(mutex_);
    auto it = monitors_.find(monitor);
    if (it == monitors_.end()) return false;
    request.monitor = monitor;
    request.monitorPid = it->second.pid;
    request.flags = it->second.names.empty() ? kReportAllObjects : 0;
    sink = it->second.sink;
  }
  // The host is told the sink's address; the directory keeps the reference.
  request.sinkId = objectIdOf(sink);
  request.sinkEndpoint = endpointOf(sink);
  for (const auto& [name, service] : services) {
    if (const uint64_t id = objectIdOf(service); id != 0) request.objects.emplace_back(id, name);
  }
  Parcel data;
  status_t status = request.sinkId != 0 ? writeMonitorRequest(&data, request) : BAD_VALUE;
  // Any object of the host takes the word, unless it answers every call itself (as one that
  // pretends to be nothing does): then the next is asked.
  sp<IVorrel> host;
  for (size_t i = 0; status == OK && i < services.size() && i < 4; ++i) {
    Parcel reply;
    host = services[i].second;
    status = host->invoke(MONITOR_CONTROL_CODE, data, &reply);
    if (status != UNKNOWN_CODE) break;
    status = OK;
    host = nullptr;
  }
  if (status != OK || !host) return false;
  const String8 endpoint = endpointOf(host);
  std::lock_guard lock(mutex_);
  auto it = monitors_.find(monitor);
  if (it != monitors_.end()) {
    Monitor& m = it->second;
    const size_t cost = kHostBytes + endpoint.size();
    if (m.hosts.count(std::string(endpoint.view())) != 0) return true;
    if (budgets_.charge(m.uid, cost)) {
      m.bytes += cost;
      m.hosts.emplace(std::string(endpoint.view()), host);
      return true;
    }
  }
  // It ended while the host was being told, or its user has no room to keep the host: the host
  // is told it has ended.
  Parcel detach;
  if (writeDetach(&detach, monitor) == OK) {
    postLocked(it != monitors_.end() ? it->second.uid : 0, [host, detach] {
      Parcel ignored;
      (void)host->invoke(MONITOR_CONTROL_CODE, detach, &ignored);
    });
  }
  return it == monitors_.end();
}

void Watchers::registered(const String16& name, const sp<IVorrel>& service, uid_t uid) {
  std::vector<sp<IVorrel>> released;
  std::lock_guard lock(mutex_);
  for (auto it = watches_.begin(); it != watches_.end();) {
    Watch& w = it->second;
    if (w.pending.erase(name) == 0) {
      ++it;
      continue;
    }
    // The name's bytes pass from the watch to its notice.
    const size_t cost = nameBytes(name) < w.bytes ? nameBytes(name) : w.bytes;
    w.bytes -= cost;
    releaseLocked(w.uid, cost);
    postLocked(
        w.uid, [this, id = it->first, watcher = w.watcher, name] { notify(id, watcher, name); },
        nameBytes(name));
    if (w.pending.empty()) {
      --watchesByUser_[w.uid];
      releaseLocked(w.uid, w.bytes);
      released.push_back(std::move(w.watcher));
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [id, m] : monitors_) {
    if (!m.names.empty() && m.names.count(name) == 0) continue;
    if (!mayWatch(m, uid)) continue;
    postLocked(
        m.uid,
        [this, id = id, name, service] {
          (void)attach(id, {{name, service}});
        },
        nameBytes(name));
  }
}

void Watchers::connectionClosed(uint64_t connection) {
  std::vector<uint32_t> directoryMonitors;
  std::vector<sp<IVorrel>> released;
  {
    std::lock_guard lock(mutex_);
    origins_.erase(connection);
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (it->second.connection == connection) {
        --watchesByUser_[it->second.uid];
        releaseLocked(it->second.uid, it->second.bytes);
        released.push_back(std::move(it->second.watcher));
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = monitors_.begin(); it != monitors_.end();) {
      Monitor& m = it->second;
      if (m.connection != connection) {
        ++it;
        continue;
      }
      Parcel detach;
      if (writeDetach(&detach, it->first) == OK) {
        for (auto& [endpoint, host] : m.hosts) {
          postLocked(m.uid, [host = host, detach] {
            Parcel ignored;
            (void)host->invoke(MONITOR_CONTROL_CODE, detach, &ignored);
          });
        }
      }
      if (m.directory) directoryMonitors.push_back(it->first);
      --monitorsByUser_[m.uid];
      releaseLocked(m.uid, m.bytes);
      released.push_back(std::move(m.sink));
      for (auto& [endpoint, host] : m.hosts) released.push_back(std::move(host));
      it = monitors_.erase(it);
    }
  }
  for (uint32_t id : directoryMonitors) stopReportingOwnCalls(id);
}

status_t Watchers::addWatch(const sp<IVorrel>& watcher, const std::set<String16>& names,
                            const Caller& caller, uint32_t* watch) {
  const size_t bytes = kWatchBytes + namesBytes(names);
  std::lock_guard lock(mutex_);
  size_t& count = watchesByUser_[caller.uid];
  if (count >= kMaxWatchesPerUser || !budgets_.charge(caller.uid, bytes)) return OUT_OF_RESOURCES;
  ++count;
  const uint32_t id = nextId_++;
  if (nextId_ == 0) nextId_ = 1;
  watches_.emplace(id, Watch{watcher, caller.uid, caller.connection, names, bytes});
  *watch = id;
  return OK;
}

status_t Watchers::removeWatch(uint32_t watch, const Caller& caller) {
  sp<IVorrel> released;
  std::lock_guard lock(mutex_);
  auto it = watches_.find(watch);
  if (it == watches_.end() || (caller.uid != 0 && caller.uid != it->second.uid)) {
    return NOT_FOUND;
  }
  --watchesByUser_[it->second.uid];
  releaseLocked(it->second.uid, it->second.bytes);
  released = std::move(it->second.watcher);
  watches_.erase(it);
  return OK;
}

status_t Watchers::addMonitor(const sp<IVorrel>& sink, const std::set<String16>& names,
                              bool directory, const Caller& caller, uint32_t* monitor) {
  const size_t bytes = kMonitorBytes + namesBytes(names);
  std::lock_guard lock(mutex_);
  size_t& count = monitorsByUser_[caller.uid];
  if (count >= kMaxMonitorsPerUser || !budgets_.charge(caller.uid, bytes)) {
    return OUT_OF_RESOURCES;
  }
  ++count;
  const uint32_t id = nextId_++;
  if (nextId_ == 0) nextId_ = 1;
  Monitor m;
  m.sink = sink;
  m.uid = caller.uid;
  m.pid = caller.pid;
  m.connection = caller.connection;
  m.names = names;
  m.directory = directory;
  m.bytes = bytes;
  monitors_.emplace(id, std::move(m));
  *monitor = id;
  return OK;
}

void Watchers::startMonitor(uint32_t monitor,
                            std::vector<std::pair<String16, sp<IVorrel>>> services,
                            int32_t attachedBefore, int32_t refused) {
  std::lock_guard lock(mutex_);
  auto it = monitors_.find(monitor);
  if (it == monitors_.end()) return;
  // Charged as one job: the list is of names already kept, and goes once the hosts are told.
  // Beyond its user's queue or budget the sink hears nothing, as after a host that never answers.
  postLocked(
      it->second.uid, [this, monitor, services = std::move(services), attachedBefore, refused] {
        int32_t attached = attachedBefore;
        int32_t failed = refused;
        // One word to each host for all its services, in batches that a request holds easily.
        std::map<std::string, std::vector<std::pair<String16, sp<IVorrel>>>> byHost;
        for (const auto& [name, service] : services) {
          auto& batch = byHost[std::string(endpointOf(service).view())];
          batch.emplace_back(name, service);
          if (batch.size() == static_cast<size_t>(kMaxAttachObjects)) {
            (attach(monitor, batch) ? attached : failed) += static_cast<int32_t>(batch.size());
            batch.clear();
          }
        }
        for (const auto& [endpoint, batch] : byHost) {
          (attach(monitor, batch) ? attached : failed) += static_cast<int32_t>(batch.size());
        }
        sp<IVorrel> sink;
        {
          std::lock_guard lock(mutex_);
          auto it = monitors_.find(monitor);
          if (it == monitors_.end()) return;
          sink = it->second.sink;
        }
        Parcel data;
        Parcel reply;
        status_t status = data.writeInterfaceToken(callSinkToken());
        if (status == OK) status = data.writeInt32(attached);
        if (status == OK) status = data.writeInt32(failed);
        if (status == OK) (void)sink->invoke(kSinkReady, data, &reply);
      });
}

void Watchers::originOf(const Caller& caller, std::string_view endpoint, String16* command,
                        String16* endpointText) {
  auto same = [&](const String16& text) {
    if (text.size() != endpoint.size()) return false;
    for (size_t i = 0; i < endpoint.size(); ++i) {
      // Without the cast, a byte above 0x7F would be negative where char is signed and could not
      // equal a UTF-16 unit.
      if (text[i] != static_cast<unsigned char>(endpoint[i])) return false;
    }
    return true;
  };
  {
    std::lock_guard lock(mutex_);
    auto it = origins_.find(caller.connection);
    if (it != origins_.end()) {
      *command = it->second.command;
      if (!same(it->second.endpoint))
        it->second.endpoint = String16(endpoint.data(), endpoint.size());
      *endpointText = it->second.endpoint;
      return;
    }
  }
  *command = readCommand(caller.pid);
  *endpointText = String16(endpoint.data(), endpoint.size());
  // A call made in this process, not over a connection, has nothing to keep it for.
  if (caller.connection == 0) return;
  // The command was read with the lock free, so two calls on one connection may both get here;
  // emplace keeps the first entry.
  std::lock_guard lock(mutex_);
  origins_.emplace(caller.connection, Origin{*command, *endpointText});
}

size_t Watchers::watchCount() const {
  std::lock_guard lock(mutex_);
  return watches_.size();
}

size_t Watchers::monitorCount() const {
  std::lock_guard lock(mutex_);
  return monitors_.size();
}

size_t Watchers::trimCount() const {
  std::lock_guard lock(mutex_);
  return trims_;
}

}  // namespace zyvel
