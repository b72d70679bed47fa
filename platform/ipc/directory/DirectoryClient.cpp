// SPDX-License-Identifier: MIT
#include "ipc/directory/DirectoryClient.h"

#include <time.h>

#include <atomic>
#include <map>
#include <mutex>

#include "ipc/base/Deadline.h"
#include "ipc/directory/ServiceQueries.h"
#include "ipc/objects/RemoteVorrel.h"
#include "ipc/server/Server.h"
#include "zyvel/ipc.h"

namespace zyvel {

sp<IVorrel> ServiceDirectory::findService(const String16& name) {
  sp<IVorrel> service;
  return findService(name, &service) == OK ? service : nullptr;
}

Vector<String16> ServiceDirectory::serviceNames() {
  Vector<String16> names;
  return serviceNames(&names) == OK ? names : Vector<String16>();
}

status_t ServiceDirectory::waitForServices(std::span<const std::string_view> names,
                                           std::chrono::milliseconds timeout) {
  Vector<String16> converted;
  converted.reserve(names.size());
  for (std::string_view name : names) converted.add(String16(name.data(), name.size()));
  return waitForServices(converted, timeout);
}

namespace {

// Names asked for per list call: few round trips, and a reply far below the parcel limit.
constexpr int32_t kNamesPerPage = 4096;
// What a list may take in this process: a directory that never stops sending names is refused
// here, not by the memory running out.
constexpr size_t kMaxListBytes = 64u << 20;
// Bytes a name costs beyond its code units: its allocation and its place in the list.
constexpr size_t kNameOverheadBytes = 32;
// How often a host that lost its directory tries for the next one, and how long each try may take.
constexpr timespec kRetryPause = {0, 100 * 1000000};
constexpr std::chrono::milliseconds kRetryTimeout{1000};
// How long a renewal keeps trying a name that comes back taken: a restarted directory holds its
// names for their owners through a grace of at most 30 s, and whoever took one first, where
// none was held (a directory that kept no state), may let it go within it.
constexpr int64_t kInsistMs = 30000;

int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

class DirectoryClient final : public ServiceDirectory {
 public:
  DirectoryClient(sp<IVorrel> directory, ipc::DirectoryState& state)
      : directory_(std::move(directory)), state_(state) {}

  status_t findService(const String16& name, sp<IVorrel>* service) override {
    if (!serviceNameFits(name)) return BAD_VALUE;
    Parcel data = request();
    Parcel reply;
    if (status_t status = data.writeString16(name); status != OK) return status;
    if (status_t status = call(kDirectoryFind, data, &reply); status != OK) return status;
    sp<IVorrel> found;
    status_t status = reply.readStrongVorrel(&found);
    // A reference to an object that is not there any more is a service gone, like no name.
    if (status == NOT_FOUND || (status == OK && !found)) {
      *service = nullptr;
      return NOT_FOUND;
    }
    if (status != OK) return status;
    *service = std::move(found);
    return OK;
  }

  status_t serviceNames(Vector<String16>* out) override {
    Vector<String16> names;
    String16 after;
    size_t bytes = 0;
    for (;;) {
      Parcel data = request();
      Parcel reply;
      int32_t count = 0;
      int32_t more = 0;
      if (status_t status = data.writeString16(after); status != OK) return status;
      if (status_t status = data.writeInt32(kNamesPerPage); status != OK) return status;
      if (status_t status = call(kDirectoryList, data, &reply); status != OK) return status;
      if (reply.readInt32(&count) != OK || count < 0 || count > kNamesPerPage) {
        return BAD_PROTOCOL;
      }
      for (int32_t i = 0; i < count; ++i) {
        String16 name;
        if (reply.readString16(&name) != OK) return BAD_PROTOCOL;
        // In order after the cursor, or the directory is not listing what it says it is.
        const String16& last = names.empty() ? after : names[names.size() - 1];
        if ((!names.empty() || !after.empty()) && !(last < name)) return BAD_PROTOCOL;
        bytes += 2 * name.size() + kNameOverheadBytes;
        if (bytes > kMaxListBytes) return TOO_LARGE;
        names.add(std::move(name));
      }
      if (reply.readInt32(&more) != OK) return BAD_PROTOCOL;
      if (more == 0 || count == 0) break;
      after = names[names.size() - 1];
    }
    *out = std::move(names);
    return OK;
  }

