// SPDX-License-Identifier: MIT
// A strict JSON reader for the tests: what the tools print is parsed, never only compared as
// text. Strings keep their UTF-16 code units, so that an escaped lone surrogate is seen as one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zyvel::test {

class JsonValue {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

  // The document in `text`, which must hold one value and nothing else but white space; null
  // with *error set when it is not JSON (RFC 8259), invalid UTF-8 included.
  static std::unique_ptr<JsonValue> parse(const std::string& text, std::string* error);

  Type type() const { return type_; }
  bool isNull() const { return type_ == Type::kNull; }
  bool boolean() const { return boolean_; }
  double number() const { return number_; }
  // The number's text as written, for integers beyond a double.
  const std::string& numberText() const { return text_; }
  const std::u16string& units() const { return units_; }
  // The string as UTF-8; a lone surrogate as U+FFFD.
  std::string str() const;
  size_t size() const { return type_ == Type::kObject ? members_.size() : items_.size(); }
  const JsonValue& operator[](size_t index) const;
  // The member `key`; a null value when there is none.
  const JsonValue& operator[](const std::string& key) const;
  bool has(const std::string& key) const { return members_.count(key) != 0; }
  // The member names in the order they were written.
  const std::vector<std::string>& keys() const { return order_; }

 private:
  friend class JsonReader;
  Type type_ = Type::kNull;
  bool boolean_ = false;
  double number_ = 0;
  std::string text_;
  std::u16string units_;
  std::vector<JsonValue> items_;
  std::map<std::string, JsonValue> members_;
  std::vector<std::string> order_;
};

// One JSON document per line of `text`; an empty list with *error set when a line is not one.
std::vector<JsonValue> parseJsonLines(const std::string& text, std::string* error);

}  // namespace zyvel::test
