/*
 * Turns characters and raw bytes into text that can be shown. Both byte-level functions share one
 * walk that splits the input into well-formed scalars and ill-formed sequences; they differ in
 * what they do with a well-formed scalar, one escaping it and the other copying its source bytes.
 */
#include "base/quoted_text.h"

#include <cstdint>
#include <cstdio>

#include "base/utf8.h"

namespace tembic {

void append_escaped(std::string& out, char32_t c, char quote, bool c1_controls) {
  switch (c) {
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\\': out += "\\\\"; return;
    case '\0': out += "\\0"; return;
    default: break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (c < 0x20 || c == 0x7F || (c1_controls && c >= 0x80 && c <= 0x9F)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out += buf;
    return;
  }
  append_utf8(out, c);
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) append_escaped(out, next_scalar_lossy(text, i), '"');
  out += '"';
  return out;
}

namespace {

// Walks `bytes`, handing each well-formed scalar with its source bytes to
// `on_scalar` and writing each byte of an ill-formed sequence as \x{hh}.
template <class OnScalar>
void escape_ill_formed(std::string& out, std::string_view bytes, OnScalar on_scalar) {
  constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size();) {
    // next_scalar_lossy moves `i` past what it read, so `at` is needed to cut out the source
    // bytes.
    const std::size_t at = i;
    const char32_t c = next_scalar_lossy(bytes, i);
    const std::string_view part = bytes.substr(at, i - at);
    // U+FFFD stands for an ill-formed sequence unless the bytes spell it.
    if (c != 0xFFFD || part == "\xEF\xBF\xBD") {
      on_scalar(c, part);
      continue;
    }
    for (const char b : part) {
      // A plain char may be signed, and a negative value would index outside kHex; byte 0xFF gives
      // \x{ff}.
      const auto u = static_cast<unsigned char>(b);
      out += "\\x{";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
      out += '}';
    }
  }
}

}  // namespace

std::string quoted_bytes(std::string_view bytes) {
  std::string out = "\"";
  escape_ill_formed(out, bytes, [&](char32_t c, std::string_view) { append_escaped(out, c, '"'); });
  out += '"';
  return out;
}

std::string escape_non_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  // Source bytes go in unescaped, so quotes, backslashes and control characters stay as they were.
  escape_ill_formed(out, bytes, [&](char32_t, std::string_view part) { out.append(part); });
  return out;
}

}  // namespace tembic
