// Case conversion of the `convert` transform: the seven letter cases of
// `StringCase` (config/records/transformation.h) over UTF-8 text, with the
// identifier styles cutting the text into words at the `Separator` characters
// and, when asked, where the letter case changes. Case mappings are the full
// Unicode ones (ß upper-cases to SS, a final capital sigma lower-cases to ς).
// Pure functions: no state, never fail, safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/records/transformation.h"

namespace tembic {

// `text` converted to `to_case`. `separators` matters only for camelCase,
// snakeCase, kebabCase and pascalCase: absent means every delimiter and case
// changes; present, only the listed ones (an empty list keeps the text as one
// word). Ill-formed UTF-8 is carried through unchanged.
std::string convert_case(std::string_view text, StringCase to_case,
                         const std::optional<std::vector<Separator>>& separators);

// The words the identifier styles see: non-empty slices of `text`, in order.
// Exposed for tests; convert_case is the interface.
std::vector<std::string_view> split_words(std::string_view text,
                                          const std::optional<std::vector<Separator>>& separators);

// The full Unicode mappings over a whole text (lower-casing applies the
// Final_Sigma rule), and capitalizing: the first code point upper-cased, the
// rest copied.
std::string lower_case_text(std::string_view text);
std::string upper_case_text(std::string_view text);
std::string capitalize_text(std::string_view text);

}  // namespace tembic
