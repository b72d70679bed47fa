// SPDX-License-Identifier: MIT
// Text from other processes, made safe for a terminal; JSON; times.
#include <time.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "zyvelctl.h"

namespace zyvel::ctl {
namespace {

// Turns text, JSON, parcel bytes and timestamps into strings for output. Terminal text and JSON
// strings share one walk over UTF-16 code points and differ in what they escape. The JSON writer
// appends to a single string, guided by a stack of open containers and a flag for a key awaiting
// its value, so its calls must come in document order. Parcel bytes are decoded value by value
// into that writer, ending in hex where decoding fails. Times are split by floor division, so
// instants before 1970 keep a non-negative fraction.
constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string* out, unsigned unit) {
  out->append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHex[(unit >> shift) & 0xF]);
}

// Expects a code point, not a surrogate half; the walk below keeps those apart. U+00E9 takes the
// two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void appendUtf8(std::string* out, char32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The high and low ranges do not overlap, so one unit alone tells which half it is.
bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Walks the code points of UTF-16 text: `whole` for each character, `lone` for each surrogate
// without its other half.
template <typename Whole, typename Lone>
void forEachCodePoint(std::u16string_view text, Whole whole, Lone lone) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    // The bound is tested before the next unit is read, so a high half at the very end counts as
    // lone. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; in reverse order both halves
    // are lone.
    if (isHigh(u) && i + 1 < text.size() && isLow(text[i + 1])) {
      whole(static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00)));
      ++i;
    } else if (isHigh(u) || isLow(u)) {
      lone(u);
    } else {
      whole(static_cast<char32_t>(u));
    }
  }
}

// What a terminal must not be handed as it is.
bool unsafeForTerminal(char32_t c) {
  // Besides the C0 controls this covers DEL and the C1 range, where 0x9B can open a control
  // sequence just as ESC [ does. The marks from 0x200E on can reorder the text shown around them.
  return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x200E && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// C++ division truncates toward zero, so one is taken off when there is a remainder and the signs
// differ: -1 / 1000000 is 0 with remainder -1, which gives -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// Fills the caller's tm instead of a shared static one. False means the time cannot be
// represented, such as a year too large for an int.
bool brokenDown(int64_t seconds, bool local, tm* out) {
  const time_t t = static_cast<time_t>(seconds);
  return local ? localtime_r(&t, out) != nullptr : gmtime_r(&t, out) != nullptr;
}

}  // namespace

std::string displayText(const String16& text) {
  std::string out;
  out.reserve(text.size());
  forEachCodePoint(
      text.view(),
      [&](char32_t c) {
        if (c == '\\') {
          out.append("\\\\");
        } else if (unsafeForTerminal(c)) {
          appendEscape(&out, static_cast<unsigned>(c));
        } else {
          appendUtf8(&out, c);
        }
      },
      [&](char16_t u) { appendEscape(&out, u); });
  return out;
}

std::string displayText(std::string_view utf8) {
  return displayText(String16(utf8.data(), utf8.size()));
}

// Works on code units, not characters, so a surrogate pair becomes two question marks. Zero units
// are dropped, and the result can be shorter than the input.
std::string asciiText(const String16& text) {
  std::string out;
  out.reserve(text.size());
  for (const char16_t unit : text.view()) {
    if (unit == 0) continue;
    out.push_back(unit >= 0x20 && unit <= 0x7E ? static_cast<char>(unit) : '?');
  }
  return out;
}

std::string asciiText(std::string_view utf8) {
  return asciiText(String16(utf8.data(), utf8.size()));
}

void appendJsonString(std::string* out, std::u16string_view text) {
  out->push_back('"');
  forEachCodePoint(
      text,
      [&](char32_t c) {
        switch (c) {
          case '"':
            out->append("\\\"");
            break;
          case '\\':
            out->append("\\\\");
            break;
          case '\b':
            out->append("\\b");
            break;
          case '\f':
            out->append("\\f");
            break;
          case '\n':
            out->append("\\n");
            break;
          case '\r':
            out->append("\\r");
            break;
          case '\t':
            out->append("\\t");
            break;
          default:
            // DEL and the line separators are valid JSON, but not in every reader of it.
            if (c < 0x20 || c == 0x7F || c == 0x2028 || c == 0x2029) {
              appendEscape(out, static_cast<unsigned>(c));
            } else {
              appendUtf8(out, c);
            }
        }
      },
      [&](char16_t u) { appendEscape(out, u); });
  out->push_back('"');
}

// Runs before every key, value and opening bracket. For {"a":1,"b":2} the first key finds true on
// the stack and only clears it, each value uses up afterKey_, and the second key finds false and
// writes the comma. At the top level the stack is empty and nothing is written.
void Json::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) text_.push_back(',');
    first_.back() = false;
  }
}

Json& Json::beginObject() {
  // The comma belongs to the enclosing container, so this must come before the new level is
  // pushed.
  separate();
  text_.push_back('{');
  first_.push_back(true);
  return *this;
}

Json& Json::endObject() {
  text_.push_back('}');
  // Needs a matching begin call, because the stack is popped unchecked. The parent's entry is on
  // top again and already false, so its next member gets a comma.
  first_.pop_back();
  return *this;
}

