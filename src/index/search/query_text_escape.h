// How a query text is quoted inside a result line: one rule for every line
// that repeats a user's query.
#pragma once

#include <string>
#include <string_view>

namespace tembic {

// Appends `text` between double quotes: a backslash before `"` and `\`;
// \n, \r and \t; every other character of the general categories C or Z but
// the ASCII space as \u{hex} (lower-case code point); the rest as it is. An
// ill-formed UTF-8 sequence shows as U+FFFD.
void append_quoted_query_text(std::string& out, std::string_view text);

}  // namespace tembic
