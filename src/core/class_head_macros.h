// The text a C++ parser reads: macro words between `class`, `struct` or
// `union` and the name of a definition (`class API Widget : Base {`,
// `struct ALIGNED(8) S {`) become spaces. The grammar has no rule for such a
// word, takes it for the name and wrecks the whole definition; with the
// words blanked the head parses as the class it is, named by its last
// identifier before the base list or body. Only words written as macros are
// blanked (capitals, digits and underscores, or a word followed by a
// parenthesised argument list), so a declaration with a braced initialiser
// (`struct Point p{1, 2};`) stays as it is. Byte offsets and rows do not
// move; the parsed root keeps the original text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tembic {

// The masked copy of `text`, or nothing when no head carries a macro word.
// Pure; linear in the text.
std::optional<std::string> mask_class_head_macros(std::string_view text);

}  // namespace tembic
