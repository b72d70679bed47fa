// SPDX-License-Identifier: MIT
// "call SERVICE CODE ARGS...": one raw call, its request built from typed argument words.
#include <unistd.h>

#include <cstring>

#include "olvet.h"

namespace zyvel {

namespace {

void argumentError(const char* message, const char* word, int32_t& exitStatus, bool& showUsage) {
  textErr << "olvet: " << message << word << endl;
  exitStatus = kErrorStatus;
  showUsage = true;
}

// Appends one value per argument word from optind on. An error ends the words; what was written
// before it stays in the request.
void writeArguments(Parcel& request, int argc, char** argv, int32_t& exitStatus, bool& showUsage) {
  while (optind < argc) {
    const char* word = argv[optind];
    status_t written = OK;
    if (strcmp(word, "i32") == 0) {
      if (++optind >= argc) {
        argumentError("no integer supplied for 'i32'", "", exitStatus, showUsage);
        return;
      }
      written = request.writeInt32(parseInt32(argv[optind++]));
    } else if (strcmp(word, "s16") == 0) {
      if (++optind >= argc) {
        argumentError("no string supplied for 's16'", "", exitStatus, showUsage);
        return;
      }
      written = request.writeString16(String16(argv[optind++]));
    } else if (strcmp(word, "null") == 0) {
      ++optind;
      written = request.writeStrongVorrel(nullptr);
    } else if (strcmp(word, "intent") == 0) {
      ++optind;
      written = writeIntentRecord(request, argc, argv);
    } else {
      argumentError("unknown option ", word, exitStatus, showUsage);
      return;
    }
    if (written != OK) {
      // Only a request beyond the largest parcel gets here. Like an argument error it ends the
      // words, so the call carries the values before it and never one with a gap in the middle.
      textErr << "olvet: Unable to write " << word << " into the send parcel ("
              << statusText(written) << ")" << endl;
      exitStatus = kErrorStatus;
      return;
    }
  }
}

}  // namespace

int32_t parseInt32(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  // Unsigned arithmetic wraps where a signed overflow would be undefined.
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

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
