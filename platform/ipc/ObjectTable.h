// SPDX-License-Identifier: MIT
// How object references in parcels map to objects: this process's exported objects and handles
// on objects in other processes.
#pragma once

#include <cstdint>
#include <string_view>

#include "zyvel/ipc.h"

namespace zyvel::ipc {

// Where an object lives: the endpoint (the file name of a process's socket, within the
// directory's socket folder) and the object's id there.
struct ObjectAddress {
  String8 endpoint;
  uint64_t id = 0;
};

// Endpoint names are plain file names: 1 to 64 of [A-Za-z0-9._-], not "." or "..".
constexpr size_t kMaxEndpointBytes = 64;
bool validEndpointName(std::string_view name);

// The address under which `object` can be reached from other processes. A local object is
// exported (kept alive for the life of the process, starting this process's listener when
// needed); a remote one gives its own address.
status_t exportObject(const sp<IVorrel>& object, ObjectAddress* address);

// The object at an address: this process's own object, or a handle on a remote one. Null for an
// unknown local id or an invalid endpoint name.
sp<IVorrel> importObject(std::string_view endpoint, uint64_t id);

}  // namespace zyvel::ipc