  status_t registerService(const String16& name, const sp<IVorrel>& service) override {
    Parcel data;
    if (status_t status = addRequest(name, service, &data); status != OK) return status;
    // Gone while it registered, as when it restarts under a host that starts: the host waits for
    // the next one, as it would had the name been registered a moment before; but no longer than
    // its caller waits for this call, so a served call never outlives its own caller.
    const ipc::Deadline until = ipc::Deadline::earlier(
        ipc::Deadline::in(kDirectoryReturnWait.count()), ipc::Deadline::forCall(0));
    Parcel reply;
    status_t status = call(kDirectoryRegister, data, &reply);
    while (status == UNREACHABLE && !until.passed()) {
      const int64_t leftNs = until.remainingNs();
      const timespec pause = leftNs < kRetryPause.tv_nsec ? timespec{0, leftNs} : kRetryPause;
      nanosleep(&pause, nullptr);
      if (until.passed()) break;
      Parcel again;
      reply = Parcel();
      if (status_t made = addRequest(name, service, &again); made != OK) return made;
      ipc::InheritedDeadline within(until);
      status = directory_->invoke(kDirectoryRegister, again, &reply);
    }
    if (status == OK) state_.registered(name, service);
    return status;
  }

  status_t unregisterService(const String16& name) override {
    if (!serviceNameFits(name)) return BAD_VALUE;
    state_.unregistered(name);
    Parcel data = request();
    if (status_t status = data.writeString16(name); status != OK) return status;
    Parcel reply;
    return call(kDirectoryUnregister, data, &reply);
  }

  status_t serviceRecords(Vector<ServiceRecord>* records) override {
    return ipc::listServiceRecords(directory_, records);
  }

  status_t serviceRecord(const String16& name, ServiceRecord* record) override {
    return ipc::findServiceRecord(directory_, name, record);
  }

  status_t waitForServices(const Vector<String16>& names,
                           std::chrono::milliseconds timeout) override {
    return ipc::waitForNames(directory_, names, timeout);
  }

  // A registration made again after a loss; what comes of it is the renewal's to handle.
  status_t add(const String16& name, const sp<IVorrel>& service) {
    Parcel data;
    if (status_t status = addRequest(name, service, &data); status != OK) return status;
    Parcel reply;
    return directory_->invoke(kDirectoryRegister, data, &reply);
  }

 private:
  status_t addRequest(const String16& name, const sp<IVorrel>& service, Parcel* data) const {
    if (!serviceNameFits(name)) return BAD_VALUE;
    *data = request();
    if (status_t status = data->writeString16(name); status != OK) return status;
    return data->writeStrongVorrel(service);
  }

  // A call that finds the directory gone may have taken this process's names with it: the
  // connection that carried them can break in the middle of this very call, where no idle
  // watch sees it end. They go to the next directory, as after a loss seen while idle.
  status_t call(uint32_t code, const Parcel& data, Parcel* reply) {
    const status_t status = directory_->invoke(code, data, reply);
    if (status == UNREACHABLE) state_.directoryLost();
    return status;
  }

  Parcel request() const {
    Parcel data;
    (void)data.writeInterfaceToken(token_);
    return data;
  }

