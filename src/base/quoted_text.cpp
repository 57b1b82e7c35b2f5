#include "base/quoted_text.h"

#include <unicode/utf8.h>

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

std::string escape_non_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  constexpr char kHex[] = "0123456789abcdef";
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto n = static_cast<int64_t>(bytes.size());
  std::string out;
  out.reserve(bytes.size() + 16);
  for (int64_t i = 0; i < n;) {
    const int64_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c >= 0) {
      out.append(bytes.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      continue;
    }
    for (int64_t k = start; k < i; ++k) {
      out += "\\x{";
      out += kHex[s[k] >> 4];
      out += kHex[s[k] & 0xF];
      out += '}';
    }
  }
  return out;
}

}  // namespace tembic
