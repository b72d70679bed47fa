// SPDX-License-Identifier: MIT
// Where a runtime's endpoints are: the directory's socket path, the socket folder, the runtime's
// listener (its one socket), and the socket addresses of paths and abstract names.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "zyvel/ipc.h"

namespace zyvel::ipc {

// One runtime's place among the others: the directory it goes by, the folder its endpoints live
// in, and the one socket at which it answers. Owned by its runtime; every member may be called
// from any thread.
class EndpointState {
 public:
  // `removeAtExit`: the socket file it makes is removed when the process exits normally (the
  // process's own runtime; one at a time can be).
  EndpointState(std::string_view directoryPath, bool removeAtExit);
  ~EndpointState();
  EndpointState(const EndpointState&) = delete;
  EndpointState& operator=(const EndpointState&) = delete;

  // The directory's socket path. Set again (the directory daemon's --socket) before anything
  // was reached by it; what was made from the old one stays as it was.
  const String8& directoryPath() const { return *directoryPath_.load(std::memory_order_acquire); }
  void setDirectoryPath(std::string_view path);

  // The folder in which endpoint names are resolved: that of the socket it listens at, else
  // that of the directory's socket.
  String8 socketFolder();
  // The full path of an endpoint in the socket folder.
  String8 endpointPath(std::string_view endpoint);

  // Its endpoint name; empty while it has no listener. Through a relay, the name the relay's far
  // end answers at for it.
  String8 ownEndpoint();

  // Every connection goes through the relay at `path` (a socket of this user's), which reaches
  // the endpoints of another machine's directory and answers there for this runtime as
  // `endpoint`. Set once, before anything was reached.
  void setRelay(std::string_view path, std::string_view endpoint);
  // The relay's socket path; empty without one.
  const String8& relayPath() const { return relayPath_; }
  // The object 0 given to listenAt(); null for a host listener.
  sp<IVorrel> rootObject();

  // Binds its listening socket at `path` with `mode` (see listenAt()).
  [[nodiscard]] status_t createListener(const char* path, const sp<IVorrel>& root, mode_t mode);
  // Takes `fd`, a socket already bound and listening (socket activation), as the listener.
  [[nodiscard]] status_t adoptListener(int fd, const sp<IVorrel>& root);
  // Creates the listener "host-<pid>-<random>" in the socket folder unless there is one.
  [[nodiscard]] status_t ensureHostListener();
  // The listening descriptor, owned here; -1 when there is none.
  int listenerFd();
  // Closes the listener and removes its socket file (when it is still ours).
  void closeListener();

  // In a child after fork(): the parent's listener is not the child's to answer at or remove.
  // Only sets a flag: the child may hold no lock the parent's threads held.
  void forgetInChild();

  struct Listener;
  struct State;

 private:
  std::unique_ptr<State> stateOwned_;
  State& state_;
  // Every path it went by stays until it goes: a reader may still hold an older one.
  std::mutex pathsMutex_;
  std::vector<std::unique_ptr<const String8>> paths_;
  std::atomic<const String8*> directoryPath_;
  const bool removeAtExit_;
  String8 relayPath_;
  String8 relayEndpoint_;
};

// The process's runtime's: the free functions the server and the monitor still call (defined by
// the runtime, forwarding to its EndpointState).
const String8& directoryPath();
String8 ownEndpoint();
sp<IVorrel> rootObject();
void closeListener();

// The address of a socket path: a file's, or for '\0' and a name an abstract socket's. False for
// a path no socket can have.
bool socketAddress(std::string_view path, sockaddr_un* address, socklen_t* length);

// Maps errno values of socket calls to statuses.
status_t statusFromErrno(int error);

}  // namespace zyvel::ipc
