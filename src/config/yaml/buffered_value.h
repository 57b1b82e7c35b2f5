// BufferedValue: the generic value tree a YAML node (or a Python value) is
// copied into before a record with several written forms, flattened fields
// or a tag is read from it. Owns everything it holds; copies are deep.
//
// YAML produces booleans, 64-bit integers, floats, texts, unit (null), none
// (an empty document), sequences and maps (every entry in document order,
// repeated keys included). The other kinds (narrower integers, characters,
// bytes, some, newtype) exist for other producers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tembic {

class BufferedValue {
 public:
  enum class Kind : uint8_t {
    Bool,
    UInt,  // unsigned integer of int_bits() bits
    Int,   // signed integer of int_bits() bits
    Float,
    Char,
    String,
    Bytes,
    None,
    Some,  // one wrapped value
    Unit,  // null
    Newtype,  // one wrapped value
    Seq,
    Map,
  };
  using Entry = std::pair<BufferedValue, BufferedValue>;

  BufferedValue() : kind_(Kind::Unit) {}
  static BufferedValue boolean(bool b) { return BufferedValue(Kind::Bool, 0, b); }
  static BufferedValue uint(uint64_t u, uint8_t bits = 64) { return BufferedValue(Kind::UInt, bits, u); }
  static BufferedValue sint(int64_t i, uint8_t bits = 64) { return BufferedValue(Kind::Int, bits, i); }
  static BufferedValue floating(double f) { return BufferedValue(Kind::Float, 0, f); }
  static BufferedValue character(char32_t c) { return BufferedValue(Kind::Char, 0, c); }
  static BufferedValue string(std::string s) { return BufferedValue(Kind::String, 0, std::move(s)); }
  static BufferedValue bytes(std::string b) { return BufferedValue(Kind::Bytes, 0, std::move(b)); }
  static BufferedValue none() { return BufferedValue(Kind::None, 0, std::monostate{}); }
  static BufferedValue unit() { return BufferedValue(); }
  static BufferedValue some(BufferedValue v) { return wrap(Kind::Some, std::move(v)); }
  static BufferedValue newtype(BufferedValue v) { return wrap(Kind::Newtype, std::move(v)); }
  static BufferedValue seq(std::vector<BufferedValue> items) {
    return BufferedValue(Kind::Seq, 0, std::move(items));
  }
  static BufferedValue map(std::vector<Entry> entries) {
    return BufferedValue(Kind::Map, 0, std::move(entries));
  }

  Kind kind() const { return kind_; }
  // Unit or none: what the readers treat as null.
  bool is_null() const { return kind_ == Kind::Unit || kind_ == Kind::None; }
  bool is_text() const { return kind_ == Kind::String; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_uint() const { return std::get<uint64_t>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  char32_t as_char() const { return std::get<char32_t>(v_); }
  uint8_t int_bits() const { return bits_; }
  // The text of a String, or the raw bytes of Bytes.
  const std::string& as_text() const { return std::get<std::string>(v_); }
  // The wrapped value of Some or Newtype.
  const BufferedValue& inner() const { return std::get<std::vector<BufferedValue>>(v_).front(); }
  const std::vector<BufferedValue>& items() const { return std::get<std::vector<BufferedValue>>(v_); }
  const std::vector<Entry>& entries() const { return std::get<std::vector<Entry>>(v_); }

 private:
  using Storage = std::variant<std::monostate, bool, uint64_t, int64_t, double, char32_t, std::string,
                               std::vector<BufferedValue>, std::vector<Entry>>;
  template <class T>
  BufferedValue(Kind kind, uint8_t bits, T&& value) : kind_(kind), bits_(bits), v_(std::forward<T>(value)) {}
  static BufferedValue wrap(Kind kind, BufferedValue v) {
    std::vector<BufferedValue> one;
    one.push_back(std::move(v));
    return BufferedValue(kind, 0, std::move(one));
  }

  Kind kind_;
  uint8_t bits_ = 0;
  Storage v_;
};

// The phrase that stands for `v` in messages: "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "unit value", "sequence", "map"...
std::string content_unexpected(const BufferedValue& v);

// A float as messages show it: the shortest decimal that reads back as the
// same number, never with an exponent, ".0" appended when it has no decimal
// point; inf, -inf and NaN when not finite.
std::string render_float(double f);

// A text in double quotes with backslash escapes for the quote, the
// backslash and control characters (\n, \r, \t, \0, \u{hex} for others).
std::string render_quoted_text(std::string_view text);

}  // namespace tembic
