// SPDX-License-Identifier: MIT
// The monitor's protocol, in one place for the library, the directory daemon and zyvelctl: how
// the directory tells a host to report the calls it serves (MONITOR_CONTROL_CODE, zyvel/ipc.h),
// and how the host reports them to the monitor's sink. A monitor asks the directory
// (kDirectoryMonitor, startMonitor below) and hands it a sink; the directory sends each host of
// the services watched one attach request naming the sink by its address, and a detach request
// when the monitor ends; the host's library calls the sink with batches of reports. The codecs
// keep no state; a failed read leaves the out-value as it was.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zyvel/export.h"
#include "zyvel/ipc.h"

namespace zyvel {

// The monitor's sink: an object of the monitoring process, passed to the directory.
constexpr char16_t kCallSinkDescriptor[] = u"zyvel.os.ICallSink";
ZYVEL_EXPORT const String16& callSinkToken();
enum SinkCode : uint32_t {
  // token, i32 lost, i32 count, count * report -> (empty): calls served, after `lost` reports
  // the host had to drop since its last batch to this sink. From a host.
  kSinkCalls = 1,
  // token, i32 attached, i32 refused -> (empty): from the directory, once it has told the hosts
  // registered when the monitor started; `refused` of them did not take it.
  kSinkReady = 2,
};

// MONITOR_CONTROL_CODE requests carry no interface token: they are the library's own, like the
// descriptor query, and any object of a host takes them.
enum MonitorOp : int32_t {
  // i32 op, i32 monitor, i32 monitor's pid, i32 flags, s16 sink endpoint, i64 sink id,
  // i32 count, count * (i64 object, s16 name) -> (empty): report the calls served on those
  // objects of the host (its services, by their names), and with kReportAllObjects those on
  // every object of the process, but none the monitor's own process makes. One request tells a
  // host of all its services (at most kMaxAttachObjects). The sink goes by its address rather
  // than as a reference: the host calls it without holding it, so that a monitor that ends leaves
  // nothing to be given back.
  kMonitorAttach = 1,
  // i32 op, i32 monitor -> (empty); NOT_FOUND when it is not attached here.
  kMonitorDetach = 2,
};
constexpr int32_t kReportAllObjects = 1;
constexpr int32_t kMaxAttachObjects = 4096;

// One MONITOR_CONTROL_CODE request. A detach uses `op` and `monitor` only.
struct MonitorRequest {
  MonitorOp op = kMonitorAttach;
  uint32_t monitor = 0;
  pid_t monitorPid = 0;
  int32_t flags = 0;  // kReportAllObjects
  String8 sinkEndpoint;
  uint64_t sinkId = 0;
  std::vector<std::pair<uint64_t, String16>> objects;  // ids and service names
};
// BAD_VALUE for an op there is none of, or more objects than kMaxAttachObjects.
[[nodiscard]] ZYVEL_EXPORT status_t writeMonitorRequest(Parcel* data,
                                                        const MonitorRequest& request);
// BAD_PARCEL for anything malformed or over the limits, BAD_VALUE for an unknown op.
[[nodiscard]] ZYVEL_EXPORT status_t readMonitorRequest(const Parcel& data, MonitorRequest* request);

// The bytes of a parcel a report keeps, at most; a longer parcel is cut after its last value that
// fits.
constexpr size_t kMaxReportedBytes = 4096;

// One served call. On the wire: s16 name, s16 endpoint, i64 object, i32 pid, i32 uid, i32 code,
// i32 flags, i32 status, i64 startUs, i64 durationNs, then for the request and the reply each:
// i32 size, i32 bytes kept, s16 the kept bytes two to a code unit (the first in the low byte; an
// odd last byte alone in a unit's low byte).
struct CallReport {
  String16 name;  // the service's, empty for an object not registered under the monitor's names
  String16 endpoint;
  uint64_t object = 0;  // the id it was called by; 0 for the process's root object
  pid_t pid = 0;        // the caller
  uid_t uid = 0;
  uint32_t code = 0;
  uint32_t flags = 0;
  status_t status = OK;
  int64_t startUs = 0;  // when it began, in microseconds since the epoch
  int64_t durationNs = 0;
  std::string request;  // the bytes kept
  std::string reply;
  uint32_t requestBytes = 0;  // the whole parcel's
  uint32_t replyBytes = 0;
};

[[nodiscard]] ZYVEL_EXPORT status_t writeReport(Parcel* parcel, const CallReport& report);
// BAD_PARCEL for anything but a whole, consistent report.
[[nodiscard]] ZYVEL_EXPORT status_t readReport(const Parcel& parcel, CallReport* report);

// How many of the first `size` bytes of a parcel a report keeps: all when they fit in `max`,
// otherwise those up to the end of the last whole value within `max`.
ZYVEL_EXPORT size_t keptBytes(const uint8_t* bytes, size_t size, size_t max);

// The monitor's side: asks the directory to report calls to `sink` (kDirectoryMonitor), and
// gives the monitor's id in *monitor.
[[nodiscard]] ZYVEL_EXPORT status_t startMonitor(const sp<IVorrel>& sink, int32_t flags,
                                                 const Vector<String16>& names, int32_t* monitor);

// The directory's side for its own calls, which it reports without asking itself: this process
// reports the calls served on its object 0 to `sink`, except those of `monitorPid`.
// OUT_OF_RESOURCES when the process has as many monitors as it takes.
[[nodiscard]] ZYVEL_EXPORT status_t reportOwnCalls(uint32_t monitor, pid_t monitorPid,
                                                   const sp<IVorrel>& sink);
// False when the monitor was not attached.
ZYVEL_EXPORT bool stopReportingOwnCalls(uint32_t monitor);

}  // namespace zyvel
