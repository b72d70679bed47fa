// SPDX-License-Identifier: MIT
// A runtime's side of the directory: its handle on the directory (the protocol calls on object 0
// at the directory's socket) and the names the runtime registered, registered again when a
// directory comes back. Owned by the runtime; it borrows the runtime's Peers and endpoint, which
// outlive it.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string_view>

#include "ipc/transport/Connection.h"
#include "ipc/transport/Endpoint.h"
#include "zyvel/ipc.h"

namespace zyvel::ipc {

class DirectoryState {
 public:
  DirectoryState(Peers& peers, EndpointState& endpoint) : peers_(peers), endpoint_(endpoint) {}
  DirectoryState(const DirectoryState&) = delete;
  DirectoryState& operator=(const DirectoryState&) = delete;

  // The handle on the directory; null when nothing answers at its socket within the call
  // timeout (see defaultServiceManager()).
  sp<ServiceDirectory> serviceManager();

  // The directory went away with the registrations, or may have: a connection to it that
  // carried them ended, or a call found it gone. The names are registered again, in the
  // background, as soon as a directory answers at its socket.
  void directoryLost();
  // Whether `path` is the directory's socket.
  bool reachesDirectory(std::string_view path) const;

  // Kept by the directory client as registrations succeed and are withdrawn.
  void registered(const String16& name, const sp<IVorrel>& service);
  void unregistered(const String16& name);

 private:
  sp<Peer> directoryPeer();
  // Registers `names` again with whichever directory answers now, taking out of it each name
  // that is done with (registered, or not ours to insist on). False while none answers.
  // `insist`: a name found taken stays in `names`, to be tried again.
  bool renewRegistrations(std::map<String16, sp<IVorrel>>* names, bool insist);

  Peers& peers_;
  EndpointState& endpoint_;
  std::mutex mutex_;
  sp<ServiceDirectory> cached_;
  std::map<String16, sp<IVorrel>> byName_;
  std::atomic<bool> renewing_{false};
  // A loss noticed after the renewal under way began: the directory it gave the names to may be
  // the one that went, so it goes round once more.
  std::atomic<bool> lostAgain_{false};
};

}  // namespace zyvel::ipc
