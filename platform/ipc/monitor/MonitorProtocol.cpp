// SPDX-License-Identifier: MIT
// The codecs of zyvel/protocol/monitor.h: what the library, the directory daemon and zyvelctl
// share of the monitor's requests and reports, and the monitor's call to the directory.
#include "ipc/wire/ParcelAccess.h"
#include "zyvel/protocol/directory.h"
#include "zyvel/protocol/monitor.h"

namespace zyvel {
namespace {

// Kept bytes go as code units, two bytes each, the first in the low half.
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

}  // namespace

const String16& callSinkToken() {
  static const String16* const token =
      new String16(kCallSinkDescriptor, std::size(kCallSinkDescriptor) - 1);
  return *token;
}

status_t writeMonitorRequest(Parcel* data, const MonitorRequest& r) {
  if (r.op != kMonitorAttach && r.op != kMonitorDetach) return BAD_VALUE;
  if (r.objects.size() > static_cast<size_t>(kMaxAttachObjects)) return BAD_VALUE;
  status_t status = data->writeInt32(r.op);
  if (status == OK) status = data->writeInt32(static_cast<int32_t>(r.monitor));
  if (r.op == kMonitorDetach) return status;
  if (status == OK) status = data->writeInt32(static_cast<int32_t>(r.monitorPid));
  if (status == OK) status = data->writeInt32(r.flags);
  if (status == OK) {
    status = data->writeString16(String16(r.sinkEndpoint.c_str(), r.sinkEndpoint.size()));
  }
  if (status == OK) status = data->writeInt64(static_cast<int64_t>(r.sinkId));
  if (status == OK) status = data->writeInt32(static_cast<int32_t>(r.objects.size()));
  for (const auto& [object, name] : r.objects) {
    if (status == OK) status = data->writeInt64(static_cast<int64_t>(object));
    if (status == OK) status = data->writeString16(name);
  }
  return status;
}

status_t readMonitorRequest(const Parcel& data, MonitorRequest* out) {
  MonitorRequest r;
  int32_t op = 0;
  int32_t monitor = 0;
  if (data.readInt32(&op) != OK || data.readInt32(&monitor) != OK) return BAD_PARCEL;
  if (op != kMonitorAttach && op != kMonitorDetach) return BAD_VALUE;
  r.op = static_cast<MonitorOp>(op);
  r.monitor = static_cast<uint32_t>(monitor);
  if (r.op == kMonitorAttach) {
    int32_t pid = 0;
    String16 endpoint;
    int64_t sink = 0;
    int32_t count = 0;
    if (data.readInt32(&pid) != OK || data.readInt32(&r.flags) != OK ||
        data.readString16(&endpoint) != OK || data.readInt64(&sink) != OK ||
        data.readInt32(&count) != OK || count < 0 || count > kMaxAttachObjects) {
      return BAD_PARCEL;
    }
    r.monitorPid = static_cast<pid_t>(pid);
    r.sinkEndpoint = toUtf8(endpoint);
    r.sinkId = static_cast<uint64_t>(sink);
    r.objects.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      int64_t object = 0;
      String16 name;
      if (data.readInt64(&object) != OK || data.readString16(&name) != OK) return BAD_PARCEL;
      r.objects.emplace_back(static_cast<uint64_t>(object), std::move(name));
    }
  }
  *out = std::move(r);
  return OK;
}

size_t keptBytes(const uint8_t* bytes, size_t size, size_t max) {
  if (size <= max) return size;
  size_t at = 0;
  ipc::ParcelValue v;
  while (at < size && ipc::decodeValue(bytes + at, size - at, &v) && at + v.size <= max) {
    at += v.size;
  }
  return at;
}

status_t writeReport(Parcel* p, const CallReport& r) {
  status_t status = p->writeString16(r.name);
  if (status == OK) status = p->writeString16(r.endpoint);
  if (status == OK) status = p->writeInt64(static_cast<int64_t>(r.object));
  for (int32_t value : {static_cast<int32_t>(r.pid), static_cast<int32_t>(r.uid),
                        static_cast<int32_t>(r.code), static_cast<int32_t>(r.flags), r.status}) {
    if (status == OK) status = p->writeInt32(value);
  }
  if (status == OK) status = p->writeInt64(r.startUs);
  if (status == OK) status = p->writeInt64(r.durationNs);
  if (status == OK) status = writeBytes(p, r.request, r.requestBytes);
  if (status == OK) status = writeBytes(p, r.reply, r.replyBytes);
  return status;
}

status_t readReport(const Parcel& p, CallReport* out) {
  CallReport r;
  int64_t object = 0;
  int32_t pid = 0, uid = 0, code = 0, flags = 0;
  if (p.readString16(&r.name) != OK || p.readString16(&r.endpoint) != OK ||
      p.readInt64(&object) != OK || p.readInt32(&pid) != OK || p.readInt32(&uid) != OK ||
      p.readInt32(&code) != OK || p.readInt32(&flags) != OK || p.readInt32(&r.status) != OK ||
      p.readInt64(&r.startUs) != OK || p.readInt64(&r.durationNs) != OK ||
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

status_t startMonitor(const sp<IVorrel>& sink, int32_t flags, const Vector<String16>& names,
                      int32_t* monitor) {
  Parcel data;
  Parcel reply;
  status_t status = data.writeInterfaceToken(directoryToken());
  if (status == OK) status = data.writeStrongVorrel(sink);
  if (status == OK) status = data.writeInt32(flags);
  if (status == OK) status = data.writeInt32(static_cast<int32_t>(names.size()));
  for (const String16& name : names) {
    if (status == OK) status = data.writeString16(name);
  }
  if (status == OK) status = directoryHandle()->invoke(kDirectoryMonitor, data, &reply);
  if (status != OK) return status;
  int32_t id = 0;
  if (reply.readInt32(&id) != OK) return BAD_PROTOCOL;
  *monitor = id;
  return OK;
}

}  // namespace zyvel
