// Readers of pattern styles, strictness and utility references from
// buffered values. PatternStyle and SerializableMatches are untagged: the
// text form is tried first, then the map form, and a value fitting neither
// gives only "data did not match any variant of untagged enum {}".
#pragma once

#include <string_view>

#include "base/result.h"
#include "config/records/pattern_style.h"
#include "config/records/serializable_rule.h"
#include "config/yaml/buffered_value.h"
#include "config/yaml/yaml_read_error.h"

namespace tembic {

Result<PatternStyle, YamlReadError> de_pattern_style_content_ref(const BufferedValue& v);
// The `Contextual` form: a map of `context` (required text), `selector`
// (optional text) and `strictness` (optional); other keys are refused.
Result<ContextualPattern, YamlReadError> de_contextual_pattern_content_ref(const BufferedValue& v);
// A strictness: its name, or a one-entry map from the name (or index) to null.
Result<PatternStrictness, YamlReadError> de_strictness_content_ref(const BufferedValue& v);
// A strictness name, or "unknown variant `{}`, expected one of `cst`, ...".
Result<PatternStrictness, YamlReadError> strictness_from_str(std::string_view name);

Result<SerializableMatches, YamlReadError> de_serializable_matches_content_ref(const BufferedValue& v);
// The utility-call form: utility name to a map of argument name to rule.
Result<UtilityCall, YamlReadError> de_matches_call_content_ref(const BufferedValue& v);

}  // namespace tembic
