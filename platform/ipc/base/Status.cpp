// SPDX-License-Identifier: MIT
#include "zyvel/ipc.h"

namespace zyvel {

namespace {

struct StatusEntry {
  status_t status;
  const char* name;
  const char* text;
};

constexpr StatusEntry kStatuses[] = {
    {OK, "OK", "ok"},
    {UNKNOWN_CODE, "UNKNOWN_CODE", "unknown code"},
    {BAD_INTERFACE_TOKEN, "BAD_INTERFACE_TOKEN", "bad interface token"},
    {BAD_PARCEL, "BAD_PARCEL", "bad parcel"},
    {UNREACHABLE, "UNREACHABLE", "unreachable"},
    {NAME_TAKEN, "NAME_TAKEN", "name taken"},
    {NOT_FOUND, "NOT_FOUND", "not found"},
    {PERMISSION_DENIED, "PERMISSION_DENIED", "permission denied"},
    {BAD_VALUE, "BAD_VALUE", "bad value"},
    {TOO_LARGE, "TOO_LARGE", "too large"},
    {CALL_FAILED, "CALL_FAILED", "call failed"},
    {OUT_OF_RESOURCES, "OUT_OF_RESOURCES", "out of resources"},
    {TIMED_OUT, "TIMED_OUT", "timed out"},
    {NOT_A_SOCKET, "NOT_A_SOCKET", "not a socket"},
    {BAD_PROTOCOL, "BAD_PROTOCOL", "bad protocol"},
    {PEER_MISMATCH, "PEER_MISMATCH", "peer mismatch"},
};

const StatusEntry* find(status_t status) {
  for (const StatusEntry& entry : kStatuses) {
    if (entry.status == status) return &entry;
  }
  return nullptr;
}

}  // namespace

const char* statusText(status_t status) {
  const StatusEntry* entry = find(status);
  return entry ? entry->text : "unknown status";
}

const char* statusName(status_t status) {
  const StatusEntry* entry = find(status);
  return entry ? entry->name : "UNKNOWN";
}

}  // namespace zyvel
