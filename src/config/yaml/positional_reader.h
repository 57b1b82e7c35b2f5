// Readers of positional rules (`nthChild`) and source ranges (`range`) from
// buffered values. The Complex form of `nthChild`, a range and a position
// ignore unrecognised keys; a range and a position also take a two-element
// sequence.
#pragma once

#include "base/result.h"
#include "config/records/serializable_range.h"
#include "config/records/serializable_rule.h"
#include "config/yaml/buffered_value.h"
#include "config/yaml/yaml_read_error.h"

namespace tembic {

// NthChildSimple, then Complex; "data did not match any variant of untagged
// enum SerializableNthChild" when neither reads.
Result<SerializableNthChild, YamlReadError> de_nth_child_content_ref(const BufferedValue& v);
// A non-negative integer, then a formula text.
Result<NthChildSimple, YamlReadError> de_nth_child_simple_content_ref(const BufferedValue& v);
Result<NthChildComplex, YamlReadError> de_nth_child_complex_content_ref(const BufferedValue& v);

Result<SerializableRange, YamlReadError> de_range_content_ref(const BufferedValue& v);
Result<SerializablePosition, YamlReadError> de_position_content_ref(const BufferedValue& v);

}  // namespace tembic
