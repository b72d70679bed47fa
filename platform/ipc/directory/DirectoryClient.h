// SPDX-License-Identifier: MIT
// What the transport tells the directory client.
#pragma once

#include <string_view>

namespace zyvel::ipc {

// The directory went away with this process's registrations, or may have: a connection to it
// that carried them ended, or a call found it gone. The names are registered again, in the
// background, as soon as a directory answers at its socket.
void directoryLost();

// Whether `path` is the directory's socket.
bool reachesDirectory(std::string_view path);

}  // namespace zyvel::ipc
