// Glob matching of ignore-file patterns against slash-separated paths: "*" and
// "?" never cross a "/", "[...]" classes (with "!" or "^" negation, ranges and
// "[:name:]" classes), "\" escapes, and "**" as a whole path component
// ("**/x", "x/**", "a/**/b") matching any number of components.
#pragma once

#include <string_view>

namespace tembic {

// Whether `text` matches `pattern` in full. A malformed pattern (an unclosed
// class, a trailing "\") matches nothing.
bool ignore_glob_match(std::string_view pattern, std::string_view text);

}  // namespace tembic
