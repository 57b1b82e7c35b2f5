// Quoting outside values (paths, names) for trace lines and messages.
#pragma once

#include <string>
#include <string_view>

namespace tembic {

// `text` in double quotes with quotes, backslashes and control characters
// escaped.
std::string quoted_text(std::string_view text);

}  // namespace tembic
