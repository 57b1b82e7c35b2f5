/*
 * Writes text into result lines in two ways. The quoted form decodes characters and escapes them;
 * the line form works on raw bytes, so ill-formed input is copied, not replaced.
 */
#include "index/search/query_text_escape.h"

#include <unicode/uchar.h>

#include <cstdio>

#include "base/quoted_text.h"
#include "base/utf8.h"

namespace tembic {

namespace {

// General categories C (control, format, surrogate, private use,
// unassigned) and Z (space, line and paragraph separators).
bool is_other_or_separator(char32_t c) {
  constexpr uint32_t kMask = U_GC_C_MASK | U_GC_Z_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & kMask) != 0;
}

}  // namespace

void append_quoted_query_text(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const char32_t c = next_scalar_lossy(text, i);
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t' && is_other_or_separator(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      append_escaped(out, c, '"');
    }
  }
  out += '"';
}

void append_line_text(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // The comparison must be unsigned: where char is signed, bytes from 0x80 up would be negative
    // and count as control characters.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) {
      // Skips the LF of a CR LF pair, so the pair gives one space.
      if (b == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += ' ';
    } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      ++i;  // U+0080 to U+009F
      out += ' ';
    } else if (b == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      // With the loop's own step this passes all three bytes of the separator.
      i += 2;  // U+2028, U+2029
      out += ' ';
    } else {
      out += text[i];
    }
  }
}

}  // namespace tembic
