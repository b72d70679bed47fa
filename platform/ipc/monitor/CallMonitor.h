// SPDX-License-Identifier: MIT
// Served calls reported to monitors, the host's side. The directory attaches a monitor to a host
// with MONITOR_CONTROL_CODE (zyvel/protocol/monitor.h), which the served call path hands to
// answerMonitorControl whatever object it was sent to; from then on the host's observer copies
// each call the monitor watches into a bounded queue, and a thread of the host's own sends the
// copies to the monitor's sink in batches. A full queue drops reports and counts them, so a
// monitor that does not keep up costs the host no more than the copy; a sink that does not answer
// is detached. With no monitor attached no observer is set. The state is the process's; a forked
// child starts with none.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "ipc/server/Observer.h"
#include "zyvel/ipc.h"
#include "zyvel/protocol/monitor.h"

namespace zyvel::ipc {

// What a host keeps of a monitor the directory attached.
struct MonitorAttachment {
  uint32_t monitor = 0;
  pid_t monitorPid = 0;
  uint64_t object = 0;  // the object watched, by the id it is called by
  String16 name;        // its service name
  bool allObjects = false;
  sp<IVorrel> sink;
};

// MONITOR_CONTROL_CODE, for the served call path: only from the directory (PERMISSION_DENIED
// otherwise, and in this process's own code, where no call is being served). The directory is
// checked against the pid and uid at its socket as this process last saw them: it connects there
// only the first time, and again when another socket file stands at the path.
status_t answerMonitorControl(const Parcel& data, Parcel* reply);
// The same attach without asking who wants it, as the directory does for itself.
// OUT_OF_RESOURCES when the process has as many monitors as it takes.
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

}  // namespace zyvel::ipc
