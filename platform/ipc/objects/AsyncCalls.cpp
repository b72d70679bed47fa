// SPDX-License-Identifier: MIT
// The asynchronous calls and death notices of zyvel/ipc.h, on a handle: a handle on another
// process's object starts them on its Peer's shared connection (transport/Connection.h says
// who reads and who finishes); an object of this process is called on the spot. The caller owns
// the PendingCall or DeathNotice it is given; the connection keeps a call only while it is in
// flight, a notice until it fires or is cancelled.
#include "ipc/base/Deadline.h"
#include "ipc/objects/RemoteVorrel.h"
#include "ipc/transport/Connection.h"
#include "zyvel/ipc.h"

namespace zyvel {

sp<PendingCall> startCall(const sp<IVorrel>& object, uint32_t code, const Parcel& data,
                          CallCompletion done, uint32_t flags) {
  auto* remote = dynamic_cast<ipc::RemoteVorrel*>(object.get());
  const ipc::Deadline deadline = remote != nullptr
                                     ? ipc::Deadline::forCall(remote->peer()->callTimeoutMs())
                                     : ipc::Deadline::none();
  sp<ipc::AsyncCall> call = make<ipc::AsyncCall>(std::move(done), deadline);
  if (!object) {
    call->finishNow(BAD_VALUE, Parcel());
  } else if (remote != nullptr) {
    remote->peer()->startCall(remote->object(), code, data, flags, call);
  } else {
    Parcel reply;
    const status_t status = object->invoke(code, data, &reply, flags);
    call->finishNow((flags & FLAG_ONEWAY) != 0 ? OK : status, std::move(reply));
  }
  return call;
}

status_t watchGone(const sp<IVorrel>& object, std::function<void()> onGone,
                   sp<DeathNotice>* notice) {
  auto* remote = dynamic_cast<ipc::RemoteVorrel*>(object.get());
  if (remote == nullptr) return BAD_VALUE;
  sp<ipc::GoneWatch> watch = make<ipc::GoneWatch>(std::move(onGone));
  if (status_t status = remote->peer()->watchGone(watch); status != OK) return status;
  *notice = std::move(watch);
  return OK;
}

}  // namespace zyvel
