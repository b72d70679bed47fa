// SPDX-License-Identifier: MIT
#include "Json.h"

#include <cstdlib>

namespace zyvel::test {

// Parses JSON by recursive descent and turns the strings it holds back into UTF-8.
// JsonValue::parse() runs document(), which calls value(); that picks a method by the first byte,
// and array() and object() call value() again for what they contain. They share the position at_,
// which only moves forward, and fill the JsonValue they are given directly, as its friend. A
// failure is noted in error and passed up as false, whereupon parse() drops the half-filled tree.
// parseJsonLines() does the same line by line.
class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : text_(text) {}

  bool document(JsonValue* out) {
    space();
    if (!value(out, 0)) return false;
    space();
    // Catches what a method below leaves unread, such as the second digit of "01".
    if (at_ != text_.size()) return fail("more after the value");
    return true;
  }

  std::string error;

 private:
  // Bounds the recursion, and so the stack. The outermost value has depth 0, so 65 nested arrays
  // pass when the innermost is empty, while a value inside it would have depth 65 and fail.
  static constexpr int kMaxDepth = 64;

  bool fail(const std::string& why) {
    // The first reason is kept, with the position where reading stood at that moment.
    if (error.empty()) error = why + " at byte " + std::to_string(at_);
    return false;
  }
  void space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  bool literal(const char* word) {
    const std::string w(word);
    // Near the end compare() sees a shorter piece, so "tru" is simply unequal and nothing is read
    // past the text.
    if (text_.compare(at_, w.size(), w) != 0) return fail("an unknown word");
    at_ += w.size();
    return true;
  }

  bool value(JsonValue* out, int depth) {
    if (depth > kMaxDepth) return fail("nested too deep");
    if (at_ >= text_.size()) return fail("a value missing");
    const char c = text_[at_];
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') {
      out->type_ = JsonValue::Type::kString;
      return string(&out->units_);
    }
    if (c == 't' || c == 'f') {
      out->type_ = JsonValue::Type::kBool;
      out->boolean_ = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      out->type_ = JsonValue::Type::kNull;
      return literal("null");
    }
    // Any other byte ends up here too, and number() rejects it as "not a value".
    return number(out);
  }

  bool number(JsonValue* out) {
    const size_t start = at_;
    auto digits = [&] {
      const size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ > from;
    };
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    // A leading zero stands alone: of "01" only "0" is taken, and the caller stumbles over the
    // "1".
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      return fail("not a value");
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (!digits()) return fail("a fraction without digits");
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digits()) return fail("an exponent without digits");
    }
    out->type_ = JsonValue::Type::kNumber;
    // The text is kept beside the double because 9007199254740993, for one, would be rounded to
    // 9007199254740992.
    out->text_ = text_.substr(start, at_ - start);
    out->number_ = strtod(out->text_.c_str(), nullptr);
    return true;
  }

  bool hex4(unsigned* unit) {
    // Checked once for all four digits, so the loop can read without looking for the end.
    if (at_ + 4 > text_.size()) return fail("a short \\u escape");
    *unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[at_++];
      *unit <<= 4;
      if (h >= '0' && h <= '9') {
        *unit |= static_cast<unsigned>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        *unit |= static_cast<unsigned>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        *unit |= static_cast<unsigned>(h - 'A' + 10);
      } else {
        return fail("a bad \\u escape");
      }
    }
    return true;
  }

  // One UTF-8 character from the text, strictly: shortest forms, no surrogates, at most U+10FFFF.
  bool utf8(std::u16string* out) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text_[i]); };
    const unsigned char lead = byte(at_);
    size_t n = 0;
    char32_t c = 0;
    // C0 and C1 could only start overlong forms, and F5 and above would go beyond U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
      n = 1;
      c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      n = 2;
      c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      n = 3;
      c = lead & 0x07;
    } else {
      return fail("invalid UTF-8");
    }
    for (size_t i = 1; i <= n; ++i) {
      if (at_ + i >= text_.size() || (byte(at_ + i) & 0xC0) != 0x80) return fail("invalid UTF-8");
      // Each following byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      c = c << 6 | (byte(at_ + i) & 0x3F);
    }
    // The smallest character that needs this many bytes. E0 80 80 decodes to 0, below 0x800, and
    // is refused.
    const char32_t least = n == 1 ? 0x80 : n == 2 ? 0x800 : 0x10000;
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return fail("invalid UTF-8");
    at_ += n + 1;
    // Split into a surrogate pair: U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower
    // ten DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(c));
    }
    return true;
  }

  bool string(std::u16string* out) {
    ++at_;  // the opening quote
    for (;;) {
      if (at_ >= text_.size()) return fail("a string without its end");
      const unsigned char c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return fail("a control character in a string");
      if (c >= 0x80) {
        // utf8() moves at_ past the whole character itself.
        if (!utf8(out)) return false;
        continue;
      }
      ++at_;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (at_ >= text_.size()) return fail("an escape without its end");
      const char e = text_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out->push_back(static_cast<char16_t>(e));
          break;
        case 'b':
          out->push_back(u'\b');
          break;
        case 'f':
          out->push_back(u'\f');
          break;
        case 'n':
          out->push_back(u'\n');
          break;
        case 'r':
          out->push_back(u'\r');
          break;
        case 't':
          out->push_back(u'\t');
          break;
        case 'u': {
          unsigned unit = 0;
          if (!hex4(&unit)) return false;
          // Surrogates are not checked for a partner here: a lone one is stored as it is, and
          // str() joins those that form a pair.
          out->push_back(static_cast<char16_t>(unit));
          break;
        }
        default:
          return fail("an unknown escape");
      }
    }
  }

  bool array(JsonValue* out, int depth) {
    out->type_ = JsonValue::Type::kArray;
    ++at_;
    space();
    // Only here may the bracket follow directly. After a comma the loop demands a value, so "[1,]"
    // fails.
    if (at_ < text_.size() && text_[at_] == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      JsonValue item;
      space();
      if (!value(&item, depth + 1)) return false;
      out->items_.push_back(std::move(item));
      space();
      if (at_ >= text_.size()) return fail("an array without its end");
      if (text_[at_] == ']') {
        ++at_;
        return true;
      }
      if (text_[at_++] != ',') return fail("no comma between items");
    }
  }

  bool object(JsonValue* out, int depth) {
    out->type_ = JsonValue::Type::kObject;
    ++at_;
    space();
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      space();
      if (at_ >= text_.size() || text_[at_] != '"') return fail("a member without its name");
      JsonValue name;
      name.type_ = JsonValue::Type::kString;
      if (!string(&name.units_)) return false;
      const std::string key = name.str();
      if (out->members_.count(key) != 0) return fail("a member twice: " + key);
      space();
      if (at_ >= text_.size() || text_[at_++] != ':') return fail("no colon after a name");
      space();
      JsonValue member;
      if (!value(&member, depth + 1)) return false;
      out->members_.emplace(key, std::move(member));
      // members_ is sorted by key, so the written order has to be kept separately.
      out->order_.push_back(key);
      space();
      if (at_ >= text_.size()) return fail("an object without its end");
      if (text_[at_] == '}') {
        ++at_;
        return true;
      }
      if (text_[at_++] != ',') return fail("no comma between members");
    }
  }

  // A reference, not a copy: the text must outlive the reader, as it does in parse().
  const std::string& text_;
  size_t at_ = 0;
};

