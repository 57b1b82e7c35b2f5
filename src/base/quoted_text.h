// Quoting outside values (paths, names, error texts) for trace lines and
// messages: the one escaping rule of the system.
#pragma once

#include <string>
#include <string_view>

namespace tembic {

// Appends `c` as it stands inside a text quoted by `quote`: backslash escapes
// for `quote`, the backslash, \n, \r, \t and \0, \u{hex} for the other C0
// controls and DEL (and for U+0080 to U+009F too with `c1_controls`); any
// other character as its UTF-8 form.
void append_escaped(std::string& out, char32_t c, char quote, bool c1_controls = false);

// `text` in double quotes, each character escaped as above (C0 controls and
// DEL only); an ill-formed UTF-8 sequence shows as U+FFFD.
std::string quoted_text(std::string_view text);

// As quoted_text, with each byte of an ill-formed UTF-8 sequence shown as
// \x{hex} instead, so bytes that are not text stay visible and the result is
// UTF-8.
std::string quoted_bytes(std::string_view bytes);

// `bytes` with each byte of an ill-formed UTF-8 sequence written as \x{hex}
// (two lower-case digits) and every well-formed character kept as it is: for
// messages and statuses that quote bytes read from outside files, so they are
// always text.
std::string escape_non_utf8(std::string_view bytes);

}  // namespace tembic
