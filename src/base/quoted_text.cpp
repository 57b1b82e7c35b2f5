#include "base/quoted_text.h"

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

std::string quoted_bytes(std::string_view bytes) {
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t at = i;
    const char32_t c = next_scalar_lossy(bytes, i);
    // U+FFFD stands for an ill-formed sequence unless the bytes spell it.
    if (c != 0xFFFD || bytes.substr(at, i - at) == "\xEF\xBF\xBD") {
      append_escaped(out, c, '"');
      continue;
    }
    for (std::size_t j = at; j < i; ++j) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\x{%02x}", static_cast<unsigned>(static_cast<unsigned char>(bytes[j])));
      out += buf;
    }
  }
  out += '"';
  return out;
}

}  // namespace tembic
