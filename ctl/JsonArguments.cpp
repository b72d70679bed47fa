// SPDX-License-Identifier: MIT
// A call's arguments as JSON, read back in the shapes the output writes them: an array of
// {"type": KIND, ...} objects. A small reader of our own, strict and bounded: the whole text is
// at most kMaxJsonArgumentsBytes, nesting at most kMaxJsonDepth deep, UTF-8 valid, and nothing
// follows the array. Each kind is one entry of kKinds: its name, its members and its writer, so
// that a new kind of value is one more line there. Every refusal names the byte where it was
// found; nothing is written to the request until the whole text has been read (a value that the
// request cannot hold may leave those before it written: callers check on a parcel of their own
// first, as they do for argument words).
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "zyvelctl.h"

namespace zyvel::ctl {
namespace {

struct Node {
  enum Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = kNull;
  size_t at = 0;            // the byte it starts at
  bool flag = false;        // kBool
  bool integer = false;     // kNumber: no fraction and no exponent
  std::string number;       // kNumber, as written
  std::u16string text;      // kString
  std::vector<Node> items;  // kArray
  // kObject: its members' names and values, in their order. Two vectors, not one of pairs: a
  // pair may not hold a type still being defined.
  std::vector<std::u16string> names;
  std::vector<Node> values;
};

const char* typeName(Node::Type type) {
  switch (type) {
    case Node::kNull:
      return "null";
    case Node::kBool:
      return "a boolean";
    case Node::kNumber:
      return "a number";
    case Node::kString:
      return "a string";
    case Node::kArray:
      return "an array";
    case Node::kObject:
      return "an object";
  }
  return "?";
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The one array the text holds, or false with error() set.
  bool readDocument(Node* out) {
    skipSpace();
    if (!readValue(out, 0)) return false;
    if (out->type != Node::kArray) return failAt(out->at, "the arguments are an array of values");
    skipSpace();
    if (pos_ != text_.size()) return fail("text after the array");
    return true;
  }
  const std::string& error() const { return error_; }

 private:
  bool failAt(size_t at, std::string_view why) {
    error_ = "--json-args at byte " + std::to_string(at) + ": " + std::string(why);
    return false;
  }
  bool fail(std::string_view why) { return failAt(pos_, why); }

  void skipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return fail("not a JSON value");
    pos_ += word.size();
    return true;
  }

  bool readValue(Node* out, size_t depth) {
    if (depth >= kMaxJsonDepth) return fail("nested too deep");
    out->at = pos_;
    if (pos_ >= text_.size()) return fail("the text ends where a value should be");
    switch (text_[pos_]) {
      case '[':
        out->type = Node::kArray;
        return readArray(out, depth);
      case '{':
        out->type = Node::kObject;
        return readObject(out, depth);
      case '"':
        out->type = Node::kString;
        return readString(&out->text);
      case 't':
        out->type = Node::kBool;
        out->flag = true;
        return literal("true");
      case 'f':
        out->type = Node::kBool;
        return literal("false");
      case 'n':
        out->type = Node::kNull;
        return literal("null");
      default:
        out->type = Node::kNumber;
        return readNumber(out);
    }
  }

  bool readArray(Node* out, size_t depth) {
    ++pos_;
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      Node item;
      skipSpace();
      if (!readValue(&item, depth + 1)) return false;
      out->items.push_back(std::move(item));
      skipSpace();
      if (pos_ >= text_.size()) return fail("the text ends inside an array");
      if (text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (text_[pos_] != ',') return fail("',' or ']' expected");
      ++pos_;
    }
  }

  bool readObject(Node* out, size_t depth) {
    ++pos_;
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      const size_t keyAt = pos_;
      if (pos_ >= text_.size() || text_[pos_] != '"') return fail("a member's name expected");
      std::u16string key;
      if (!readString(&key)) return false;
      for (const std::u16string& name : out->names) {
        if (name == key) return failAt(keyAt, "a member named twice");
      }
      skipSpace();
      if (pos_ >= text_.size() || text_[pos_] != ':') return fail("':' expected");
      ++pos_;
      skipSpace();
      Node value;
      if (!readValue(&value, depth + 1)) return false;
      out->names.push_back(std::move(key));
      out->values.push_back(std::move(value));
      skipSpace();
      if (pos_ >= text_.size()) return fail("the text ends inside an object");
      if (text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (text_[pos_] != ',') return fail("',' or '}' expected");
      ++pos_;
    }
  }

