// SPDX-License-Identifier: MIT
#include "ipc/objects/ReferenceTables.h"
#include "zyvel/ipc.h"

namespace zyvel {

namespace {

status_t writeCallTable(std::span<const CallDescription> calls, Parcel* reply) {
  if (calls.empty()) return UNKNOWN_CODE;
  status_t status = reply->writeInt32(static_cast<int32_t>(calls.size()));
  for (const CallDescription& call : calls) {
    if (status == OK) status = reply->writeInt32(static_cast<int32_t>(call.code));
    for (const char* text : {call.name, call.arguments, call.reply, call.help}) {
      if (status == OK) status = reply->writeString16(String16(text != nullptr ? text : ""));
    }
  }
  return status;
}

}  // namespace

LocalVorrel::~LocalVorrel() { ipc::forgetExport(this); }

// The descriptor query is answered here, whatever the request holds, so that every object can
// be asked what it is without knowing its interface; so is the call table.
status_t LocalVorrel::invoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
  if (reply == nullptr) return BAD_VALUE;
  if (code == DESCRIPTOR_QUERY_CODE) {
    reply->clear();
    return reply->writeString16(descriptor_);
  }
  if (code == CALL_TABLE_QUERY_CODE) {
    reply->clear();
    return writeCallTable(calls_, reply);
  }
  return onInvoke(code, data, reply, flags);
}

}  // namespace zyvel
