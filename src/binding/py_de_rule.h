// Rule records from Python values: rules, relations and their `stopBy`, the
// multi-form fields (`pattern`, `nthChild`, `matches`), ranges and positions,
// transformations and rule configurations, with the keys and spellings of
// the rule documents.
//
// A rule read straight from a Python object takes its values as they are; a
// field with several forms (and every key of a relation that is not its own)
// is first copied into a BufferedValue and read by the buffered readers the
// rule-document reader uses as well (config/yaml), which try the forms in
// their fixed order and report only "data did not match any variant of
// untagged enum {}" when none fits. Keys are compared exactly. Every reader
// stops at its first error and returns nothing partial.
#pragma once

#include <Python.h>

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "binding/py_de_error.h"
#include "config/records/named_map.h"
#include "config/records/rule_core.h"
#include "config/records/serializable_rule.h"
#include "config/records/transformation.h"
#include "config/yaml/buffered_value.h"

namespace tembic::py {

// A rule from a dataclass instance, dict or Mapping with the thirteen rule
// keys; an unknown key is refused, a None value is "Maybe field cannot be
// null.".
PyDe<SerializableRule> py_de_rule_pyobj(PyObject* obj);
// A list of rules (`all`, `any`): a sequence, else a set or frozenset.
PyDe<std::vector<SerializableRule>> py_de_rule_list_pyobj(PyObject* obj);

// A relation: `stopBy` and `field` read directly; every other key buffered
// and set aside, then the relation's rule read from what was set aside
// (unknown keys there are ignored).
PyDe<Relation> py_de_relation_pyobj(PyObject* obj);
// `stopBy`: "neighbor", "end", or a rule mapping.
PyDe<StopBy> py_stop_by_any(PyObject* obj);
// The text forms of `stopBy` ("unknown variant `{}`, expected `neighbor`,
// `end` or a rule object" for any other text).
PyDe<StopBy> py_stop_by_from_str(std::string_view text);
// The rule part of a relation from its set-aside entries: takes each entry
// whose key is a text or UTF-8 byte string naming a rule field, in order;
// every other entry is left alone.
PyDe<SerializableRule> py_de_rule_flat_content(std::span<const BufferedValue::Entry> entries);

// The `Maybe` fields with several forms, read from a Python object (None is
// "Maybe field cannot be null.").
PyDe<PatternStyle> py_de_maybe_pattern_pyobj(PyObject* obj);
PyDe<SerializableMatches> py_de_maybe_matches_pyobj(PyObject* obj);
PyDe<SerializableNthChild> py_de_maybe_nth_child_pyobj(PyObject* obj);
// `range`: a mapping with "start" and "end" positions (other keys skipped).
PyDe<SerializableRange> py_de_maybe_range_pyobj(PyObject* obj);
// A position: a mapping with "line" (required) and "column" (None absent).
PyDe<SerializablePosition> py_de_position_pyobj(PyObject* obj);

// One transformation: the text form, else a one-entry map from `substring`,
// `replace`, `convert` or `rewrite` to the record; otherwise "data did not
// match any variant of untagged enum Transformation".
PyDe<Transformation> py_de_transformation_pyobj(PyObject* obj);

// `constraints` and `utils`: None absent, else name (a str) to rule.
PyDe<std::optional<NamedMap<SerializableRule>>> py_de_rule_map_pyobj(PyObject* obj);
// `transform`: None absent, else name (a str) to transformation.
PyDe<std::optional<NamedMap<Transformation>>> py_de_transform_map_pyobj(PyObject* obj);

// A rule configuration: `rule` (required), `constraints`, `utils`,
// `transform`; other keys ignored unread.
PyDe<SerializableRuleCore> py_de_matcher_config_pyobj(PyObject* obj);

}  // namespace tembic::py
