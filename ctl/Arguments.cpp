// SPDX-License-Identifier: MIT
// Argument words read strictly: the shared reading (ArgumentWords.h) refused at its first reason,
// in this tool's words. The request of the words zyvelctl accepts is the one olvet makes of them,
// and a word olvet would read past or cut short is an error here.
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "zyvelctl.h"

namespace zyvel::ctl {
namespace {

std::string refusalText(const Refusal& refusal) {
  const std::string subject(refusal.subject);
  switch (refusal.reason) {
    case Refusal::kNone:
      break;
    case Refusal::kNoValue:
      return subject + " needs a value";
    case Refusal::kNotInt32:
      return "i32 '" + subject + "' is not a 32-bit integer";
    case Refusal::kUnknownWord:
      return "unknown argument word '" + subject +
             "' (i32, i64, s16, bool, f64, bytes, fd, null, intent)";
    case Refusal::kNotKeyValue:
      return "'" + subject + "' is not KEY=VALUE (an intent takes every word after it)";
    case Refusal::kValueHoldsEquals:
      return "'" + subject + "': an intent value cannot hold '='";
    case Refusal::kUnknownKey:
      return "no intent key '" + subject +
             "' (action, data, type, launchFlags, component, categories)";
    case Refusal::kFlagsNotInt32:
      return "launchFlags '" + subject + "' is not a 32-bit integer";
    case Refusal::kNotInt64:
      return "i64 '" + subject + "' is not a 64-bit integer";
    case Refusal::kNotBool:
      return "bool '" + subject + "' is neither true nor false";
    case Refusal::kNotDouble:
      return "f64 '" + subject + "' is not a number";
    case Refusal::kNotHex:
      return "bytes '" + subject + "' is not pairs of hexadecimal digits";
  }
  return std::string();
}

// A kind byte of a call table as an argument word.
std::string kindWord(uint8_t kind) {
  switch (static_cast<Parcel::Kind>(kind & ~kOptionalKind)) {
    case Parcel::Kind::kToken:
      return "token";
    case Parcel::Kind::kInt32:
      return "i32";
    case Parcel::Kind::kString16:
      return "s16";
    case Parcel::Kind::kNullVorrel:
    case Parcel::Kind::kVorrel:
      return "vorrel";
    case Parcel::Kind::kInt64:
      return "i64";
    case Parcel::Kind::kBool:
      return "bool";
    case Parcel::Kind::kDouble:
      return "f64";
    case Parcel::Kind::kByteArray:
      return "bytes";
    case Parcel::Kind::kFileDescriptor:
      return "fd";
  }
  return "?";
}

// The kind a value of the words makes; an intent makes several, so it is never checked.
std::optional<Parcel::Kind> kindOf(const ArgumentValue& value) {
  switch (value.kind) {
    case ArgumentValue::kInt32:
      return Parcel::Kind::kInt32;
    case ArgumentValue::kString16:
      return Parcel::Kind::kString16;
    case ArgumentValue::kNull:
      return Parcel::Kind::kVorrel;
    case ArgumentValue::kInt64:
      return Parcel::Kind::kInt64;
    case ArgumentValue::kBool:
      return Parcel::Kind::kBool;
    case ArgumentValue::kDouble:
      return Parcel::Kind::kDouble;
    case ArgumentValue::kBytes:
      return Parcel::Kind::kByteArray;
    case ArgumentValue::kFd:
      return Parcel::Kind::kFileDescriptor;
    case ArgumentValue::kIntent:
      break;
  }
  return std::nullopt;
}

// One value a call is given: its kind (none for an intent, whose values are more than one word
// says) and its word.
struct Given {
  std::optional<Parcel::Kind> kind;
  std::string word;
};

// Whether the values' kinds fit the kinds a call table gives.
bool fitsKinds(const std::vector<Given>& values, const std::vector<uint8_t>& kinds) {
  size_t at = 0;
  for (uint8_t kind : kinds) {
    if (kind == kAnyValues) return true;
    if (at == values.size()) return (kind & kOptionalKind) != 0;
    const std::optional<Parcel::Kind> given = values[at++].kind;
    if (!given) return true;
    if (static_cast<uint8_t>(*given) != (kind & ~kOptionalKind)) return false;
  }
  return at == values.size();
}

// How many values a call's argument words say, at least and at most; false when it does not say
// ("any...", or text that is no list of words).
bool countsOf(std::string_view text, size_t* least, size_t* most) {
  *least = *most = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    if (word.empty()) continue;
    if (word.find("...") != std::string_view::npos) return false;
    if (word.front() == '[' && word.back() == ']') {
      ++*most;
    } else if (word.find_first_of("[]") != std::string_view::npos) {
      return false;
    } else {
      ++*least;
      ++*most;
    }
  }
  return true;
}

std::string givenText(const std::vector<Given>& values) {
  if (values.empty()) return "none";
  std::string text;
  for (const Given& value : values) {
    if (!text.empty()) text += ' ';
    text += value.word;
  }
  return text;
}

bool checkGiven(const std::vector<Given>& given, const CallEntry& call, std::string* expected) {
  std::string wanted;
  bool fits = true;
  if (call.kindsGiven) {
    fits = fitsKinds(given, call.argumentKinds);
    for (uint8_t kind : call.argumentKinds) {
      if (!wanted.empty()) wanted += ' ';
      const bool optional = kind != kAnyValues && (kind & kOptionalKind) != 0;
      if (optional) wanted += '[';
      wanted.append(kind == kAnyValues ? std::string("any...") : kindWord(kind));
      if (optional) wanted += ']';
    }
  } else {
    size_t least = 0;
    size_t most = 0;
    const std::string text(toUtf8(call.arguments).view());
    if (!countsOf(text, &least, &most)) return true;
    bool intent = false;
    for (const Given& value : given) intent |= !value.kind.has_value();
    fits = intent || (given.size() >= least && given.size() <= most);
    wanted = text;
  }
  if (fits) return true;
  *expected = std::string(toUtf8(call.name).view()) + " takes " +
              (wanted.empty() ? "no arguments" : wanted) + ", not " + givenText(given);
  return false;
}

// Moves past the value at the read position, whatever its kind.
void skipValue(const Parcel& p) {
  Parcel::Kind kind;
  if (p.nextKind(&kind) != OK) return;
  String16 text;
  int32_t int32 = 0;
  int64_t int64 = 0;
  bool flag = false;
  double real = 0;
  std::vector<uint8_t> bytes;
  String8 endpoint;
  uint64_t id = 0;
  switch (kind) {
    case Parcel::Kind::kToken:
      (void)p.readInterfaceToken(&text);
      break;
    case Parcel::Kind::kInt32:
      (void)p.readInt32(&int32);
      break;
    case Parcel::Kind::kString16:
      (void)p.readString16(&text);
      break;
    case Parcel::Kind::kNullVorrel:
    case Parcel::Kind::kVorrel:
      (void)p.readVorrelAddress(&endpoint, &id);
      break;
    case Parcel::Kind::kInt64:
      (void)p.readInt64(&int64);
      break;
    case Parcel::Kind::kBool:
      (void)p.readBool(&flag);
      break;
    case Parcel::Kind::kDouble:
      (void)p.readDouble(&real);
      break;
    case Parcel::Kind::kByteArray:
      (void)p.readByteArray(&bytes);
      break;
    case Parcel::Kind::kFileDescriptor:
      p.setReadPosition(p.readPosition() + 5);  // kind and index; it is this parcel's own
      break;
  }
}

}  // namespace

