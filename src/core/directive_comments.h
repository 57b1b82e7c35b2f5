// The text a C or C++ parser reads: block comments that sit inside a
// preprocessor directive with more of the directive after them become
// spaces. C replaces every comment by white space before it runs directives,
// but the grammar's token for a directive's argument stops at "/*", so the
// rest of a multi-line macro would parse as code and wreck the definitions
// after it. Only one-line comments are masked, so byte offsets and rows stay
// as they are; the parsed root keeps the original text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tembic {

// The masked copy of `text`, or nothing when no comment needs masking. Pure;
// linear in the text.
std::optional<std::string> mask_directive_comments(std::string_view text);

}  // namespace tembic
