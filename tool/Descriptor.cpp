// SPDX-License-Identifier: MIT
// The descriptor query shared by "list" and "call", and the narrowing of UTF-16 for output.
#include "olvet.h"

namespace zyvel {

String16 queryInterfaceDescriptor(sp<IVorrel> handle) {
  if (handle == nullptr) return String16();
  const Parcel request;
  Parcel reply;
  if (handle->invoke(DESCRIPTOR_QUERY_CODE, request, &reply, 0) != OK) return String16();
  return reply.readString16();
}

String8 narrowToAscii(const String16& text) {
  String8 narrowed;
  narrowed.reserve(text.size());
  for (const char16_t unit : text) {
    if (unit == 0) continue;
    narrowed.append(unit >= 0x20 && unit <= 0x7E ? static_cast<char>(unit) : '?');
  }
  return narrowed;
}

}  // namespace zyvel
