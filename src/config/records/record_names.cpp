// Name lookups of the rule records.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "config/records/pattern_style.h"
#include "config/records/serializable_rule.h"
#include "config/records/transformation.h"

namespace tembic {
namespace {

// Turns written names into enumerators or positions by an exact linear search through the constant
// name tables. The index found is itself the result, so each table must list its names in value
// order: "dash" sits at index 1 of kSeparatorNames and becomes Separator::Dash. A name that is not
// listed, the empty one included, gives nullopt.
std::optional<std::size_t> index_of(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return std::nullopt;
}

}  // namespace

std::optional<PatternStrictness> pattern_strictness_from_name(std::string_view name) {
  auto i = index_of(kPatternStrictnessNames, name);
  if (!i) return std::nullopt;
  return static_cast<PatternStrictness>(*i);
}

std::optional<std::size_t> rule_field_index(std::string_view name) {
  return index_of(kSerializableRuleFields, name);
}

std::optional<StringCase> string_case_from_name(std::string_view name) {
  auto i = index_of(kStringCaseNames, name);
  if (!i) return std::nullopt;
  return static_cast<StringCase>(*i);
}

std::optional<Separator> separator_from_name(std::string_view name) {
  auto i = index_of(kSeparatorNames, name);
  if (!i) return std::nullopt;
  return static_cast<Separator>(*i);
}

// The index doubles as the alternative number of TransformRecord, so "convert" gives 2.
std::optional<std::size_t> transform_kind_from_name(std::string_view name) {
  return index_of(kTransformKindNames, name);
}

}  // namespace tembic
