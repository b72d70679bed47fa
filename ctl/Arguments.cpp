// SPDX-License-Identifier: MIT
// Argument words, as olvet takes them, read strictly: the request of the words zyvelctl accepts is
// the one olvet makes of them, and a word olvet would read past or cut short is an error here.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zyvelctl.h"

namespace zyvel::ctl {
namespace {

// Accepts an optional sign and decimal digits, with nothing before or after, whose value lies from
// min to max, both included. On failure *out is left as it was, which both public parsers pass on
// to their callers.
bool parseWhole(const char* text, long long min, long long max, long long* out) {
  if (text == nullptr || *text == '\0') return false;
  // strtoll skips leading white space by itself, so the first character after the sign is checked
  // here; otherwise " 5" would pass.
  const char* digits = *text == '-' || *text == '+' ? text + 1 : text;
  if (*digits < '0' || *digits > '9') return false;
  // strtoll reports overflow through errno and does not clear it on success, so an old error would
  // make a good number fail.
  errno = 0;
  char* end = nullptr;
  const long long value = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < min || value > max) return false;
  *out = value;
  return true;
}

// The seven values of an intent record from the KEY=VALUE words from `from` on, which must be
// all the words that follow: olvet takes every one of them as a key.
bool writeIntent(Parcel* request, const Words& words, size_t from, std::string* error) {
  // These point into the caller's words. Null means the key was not given, and a key given twice
  // keeps its last value.
  const char* fields[4] = {nullptr, nullptr, nullptr, nullptr};  // action, data, type, component
  static constexpr const char* kKeys[4] = {"action", "data", "type", "component"};
  int32_t launchFlags = 0;
  for (size_t i = from; i < words.size(); ++i) {
    const char* word = words[i];
    const char* equals = strchr(word, '=');
    // A word without '=' gets an empty key and fails the next test, so in "intent action=a i32 5"
    // it is i32 that is refused.
    const std::string key = equals != nullptr ? std::string(word, equals) : std::string();
    const char* value = equals != nullptr ? equals + 1 : nullptr;
    if (key.empty() || value == nullptr || *value == '\0') {
      *error = std::string("'") + word + "' is not KEY=VALUE (an intent takes every word after it)";
      return false;
    }
    // olvet would cut the value at its next '='.
    if (strchr(value, '=') != nullptr) {
      *error = std::string("'") + word + "': an intent value cannot hold '='";
      return false;
    }
    bool known = false;
    for (size_t k = 0; k < 4; ++k) {
      if (key == kKeys[k]) {
        fields[k] = value;
        known = true;
      }
    }
    if (key == "launchFlags") {
      if (!parseInt32Strict(value, &launchFlags)) {
        *error = std::string("launchFlags '") + value + "' is not a 32-bit integer";
        return false;
      }
      known = true;
    }
    // The categories key is accepted but its value is not kept: the record is the same with or
    // without it.
    known = known || key == "categories";
    if (!known) {
      *error =
          "no intent key '" + key + "' (action, data, type, launchFlags, component, categories)";
      return false;
    }
  }
  // A key that was not given is written as the int32 -1 where its string would stand.
  auto nullable = [&](const char* text) {
    return text == nullptr ? request->writeInt32(-1) : request->writeString16(String16(text));
  };
  // The order of writes is the layout of the record: action, data, type, flags, component, then
  // the fixed 0 and -1. The flags come before the component although fields holds the four strings
  // side by side. After a failure nothing more is written and the first status is the one
  // reported.
  status_t status = nullable(fields[0]);
  if (status == OK) status = nullable(fields[1]);
  if (status == OK) status = nullable(fields[2]);
  if (status == OK) status = request->writeInt32(launchFlags);
  if (status == OK) status = nullable(fields[3]);
  if (status == OK) status = request->writeInt32(0);
  if (status == OK) status = request->writeInt32(-1);
  if (status != OK)
    *error = std::string("the intent does not fit in a request: ") + statusText(status);
  return status == OK;
}

}  // namespace

bool parseInt32Strict(const char* text, int32_t* value) {
  long long parsed = 0;
  if (!parseWhole(text, INT32_MIN, INT32_MAX, &parsed)) return false;
  *value = static_cast<int32_t>(parsed);
  return true;
}

// parseWhole would take a sign, so the first character must be a digit here, which refuses "+1"
// and "-0". False need not be an error: runCall then looks up a word such as "echo" in the
// service's call table.
bool parseCode(const char* text, uint32_t* code) {
  long long parsed = 0;
  if (text == nullptr || *text < '0' || *text > '9') return false;
  if (!parseWhole(text, 0, UINT32_MAX, &parsed)) return false;
  *code = static_cast<uint32_t>(parsed);
  return true;
}

// Appends to whatever the request already holds, so the interface token has to be written first.
// When it returns false, the values of earlier words may already be in the request; runCall
// therefore tries the words on a scratch parcel before it contacts a service.
bool writeArgumentWords(Parcel* request, const Words& words, size_t from, std::string* error) {
  for (size_t i = from; i < words.size(); ++i) {
    const char* word = words[i];
    status_t status = OK;
    if (strcmp(word, "i32") == 0 || strcmp(word, "s16") == 0) {
      if (i + 1 >= words.size()) {
        *error = std::string(word) + " needs a value";
        return false;
      }
      // Taking the operand here moves i past it, so it is not read as a kind: "s16 null" writes
      // the text "null", not a null object.
      const char* operand = words[++i];
      if (word[0] == 'i') {
        int32_t value = 0;
        if (!parseInt32Strict(operand, &value)) {
          *error = std::string("i32 '") + operand + "' is not a 32-bit integer";
          return false;
        }
        status = request->writeInt32(value);
      } else {
        status = request->writeString16(String16(operand));
      }
    } else if (strcmp(word, "null") == 0) {
      status = request->writeStrongVorrel(nullptr);
    } else if (strcmp(word, "intent") == 0) {
      // An intent uses up all remaining words, so it can only be the last argument and the loop
      // ends here.
      return writeIntent(request, words, i + 1, error);
    } else {
      *error = std::string("unknown argument word '") + word + "' (i32, s16, null, intent)";
      return false;
    }
    if (status != OK) {
      *error = std::string("the request cannot hold ") + word + ": " + statusText(status);
      return false;
    }
  }
  return true;
}

}  // namespace zyvel::ctl
