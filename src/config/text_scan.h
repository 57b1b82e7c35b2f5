// Character-level scanning shared by the selector and position parsers:
// decoding UTF-8 one scalar at a time and the Unicode White_Space property.
#pragma once

#include <cstddef>
#include <string_view>

namespace tembic {

// The scalar at `i`, advancing `i` past it; a malformed sequence gives U+FFFD
// and advances one byte.
char32_t next_scalar(std::string_view text, size_t& i);

// The Unicode White_Space property (a fixed set of 25 code points).
bool is_white_space(char32_t c);

}  // namespace tembic