  bool digits() {
    const size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  // JSON's grammar exactly: no '+', no leading zero, no bare '.', no hexadecimal.
  bool readNumber(Node* out) {
    const size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return failAt(start, "not a JSON value");
    }
    out->integer = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      out->integer = false;
      if (!digits()) return fail("a digit expected after '.'");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      out->integer = false;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return fail("a digit expected in the exponent");
    }
    out->number = std::string(text_.substr(start, pos_ - start));
    return true;
  }

  bool hex4(unsigned* unit) {
    if (text_.size() - pos_ < 4) return fail("four hexadecimal digits expected after \\u");
    unsigned value = 0;
    for (size_t i = 0; i < 4; ++i) {
      const char c = text_[pos_ + i];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return failAt(pos_ + i, "a hexadecimal digit expected");
      }
    }
    pos_ += 4;
    *unit = value;
    return true;
  }

  // One UTF-8 character at pos_, checked as strictly as the encoding is defined: no overlong
  // form, no surrogate, nothing past U+10FFFF.
  bool utf8(std::u16string* out) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text_[pos_ + i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    char32_t c = 0;
    char32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, c = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, c = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, c = lead & 0x07, least = 0x10000;
    } else {
      return fail("not UTF-8");
    }
    if (text_.size() - pos_ < length) return fail("not UTF-8");
    for (size_t i = 1; i < length; ++i) {
      if ((byte(i) & 0xC0) != 0x80) return fail("not UTF-8");
      c = (c << 6) | (byte(i) & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return fail("not UTF-8");
    pos_ += length;
    if (c >= 0x10000) {
      out->push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(c));
    }
    return true;
  }

  // A string as UTF-16 units. \uXXXX takes any unit, a lone surrogate too: the output writes one
  // so, and reading it back must give the same units.
  bool readString(std::u16string* out) {
    ++pos_;
    for (;;) {
      if (pos_ >= text_.size()) return fail("the text ends inside a string");
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("a control character in a string (write it as \\u00XX)");
      if (c >= 0x80) {
        if (!utf8(out)) return false;
        continue;
      }
      if (c != '\\') {
        out->push_back(c);
        ++pos_;
        continue;
      }
      if (++pos_ >= text_.size()) return fail("the text ends inside a string");
      const char escape = text_[pos_++];
      static constexpr char kFrom[] = "\"\\/bfnrt";
      static constexpr char16_t kTo[] = u"\"\\/\b\f\n\r\t";
      if (const char* known = escape != '\0' ? strchr(kFrom, escape) : nullptr; known) {
        out->push_back(kTo[known - kFrom]);
      } else if (escape == 'u') {
        unsigned unit = 0;
        if (!hex4(&unit)) return false;
        out->push_back(static_cast<char16_t>(unit));
      } else {
        return failAt(pos_ - 1, "an unknown escape");
      }
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string error_;
};

std::string utf8Of(const std::u16string& units) {
  return std::string(toUtf8(String16(units)).view());
}

// A value's members by name, each looked up once; what a kind leaves unread is refused.
class Members {
 public:
  explicit Members(const Node& object) : object_(object), read_(object.names.size(), false) {}
  const Node* find(std::u16string_view name) {
    for (size_t i = 0; i < object_.names.size(); ++i) {
      if (object_.names[i] == name) {
        read_[i] = true;
        return &object_.values[i];
      }
    }
    return nullptr;
  }
  // The first member nobody asked for: its index, or -1.
  ptrdiff_t unread() const {
    for (size_t i = 0; i < read_.size(); ++i) {
      if (!read_[i]) return static_cast<ptrdiff_t>(i);
    }
    return -1;
  }

 private:
  const Node& object_;
  std::vector<bool> read_;
};

// A value's writer: the request gains the value, or *error says why not.
using Writer = bool (*)(Parcel* request, const Node& value, std::string* error);

bool parseInteger(const std::string& text, int64_t low, int64_t high, int64_t* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long value = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size() || value < low || value > high) return false;
  *out = value;
  return true;
}