  const sp<IVorrel> directory_;
  ipc::DirectoryState& state_;
  // Made once: a list writes it for every entry it looks up.
  const String16 token_{kDirectoryDescriptor, std::size(kDirectoryDescriptor) - 1};
};

// Whether the directory answers at its socket: its hello says it is the directory. Whatever else
// may be there is none: an endpoint that is not the directory, a stranger that speaks otherwise,
// one that accepts and closes (a full directory), or silence past the call's deadline.
bool directoryAnswers(ipc::Peer& peer) {
  ipc::HelloRole role = ipc::HelloRole::kEndpoint;
  return peer.awaitHello(&role) == OK && role == ipc::HelloRole::kDirectory;
}

}  // namespace

namespace ipc {

sp<Peer> DirectoryState::directoryPeer() {
  const String8& path = endpoint_.directoryPath();
  std::string_view full = path.view();
  const size_t slash = full.rfind('/');
  std::string_view name = slash == std::string_view::npos ? full : full.substr(slash + 1);
  return peers_.forPath(full, name);
}

void DirectoryState::registered(const String16& name, const sp<IVorrel>& service) {
  std::lock_guard lock(mutex_);
  byName_[name] = service;
}

void DirectoryState::unregistered(const String16& name) {
  std::lock_guard lock(mutex_);
  byName_.erase(name);
}

bool DirectoryState::renewRegistrations(std::map<String16, sp<IVorrel>>* names, bool insist) {
  if (names->empty()) return true;
  CallTimeout timeout(kRetryTimeout);
  sp<Peer> peer = directoryPeer();
  if (!directoryAnswers(*peer)) return false;
  DirectoryClient directory(make<RemoteVorrel>(std::move(peer), 0), *this);
  for (auto it = names->begin(); it != names->end();) {
    const auto& [name, service] = *it;
    {
      // Withdrawn meanwhile, or registered anew by the runtime itself: not the renewal's.
      std::lock_guard lock(mutex_);
      auto kept = byName_.find(name);
      if (kept == byName_.end() || kept->second != service) {
        it = names->erase(it);
        continue;
      }
    }
    const status_t status = directory.add(name, service);
    if (status == UNREACHABLE || status == TIMED_OUT) return false;
    // Still held for this very object, by a connection of this process that the loss spared.
    sp<IVorrel> holder;
    if (status == NAME_TAKEN && directory.findService(name, &holder) == OK && holder == service) {
      it = names->erase(it);
      continue;
    }
    if (status == NAME_TAKEN && insist) {
      ++it;  // held for its owner, or taken while it was free: asked again
      continue;
    }
    if (status != OK) {
      // Another host keeps the name, or the new directory refuses it: it is not ours to insist
      // on.
      std::lock_guard lock(mutex_);
      if (auto kept = byName_.find(name); kept != byName_.end() && kept->second == service) {
        byName_.erase(kept);
      }
    }
    it = names->erase(it);
  }
  return true;
}

void DirectoryState::directoryLost() {
  {
    std::lock_guard lock(mutex_);
    if (byName_.empty()) return;
  }
  lostAgain_.store(true);
  if (renewing_.exchange(true)) return;
  runDetached([this] {
    do {
      // Until a directory takes the names again, or the runtime stops serving them all; a name
      // found taken is asked for again for a while. A loss noticed meanwhile starts afresh with
      // every name.
      std::map<String16, sp<IVorrel>> names;
      int64_t answeredMs = 0;
      for (;;) {
        if (lostAgain_.exchange(false)) {
          std::lock_guard lock(mutex_);
          names = byName_;
          answeredMs = 0;
        }
        const bool insist = answeredMs == 0 || nowMs() - answeredMs < kInsistMs;
        if (renewRegistrations(&names, insist)) {
          if (names.empty()) break;
          if (answeredMs == 0) answeredMs = nowMs();
        }
        nanosleep(&kRetryPause, nullptr);
      }
      renewing_.store(false);
    } while (lostAgain_.load() && !renewing_.exchange(true));
  });
}

bool DirectoryState::reachesDirectory(std::string_view path) const {
  return path == endpoint_.directoryPath().view();
}

sp<ServiceDirectory> DirectoryState::serviceManager() {
  {
    std::lock_guard lock(mutex_);
    if (cached_) return cached_;
  }
  // Ask now: "nothing answers" must be known before a handle is handed out. A connection alone
  // is not an answer: a full directory accepts and closes at once, and a stranger at the path
  // would take our requests; either would turn every later call into a wrong "not found". The
  // directory's hello is the answer, and its connection carries the first call. The lock is not
  // held meanwhile, so a directory that does not answer holds up only this call.
  sp<Peer> peer = directoryPeer();
  if (!directoryAnswers(*peer)) return nullptr;
  std::lock_guard lock(mutex_);
  if (!cached_) cached_ = make<DirectoryClient>(make<RemoteVorrel>(std::move(peer), 0), *this);
  return cached_;
}

}  // namespace ipc
}  // namespace zyvel
