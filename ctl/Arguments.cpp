// SPDX-License-Identifier: MIT
// Argument words read strictly: the shared reading (ArgumentWords.h) refused at its first reason,
// in this tool's words. The request of the words zyvelctl accepts is the one olvet makes of them,
// and a word olvet would read past or cut short is an error here.
#include <span>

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
      return "unknown argument word '" + subject + "' (i32, s16, null, intent)";
    case Refusal::kNotKeyValue:
      return "'" + subject + "' is not KEY=VALUE (an intent takes every word after it)";
    case Refusal::kValueHoldsEquals:
      return "'" + subject + "': an intent value cannot hold '='";
    case Refusal::kUnknownKey:
      return "no intent key '" + subject +
             "' (action, data, type, launchFlags, component, categories)";
    case Refusal::kFlagsNotInt32:
      return "launchFlags '" + subject + "' is not a 32-bit integer";
  }
  return std::string();
}

}  // namespace

bool writeArgumentWords(Parcel* request, const Words& words, size_t from, std::string* error) {
  const size_t first = from < words.size() ? from : words.size();
  const CallArguments read =
      readCallArguments(std::span<const char* const>(words.data() + first, words.size() - first));
  // Each value is checked, then written, in the order of the words.
  for (const ArgumentValue& value : read.values) {
    if (value.refusal.reason != Refusal::kNone) {
      *error = refusalText(value.refusal);
      return false;
    }
    if (const status_t status = writeArgumentValue(*request, value); status != OK) {
      *error =
          value.kind == ArgumentValue::kIntent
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

}  // namespace zyvel::ctl
