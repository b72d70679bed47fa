// SPDX-License-Identifier: MIT
// The argument words of a call, read leniently with the strict reader's reasons beside.
#include "ArgumentWords.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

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

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The operand of one of the other kinds' words into *value, or the reason it is refused.
void readOtherKind(const char* word, const char* operand, ArgumentValue* value) {
  value->string16 = operand;
  if (strcmp(word, "i64") == 0) {
    value->kind = ArgumentValue::kInt64;
    long long parsed = 0;
    if (!parseWhole(operand, LLONG_MIN, LLONG_MAX, &parsed)) {
      value->refusal = {Refusal::kNotInt64, operand};
    }
    value->int64 = parsed;
  } else if (strcmp(word, "bool") == 0) {
    value->kind = ArgumentValue::kBool;
    value->boolean = strcmp(operand, "true") == 0;
    if (!value->boolean && strcmp(operand, "false") != 0) {
      value->refusal = {Refusal::kNotBool, operand};
    }
  } else if (strcmp(word, "f64") == 0) {
    value->kind = ArgumentValue::kDouble;
    // strtod reads "nan", "inf" and "-0" as well; nothing may follow the number.
    char* end = nullptr;
    errno = 0;
    value->real = *operand == '\0' || isspace(static_cast<unsigned char>(*operand))
                      ? 0
                      : strtod(operand, &end);
    if (end == nullptr || *end != '\0' || (errno == ERANGE && std::isinf(value->real))) {
      value->refusal = {Refusal::kNotDouble, operand};
    }
  } else if (strcmp(word, "bytes") == 0) {
    value->kind = ArgumentValue::kBytes;
    const size_t n = strlen(operand);
    if (n % 2 != 0) value->refusal = {Refusal::kNotHex, operand};
    for (size_t i = 0; i + 1 < n && value->refusal.reason == Refusal::kNone; i += 2) {
      const int high = hexDigit(operand[i]);
      const int low = hexDigit(operand[i + 1]);
      if (high < 0 || low < 0) {
        value->refusal = {Refusal::kNotHex, operand};
        break;
      }
      value->bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
  } else {
    value->kind = ArgumentValue::kFd;
  }
}

bool isOtherKindWord(const char* word) {
  for (const char* known : {"i64", "bool", "f64", "bytes", "fd"}) {
    if (strcmp(word, known) == 0) return true;
  }
  return false;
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

CallArguments readCallArguments(std::span<const char* const> words, ArgumentWordSet set) {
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
    } else if (set == ArgumentWordSet::kEveryKind && isOtherKindWord(word)) {
      if (i + 1 >= words.size()) {
        read.stop = strcmp(word, "i64") == 0 ? CallArguments::kNoInteger : CallArguments::kNoString;
        read.stopRefusal = {Refusal::kNoValue, word};
        i = words.size();
        break;
      }
      readOtherKind(word, words[i + 1], &value);
      i += 2;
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
    case ArgumentValue::kInt64:
      return parcel.writeInt64(value.int64);
    case ArgumentValue::kBool:
      return parcel.writeBool(value.boolean);
    case ArgumentValue::kDouble:
      return parcel.writeDouble(value.real);
    case ArgumentValue::kBytes:
      return parcel.writeByteArray(value.bytes);
    case ArgumentValue::kFd: {
      // Non-blocking so that opening a pipe with no writer cannot hang; the receiver gets it
      // blocking, as a file is opened.
      const std::string path(value.string16);
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
      if (fd < 0) {
        return errno == ENOENT || errno == ENOTDIR ? NOT_FOUND
               : errno == EACCES || errno == EPERM ? PERMISSION_DENIED
                                                   : BAD_VALUE;
      }
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      const status_t status = parcel.writeFileDescriptor(fd);
      ::close(fd);
      return status;
    }
  }
  return BAD_VALUE;
}

}  // namespace zyvel