Json& Json::beginArray() {
  separate();
  text_.push_back('[');
  first_.push_back(true);
  return *this;
}

Json& Json::endArray() {
  text_.push_back(']');
  first_.pop_back();
  return *this;
}

Json& Json::key(std::string_view name) {
  separate();
  appendJsonString(&text_, String16(name.data(), name.size()).view());
  text_.push_back(':');
  // Set only after separate(), which would otherwise use the flag up on the key itself.
  afterKey_ = true;
  return *this;
}

Json& Json::value(const String16& text) {
  separate();
  appendJsonString(&text_, text.view());
  return *this;
}

Json& Json::value(std::string_view utf8) { return value(String16(utf8.data(), utf8.size())); }

Json& Json::value(int64_t number) {
  separate();
  text_.append(std::to_string(number));
  return *this;
}

Json& Json::value(bool flag) {
  separate();
  text_.append(flag ? "true" : "false");
  return *this;
}

// Takes finite values only: to_chars would write nan or inf, which are not JSON.
Json& Json::number(double real) {
  separate();
  // The shortest text that reads back as the same double.
  char text[32];
  // The longest such text has 24 characters, so the buffer suffices. to_chars adds no terminator,
  // hence the append by range.
  const auto end = std::to_chars(text, text + sizeof text, real).ptr;
  text_.append(text, end);
  return *this;
}

Json& Json::null() {
  separate();
  text_.append("null");
  return *this;
}

// The text goes in unescaped and unchecked, so it must be one complete JSON value.
Json& Json::raw(std::string_view json) {
  separate();
  text_.append(json);
  return *this;
}

Json& Json::reopenObject() {
  // Acts only when the outermost object is closed; otherwise it changes nothing. The caller must
  // close the object again.
  if (first_.empty() && !text_.empty() && text_.back() == '}') {
    text_.pop_back();
    // The character before the removed brace tells whether there are members: {} leaves {, so no
    // comma comes next, while {"a":1} leaves 1 and the next key gets one.
    first_.push_back(text_.back() == '{');
  }
  return *this;
}

// Expects compact JSON: whitespace outside strings is copied and would add to the indentation.
std::string prettyJson(std::string_view json) {
  std::string out;
  out.reserve(json.size() * 2);
  size_t depth = 0;
  // Reads depth at the time of the call, so depth must be changed before calling it.
  auto newline = [&] { out.append("\n").append(2 * depth, ' '); };
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '"') {
      // A string as it stands, escapes and all.
      const size_t start = i++;
      while (i < json.size() && json[i] != '"') i += json[i] == '\\' ? 2 : 1;
      // Here i is on the closing quote, since a backslash skips the character after it. In a
      // string cut short i may lie past the end, and substr clamps the length.
      out.append(json.substr(start, i - start + 1));
    } else if (c == '{' || c == '[') {
      out.push_back(c);
      // Takes both brackets at once, so an empty container leaves the depth alone and stays on one
      // line.
      if (i + 1 < json.size() && (json[i + 1] == '}' || json[i + 1] == ']')) {
        out.push_back(json[++i]);
      } else {
        ++depth;
        newline();
      }
    } else if (c == '}' || c == ']') {
      // A surplus closing bracket must not wrap the unsigned depth round to a huge indentation.
      if (depth > 0) --depth;
      newline();
      out.push_back(c);
    } else if (c == ',') {
      out.push_back(c);
      newline();
    } else if (c == ':') {
      out.append(": ");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// High half first, two digits a byte: 7F AB gives 7fab.
std::string hexOf(const uint8_t* bytes, size_t size) {
  std::string hex;
  hex.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    hex.push_back(kHex[bytes[i] >> 4]);
    hex.push_back(kHex[bytes[i] & 0xF]);
  }
  return hex;
}

}  // namespace

