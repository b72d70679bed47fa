// SPDX-License-Identifier: MIT
// How object references in parcels map to objects: the objects this process exports, the
// references it holds on other processes' objects, and the counting between them.
#pragma once

#include <cstdint>
#include <string_view>

#include "ipc/transport/Link.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {

// Where an object lives: the endpoint (the file name of a process's socket, within the
// directory's socket folder) and the object's id there.
struct ObjectAddress {
  String8 endpoint;
  uint64_t id = 0;
};

class RemoteVorrel;
// `handle`, the handle of an imported reference, is being destroyed: unless a newer handle took
// the reference over, it is given back to its host (at once, or after kPassedReferenceGrace when
// it was passed on a moment ago).
void releaseImport(const RemoteVorrel* handle);
// A local object is being destroyed: its export goes.
void forgetExport(LocalVorrel* object);

// The address under which `object` can be reached from other processes. A local object is
// exported (given an id, and this process's listener started when needed); a remote one gives
// its own address. BAD_VALUE for an object that is neither.
[[nodiscard]] status_t addressOf(const sp<IVorrel>& object, ObjectAddress* address);

// The local object exported as `id`; null when there is none (any more).
sp<IVorrel> exportedObject(uint64_t id);

// Before a parcel goes out over `link`: counts the references to this process's own objects in
// it on the link (its peer now holds them) and notes the references it passes on. True when it
// carries references to this process's objects.
bool countOutgoing(const Parcel& parcel, Link& link);

// As a parcel arrives over `link`: takes every reference it carries, so that the parcel holds
// them whether or not they are read. References to the peer's own objects were counted by it;
// for one passed on from a third process a hold is sent to its host first.
void takeIncoming(Parcel* parcel, Link& link);

// A reference made in this process from bytes that did not arrive as a parcel.
sp<IVorrel> importReference(std::string_view endpoint, uint64_t id);

// The peer on `link` gives back `count` references to this process's object `id`, or holds one
// that reached it from a third process.
void dropCounted(Link& link, uint64_t id, uint32_t count);
void holdCounted(Link& link, uint64_t id);
// `link` closed: everything counted on it is given back.
void linkClosed(Link& link);
// Whether anything is counted on `link` in either direction that a close would lose.
bool linkCarriesCounts(const Link& link);

// Sends the drops deferred for references passed on recently whose grace has passed. Returns
// the monotonic time (ms) when the next is due, 0 when none is waiting.
int64_t flushDeferredDrops();

// The number of exported objects and held references, for tests.
size_t exportedCount();
size_t importedCount();

}  // namespace zyvel::ipc
