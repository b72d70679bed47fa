// SPDX-License-Identifier: MIT
// The argument words of a call, read leniently with the strict reader's reasons beside.
#include "ArgumentWords.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zyvel {
namespace {

bool parseWhole(const char* text, long long min, long long max, long long* out) {
  if (text == nullptr || *text == '\0') return false;
  const char* digits = *text == '-' || *text == '+' ? text + 1 : text;
  if (*digits < '0' || *digits > '9') return false;
  errno = 0;
  char* end = nullptr;
  const long long value = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < min || value > max) return false;
  *out = value;
  return true;
}

// The next token as strtok_r with "=" finds it from *p, without cutting the word: runs of '='
// are skipped and the token ends before the next '='. Empty when only '=' remain.
std::string_view nextToken(const char** p) {
  while (**p == '=') ++*p;
  const char* start = *p;
  while (**p != '\0' && **p != '=') ++*p;
  return std::string_view(start, static_cast<size_t>(*p - start));
}

// The strict reader's verdict on one intent word: a key, '=', a value without '=', the key one
// of the record's and a launchFlags value a whole int32.
Refusal strictIntentWord(const char* word) {
  const char* equals = strchr(word, '=');
  if (equals == nullptr || equals == word || equals[1] == '\0') {
    return {Refusal::kNotKeyValue, word};
  }
  const char* value = equals + 1;
  // olvet would cut the value at its next '='.
  if (strchr(value, '=') != nullptr) return {Refusal::kValueHoldsEquals, word};
  const std::string_view key(word, static_cast<size_t>(equals - word));
  int32_t flags = 0;
  if (key == "launchFlags") {
    if (!parseInt32Strict(value, &flags)) return {Refusal::kFlagsNotInt32, value};
    return {};
  }
  for (std::string_view known : {"action", "data", "type", "component", "categories"}) {
    if (key == known) return {};
  }
  return {Refusal::kUnknownKey, key};
}

// Takes the KEY=VALUE words from words[i] on into the record: every word that yields a key, up
// to the end of the line. The index of the first word it did not take.
size_t readIntent(std::span<const char* const> words, size_t i, ArgumentValue* value) {
  IntentRecord& record = value->intent;
  for (; i < words.size(); ++i) {
    const char* p = words[i];
    const std::string_view key = nextToken(&p);
    if (key.empty()) break;
    const std::string_view text = nextToken(&p);
    std::optional<std::string_view> found;
    if (!text.empty()) found = text;
    if (key == "action") {
      record.action = found;
    } else if (key == "data") {
      record.data = found;
    } else if (key == "type") {
      record.type = found;
    } else if (key == "launchFlags") {
      record.launchFlags = found ? parseInt32(*found) : 0;
    } else if (key == "component") {
      record.component = found;
    }
    // "categories" and unknown keys fill nothing.
    if (value->refusal.reason == Refusal::kNone) value->refusal = strictIntentWord(words[i]);
  }
  return i;
}

}  // namespace

int32_t parseInt32(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  const bool negative = i < n && text[i] == '-';
  if (i < n && (text[i] == '-' || text[i] == '+')) ++i;
  // Unsigned arithmetic wraps where a signed overflow would be undefined.
  uint32_t value = 0;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10u + static_cast<uint32_t>(text[i] - '0');
  }
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

bool parseInt32Strict(const char* text, int32_t* value) {
  long long parsed = 0;
  if (!parseWhole(text, INT32_MIN, INT32_MAX, &parsed)) return false;
  *value = static_cast<int32_t>(parsed);
  return true;
}

bool parseCode(const char* text, uint32_t* code) {
  long long parsed = 0;
  if (text == nullptr || *text < '0' || *text > '9') return false;
  if (!parseWhole(text, 0, UINT32_MAX, &parsed)) return false;
  *code = static_cast<uint32_t>(parsed);
  return true;
}

CallArguments readCallArguments(std::span<const char* const> words) {
  CallArguments read;
  size_t i = 0;
  while (i < words.size()) {
    const char* word = words[i];
    ArgumentValue value;
    value.word = word;
    const bool int32 = strcmp(word, "i32") == 0;
    if (int32 || strcmp(word, "s16") == 0) {
      if (i + 1 >= words.size()) {
        read.stop = int32 ? CallArguments::kNoInteger : CallArguments::kNoString;
        read.stopRefusal = {Refusal::kNoValue, word};
        i = words.size();
        break;
      }
      const char* operand = words[i + 1];
      i += 2;
      if (int32) {
        value.kind = ArgumentValue::kInt32;
        value.int32 = parseInt32(operand);
        int32_t whole = 0;
        if (!parseInt32Strict(operand, &whole)) value.refusal = {Refusal::kNotInt32, operand};
      } else {
        value.kind = ArgumentValue::kString16;
        value.string16 = operand;
      }
    } else if (strcmp(word, "null") == 0) {
      value.kind = ArgumentValue::kNull;
      ++i;
    } else if (strcmp(word, "intent") == 0) {
      value.kind = ArgumentValue::kIntent;
      i = readIntent(words, i + 1, &value);
    } else {
      read.stop = CallArguments::kUnknownWord;
      read.stopWord = word;
      // Only a word without a key ends an intent; the strict reader took it as the intent's.
      const bool afterIntent =
          !read.values.empty() && read.values.back().kind == ArgumentValue::kIntent;
      read.stopRefusal = {afterIntent ? Refusal::kNotKeyValue : Refusal::kUnknownWord, word};
      break;
    }
    read.values.push_back(value);
  }
  read.taken = i;
  return read;
}

status_t writeNullableString(Parcel& parcel, std::optional<std::string_view> text) {
  if (!text) return parcel.writeInt32(-1);
  return parcel.writeString16(String16(text->data(), text->size()));
}

status_t writeIntentRecord(Parcel& parcel, const IntentRecord& record) {
  status_t status = writeNullableString(parcel, record.action);
  if (status == OK) status = writeNullableString(parcel, record.data);
  if (status == OK) status = writeNullableString(parcel, record.type);
  if (status == OK) status = parcel.writeInt32(record.launchFlags);
  if (status == OK) status = writeNullableString(parcel, record.component);
  if (status == OK) status = parcel.writeInt32(0);
  if (status == OK) status = parcel.writeInt32(-1);
  return status;
}

status_t writeArgumentValue(Parcel& parcel, const ArgumentValue& value) {
  switch (value.kind) {
    case ArgumentValue::kInt32:
      return parcel.writeInt32(value.int32);
    case ArgumentValue::kString16:
      return parcel.writeString16(String16(value.string16.data(), value.string16.size()));
    case ArgumentValue::kNull:
      return parcel.writeStrongVorrel(nullptr);
    case ArgumentValue::kIntent:
      return writeIntentRecord(parcel, value.intent);
  }
  return BAD_VALUE;
}

}  // namespace zyvel
