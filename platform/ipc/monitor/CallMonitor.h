// SPDX-License-Identifier: MIT
// Served calls reported to monitors. The directory attaches a monitor to a host with
// MONITOR_CONTROL_CODE; from then on the host's observer copies each call the monitor watches
// into a bounded queue, and a thread of the host's own sends the copies to the monitor's sink in
// batches. A full queue drops reports and counts them, so a monitor that does not keep up costs
// the host no more than the copy; a sink that does not answer is detached. With no monitor
// attached no observer is set.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ipc/server/Observer.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {

// The monitor's sink: an object of the monitoring process, passed to the directory.
constexpr char16_t kCallSinkDescriptor[] = u"zyvel.os.ICallSink";
enum SinkCode : uint32_t {
  // token, i32 lost, i32 count, count * report -> (empty): calls served, after `lost` reports
  // the host had to drop since its last batch to this sink.
  kSinkCalls = 1,
  // token, i32 attached, i32 refused -> (empty): from the directory, once it has told the hosts
  // registered when the monitor started; `refused` of them did not take it.
  kSinkReady = 2,
};

// MONITOR_CONTROL_CODE requests, with no interface token: the library's own, like the
// descriptor query.
enum MonitorOp : int32_t {
  // i32 op, i32 monitor, i32 monitor's pid, i32 flags, s16 sink endpoint, i32 i32 sink id,
  // i32 count, count * (i32 i32 object, s16 name) -> (empty): report the calls served on those
  // objects of the host (its services, by their names), and with kReportAllObjects those on
  // every object of the process, but none the monitor itself makes. One call tells a host of all
  // its services. The sink goes by its address rather than as a reference: the host calls it
  // without holding it, so that a monitor that ends leaves nothing to be given back.
  kMonitorAttach = 1,
  // i32 op, i32 monitor -> (empty); NOT_FOUND when it is not attached here.
  kMonitorDetach = 2,
};
constexpr int32_t kReportAllObjects = 1;

// The bytes of a parcel a report keeps, at most; a longer parcel is cut after its last value that
// fits.
constexpr size_t kMaxReportedBytes = 4096;

// One served call. On the wire: s16 name, s16 endpoint, i32 i32 object, i32 pid, i32 uid,
// i32 code, i32 flags, i32 status, i32 i32 start, i32 i32 duration, then for the request and the
// reply each: i32 size, i32 bytes kept, s16 the kept bytes two to a code unit. 64-bit values go
// as their high and low halves.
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

[[nodiscard]] status_t writeReport(Parcel* parcel, const CallReport& report);
// BAD_PARCEL for anything but a whole, consistent report.
[[nodiscard]] status_t readReport(const Parcel& parcel, CallReport* report);

// How many of the first `size` bytes of a parcel a report keeps: all when they fit in `max`,
// otherwise those up to the end of the last whole value within `max`.
size_t keptBytes(const uint8_t* bytes, size_t size, size_t max);

// What a host keeps of a monitor the directory attached.
struct MonitorAttachment {
  uint32_t monitor = 0;
  pid_t monitorPid = 0;
  uint64_t object = 0;  // the object watched, by the id it is called by
  String16 name;        // its service name
  bool allObjects = false;
  sp<IVorrel> sink;
};

// The host's side: MONITOR_CONTROL_CODE, on whichever of its objects it came.
status_t answerMonitorControl(LocalVorrel& target, const Parcel& data, Parcel* reply);
// Most objects one attach names.
constexpr int32_t kMaxAttachObjects = 4096;
// The same, for the process's own calls, without asking who wants it: the directory attaches
// itself. OUT_OF_RESOURCES when the process has as many monitors as it takes.
[[nodiscard]] status_t attachMonitor(const MonitorAttachment& attachment);
// False when the monitor was not attached.
bool detachMonitor(uint32_t monitor);
// The observer: queues a report of `call` for every monitor watching it.
void observeCall(const ServedCall& call);

struct MonitorCounts {
  size_t monitors = 0;
  size_t queued = 0;
  uint64_t dropped = 0;
  uint64_t sent = 0;
};
MonitorCounts monitorCounts();

// The directory's side: the requests it makes of a host. `objects` are the ids and names of the
// host's services the monitor watches; `attachment` gives the rest.
[[nodiscard]] status_t writeAttach(Parcel* data, const MonitorAttachment& attachment,
                                   const std::vector<std::pair<uint64_t, String16>>& objects);
[[nodiscard]] status_t writeDetach(Parcel* data, uint32_t monitor);

// The monitor's side: asks the directory to report calls to `sink` (kDirectoryMonitor).
[[nodiscard]] status_t startMonitor(const sp<IVorrel>& sink, int32_t flags,
                                    const Vector<String16>& names, int32_t* monitor);

// 64-bit values in parcels, as two int32 halves.
[[nodiscard]] status_t writeInt64(Parcel* parcel, int64_t value);
[[nodiscard]] status_t readInt64(const Parcel& parcel, int64_t* value);

}  // namespace zyvel::ipc