std::unique_ptr<JsonValue> JsonValue::parse(const std::string& text, std::string* error) {
  auto value = std::make_unique<JsonValue>();
  JsonReader reader(text);
  if (!reader.document(value.get())) {
    if (error != nullptr) *error = reader.error;
    return nullptr;
  }
  return value;
}

std::string JsonValue::str() const {
  std::string out;
  for (size_t i = 0; i < units_.size(); ++i) {
    char32_t c = units_[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units_.size() && units_[i + 1] >= 0xDC00 &&
        units_[i + 1] <= 0xDFFF) {
      // Joins a pair and skips its second half: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (units_[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

const JsonValue& JsonValue::operator[](size_t index) const {
  // A static null value keeps the returned reference valid, so lookups can be chained through
  // missing items or members without a check.
  static const JsonValue none;
  return index < items_.size() ? items_[index] : none;
}

const JsonValue& JsonValue::operator[](const std::string& key) const {
  static const JsonValue none;
  auto it = members_.find(key);
  return it == members_.end() ? none : it->second;
}

std::vector<JsonValue> parseJsonLines(const std::string& text, std::string* error) {
  std::vector<JsonValue> values;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // Each line is parsed by itself, so the byte in an error counts from the start of its line. An
    // empty line between others is an error ("a value missing").
    std::unique_ptr<JsonValue> value = JsonValue::parse(text.substr(at, end - at), error);
    if (!value) return {};
    values.push_back(std::move(*value));
    // Steps over the newline; a last line without one puts at past the end, which stops the loop.
    at = end + 1;
  }
  return values;
}

}  // namespace zyvel::test