bool writeArgumentWords(Parcel* request, const Words& words, size_t from, std::string* error) {
  const size_t first = from < words.size() ? from : words.size();
  const CallArguments read =
      readCallArguments(std::span<const char* const>(words.data() + first, words.size() - first),
                        ArgumentWordSet::kEveryKind);
  // Each value is checked, then written, in the order of the words.
  for (const ArgumentValue& value : read.values) {
    if (value.refusal.reason != Refusal::kNone) {
      *error = refusalText(value.refusal);
      return false;
    }
    if (const status_t status = writeArgumentValue(*request, value); status != OK) {
      const int cause = errno;
      *error =
          value.kind == ArgumentValue::kFd && status != TOO_LARGE && status != OUT_OF_RESOURCES
              ? "fd: cannot open " + std::string(value.string16) + ": " + strerror(cause)
          : value.kind == ArgumentValue::kIntent
              ? std::string("the intent does not fit in a request: ") + statusText(status)
              : std::string("the request cannot hold ") + value.word + ": " + statusText(status);
      return false;
    }
  }
  if (read.stopRefusal.reason != Refusal::kNone) {
    *error = refusalText(read.stopRefusal);
    return false;
  }
  return true;
}

bool checkArgumentWords(const Words& words, size_t from, const CallEntry& call,
                        std::string* expected) {
  const size_t first = from < words.size() ? from : words.size();
  const CallArguments read =
      readCallArguments(std::span<const char* const>(words.data() + first, words.size() - first),
                        ArgumentWordSet::kEveryKind);
  std::vector<Given> given;
  for (const ArgumentValue& value : read.values) given.push_back({kindOf(value), value.word});
  return checkGiven(given, call, expected);
}

bool checkArgumentValues(const Parcel& values, const CallEntry& call, std::string* expected) {
  std::vector<Given> given;
  const size_t start = values.readPosition();
  values.setReadPosition(0);
  // Each value is passed over by the parcel's own decoding: its kind, then its size.
  for (Parcel::Kind kind; values.nextKind(&kind) == OK;) {
    const size_t at = values.readPosition();
    given.push_back(
        {kind == Parcel::Kind::kNullVorrel ? Parcel::Kind::kVorrel : kind,
         kind == Parcel::Kind::kNullVorrel ? "null" : kindWord(static_cast<uint8_t>(kind))});
    skipValue(values);
    if (values.readPosition() == at) break;
  }
  values.setReadPosition(start);
  return checkGiven(given, call, expected);
}

}  // namespace zyvel::ctl