// Writes one array with an object for each value; no bytes give []. The first value that does not
// decode ends the list, since where the next one starts is then unknown.
void appendParcelJson(Json& json, const uint8_t* bytes, size_t size) {
  json.beginArray();
  Parcel parcel;
  // Read through the parcel's own checks, a reference as its address only: nothing in the bytes
  // is taken or followed.
  const bool held = parcel.setBytes(bytes, size) == OK;
  size_t at = 0;
  while (at < size) {
    Parcel::Kind kind;
    String16 text;
    int32_t int32 = 0;
    int64_t int64 = 0;
    String8 endpoint;
    uint64_t id = 0;
    bool flag = false;
    double real = 0;
    std::vector<uint8_t> array;
    // If the parcel refused the bytes, the first round fails here and they all go out as one
    // undecoded item.
    status_t status = held ? parcel.nextKind(&kind) : BAD_PARCEL;
    json.beginObject();
    if (status == OK) {
      // Cases that read a value write their members only once the read succeeds. Otherwise a
      // failure would leave two "type" keys in the same object.
      switch (kind) {
        case Parcel::Kind::kToken:
          if ((status = parcel.readInterfaceToken(&text)) == OK) {
            json.key("type").value("token").key("value").value(text);
          }
          break;
        case Parcel::Kind::kInt32:
          if ((status = parcel.readInt32(&int32)) == OK) {
            // Names the int64_t overload outright, as an int32_t converts equally well to int64_t
            // and to bool.
            json.key("type").value("i32").key("value").value(int64_t{int32});
          }
          break;
        case Parcel::Kind::kInt64:
          // As a string: 64 bits are more than a JSON number keeps in many readers.
          if ((status = parcel.readInt64(&int64)) == OK) {
            json.key("type").value("i64").key("value").value(std::to_string(int64));
          }
          break;
        case Parcel::Kind::kString16:
          if ((status = parcel.readString16(&text)) == OK) {
            json.key("type").value("s16").key("value").value(text);
          }
          break;
        case Parcel::Kind::kBool:
          if ((status = parcel.readBool(&flag)) == OK) {
            json.key("type").value("bool").key("value").value(flag);
          }
          break;
        case Parcel::Kind::kDouble:
          if ((status = parcel.readDouble(&real)) == OK) {
            json.key("type").value("f64").key("value");
            // NaN and the infinities have no JSON number: they go as the strings f64 takes.
            if (std::isfinite(real)) {
              json.number(real);
            } else {
              json.value(std::string_view(std::isnan(real) ? "nan" : real > 0 ? "inf" : "-inf"));
            }
          }
          break;
        case Parcel::Kind::kByteArray:
          if ((status = parcel.readByteArray(&array)) == OK) {
            json.key("type").value("bytes").key("value").value(hexOf(array.data(), array.size()));
          }
          break;
        case Parcel::Kind::kFileDescriptor:
          // Its kind only: the bytes carry no descriptor here, and a number would mean nothing.
          parcel.setReadPosition(parcel.readPosition() + 5);
          json.key("type").value("fd");
          break;
        case Parcel::Kind::kNullVorrel:
        case Parcel::Kind::kVorrel:
          // This break leaves only the switch; the failed status is handled below it.
          if ((status = parcel.readVorrelAddress(&endpoint, &id)) != OK) break;
          if (kind == Parcel::Kind::kNullVorrel) {
            json.key("type").value("null");
          } else {
            // An id has 64 bits too.
            json.key("type").value("vorrel").key("endpoint").value(endpoint.view());
            json.key("id").value(std::to_string(id));
          }
          break;
      }
    }
    if (status != OK) {
      // Named apart from a byte array's "bytes": these are no value.
      json.key("type").value("undecoded").key("value").value(hexOf(bytes + at, size - at));
      json.endObject();
      break;
    }
    json.endObject();
    // Moves on only after a success; the loop ends once the read position reaches size.
    at = parcel.readPosition();
  }
  json.endArray();
}

// Statuses without a name of their own come out as their decimal number, which tells more than the
// word UNKNOWN.
std::string statusWord(status_t status) {
  const char* name = statusName(status);
  return strcmp(name, "UNKNOWN") == 0 ? std::to_string(status) : name;
}

std::string printedParcel(const uint8_t* bytes, size_t size) {
  class Capture final : public TextOutput {
   public:
    // May be called many times for one parcel; the pieces are joined by length and need no
    // terminator.
    void put(const char* text, size_t length) override { text_.append(text, length); }
    std::string text_;
  };
  Parcel parcel;
  Capture capture;
  // Rendering reads the bytes only: no reference in them is taken or followed.
  if (parcel.setBytes(bytes, size) != OK) return "Parcel(?)";
  parcel.print(capture);
  return capture.text_;
}

std::string isoTime(int64_t us) {
  tm parts{};
  // For -1 this gives second -1 and, below, -1 + 1000000 = 999999 microseconds: 23:59:59.999999 on
  // the last day of 1969.
  const int64_t seconds = floorDiv(us, 1000000);
  if (!brokenDown(seconds, false, &parts)) return "?";
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026-12.
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", parts.tm_year + 1900,
           parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
           static_cast<long long>(us - seconds * 1000000));
  return text;
}

std::string isoTimeMs(int64_t ms) {
  std::string text = isoTime(ms * 1000);
  // The microseconds' last three digits are 0: "...00.123000Z" loses them.
  return text.size() > 4 ? text.substr(0, text.size() - 4) + "Z" : text;
}

// Uses the local time zone without naming it, and drops the milliseconds by rounding down, before
// 1970 too.
std::string localDateTime(int64_t ms) {
  tm parts{};
  if (!brokenDown(floorDiv(ms, 1000), true, &parts)) return "?";
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900,
           parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

std::string localTimeOfDay(int64_t us) {
  tm parts{};
  const int64_t seconds = floorDiv(us, 1000000);
  if (!brokenDown(seconds, true, &parts)) return "?";
  char text[32];
  // The fraction is cut, not rounded: 999999 microseconds print as .999 and cannot spill into a
  // fourth digit.
  snprintf(text, sizeof text, "%02d:%02d:%02d.%03lld", parts.tm_hour, parts.tm_min, parts.tm_sec,
           static_cast<long long>((us - seconds * 1000000) / 1000));
  return text;
}

}  // namespace zyvel::ctl