std::string written(status_t status, const char* what) {
  return std::string("the request cannot hold this ") + what + ": " + statusText(status);
}

bool writeI32(Parcel* request, const Node& value, std::string* error) {
  int64_t number = 0;
  if (value.type != Node::kNumber || !value.integer ||
      !parseInteger(value.number, INT32_MIN, INT32_MAX, &number)) {
    *error = "an i32's value is a whole number from -2147483648 to 2147483647";
    return false;
  }
  if (status_t status = request->writeInt32(static_cast<int32_t>(number)); status != OK) {
    *error = written(status, "i32");
    return false;
  }
  return true;
}

// As a string, as the output writes it: 64 bits are more than a JSON number keeps in many readers.
bool writeI64(Parcel* request, const Node& value, std::string* error) {
  int64_t number = 0;
  const std::string text = value.type == Node::kString ? utf8Of(value.text) : std::string();
  // strtoll would take leading space or '+'; the output writes neither.
  const bool plain = !text.empty() && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9'));
  if (!plain || !parseInteger(text, INT64_MIN, INT64_MAX, &number)) {
    *error =
        "an i64's value is a string of a whole number from -9223372036854775808 to "
        "9223372036854775807";
    return false;
  }
  if (status_t status = request->writeInt64(number); status != OK) {
    *error = written(status, "i64");
    return false;
  }
  return true;
}

bool writeS16(Parcel* request, const Node& value, std::string* error) {
  if (value.type != Node::kString) {
    *error = std::string("an s16's value is a string, not ") + typeName(value.type);
    return false;
  }
  if (status_t status = request->writeString16(String16(value.text)); status != OK) {
    *error = written(status, "string");
    return false;
  }
  return true;
}

bool writeToken(Parcel* request, const Node& value, std::string* error) {
  if (value.type != Node::kString) {
    *error = std::string("a token's value is a string, not ") + typeName(value.type);
    return false;
  }
  if (status_t status = request->writeInterfaceToken(String16(value.text)); status != OK) {
    *error = written(status, "token");
    return false;
  }
  return true;
}

bool writeNull(Parcel* request, const Node&, std::string* error) {
  if (status_t status = request->writeStrongVorrel(nullptr); status != OK) {
    *error = written(status, "null");
    return false;
  }
  return true;
}

// A value of the other kinds, read as the word and its operand would be: the same strict
// reading, the same request.
bool writeAsWord(Parcel* request, const char* word, const std::string& operand, const char* what,
                 std::string* error) {
  const char* words[] = {word, operand.c_str()};
  const CallArguments read = readCallArguments(words, ArgumentWordSet::kEveryKind);
  if (read.values.size() != 1 || read.values[0].refusal.reason != Refusal::kNone) {
    *error = displayText(String16(operand.data(), operand.size())) + " is not " + what;
    return false;
  }
  if (status_t status = writeArgumentValue(*request, read.values[0]); status != OK) {
    const int cause = errno;
    *error = read.values[0].kind == ArgumentValue::kFd && status != TOO_LARGE
                 ? "cannot open " + displayText(String16(operand.data(), operand.size())) + ": " +
                       strerror(cause)
                 : written(status, word);
    return false;
  }
  return true;
}

bool writeBool(Parcel* request, const Node& value, std::string* error) {
  if (value.type != Node::kBool) {
    *error = std::string("a bool's value is true or false, not ") + typeName(value.type);
    return false;
  }
  if (status_t status = request->writeBool(value.flag); status != OK) {
    *error = written(status, "bool");
    return false;
  }
  return true;
}

// A number as written, or the string the output writes for NaN and the infinities.
bool writeF64(Parcel* request, const Node& value, std::string* error) {
  const std::string text = value.type == Node::kString ? utf8Of(value.text) : std::string();
  const bool named = text == "nan" || text == "inf" || text == "-inf";
  if (value.type != Node::kNumber && !named) {
    *error = "an f64's value is a number, or the string nan, inf or -inf";
    return false;
  }
  return writeAsWord(request, "f64", named ? text : value.number, "a number a double holds", error);
}

