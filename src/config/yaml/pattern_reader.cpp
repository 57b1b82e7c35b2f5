// Pattern styles, strictness and utility references from buffered values.
#include "config/yaml/pattern_reader.h"

#include <utility>

#include "config/yaml/content_reader.h"
#include "config/yaml/rule_reader.h"

namespace tembic {

using K = BufferedValue::Kind;

// A text settles the choice at once, so the map form is tried only for other kinds. The errors of
// both attempts are dropped: a map with a misspelt key fails inside the map reader, yet the caller
// sees just the untagged mismatch.
Result<PatternStyle, YamlReadError> de_pattern_style_content_ref(const BufferedValue& v) {
  if (auto text = de_string_content_ref(v); text.ok()) return PatternStyle(std::move(text).value());
  if (auto ctx = de_contextual_pattern_content_ref(v); ctx.ok()) return PatternStyle(std::move(ctx).value());
  return fail(yaml_untagged_mismatch("PatternStyle"));
}

// The kind is checked before the walk because each_record_field_ref reads entries() and expects a
// map.
Result<ContextualPattern, YamlReadError> de_contextual_pattern_content_ref(const BufferedValue& v) {
  if (v.kind() != K::Map) return fail(yaml_invalid_type_ref(v, "struct variant PatternStyle::Contextual"));
  ContextualPattern out;
  auto seen = each_record_field_ref(
      v, kContextualPatternFields, /*refuse_unknown=*/true,
      [&](std::size_t i, const BufferedValue& value) -> Status<YamlReadError> {
        // The case numbers are positions in kContextualPatternFields, so that list and this switch
        // must change together.
        switch (i) {
          case 0: return store(out.context, de_string_content_ref(value));
          case 1: return store(out.selector, de_opt_string_content_ref(value));
          default: return store_optional(out.strictness, value, de_strictness_content_ref);
        }
      });
  if (!seen.ok()) return fail(std::move(seen).error());
  // A null `context` does not get this far: the text reader refuses it during the walk. Only an
  // absent key is reported here.
  if (!seen->has(0)) return fail(yaml_missing_field("context"));
  return out;
}

Result<PatternStrictness, YamlReadError> de_strictness_content_ref(const BufferedValue& v) {
  auto index = de_unit_variant_ref(v, kPatternStrictnessNames);
  if (!index.ok()) return fail(std::move(index).error());
  // The cast relies on kPatternStrictnessNames listing the names in the order of the enumerators'
  // values.
  return static_cast<PatternStrictness>(*index);
}

Result<PatternStrictness, YamlReadError> strictness_from_str(std::string_view name) {
  if (auto s = pattern_strictness_from_name(name)) return *s;
  return fail(yaml_unknown_variant(name, kPatternStrictnessNames));
}

Result<UtilityCall, YamlReadError> de_matches_call_content_ref(const BufferedValue& v) {
  // Two free maps nested: the outer one is keyed by utility, the inner by argument, and each inner
  // value is read as a full rule. An empty map is accepted at both levels.
  return de_free_map_ref<UtilityArguments>(v, [](const BufferedValue& args) {
    return de_free_map_ref<SerializableRule>(args, de_rule_content_ref);
  });
}

Result<SerializableMatches, YamlReadError> de_serializable_matches_content_ref(const BufferedValue& v) {
  if (auto id = de_string_content_ref(v); id.ok()) return SerializableMatches(std::move(id).value());
  if (auto call = de_matches_call_content_ref(v); call.ok())
    return SerializableMatches(std::move(call).value());
  return fail(yaml_untagged_mismatch("SerializableMatches"));
}

}  // namespace tembic
