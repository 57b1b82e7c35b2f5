// The encoder directory's JSON texts read into the JSON library's document,
// keeping the reader's own error text (the library's non-throwing parse
// gives none).
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tembic {

// Arrays and objects nested deeper than this are refused while parsing,
// before the nesting costs memory; the encoder's files nest a few levels.
inline constexpr std::size_t kMaxJsonDepth = 128;

// The document of `text` (strict: nothing but white space may follow it),
// or the reader's text of the first syntax error, or "nesting deeper than
// 128 levels".
Result<nlohmann::json> parse_json_document(std::string_view text);

}  // namespace tembic
