// SPDX-License-Identifier: MIT
#include "zyvel/text.h"

namespace zyvel {

String8& String8::append(const char* text) {
  if (text != nullptr && *text != '\0') text_.append(text);
  return *this;
}

}  // namespace zyvel
