// SPDX-License-Identifier: MIT
// The codecs and tokens of zyvel/protocol/directory.h: what the library, the directory daemon and
// zyvelctl share of the directory's calls. Tokens are made once and live as long as the process.
#include "ipc/objects/RemoteVorrel.h"
#include "ipc/transport/Endpoint.h"
#include "zyvel/protocol/directory.h"

namespace zyvel {

const String16& directoryToken() {
  static const String16* const token =
      new String16(kDirectoryDescriptor, std::size(kDirectoryDescriptor) - 1);
  return *token;
}

const String16& watcherToken() {
  static const String16* const token =
      new String16(kWatcherDescriptor, std::size(kWatcherDescriptor) - 1);
  return *token;
}

sp<IVorrel> directoryHandle() { return ipc::remoteObjectAt(ipc::directoryPath().c_str(), 0); }

status_t writeServiceRecord(Parcel* p, const ServiceRecord& r) {
  if (!serviceNameFits(r.name)) return BAD_VALUE;
  status_t status = p->writeString16(r.name);
  if (status == OK) status = p->writeInt32(static_cast<int32_t>(r.pid));
  if (status == OK) status = p->writeInt32(static_cast<int32_t>(r.uid));
  if (status == OK) status = p->writeString16(r.command);
  if (status == OK) status = p->writeString16(r.endpoint);
  if (status == OK) status = p->writeInt64(r.registeredMs);
  return status;
}

status_t readServiceRecord(const Parcel& p, ServiceRecord* out) {
  ServiceRecord r;
  int32_t pid = 0;
  int32_t uid = 0;
  if (p.readString16(&r.name) != OK || p.readInt32(&pid) != OK || p.readInt32(&uid) != OK ||
      p.readString16(&r.command) != OK || p.readString16(&r.endpoint) != OK ||
      p.readInt64(&r.registeredMs) != OK) {
    return BAD_PARCEL;
  }
  if (!serviceNameFits(r.name)) return BAD_VALUE;
  r.pid = static_cast<pid_t>(pid);
  r.uid = static_cast<uid_t>(uid);
  *out = std::move(r);
  return OK;
}

status_t writeWatcherRegistered(Parcel* parcel, const String16& name) {
  if (!serviceNameFits(name)) return BAD_VALUE;
  status_t status = parcel->writeInterfaceToken(watcherToken());
  if (status == OK) status = parcel->writeString16(name);
  return status;
}

status_t readWatcherRegistered(const Parcel& parcel, String16* name) {
  if (!parcel.acceptInterfaceToken(watcherToken())) return BAD_INTERFACE_TOKEN;
  String16 read;
  if (parcel.readString16(&read) != OK) return BAD_PARCEL;
  if (!serviceNameFits(read)) return BAD_VALUE;
  *name = std::move(read);
  return OK;
}

}  // namespace zyvel
