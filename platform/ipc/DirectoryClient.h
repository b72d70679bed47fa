// SPDX-License-Identifier: MIT
// What the transport tells the directory client.
#pragma once

#include <string_view>

namespace zyvel::ipc {

// A connection to the directory that carried this process's registrations ended: the names are
// registered again, in the background, as soon as a directory answers at its socket.
void directoryLost();

// Whether `path` is the directory's socket.
bool reachesDirectory(std::string_view path);

}  // namespace zyvel::ipc
