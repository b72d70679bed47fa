// SPDX-License-Identifier: MIT
// Served calls reported to monitors, the host's side. The directory attaches a monitor to a host
// with MONITOR_CONTROL_CODE (zyvel/protocol/monitor.h), which the served call path hands to its
// runtime's monitors whatever object it was sent to; from then on the host's observer copies
// each call the monitor watches into a bounded queue, and a thread of the host's own sends the
// copies to the monitor's sink in batches. A full queue drops reports and counts them, so a
// monitor that does not keep up costs the host no more than the copy; a sink that does not answer
// is detached. With no monitor attached no call is watched.
//
// The state is a runtime's (CallMonitors, one per runtime, owned by it): the runtime, as its
// server's host, asks it whether calls are watched, tells it of each, and hands it the control.
// The free functions act on the process's runtime's and are defined by the runtime layer. A
// forked child starts with no monitor: the runtime's fork handler calls forgetInChild().
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ipc/server/Observer.h"
#include "ipc/transport/Connection.h"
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

struct MonitorCounts {
  size_t monitors = 0;
  size_t queued = 0;
  uint64_t dropped = 0;
  uint64_t sent = 0;
};

// The monitors attached to one runtime, their queue and the thread that sends it, and the
// directory as the runtime last saw it. Every member may be called from any thread; observe()
// runs on serving threads and never waits on a client or a sink.
class CallMonitors {
 public:
  // `peers`: the runtime's, by which sinks are called and the directory's path is known.
  // `observer`: what observer() says while a monitor is attached (observeCall for a runtime that
  // serves; null for one that serves nothing, whose calls nobody would see).
  CallMonitors(Peers& peers, CallObserver observer);
  // Waits for its sender, which a sink's timeout bounds.
  ~CallMonitors();
  CallMonitors(const CallMonitors&) = delete;
  CallMonitors& operator=(const CallMonitors&) = delete;

  // See answerMonitorControl() and the others below, which act on the process's runtime's.
  status_t answerControl(const Parcel& data, Parcel* reply);
  [[nodiscard]] status_t attach(const MonitorAttachment& attachment);
  bool detach(uint32_t monitor);
  void observe(const ServedCall& call);
  MonitorCounts counts();
  // Whether its runtime's served calls are to be watched: the observer while a monitor is
  // attached, else null. One atomic load.
  CallObserver observer() const { return active_.load(std::memory_order_acquire); }

  // In a child after fork(): no monitor, no sender, nothing known of the directory. The parent's
  // state is left as it is, unreleased: its lock may be held by a thread the child has not, and
  // letting go of its sinks would talk over connections that are the parent's.
  void forgetInChild();

  struct State;

 private:
  bool fromDirectory(const Caller& caller);
  void updateObserverLocked(State& s);
  [[nodiscard]] sp<IVorrel> dropMonitorLocked(State& s, uint32_t id);
  void sendReports(State& s);

  Peers& peers_;
  const CallObserver observer_;
  std::atomic<CallObserver> active_{nullptr};
  State* state_;  // owned; only a forked child replaces it, while it has one thread
};

// The process's runtime's monitors.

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
MonitorCounts monitorCounts();

}  // namespace zyvel::ipc
