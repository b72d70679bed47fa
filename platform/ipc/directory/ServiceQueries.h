// SPDX-License-Identifier: MIT
// The directory calls beyond finding, listing and registering: the records of registrations, and
// waiting for names to be registered, and the public helpers beside them (endpointOf, objectIdOf).
// The directory client makes them on object 0 of the directory's socket, in the words of
// zyvel/protocol/directory.h.
#pragma once

#include <chrono>

#include "zyvel/ipc.h"

namespace zyvel::ipc {

// ServiceDirectory::serviceRecords, serviceRecord and waitForServices, made on `directory`.
[[nodiscard]] status_t listServiceRecords(const sp<IVorrel>& directory,
                                          Vector<ServiceRecord>* records);
[[nodiscard]] status_t findServiceRecord(const sp<IVorrel>& directory, const String16& name,
                                         ServiceRecord* record);
[[nodiscard]] status_t waitForNames(const sp<IVorrel>& directory, const Vector<String16>& names,
                                    std::chrono::milliseconds timeout);

}  // namespace zyvel::ipc
