// SPDX-License-Identifier: MIT
// The directory's protocol, in one place for the library, the directory daemon and zyvelctl: its
// interface token and call codes, the limits of a page, the record codec, and the interface of a
// watcher it calls back. Object 0 at the directory's socket speaks it. Each call's request starts
// with the token; the values after it and the reply are written beside its code, with the kinds
// of zyvel/ipc.h (i32, i64, s16, a reference). Nothing here keeps state; the codecs only read
// and write parcels, and a failed read leaves the out-value as it was.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zyvel/export.h"
#include "zyvel/ipc.h"

namespace zyvel {

constexpr const char16_t kDirectoryDescriptor[] = u"zyvel.os.IServiceDirectory";
// kDirectoryDescriptor as a String16, made once.
ZYVEL_EXPORT const String16& directoryToken();

// The directory's object, object 0 at its socket, as a handle: for what every object answers
// (its descriptor, its call table) and for the calls below.
ZYVEL_EXPORT sp<IVorrel> directoryHandle();

enum DirectoryCode : uint32_t {
  // token, s16 name -> reference (null when none)
  kDirectoryFind = 1,
  // token, s16 after, i32 max -> i32 count, count * s16 names (those after `after`), i32 more
  kDirectoryList = 2,
  // token, s16 name, reference -> (empty)
  kDirectoryRegister = 3,
  // token, s16 name -> (empty)
  kDirectoryUnregister = 4,
  // token, s16 from, i32 max, i32 inclusive -> i32 count, count * record, i32 more: the
  // registrations after `from` (from `from` itself when `inclusive` is 1), paged like the list.
  // A record is writeServiceRecord's. Anyone who may list may ask.
  kDirectoryStatus = 5,
  // token, reference watcher, i32 count, count * s16 names -> i32 watch, i32 count, count * s16
  // the names among them registered already. For each of the others, as it registers, the
  // directory calls the watcher (kWatcherRegistered), from a thread of its own and with a short
  // deadline. It forgets the watch once the last has come, when the watcher does not answer, or
  // when the connection that asked closes; watch 0 when there is nothing to wait for. Each user
  // has a bounded number of watches at once: OUT_OF_RESOURCES beyond.
  kDirectoryWatch = 6,
  // token, i32 watch -> (empty): the watch is forgotten; NOT_FOUND when the caller's user has no
  // such watch.
  kDirectoryUnwatch = 7,
  // token, reference sink, i32 flags, i32 count, count * s16 names -> i32 monitor: the hosts of
  // those services (of every service when none is named, and of those registered later) report
  // the calls they serve to the sink, and with kMonitorDirectory the directory its own, until the
  // connection that asked closes. Only root and a host's own user may watch its calls, only root
  // and the directory's user the directory's: PERMISSION_DENIED otherwise. The sink's interface
  // and what hosts are told are zyvel/protocol/monitor.h's.
  kDirectoryMonitor = 8,
};
// kDirectoryMonitor's flag: the directory's own calls too.
constexpr int32_t kMonitorDirectory = 1;

// A page of names or records stops at this many bytes of reply whatever `max` asks, and always
// holds one entry: anyone may list, and a reply stays far below Parcel::kMaxBytes.
constexpr size_t kDirectoryPageBytes = 256 * 1024;
// The most names one watch or monitor request may carry; none of them may be empty.
constexpr int32_t kMaxRequestNames = 1024;
// The longest name, in UTF-16 code units, anywhere a name is given (registering, finding,
// giving up, status, watching, monitoring): longer is BAD_VALUE, in the library before it asks
// and in the directory.
constexpr size_t kMaxServiceNameUnits = 255;
inline bool serviceNameFits(const String16& name) { return name.size() <= kMaxServiceNameUnits; }

// A record of kDirectoryStatus: s16 name, i32 pid, i32 uid, s16 command, s16 endpoint,
// i64 registeredMs.
[[nodiscard]] ZYVEL_EXPORT status_t writeServiceRecord(Parcel* parcel, const ServiceRecord& record);
// BAD_PARCEL for anything but a whole record.
[[nodiscard]] ZYVEL_EXPORT status_t readServiceRecord(const Parcel& parcel, ServiceRecord* record);

// The interface of the object a kDirectoryWatch passes to the directory.
constexpr const char16_t kWatcherDescriptor[] = u"zyvel.os.IServiceWatcher";
ZYVEL_EXPORT const String16& watcherToken();
enum WatcherCode : uint32_t {
  // token, s16 name -> (empty): `name` has been registered.
  kWatcherRegistered = 1,
};
// The request of kWatcherRegistered, as the directory writes it and a watcher reads it: the
// reading gives BAD_INTERFACE_TOKEN for another interface's and BAD_PARCEL for anything but a
// whole request, and leaves *name as it was then.
[[nodiscard]] ZYVEL_EXPORT status_t writeWatcherRegistered(Parcel* parcel, const String16& name);
[[nodiscard]] ZYVEL_EXPORT status_t readWatcherRegistered(const Parcel& parcel, String16* name);

}  // namespace zyvel