bool writeBytes(Parcel* request, const Node& value, std::string* error) {
  if (value.type != Node::kString) {
    *error =
        std::string("a bytes value is a string of hexadecimal digits, not ") + typeName(value.type);
    return false;
  }
  return writeAsWord(request, "bytes", utf8Of(value.text), "pairs of hexadecimal digits", error);
}

// The output shows a descriptor by its kind alone; to send one, its value names the file.
bool writeFd(Parcel* request, const Node& value, std::string* error) {
  if (value.type != Node::kString || value.text.empty()) {
    *error = "an fd's value is the path of the file to open and pass";
    return false;
  }
  return writeAsWord(request, "fd", utf8Of(value.text), "a path", error);
}

struct Kind {
  const char* type;
  bool hasValue;  // a "value" member, which the writer is given; else none but "type"
  Writer write;   // null: a kind the output shows that cannot be sent
  const char* why;
};

constexpr Kind kKinds[] = {
    {"i32", true, writeI32, nullptr},
    {"i64", true, writeI64, nullptr},
    {"s16", true, writeS16, nullptr},
    {"token", true, writeToken, nullptr},
    {"null", false, writeNull, nullptr},
    {"vorrel", false, nullptr,
     "a reference is the peer's to give: none can be named on a command line, only null"},
    {"bool", true, writeBool, nullptr},
    {"f64", true, writeF64, nullptr},
    {"bytes", true, writeBytes, nullptr},
    {"fd", true, writeFd, nullptr},
    {"undecoded", false, nullptr,
     "\"undecoded\" is what the output shows of a reply it cannot read"},
};

std::string kindList() {
  std::string list;
  for (const Kind& kind : kKinds) {
    if (kind.write == nullptr) continue;
    if (!list.empty()) list += ", ";
    list += kind.type;
  }
  return list;
}

std::string at(size_t offset, std::string_view why) {
  return "--json-args at byte " + std::to_string(offset) + ": " + std::string(why);
}

}  // namespace

bool writeJsonArguments(Parcel* request, std::string_view json, std::string* error) {
  if (json.size() > kMaxJsonArgumentsBytes) {
    *error = "--json-args is " + std::to_string(json.size()) + " bytes, more than the " +
             std::to_string(kMaxJsonArgumentsBytes) + " it may be";
    return false;
  }
  Reader reader(json);
  Node document;
  if (!reader.readDocument(&document)) {
    *error = reader.error();
    return false;
  }
  for (const Node& item : document.items) {
    if (item.type != Node::kObject) {
      *error = at(item.at, "each value is an object {\"type\": ..., ...}");
      return false;
    }
    Members members(item);
    const Node* type = members.find(u"type");
    if (type == nullptr || type->type != Node::kString) {
      *error = at(item.at, "a value needs its \"type\" as a string");
      return false;
    }
    const Kind* kind = nullptr;
    for (const Kind& candidate : kKinds) {
      if (type->text == String16(candidate.type).view()) kind = &candidate;
    }
    if (kind == nullptr) {
      *error = at(type->at,
                  "unknown type " + displayText(String16(type->text)) + " (" + kindList() + ")");
      return false;
    }
    if (kind->write == nullptr) {
      *error = at(type->at, kind->why);
      return false;
    }
    const Node* value = kind->hasValue ? members.find(u"value") : nullptr;
    if (kind->hasValue && value == nullptr) {
      *error = at(item.at, std::string("a value of type ") + kind->type + " needs its \"value\"");
      return false;
    }
    if (const ptrdiff_t extra = members.unread(); extra >= 0) {
      const size_t i = static_cast<size_t>(extra);
      *error = at(item.values[i].at, "a value of type " + std::string(kind->type) +
                                         " has no member " + displayText(String16(item.names[i])));
      return false;
    }
    std::string why;
    if (!kind->write(request, value != nullptr ? *value : item, &why)) {
      *error = at(value != nullptr ? value->at : item.at, why);
      return false;
    }
  }
  return true;
}

}  // namespace zyvel::ctl
