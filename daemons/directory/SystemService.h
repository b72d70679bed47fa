// SPDX-License-Identifier: MIT
// What the system's service manager hands a daemon it starts, and what it waits to hear back: a
// listening socket passed at start (LISTEN_PID, LISTEN_FDS), which the daemon then listens on as
// its own, and one datagram saying that the daemon is ready (NOTIFY_SOCKET).
#pragma once

#include <sys/types.h>

#include <string>

namespace zyvel {

// The first descriptor a service manager hands over; the others follow it.
constexpr int kFirstHandedFd = 3;

// How many sockets LISTEN_PID and LISTEN_FDS say were handed to the process `self`: 0 when they
// are unset or meant for another process, -1 when they are set for it and LISTEN_FDS is no count.
int handedSocketCount(const char* listenPid, const char* listenFds, pid_t self);

// The same for this process, read from its environment once; the variables are removed from it
// then, so that a program it starts does not take the sockets for its own.
int takeHandedSockets();

// The path of the Unix socket `fd` is bound to; false for any other descriptor.
bool boundPath(int fd, std::string* path);

// Makes this process the handed listening socket's listener as a connecting peer sees it: the
// kernel gives every connection made from now on the credentials of the last process to call
// listen() on the socket, which for a handed socket is the service manager. Hosts check by those
// credentials that a monitor's request comes from the directory, so the directory listens again
// before it serves. 0, or the errno value of listen().
int listenAsOwn(int fd);

// Tells the service manager named by NOTIFY_SOCKET (a socket path, or '@' and an abstract name)
// that this process is ready, with one datagram "READY=1". 0 when it was sent or nobody waits
// for it (NOTIFY_SOCKET unset or empty); an errno value when it could not be sent.
int notifyReady();

}  // namespace zyvel
