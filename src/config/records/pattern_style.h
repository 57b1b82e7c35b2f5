// PatternStyle: the value of a rule's `pattern`, either a pattern text or a
// contextual pattern (a larger piece of code plus a selector naming the node
// kind within it that is the actual pattern), with an optional strictness.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tembic {

// How strictly a pattern matches; absent means the matcher's default. The
// numeric values are the written index form and line up with the matcher's
// own strictness enumeration.
enum class PatternStrictness : uint8_t {
  Cst = 0,
  Smart = 1,
  Ast = 2,
  Relaxed = 3,
  Signature = 4,
  Template = 5,
};

// Written names, in value order.
inline constexpr std::array<std::string_view, 6> kPatternStrictnessNames = {
    "cst", "smart", "ast", "relaxed", "signature", "template"};

// The strictness written as `name` (exact, case-sensitive), or none.
std::optional<PatternStrictness> pattern_strictness_from_name(std::string_view name);

// The `Contextual` form: fields in declared order.
struct ContextualPattern {
  std::string context;
  std::optional<std::string> selector;
  std::optional<PatternStrictness> strictness;
};

// Index 0: the pattern text; index 1: the contextual form.
using PatternStyle = std::variant<std::string, ContextualPattern>;

// Field names of the contextual form, in declared order.
inline constexpr std::array<std::string_view, 3> kContextualPatternFields = {"context", "selector",
                                                                             "strictness"};

}  // namespace tembic
