// How texts are written into result lines: a user's query quoted, and a
// node's name, path or signature kept to its one line.
#pragma once

#include <string>
#include <string_view>

namespace tembic {

// Appends `text` between double quotes: a backslash before `"` and `\`;
// \n, \r and \t; every other character of the general categories C or Z but
// the ASCII space as \u{hex} (lower-case code point); the rest as it is. An
// ill-formed UTF-8 sequence shows as U+FFFD.
void append_quoted_query_text(std::string& out, std::string_view text);

// Appends `text` with each line break (LF, CR, CR LF, U+2028, U+2029) and
// each other control character (general category Cc) written as one space,
// so a text that holds a line break never splits its line; every other byte
// as it is.
void append_line_text(std::string& out, std::string_view text);

}  // namespace tembic
