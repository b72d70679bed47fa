// SPDX-License-Identifier: MIT
// olvet: looks at and exercises the services registered with the service directory.
#pragma once

#include <cstdint>

#include "ArgumentWords.h"
#include "zyvel/ipc.h"
#include "zyvel/text.h"

namespace zyvel {

// Exit statuses besides 0.
constexpr int32_t kErrorStatus = 10;        // a command-line, call or output error
constexpr int32_t kNoDirectoryStatus = 20;  // no handle on the service directory

// Runs one command line against `manager` (null when there is no directory) and returns the
// exit status: 0, 10 for a command-line, call or output error, 20 without a directory.
// `directoryObject` is the directory's own object behind `manager` when that is another process
// (directoryHandle()): "list" starts its lookups there ahead of its lines. Null, as for a
// directory of this process, each lookup goes through `manager` as its line is due.
int runOlvet(const sp<ServiceDirectory>& manager, int argc, char** argv,
             const sp<IVorrel>& directoryObject = nullptr);

// Command handlers. Each is entered with optind on its command word and advances it as it takes
// its arguments. A command-line error sets exitStatus to 10 and showUsage; an error that needs no
// usage text sets only exitStatus; success touches neither.
void runCheck(const sp<ServiceDirectory>& manager, const sp<IVorrel>& directoryObject, int argc,
              char** argv, int32_t& exitStatus, bool& showUsage);
void runList(const sp<ServiceDirectory>& manager, const sp<IVorrel>& directoryObject, int argc,
             char** argv, int32_t& exitStatus, bool& showUsage);
void runCall(const sp<ServiceDirectory>& manager, const sp<IVorrel>& directoryObject, int argc,
             char** argv, int32_t& exitStatus, bool& showUsage);

// The directory answered a lookup or a listing with `status`, neither an answer nor "not found":
// says so on textErr and sets exitStatus to 20.
void directoryFailed(status_t status, int32_t& exitStatus);

// The object's interface descriptor; empty for a null handle or a failed query.
String16 queryInterfaceDescriptor(sp<IVorrel> handle);
// Printable ASCII stands as itself, U+0000 is dropped, every other code unit becomes '?', so
// text from another process can neither break a line nor reach the terminal as a control.
String8 narrowToAscii(const String16& text);

}  // namespace zyvel
