// SPDX-License-Identifier: MIT
// The intent record: seven values filled from the key=value arguments after "intent".
#include <unistd.h>

#include <cstring>

#include "olvet.h"

namespace zyvel {

status_t writeNullableString(Parcel& parcel, const char* text) {
  return text == nullptr ? parcel.writeInt32(-1) : parcel.writeString16(String16(text));
}

status_t writeIntentRecord(Parcel& request, int argc, char** argv) {
  const char* action = nullptr;
  const char* data = nullptr;
  const char* type = nullptr;
  const char* component = nullptr;
  int32_t launchFlags = 0;

  // Every argument that yields a key belongs to the record, up to the end of the line.
  for (; optind < argc; ++optind) {
    char* rest = nullptr;
    const char* key = strtok_r(argv[optind], "=", &rest);
    if (key == nullptr) break;
    const char* value = strtok_r(nullptr, "=", &rest);
    if (strcmp(key, "action") == 0) {
      action = value;
    } else if (strcmp(key, "data") == 0) {
      data = value;
    } else if (strcmp(key, "type") == 0) {
      type = value;
    } else if (strcmp(key, "launchFlags") == 0) {
      launchFlags = value != nullptr ? parseInt32(value) : 0;
    } else if (strcmp(key, "component") == 0) {
      component = value;
    }
    // "categories" and unknown keys fill nothing.
  }

  status_t status = writeNullableString(request, action);
  if (status == OK) status = writeNullableString(request, data);
  if (status == OK) status = writeNullableString(request, type);
  if (status == OK) status = request.writeInt32(launchFlags);
  if (status == OK) status = writeNullableString(request, component);
  if (status == OK) status = request.writeInt32(0);
  if (status == OK) status = request.writeInt32(-1);
  return status;
}

}  // namespace zyvel
