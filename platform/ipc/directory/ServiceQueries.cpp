// SPDX-License-Identifier: MIT
#include "ipc/directory/ServiceQueries.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include "ipc/objects/ReferenceTables.h"
#include "ipc/objects/RemoteVorrel.h"
#include "ipc/transport/Endpoint.h"
#include "zyvel/protocol/directory.h"

namespace zyvel {

// A directory that keeps none of this (a test's, an older one) says so.
status_t ServiceDirectory::serviceRecords(Vector<ServiceRecord>*) { return UNKNOWN_CODE; }
status_t ServiceDirectory::serviceRecord(const String16&, ServiceRecord*) { return UNKNOWN_CODE; }
status_t ServiceDirectory::waitForServices(const Vector<String16>&, std::chrono::milliseconds) {
  return UNKNOWN_CODE;
}

String8 endpointOf(const sp<IVorrel>& object) {
  if (!object) return String8();
  if (auto* remote = dynamic_cast<ipc::RemoteVorrel*>(object.get())) return remote->endpoint();
  if (object->asLocal() != nullptr) return ipc::ownEndpoint();
  return String8();
}

uint64_t objectIdOf(const sp<IVorrel>& object) {
  ipc::ObjectAddress address;
  return object && ipc::addressOf(object, &address) == OK ? address.id : 0;
}

namespace ipc {
namespace {

// Records asked for per call: few round trips, and a reply far below the parcel limit.
constexpr int32_t kRecordsPerPage = 1024;
// What a listing of records may take in this process, like a list of names.
constexpr size_t kMaxRecordBytes = 64u << 20;
constexpr size_t kRecordOverheadBytes = 96;

// One page of records from `from` on; *more tells whether others follow.
status_t recordPage(const sp<IVorrel>& directory, const String16& from, bool inclusive, int32_t max,
                    Vector<ServiceRecord>* page, bool* more) {
  Parcel data;
  Parcel reply;
  status_t status = data.writeInterfaceToken(directoryToken());
  if (status == OK) status = data.writeString16(from);
  if (status == OK) status = data.writeInt32(max);
  if (status == OK) status = data.writeInt32(inclusive ? 1 : 0);
  if (status == OK) status = directory->invoke(kDirectoryStatus, data, &reply);
  if (status != OK) return status;
  int32_t count = 0;
  if (reply.readInt32(&count) != OK || count < 0 || count > max) return BAD_PROTOCOL;
  for (int32_t i = 0; i < count; ++i) {
    ServiceRecord record;
    if (readServiceRecord(reply, &record) != OK) return BAD_PROTOCOL;
    page->add(std::move(record));
  }
  int32_t following = 0;
  if (reply.readInt32(&following) != OK) return BAD_PROTOCOL;
  *more = following != 0;
  return OK;
}

// Tells whoever waits when the last of its names has been registered.
class Watcher final : public LocalVorrel {
 public:
  explicit Watcher(const Vector<String16>& names) : LocalVorrel(watcherToken()) {
    for (const String16& name : names) pending_.insert(name);
  }

  void registered(const String16& name) {
    std::lock_guard lock(mutex_);
    if (pending_.erase(name) != 0 && pending_.empty()) done_.notify_all();
  }

  // Whether every name came before `timeout` (zero: however long it takes).
  bool waitForAll(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    auto allThere = [&] { return pending_.empty(); };
    if (timeout.count() <= 0) {
      done_.wait(lock, allThere);
      return true;
    }
    return done_.wait_for(lock, timeout, allThere);
  }

 protected:
  status_t onInvoke(uint32_t code, const Parcel& data, Parcel*, uint32_t) override {
    if (code != kWatcherRegistered) return UNKNOWN_CODE;
    String16 name;
    if (status_t status = readWatcherRegistered(data, &name); status != OK) return status;
    registered(name);
    return OK;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::set<String16> pending_;
};

}  // namespace

status_t listServiceRecords(const sp<IVorrel>& directory, Vector<ServiceRecord>* out) {
  Vector<ServiceRecord> records;
  String16 after;
  size_t bytes = 0;
  for (;;) {
    Vector<ServiceRecord> page;
    bool more = false;
    if (status_t status = recordPage(directory, after, false, kRecordsPerPage, &page, &more);
        status != OK) {
      return status;
    }
    for (ServiceRecord& record : page) {
      // In order after the cursor, or the directory is not listing what it says it is.
      const String16& last = records.empty() ? after : records[records.size() - 1].name;
      if ((!records.empty() || !after.empty()) && !(last < record.name)) return BAD_PROTOCOL;
      bytes += 2 * (record.name.size() + record.command.size() + record.endpoint.size()) +
               kRecordOverheadBytes;
      if (bytes > kMaxRecordBytes) return TOO_LARGE;
      records.add(std::move(record));
    }
    if (!more || page.empty()) break;
    after = records[records.size() - 1].name;
  }
  *out = std::move(records);
  return OK;
}

status_t findServiceRecord(const sp<IVorrel>& directory, const String16& name,
                           ServiceRecord* record) {
  Vector<ServiceRecord> page;
  bool more = false;
  if (!serviceNameFits(name)) return BAD_VALUE;
  if (status_t status = recordPage(directory, name, true, 1, &page, &more); status != OK) {
    return status;
  }
  if (page.empty() || !(page[0].name == name)) return NOT_FOUND;
  *record = std::move(page[0]);
  return OK;
}

status_t waitForNames(const sp<IVorrel>& directory, const Vector<String16>& names,
                      std::chrono::milliseconds timeout) {
  if (names.empty()) return OK;
  for (const String16& name : names) {
    if (!serviceNameFits(name)) return BAD_VALUE;
  }
  sp<Watcher> watcher = make<Watcher>(names);
  Parcel data;
  Parcel reply;
  status_t status = data.writeInterfaceToken(directoryToken());
  if (status == OK) status = data.writeStrongVorrel(watcher);
  if (status == OK) status = data.writeInt32(static_cast<int32_t>(names.size()));
  for (const String16& name : names) {
    if (status == OK) status = data.writeString16(name);
  }
  if (status == OK) status = directory->invoke(kDirectoryWatch, data, &reply);
  if (status != OK) return status;
  int32_t watch = 0;
  int32_t count = 0;
  if (reply.readInt32(&watch) != OK || reply.readInt32(&count) != OK || count < 0) {
    return BAD_PROTOCOL;
  }
  for (int32_t i = 0; i < count; ++i) {
    String16 name;
    if (reply.readString16(&name) != OK) return BAD_PROTOCOL;
    watcher->registered(name);
  }
  if (watcher->waitForAll(timeout)) return OK;
  // The directory need not keep calling a watcher that nobody waits on any more.
  Parcel cancel;
  Parcel ignored;
  if (cancel.writeInterfaceToken(directoryToken()) == OK && cancel.writeInt32(watch) == OK) {
    (void)directory->invoke(kDirectoryUnwatch, cancel, &ignored);
  }
  return TIMED_OUT;
}

}  // namespace ipc
}  // namespace zyvel
