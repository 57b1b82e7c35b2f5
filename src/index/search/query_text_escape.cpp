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

}  // namespace tembic
