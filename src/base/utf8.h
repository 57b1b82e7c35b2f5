// UTF-8 helpers shared by every layer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tembic {

// Whether `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar.
void append_utf8(std::string& out, char32_t c);

// The scalar at byte `i` of `bytes` (i < size), advancing `i` past it. An
// ill-formed sequence gives U+FFFD and is passed over as one part: the longest
// start of a well-formed sequence there, at least one byte.
char32_t next_scalar_lossy(std::string_view bytes, std::size_t& i);

// `bytes` as text, each ill-formed sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace tembic
