// UTF-8 helpers shared by every layer.
#pragma once

#include <string>
#include <string_view>

namespace tembic {

// Whether `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of a Unicode scalar.
void append_utf8(std::string& out, char32_t c);

}  // namespace tembic
