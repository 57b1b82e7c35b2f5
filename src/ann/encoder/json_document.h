// The encoder directory's JSON texts read into the JSON library's document,
// keeping the reader's own error text (the library's non-throwing parse
// gives none).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tembic {

// The document of `text` (strict: nothing but white space may follow it),
// or the reader's text of the first syntax error. The reader and the
// document's destruction are iterative, so deep nesting costs memory in
// proportion to the text, never stack.
Result<nlohmann::json> parse_json_document(std::string_view text);

}  // namespace tembic
