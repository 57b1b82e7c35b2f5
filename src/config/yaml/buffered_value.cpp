// BufferedValue phrases and renderings.
#include "config/yaml/buffered_value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/quoted_text.h"
#include "base/utf8.h"

namespace tembic {

std::string render_quoted_text(std::string_view text) {
  std::string out = "\"";
  // The loop header has no increment: next_scalar_lossy must move `i` past the scalar it reads, or
  // the loop would not end.
  for (std::size_t i = 0; i < text.size();) append_escaped(out, next_scalar_lossy(text, i), '"', true);
  out += '"';
  return out;
}

std::string render_float(double f) {
  // Non-finite values leave first, because the layout below relies on finding an 'e' and an
  // exponent in the digits.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  // The shortest digits that read back exactly, then laid out without an
  // exponent: 1e39 is written as 1 followed by 39 zeros.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view s(buf, res.ptr - buf);
  std::string out;
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  // Splits "d.ddde+XX" into bare digits and an exponent; 1.5 gives "1.5e+00", so digits "15" and
  // point 1.
  std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  const int point = std::stoi(std::string(s.substr(e + 1))) + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  // The point lies before, after or inside the digits. 0.001 has digits "1" and point -2, giving
  // "0." + "00" + "1"; 1e39 has point 40, giving 39 zeros and ".0"; 1.5 is cut after one digit.
  // Zero has point 1 and becomes "0.0".
  if (point <= 0) {
    out += "0." + std::string(-point, '0') + digits;
  } else if (point >= n) {
    out += digits + std::string(point - n, '0') + ".0";
  } else {
    out += digits.substr(0, point) + "." + digits.substr(point);
  }
  return out;
}

// Scalars show their value, while containers, bytes and wrappers show only their kind, so messages
// stay short for large trees. Integer width is not shown.
std::string content_unexpected(const BufferedValue& v) {
  using K = BufferedValue::Kind;
  switch (v.kind()) {
    case K::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case K::UInt: return "integer `" + std::to_string(v.as_uint()) + "`";
    case K::Int: return "integer `" + std::to_string(v.as_int()) + "`";
    case K::Float: return "floating point `" + render_float(v.as_float()) + "`";
    case K::Char: {
      std::string out = "character `";
      append_utf8(out, v.as_char());
      return out + "`";
    }
    case K::String: return "string " + render_quoted_text(v.as_text());
    case K::Bytes: return "byte array";
    case K::None:
    case K::Some: return "Option value";
    case K::Unit: return "unit value";
    case K::Newtype: return "newtype struct";
    case K::Seq: return "sequence";
    case K::Map: return "map";
  }
  // Reached only if the kind is none of the enumerators; the switch has no default, so compilers
  // can warn when a new kind lacks a phrase.
  return "unit value";
}

}  // namespace tembic
