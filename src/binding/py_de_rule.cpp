/*
 * Reads rules, relations and whole configurations from Python objects into the records of the
 * config code. Rules, relations and ranges are walked directly, key by key, while values with
 * several possible forms are first buffered and then given to the content readers of the YAML
 * side. Rules and relations call each other as deep as the input nests. Errors travel as return
 * values, and the first one ends the whole read, so no partly filled record is returned.
 */
#include "binding/py_de_rule.h"

#include <array>
#include <string>
#include <utility>

#include "binding/py_de_content.h"
#include "binding/py_de_value.h"
#include "config/yaml/content_reader.h"
#include "config/yaml/pattern_reader.h"
#include "config/yaml/positional_reader.h"
#include "config/yaml/rule_reader.h"
#include "config/yaml/transform_reader.h"

namespace tembic::py {

namespace {

// The "expected" half of the messages with which py_stop_by_any refuses a value.
constexpr std::string_view kStopByExpected = "`neighbor`, `end` or a rule object";

// The error for an explicit None in a field that may be left out but may not be None.
PyObjectDeError maybe_null() { return from_read_error(yaml_maybe_null()); }

// Moves a read value into its field, or passes the error on and leaves the field as it was.
template <class T>
PyDeStatus store(Maybe<T>& field, PyDe<T> r) {
  if (!r.ok()) return fail(std::move(r).error());
  field = std::move(r).value();
  return Unit{};
}

// As store, for fields whose type leads back to a rule: a rule cannot contain itself by value, so
// the box supplies the indirection.
template <class T>
PyDeStatus store_boxed(Maybe<Box<T>>& field, PyDe<T> r) {
  if (!r.ok()) return fail(std::move(r).error());
  field = Box<T>(std::move(r).value());
  return Unit{};
}

// Reads the value of rule field `index` straight from a Python object.
PyDeStatus read_rule_field(SerializableRule& rule, std::size_t index, PyObject* value) {
  // Tested before the switch, so None is refused alike for each rule field, including those whose
  // reader has no test of its own.
  if (value == Py_None) return fail(maybe_null());
  // The case numbers are the indexes that rule_field_from_str returns, so a change to the order of
  // the fields must be made here too.
  switch (index) {
    case 0: return store(rule.pattern, py_de_maybe_pattern_pyobj(value));
    case 1: return store(rule.kind, py_de_string(value));
    case 2: return store(rule.regex, py_de_string(value));
    case 3: return store(rule.nthChild, py_de_maybe_nth_child_pyobj(value));
    case 4: return store(rule.range, py_de_maybe_range_pyobj(value));
    case 5: return store_boxed(rule.inside, py_de_relation_pyobj(value));
    case 6: return store_boxed(rule.has, py_de_relation_pyobj(value));
    case 7: return store_boxed(rule.precedes, py_de_relation_pyobj(value));
    case 8: return store_boxed(rule.follows, py_de_relation_pyobj(value));
    case 9: return store(rule.all, py_de_rule_list_pyobj(value));
    case 10: return store(rule.any, py_de_rule_list_pyobj(value));
    case 11: return store_boxed(rule.not_, py_de_rule_pyobj(value));
    case 12: return store(rule.matches, py_de_maybe_matches_pyobj(value));
    default: break;
  }
  return fail(pyobject_de_error_custom("rule field index out of range (invariant)"));
}

// Buffers a Maybe field with several forms and reads it with `read`.
template <class T, class F>
PyDe<T> read_buffered_maybe(PyObject* obj, F&& read) {
  // Only a None that is the whole value is refused here; one nested deeper is left to the content
  // reader.
  if (obj == Py_None) return fail(maybe_null());
  auto content = py_pyobj_to_content(obj);
  if (!content.ok()) return fail(std::move(content).error());
  // The buffer is local, so the result of `read` must own its data and not refer into it.
  return from_read(read(*content));
}

PyDeStatus mark(FieldsSeen& seen, std::size_t index) {
  auto s = seen.mark(index);
  if (!s.ok()) return fail(from_read_error(std::move(s).error()));
  return Unit{};
}

}  // namespace

PyDe<SerializableRule> py_de_rule_pyobj(PyObject* obj) {
  // Nested rules come back through this function, and nothing else in it would stop a dict that
  // holds itself under `not`. A failed guard leaves a Python exception pending, which fetch takes
  // over.
  NestingGuard nest;
  if (!nest.ok()) return fail(PyObjectDeError::fetch());
  auto access = py_mapping_access(obj);
  if (!access.ok()) return fail(std::move(access).error());
  SerializableRule rule;
  FieldsSeen seen(kSerializableRuleFields);
  for (;;) {
    auto key = access->next_key();
    if (!key.ok()) return fail(std::move(key).error());
    if (!*key) break;
    auto name = py_field_key(key->get());
    if (!name.ok()) return fail(std::move(name).error());
    auto index = from_read(rule_field_from_str(*name));
    if (!index.ok()) return fail(std::move(index).error());
    // The key is checked and marked before its value is requested, so a refused key ends the read
    // without its value being touched.
    if (auto s = mark(seen, *index); !s.ok()) return fail(std::move(s).error());
    auto value = access->next_value();
    if (!value.ok()) return fail(std::move(value).error());
    if (auto s = read_rule_field(rule, *index, value->get()); !s.ok()) return fail(std::move(s).error());
  }
  // An empty mapping arrives here directly and gives a rule with no field set; that is no error at
  // this level.
  return rule;
}

// One bad item discards the whole list. An empty sequence gives an empty list, which the caller
// stores as a set field, distinct from one never given.
PyDe<std::vector<SerializableRule>> py_de_rule_list_pyobj(PyObject* obj) {
  NestingGuard nest;
  if (!nest.ok()) return fail(PyObjectDeError::fetch());
  auto access = py_open_sequence_reader(obj);
  if (!access.ok()) return fail(std::move(access).error());
  std::vector<SerializableRule> rules;
  for (;;) {
    auto item = access->next();
    if (!item.ok()) return fail(std::move(item).error());
    if (!*item) break;
    auto rule = py_de_rule_pyobj(item->get());
    if (!rule.ok()) return fail(std::move(rule).error());
    rules.push_back(std::move(rule).value());
  }
  return rules;
}

// Reads a rule from entries that are already buffered, as a relation collects them. The values are
// no longer Python objects, so the fields go through de_rule_field_value_ref and not through
// read_rule_field.
PyDe<SerializableRule> py_de_rule_flat_content(std::span<const BufferedValue::Entry> entries) {
  FlatEntries flat;
  for (const auto& entry : entries) flat.keep(entry);
  SerializableRule rule;
  auto s = flat.take(kSerializableRuleFields, [&](std::size_t index, const BufferedValue& value) {
    return de_rule_field_value_ref(rule, index, value);
  });
  if (!s.ok()) return fail(from_read_error(std::move(s).error()));
  return rule;
}

// A relation mixes its own keys with those of its rule. From {"kind": "x", "stopBy": "end"},
// stopBy is read on the spot, kind is put aside in `rest`, and after the loop `rest` becomes the
// rule with kind "x".
PyDe<Relation> py_de_relation_pyobj(PyObject* obj) {
  NestingGuard nest;
  if (!nest.ok()) return fail(PyObjectDeError::fetch());
  auto access = py_mapping_access(obj);
  if (!access.ok()) return fail(std::move(access).error());
  Relation relation;
  bool seen_stop_by = false;
  bool seen_field = false;
  std::vector<BufferedValue::Entry> rest;
  for (;;) {
    auto key = access->next_key();
    if (!key.ok()) return fail(std::move(key).error());
    if (!*key) break;
    auto name = py_field_key(key->get());
    if (!name.ok()) return fail(std::move(name).error());
    switch (relation_field_from_str(*name)) {
      case RelationField::StopBy: {
        // A dict cannot repeat a key, but another kind of Mapping may yield one twice.
        if (seen_stop_by) return fail(from_read_error(yaml_duplicate_field("stopBy")));
        seen_stop_by = true;
        auto value = access->next_value();
        if (!value.ok()) return fail(std::move(value).error());
        auto stop_by = py_stop_by_any(value->get());
        if (!stop_by.ok()) return fail(std::move(stop_by).error());
        relation.stopBy = std::move(stop_by).value();
        break;
      }
      case RelationField::Field: {
        if (seen_field) return fail(from_read_error(yaml_duplicate_field("field")));
        seen_field = true;
        auto value = access->next_value();
        if (!value.ok()) return fail(std::move(value).error());
        // None leaves the field unset, though it still counts as seen. For stopBy, by contrast,
        // None is refused.
        if (value->get() == Py_None) break;
        auto text = py_de_string(value->get());
        if (!text.ok()) return fail(std::move(text).error());
        relation.field = std::move(text).value();
        break;
      }
      case RelationField::Other: {
        // The name gets its own string because the entry in `rest` outlives this key. Whether it
        // is a rule field is not checked until after the loop, so a bad stopBy further on is
        // reported before an unknown key.
        std::string key_text(*name);
        auto value = access->next_value();
        if (!value.ok()) return fail(std::move(value).error());
        auto content = py_pyobj_to_content(value->get());
        if (!content.ok()) return fail(std::move(content).error());
        rest.emplace_back(BufferedValue::string(std::move(key_text)), std::move(content).value());
        break;
      }
    }
  }
  auto rule = py_de_rule_flat_content(rest);
  if (!rule.ok()) return fail(std::move(rule).error());
  relation.rule = std::move(rule).value();
  return relation;
}

// Wraps the text as a buffered value so that the accepted words and the error messages stay with
// the content reader.
PyDe<StopBy> py_stop_by_from_str(std::string_view text) {
  return from_read(de_stop_by_content_ref(BufferedValue::string(std::string(text))));
}

// Accepts a text or anything that reads as a rule, and refuses other values with a description of
// what was found. The order of the tests matters, since several Python types would pass more than
// one of them.
PyDe<StopBy> py_stop_by_any(PyObject* obj) {
  auto refuse = [](const std::string& description) {
    return fail(from_read_error(yaml_invalid_type(description, kStopByExpected)));
  };
  auto as_rule = [](PyObject* o) -> PyDe<StopBy> {
    auto rule = py_de_rule_pyobj(o);
    if (!rule.ok()) return fail(std::move(rule).error());
    return StopBy(Box<SerializableRule>(std::move(rule).value()));
  };
  if (obj == Py_None) return refuse("unit value");
  // bool is a subclass of int, so it must be tested first, or True would be described as an
  // integer.
  if (Py_IS_TYPE(obj, &PyBool_Type)) return refuse(obj == Py_True ? "boolean `true`" : "boolean `false`");
  if (PyLong_Check(obj)) {
    auto v = py_classify_int(obj);
    if (!v.ok()) return fail(std::move(v).error());
    return refuse(describe_int(*v));
  }
  if (PyList_Check(obj) || PyTuple_Check(obj)) return refuse("sequence");
  if (PyDict_Check(obj)) return as_rule(obj);
  // str, bytes and bytearray all count as abstract sequences, so they are handled before
  // is_abc_sequence is asked; otherwise "end" would be refused as a sequence.
  if (PyUnicode_Check(obj)) {
    auto text = py_de_string_view(obj);
    if (!text.ok()) return fail(std::move(text).error());
    return py_stop_by_from_str(*text);
  }
  if (PyBytes_Check(obj) || PyByteArray_Check(obj)) return refuse("byte array");
  if (PyFloat_Check(obj)) {
    double d = PyFloat_AsDouble(obj);
    // -1.0 is both the failure value and a valid float, so only a pending exception tells them
    // apart.
    if (d == -1.0 && PyErr_Occurred()) return fail(PyObjectDeError::fetch());
    return refuse(content_unexpected(BufferedValue::floating(d)));
  }
  // Sets are not abstract sequences and need a test of their own to be described as one.
  if (PyAnySet_Check(obj)) return refuse("sequence");
  auto sequence = is_abc_sequence(obj);
  if (!sequence.ok()) return fail(std::move(sequence).error());
  if (*sequence) return refuse("sequence");
  auto mapping = is_abc_mapping(obj);
  if (!mapping.ok()) return fail(std::move(mapping).error());
  // Instances of dataclasses are accepted like mappings, since py_de_rule_pyobj gets either as it
  // is.
  if (*mapping || dataclass_fields_of(obj)) return as_rule(obj);
  PyRef qualname(PyType_GetQualName(Py_TYPE(obj)));
  if (!qualname) {
    PyErr_Clear();
    return fail(pyobject_de_error_unsupported_unknown());
  }
  return fail(pyobject_de_error_unsupported_type(qualname.get()));
}

// A pattern is a text or an object, so it is buffered and the content reader decides between the
// forms.
PyDe<PatternStyle> py_de_maybe_pattern_pyobj(PyObject* obj) {
  return read_buffered_maybe<PatternStyle>(obj, de_pattern_style_content_ref);
}

PyDe<SerializableMatches> py_de_maybe_matches_pyobj(PyObject* obj) {
  return read_buffered_maybe<SerializableMatches>(obj, de_serializable_matches_content_ref);
}

// Covers an integer, a text, or an object with a position and optionally `ofRule` and `reverse`.
PyDe<SerializableNthChild> py_de_maybe_nth_child_pyobj(PyObject* obj) {
  return read_buffered_maybe<SerializableNthChild>(obj, de_nth_child_content_ref);
}

PyDe<SerializablePosition> py_de_position_pyobj(PyObject* obj) {
  SerializablePosition position;
  auto set = [&](std::size_t index, PyObject* value) -> PyDeStatus {
    // A column of None is the same as no column. None for the line gets no such treatment and goes
    // to the integer reader.
    if (index == 1 && value == Py_None) {
      position.column.reset();
      return Unit{};
    }
    auto n = py_de_u64(value);
    if (!n.ok()) return fail(std::move(n).error());
    if (index == 0)
      position.line = *n;
    else
      position.column = *n;
    return Unit{};
  };
  auto seen = py_de_ignoring_record(obj, kSerializablePositionFields, set);
  if (!seen.ok()) return fail(std::move(seen).error());
  // Without this test a missing line would pass unnoticed: {"line": 2} is complete, while
  // {"column": 4} fails here.
  if (!seen->has(0)) return fail(from_read_error(yaml_missing_field("line")));
  return position;
}

PyDe<SerializableRange> py_de_maybe_range_pyobj(PyObject* obj) {
  if (obj == Py_None) return fail(maybe_null());
  SerializableRange range;
  auto set = [&](std::size_t index, PyObject* value) -> PyDeStatus {
    auto position = py_de_position_pyobj(value);
    if (!position.ok()) return fail(std::move(position).error());
    (index == 0 ? range.start : range.end) = *position;
    return Unit{};
  };
  auto seen = py_de_ignoring_record(obj, kSerializableRangeFields, set);
  if (!seen.ok()) return fail(std::move(seen).error());
  // Both ends are required, and start is tested first, so an empty mapping reports `start`.
  if (!seen->has(0)) return fail(from_read_error(yaml_missing_field("start")));
  if (!seen->has(1)) return fail(from_read_error(yaml_missing_field("end")));
  return range;
}

// None is not refused up front, as it is for the rule fields, but buffered and left to the content
// reader.
PyDe<Transformation> py_de_transformation_pyobj(PyObject* obj) {
  auto content = py_pyobj_to_content(obj);
  if (!content.ok()) return fail(std::move(content).error());
  return from_read(de_transformation_content_ref(*content));
}

namespace {

// A name-to-value map of a configuration: None absent; keys read as texts.
template <class V, class F>
PyDe<std::optional<NamedMap<V>>> read_named_map(PyObject* obj, F&& read) {
  // None succeeds here as an absent map, whereas an empty mapping gives a map that is present and
  // empty.
  if (obj == Py_None) return std::optional<NamedMap<V>>();
  NamedMap<V> map;
  auto s = py_de_map_entries(obj, py_de_string, read, [&](std::string name, V item) {
    // A name met again takes the later value.
    map.insert_or_assign(std::move(name), std::move(item));
  });
  if (!s.ok()) return fail(std::move(s).error());
  return std::optional<NamedMap<V>>(std::move(map));
}

}  // namespace

PyDe<std::optional<NamedMap<SerializableRule>>> py_de_rule_map_pyobj(PyObject* obj) {
  return read_named_map<SerializableRule>(obj, py_de_rule_pyobj);
}

PyDe<std::optional<NamedMap<Transformation>>> py_de_transform_map_pyobj(PyObject* obj) {
  return read_named_map<Transformation>(obj, py_de_transformation_pyobj);
}

PyDe<SerializableRuleCore> py_de_matcher_config_pyobj(PyObject* obj) {
  SerializableRuleCore config;
  auto set = [&](std::size_t index, PyObject* value) -> PyDeStatus {
    switch (index) {
      case 0: {
        auto rule = py_de_rule_pyobj(value);
        if (!rule.ok()) return fail(std::move(rule).error());
        config.rule = std::move(rule).value();
        break;
      }
      // Constraints and utils have the same form, a map from name to rule, and differ only in
      // where the result is stored.
      case 1:
      case 2: {
        auto map = py_de_rule_map_pyobj(value);
        if (!map.ok()) return fail(std::move(map).error());
        (index == 1 ? config.constraints : config.utils) = std::move(map).value();
        break;
      }
      default: {
        auto map = py_de_transform_map_pyobj(value);
        if (!map.ok()) return fail(std::move(map).error());
        config.transform = std::move(map).value();
        break;
      }
    }
    return Unit{};
  };
  auto seen = py_de_ignoring_record(obj, kRuleCoreFields, set);
  if (!seen.ok()) return fail(std::move(seen).error());
  // Only the rule is required. This is tested after all values were read, so a bad entry in
  // `utils` is reported before a missing rule.
  if (!seen->has(0)) return fail(from_read_error(yaml_missing_field("rule")));
  return config;
}

}  // namespace tembic::py
