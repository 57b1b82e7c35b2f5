// Readers of rule objects and relations from buffered values.
//
// A rule object on its own is a map (or a positional sequence of up to 13
// values) of the thirteen rule keys; unrecognised keys are refused, every key
// refuses null ("Maybe field cannot be null."). A relation holds the rule
// keys flat beside its own `stopBy` and `field`; there unrecognised and
// integer keys are ignored, and errors of `stopBy`, `field` and key kinds
// come before any error of the rule keys. Values are only as deep as their
// producer allowed (128 levels for YAML), which bounds the recursion here.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/records/serializable_rule.h"
#include "config/yaml/buffered_value.h"
#include "config/yaml/content_reader.h"
#include "config/yaml/yaml_read_error.h"

namespace tembic {

// A rule object: map or sequence form.
Result<SerializableRule, YamlReadError> de_rule_content_ref(const BufferedValue& v);
// A rule object in the map form only (a `stopBy` rule).
Result<SerializableRule, YamlReadError> de_rule_map_content_ref(const BufferedValue& v);
// A sequence of rule objects ("invalid type: {}, expected a sequence").
Result<std::vector<SerializableRule>, YamlReadError> de_rule_list_content_ref(const BufferedValue& v);
// A relation ("invalid type: {}, expected struct Relation" unless a map).
Result<Relation, YamlReadError> de_relation_content_ref(const BufferedValue& v);
// A `stopBy` value: "neighbor", "end" or a rule object map.
Result<StopBy, YamlReadError> de_stop_by_content_ref(const BufferedValue& v);

// The rule written flat among other keys (the rule of a relation): takes
// each unused entry whose key names a rule field, in document order; other
// entries are left alone.
Result<SerializableRule, YamlReadError> de_flat_rule_content_ref(FlatEntries& rest);

// Reads the value of rule field `index` (0 to 12) into `rule`: null is
// refused, a value marked present unwrapped.
Status<YamlReadError> de_rule_field_value_ref(SerializableRule& rule, std::size_t index,
                                              const BufferedValue& value);

// The field index of a rule key given as text, or "unknown field `{}`,
// expected one of `pattern`, ...".
Result<std::size_t, YamlReadError> rule_field_from_str(std::string_view key);

// A relation's own keys; anything else belongs to its rule.
enum class RelationField : uint8_t { StopBy, Field, Other };
RelationField relation_field_from_str(std::string_view key);

// The field index of a `Complex` positional rule key: "position" 0,
// "ofRule" 1, "reverse" 2, anything else 3 (ignored).
std::size_t nth_child_field_from_str(std::string_view key);

}  // namespace tembic
