// SPDX-License-Identifier: MIT
// What this process knows about its place among the others: the folder its endpoints live in,
// and the one socket at which it answers.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstdint>
#include <string_view>

#include "zyvel/ipc.h"

namespace zyvel::ipc {

// The directory's socket path: $ZYVEL_SERVICE_MANAGER, read once, else the default.
const String8& directoryPath();

// The folder in which endpoint names are resolved: that of the socket this process listened at,
// else that of the directory's socket.
String8 socketFolder();

// The full path of an endpoint in the socket folder.
String8 endpointPath(std::string_view endpoint);

// This process's endpoint name; empty while it has no listener.
String8 ownEndpoint();
// The object 0 given to listenAt(); null for a host listener.
sp<IVorrel> rootObject();

// Binds this process's listening socket at `path` with `mode` (see listenAt()).
[[nodiscard]] status_t createListener(const char* path, const sp<IVorrel>& root, mode_t mode);
// Takes `fd`, a socket already bound and listening (socket activation), as the listener.
[[nodiscard]] status_t adoptListener(int fd, const sp<IVorrel>& root);
// Creates the listener "host-<pid>" in the socket folder unless there is one, and serves it.
[[nodiscard]] status_t ensureListener();
// The listening descriptor, owned by the process state; -1 when there is none.
int listenerFd();
// Closes the listener and removes its socket file (when it is still ours).
void closeListener();

// The address of a socket path: a file's, or for '\0' and a name an abstract socket's. False for
// a path no socket can have.
bool socketAddress(std::string_view path, sockaddr_un* address, socklen_t* length);

// Maps errno values of socket calls to statuses.
status_t statusFromErrno(int error);

}  // namespace zyvel::ipc
