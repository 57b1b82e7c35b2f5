// BufferedValue phrases and renderings.
#include "config/yaml/buffered_value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/utf8.h"

namespace tembic {
namespace {

// Decodes one UTF-8 scalar at `i`; returns its length, or 0 when the bytes
// there are not a well-formed sequence.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len;
  char32_t c;
  if (b < 0x80) {
    out = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    c = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    c = b & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cb & 0x3F);
  }
  if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
      (c >= 0xD800 && c <= 0xDFFF))
    return 0;
  out = c;
  return len;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void append_escaped(std::string& out, char32_t c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case 0: out += "\\0"; return;
    default: break;
  }
  if (is_control(c)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out += buf;
    return;
  }
  append_utf8(out, c);
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t c;
    std::size_t n = decode_utf8(bytes, i, c);
    if (n == 0) {
      append_utf8(out, 0xFFFD);
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string render_quoted_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    std::size_t n = decode_utf8(text, i, c);
    if (n == 0) {
      append_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    append_escaped(out, c);
    i += n;
  }
  out += '"';
  return out;
}

std::string render_float(double f) {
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
  std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  const int point = std::stoi(std::string(s.substr(e + 1))) + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0." + std::string(-point, '0') + digits;
  } else if (point >= n) {
    out += digits + std::string(point - n, '0') + ".0";
  } else {
    out += digits.substr(0, point) + "." + digits.substr(point);
  }
  return out;
}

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
  return "unit value";
}

}  // namespace tembic
