// SPDX-License-Identifier: MIT
// "call SERVICE CODE ARGS...": one raw call, its request built from typed argument words.
#include <unistd.h>

#include <span>

#include "olvet.h"

namespace zyvel {

namespace {

void argumentError(const char* message, const char* word, int32_t& exitStatus, bool& showUsage) {
  textErr << "olvet: " << message << word << endl;
  exitStatus = kErrorStatus;
  showUsage = true;
}

// Reads the argument words from optind on, leaves optind after the words it read, and says
// whether the call may go. The whole line is read before a value is written: an argument error
// writes nothing and stops the call, since a state-changing call from a line the tool rejected
// would be repeated by the user's corrected retry. A value the parcel cannot hold ends the words
// but lets the call go with the values before it, never one with a gap in the middle.
bool writeArguments(Parcel& request, int argc, char** argv, int32_t& exitStatus, bool& showUsage) {
  const CallArguments read = readCallArguments(
      std::span<const char* const>(argv + optind, static_cast<size_t>(argc - optind)));
  optind += static_cast<int>(read.taken);
  switch (read.stop) {
    case CallArguments::kEnd:
      break;
    case CallArguments::kNoInteger:
      argumentError("no integer supplied for 'i32'", "", exitStatus, showUsage);
      return false;
    case CallArguments::kNoString:
      argumentError("no string supplied for 's16'", "", exitStatus, showUsage);
      return false;
    case CallArguments::kUnknownWord:
      argumentError("unknown option ", read.stopWord, exitStatus, showUsage);
      return false;
  }
  for (const ArgumentValue& value : read.values) {
    if (const status_t written = writeArgumentValue(request, value); written != OK) {
      // Only a request beyond the largest parcel gets here.
      textErr << "olvet: Unable to write " << value.word << " into the send parcel ("
              << statusText(written) << ")" << endl;
      exitStatus = kErrorStatus;
      break;
    }
  }
  return true;
}

}  // namespace

void runCall(const sp<ServiceDirectory>& manager, const sp<IVorrel>&, int argc, char** argv,
             int32_t& exitStatus, bool& showUsage) {
  ++optind;
  if (optind + 1 >= argc) {
    textErr << (optind >= argc ? "olvet: No service specified for call"
                               : "olvet: No code specified for call")
            << endl;
    exitStatus = kErrorStatus;
    showUsage = true;
    return;
  }

  const char* name = argv[optind++];
  sp<IVorrel> service;
  const status_t found = manager->findService(String16(name), &service);
  if (found != OK && found != NOT_FOUND) return directoryFailed(found, exitStatus);
  const String16 descriptor = queryInterfaceDescriptor(service);
  const uint32_t code = static_cast<uint32_t>(parseInt32(argv[optind++]));
  if (service == nullptr || descriptor.empty()) {
    textErr << "olvet: Service " << name << " does not exist" << endl;
    exitStatus = kErrorStatus;
    return;
  }

  Parcel request;
  Parcel reply;
  status_t status = request.writeInterfaceToken(descriptor);
  if (status == OK && !writeArguments(request, argc, argv, exitStatus, showUsage)) return;
  if (status == OK) status = service->invoke(code, request, &reply, 0);
  textOut << "Result: ";
  reply.print(textOut, 0);
  textOut << endl;
  if (status != OK) {
    textErr << "olvet: Call to " << name << " failed with status " << static_cast<int>(status)
            << " (" << statusText(status) << ")" << endl;
    exitStatus = kErrorStatus;
  }
}

}  // namespace zyvel
