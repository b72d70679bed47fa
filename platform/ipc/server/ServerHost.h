// SPDX-License-Identifier: MIT
// What a server asks of the rest of its process, given to it at construction: the reference
// tables its connections count on, the objects it serves beyond the root, the tables' side of a
// link's end, the deferred drops, who watches the calls, who is told that a connection closed,
// and for whom its threads act. A runtime is the host of the server it owns; a test may give a
// host of its own. The server calls these on its serving threads, never under a lock of its own,
// so an implementation may take its own locks; it must not wait on a client, and must outlive the
// server and any call of it that outlived a stop.
#pragma once

#include <cstdint>

#include "ipc/server/Observer.h"
#include "ipc/transport/Link.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {

class ServerHost {
 public:
  // The reference tables what the server's connections carry is counted in.
  virtual LinkReferences& linkReferences() = 0;
  // Called first on each thread the server starts to serve: whom what it does acts for (the
  // tables a parcel written or read there exports to and imports from).
  virtual void servingThreadStarts() = 0;
  // The object this process exported as `id` (never 0, the root, which the server holds); null
  // when there is none (the call gets NOT_FOUND).
  virtual sp<IVorrel> exportedObject(uint64_t id) = 0;
  // A connection the server accepted closed: what was counted on it is given back.
  virtual void linkClosed(Link& link) = 0;
  // Sends the drops deferred that are due; when the next one is due (ms), 0 when none waits.
  // The server's housekeeping calls it on each tick and keeps ticking while one waits.
  virtual int64_t flushDeferredDrops() = 0;
  // Whether the calls served are watched now, asked once per call; when they are, observeCall()
  // hears of the call as it ends (see CallObserver for what it may do).
  virtual bool watchesCalls() = 0;
  virtual void observeCall(const ServedCall& call) = 0;
  // Answers MONITOR_CONTROL_CODE in place of the object it was sent to, with the caller set:
  // true, with *status, when it did; false leaves the code to the object, as any other.
  virtual bool answerControl(const Parcel& data, Parcel* reply, status_t* status) = 0;
  // Told of each accepted connection that closed while serving, by its link id.
  virtual void connectionClosed(uint64_t link) = 0;

 protected:
  ~ServerHost() = default;
};

// The process's runtime, as its server's host (defined by the runtime): for a served connection
// driven without a server.
ServerHost& processServerHost();

}  // namespace zyvel::ipc
