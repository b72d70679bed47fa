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

// Appends one value per argument word from optind on, as the lenient reading makes them, and
// leaves optind after the words it read. An error ends the words; what was written before it
// stays in the request.
void writeArguments(Parcel& request, int argc, char** argv, int32_t& exitStatus, bool& showUsage) {
  const CallArguments read = readCallArguments(
      std::span<const char* const>(argv + optind, static_cast<size_t>(argc - optind)));
  optind += static_cast<int>(read.taken);
  for (const ArgumentValue& value : read.values) {
    if (const status_t written = writeArgumentValue(request, value); written != OK) {
      // Only a request beyond the largest parcel gets here. Like an argument error it ends the
      // words, so the call carries the values before it and never one with a gap in the middle.
      textErr << "olvet: Unable to write " << value.word << " into the send parcel ("
              << statusText(written) << ")" << endl;
      exitStatus = kErrorStatus;
      return;
    }
  }
  switch (read.stop) {
    case CallArguments::kEnd:
      break;
    case CallArguments::kNoInteger:
      argumentError("no integer supplied for 'i32'", "", exitStatus, showUsage);
      break;
    case CallArguments::kNoString:
      argumentError("no string supplied for 's16'", "", exitStatus, showUsage);
      break;
    case CallArguments::kUnknownWord:
      argumentError("unknown option ", read.stopWord, exitStatus, showUsage);
      break;
  }
}

}  // namespace

void runCall(const sp<ServiceDirectory>& manager, int argc, char** argv, int32_t& exitStatus,
             bool& showUsage) {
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
  if (status == OK) writeArguments(request, argc, argv, exitStatus, showUsage);
  // Made after an argument error too, with the values written so far.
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
