// SPDX-License-Identifier: MIT
// The words of a call after its service, read once for olvet and zyvelctl: the code, and the
// argument words (i32 INT, s16 STR, null, intent KEY=VALUE...) that become the request's values.
//
// One walk over the words gives the values in order. Each carries what olvet's lenient reading
// makes of it (numbers as atoi reads them, intent keys cut as strtok_r cuts them) and, when a
// strict reader must refuse it, the first reason why; the walk ends where the lenient reading
// ends, at the last word or at a word it cannot read. olvet writes every value and then says why
// it stopped; zyvelctl refuses at the first reason, before it writes a value that carries one.
//
// zyvelctl also reads the words of the kinds olvet has none of (i64 N, bool true|false, f64 X,
// bytes HEX, fd PATH), when it asks for them: olvet's reading stays exactly as it was.
//
// The reading borrows the words: its views point into them, so they must outlive it, and it
// writes nothing into them. It says nothing either: each tool words its own messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zyvel/ipc.h"

namespace zyvel {

// Like atoi (leading white space, a sign, decimal digits up to the first other character, 0
// without digits), but wrapping modulo 2^32 instead of overflowing.
int32_t parseInt32(std::string_view text);
// A whole decimal int32 with an optional sign and nothing around it; false for anything else,
// *value untouched.
bool parseInt32Strict(const char* text, int32_t* value);
// A code: a whole decimal number from 0 to 4294967295; false for anything else, *code untouched.
bool parseCode(const char* text, uint32_t* code);

// Why a strict reader refuses a word, and the text it names: the word, its operand, key or value.
struct Refusal {
  enum Reason {
    kNone,
    kNoValue,           // i32 or s16 as the last word (subject: the word)
    kNotInt32,          // an i32 operand that is not a whole int32 (subject: the operand)
    kUnknownWord,       // not an argument word (subject: the word)
    kNotKeyValue,       // an intent word without a key or a value (subject: the word)
    kValueHoldsEquals,  // an intent value with a second '=' (subject: the word)
    kUnknownKey,        // an intent key of no field (subject: the key)
    kFlagsNotInt32,     // a launchFlags value that is not a whole int32 (subject: the value)
    kNotInt64,          // an i64 operand that is not a whole int64 (subject: the operand)
    kNotBool,           // a bool operand other than true or false (subject: the operand)
    kNotDouble,         // an f64 operand that is not a number (subject: the operand)
    kNotHex,            // a bytes operand that is not pairs of hex digits (subject: the operand)
  };
  Reason reason = kNone;
  std::string_view subject;
};

// The seven values of an intent record, as its keys set them; absent text goes as int32 -1.
struct IntentRecord {
  std::optional<std::string_view> action;
  std::optional<std::string_view> data;
  std::optional<std::string_view> type;
  int32_t launchFlags = 0;
  std::optional<std::string_view> component;
};

struct ArgumentValue {
  enum Kind { kInt32, kString16, kNull, kIntent, kInt64, kBool, kDouble, kBytes, kFd };
  Kind kind = kNull;
  const char* word = nullptr;  // the word that names it: "i32", "s16", "null", "intent"
  int32_t int32 = 0;           // kInt32
  std::string_view string16;   // kString16; kFd: the path to open
  IntentRecord intent;         // kIntent
  int64_t int64 = 0;           // kInt64
  bool boolean = false;        // kBool
  double real = 0;             // kDouble
  std::vector<uint8_t> bytes;  // kBytes
  Refusal refusal;             // the first reason a strict reader refuses it, if any
};

struct CallArguments {
  // Where the lenient reading ended: after the last word, or at one it could not read.
  enum Stop { kEnd, kNoInteger, kNoString, kUnknownWord };
  std::vector<ArgumentValue> values;
  Stop stop = kEnd;
  const char* stopWord = nullptr;  // kUnknownWord: the word
  Refusal stopRefusal;             // a strict reader's reason to refuse what ended the reading
  size_t taken = 0;                // words read, up to the one that ended the reading
};

// Which words are argument words: olvet's, or those and the other kinds' (zyvelctl's).
enum class ArgumentWordSet { kOlvet, kEveryKind };

// Reads the argument words; never fails, as olvet never does. Of the words olvet has not, an
// operand that is missing ends the reading as a missing i32 (i64) or s16 (the others) does.
CallArguments readCallArguments(std::span<const char* const> words,
                                ArgumentWordSet set = ArgumentWordSet::kOlvet);

// A null text as int32 -1, any other as its UTF-16 string.
status_t writeNullableString(Parcel& parcel, std::optional<std::string_view> text);
// The record's seven values; a status when the parcel cannot hold them, the values before the
// one that failed staying written.
status_t writeIntentRecord(Parcel& parcel, const IntentRecord& record);
// The value as olvet writes it; a status when the parcel cannot hold it. An fd opens its path
// read-only and passes that: NOT_FOUND, PERMISSION_DENIED or BAD_VALUE (errno says why) when it
// cannot be opened.
status_t writeArgumentValue(Parcel& parcel, const ArgumentValue& value);

}  // namespace zyvel
