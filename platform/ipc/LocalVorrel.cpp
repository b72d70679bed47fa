// SPDX-License-Identifier: MIT
#include "ipc/ObjectTable.h"
#include "zyvel/ipc.h"

namespace zyvel {

LocalVorrel::~LocalVorrel() { ipc::forgetExport(this); }

// The descriptor query is answered here, whatever the request holds, so that every object can
// be asked what it is without knowing its interface.
status_t LocalVorrel::invoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
  if (reply == nullptr) return BAD_VALUE;
  if (code == DESCRIPTOR_QUERY_CODE) {
    reply->clear();
    return reply->writeString16(descriptor_);
  }
  return onInvoke(code, data, reply, flags);
}

}  // namespace zyvel
