/*
 * Renders records read from Python values as JSON text, so that a test can compare what a reader
 * understood with what it was given. de_read picks a reader by the form text and hands its result
 * to render, which either raises the reader's error or runs the matching JSON function and dumps
 * the outcome. The rule functions call each other recursively, following the shape of the rule. No
 * state is kept between calls.
 */
#include "binding/py_de_debug.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <variant>

#include "binding/py_args.h"
#include "binding/py_de_content.h"
#include "binding/py_de_registration.h"
#include "binding/py_de_rule.h"
#include "binding/py_frame.h"

namespace tembic::py {

namespace {

using nlohmann::json;

// Declared ahead because a rule can sit inside nthChild, a relation or a utility call, and the
// functions for those come before the definition.
json rule_json(const SerializableRule& rule);

// An absent text becomes null, so its key still shows in the output; rule_json instead leaves out
// the key of an unset field.
json opt_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// A bare pattern text gives a JSON string, a contextual one an object. The strictness value is
// used as an index into kPatternStrictnessNames, so that table must keep the order of the enum.
json pattern_json(const PatternStyle& p) {
  if (const auto* text = std::get_if<std::string>(&p)) return *text;
  const auto& c = std::get<ContextualPattern>(p);
  return {{"context", c.context},
          {"selector", opt_text(c.selector)},
          {"strictness", c.strictness ? json(kPatternStrictnessNames[static_cast<size_t>(*c.strictness)])
                                      : json(nullptr)}};
}

json nth_simple_json(const NthChildSimple& s) {
  if (const auto* n = std::get_if<uint64_t>(&s)) return *n;
  return std::get<std::string>(s);
}

json nth_child_json(const SerializableNthChild& n) {
  if (const auto* simple = std::get_if<NthChildSimple>(&n)) return nth_simple_json(*simple);
  const auto& c = std::get<NthChildComplex>(n);
  return {{"position", nth_simple_json(c.position)},
          {"ofRule", c.ofRule ? rule_json(**c.ofRule) : json(nullptr)},
          {"reverse", c.reverse}};
}

json position_json(const SerializablePosition& p) {
  return {{"line", p.line}, {"column", p.column ? json(*p.column) : json(nullptr)}};
}

// stopBy comes out as the text "neighbor" or "end", or as a whole rule object when the relation
// stops at a rule.
json relation_json(const Relation& r) {
  json stop_by;
  if (std::holds_alternative<StopByNeighbor>(r.stopBy))
    stop_by = "neighbor";
  else if (std::holds_alternative<StopByEnd>(r.stopBy))
    stop_by = "end";
  else
    stop_by = rule_json(*std::get<Box<SerializableRule>>(r.stopBy));
  return {{"rule", rule_json(r.rule)}, {"stopBy", stop_by}, {"field", opt_text(r.field)}};
}

json matches_json(const SerializableMatches& m) {
  if (const auto* id = std::get_if<std::string>(&m)) return *id;
  // Starting from an explicit object makes a call without entries print as {} and not as null.
  json out = json::object();
  for (const auto& [name, args] : std::get<UtilityCall>(m)) {
    json a = json::object();
    for (const auto& [arg, rule] : args) a[arg] = rule_json(rule);
    out[name] = a;
  }
  return out;
}

json rules_json(const std::vector<SerializableRule>& rules) {
  json out = json::array();
  for (const auto& r : rules) out.push_back(rule_json(r));
  return out;
}

// Only fields that are set get a key, so a rule with just a kind of "x" gives {"kind":"x"} and an
// empty rule gives {}. Relations and not_ are boxed inside an optional, hence the double
// dereference.
json rule_json(const SerializableRule& r) {
  json out = json::object();
  if (r.pattern) out["pattern"] = pattern_json(*r.pattern);
  if (r.kind) out["kind"] = *r.kind;
  if (r.regex) out["regex"] = *r.regex;
  if (r.nthChild) out["nthChild"] = nth_child_json(*r.nthChild);
  if (r.range) out["range"] = {{"start", position_json(r.range->start)}, {"end", position_json(r.range->end)}};
  if (r.inside) out["inside"] = relation_json(**r.inside);
  if (r.has) out["has"] = relation_json(**r.has);
  if (r.precedes) out["precedes"] = relation_json(**r.precedes);
  if (r.follows) out["follows"] = relation_json(**r.follows);
  if (r.all) out["all"] = rules_json(*r.all);
  if (r.any) out["any"] = rules_json(*r.any);
  if (r.not_) out["not"] = rule_json(**r.not_);
  if (r.matches) out["matches"] = matches_json(*r.matches);
  return out;
}

json opt_i32(const std::optional<int32_t>& n) { return n ? json(*n) : json(nullptr); }

// A record becomes an object whose single key names the variant: a Substring of "$A" from 1 with
// no end gives {"substring":{"endChar":null,"source":"$A","startChar":1}}.
json transformation_json(const Transformation& t) {
  if (const auto* text = std::get_if<std::string>(&t)) return *text;
  const auto& record = std::get<TransformRecord>(t);
  if (const auto* s = std::get_if<Substring>(&record))
    return {{"substring",
             {{"source", s->source}, {"startChar", opt_i32(s->startChar)}, {"endChar", opt_i32(s->endChar)}}}};
  if (const auto* r = std::get_if<Replace>(&record))
    return {{"replace", {{"source", r->source}, {"replace", r->replace.source()}, {"by", r->by}}}};
  if (const auto* c = std::get_if<Convert>(&record)) {
    // Null means no separators were given, while a given but empty list stays [].
    json seps = nullptr;
    if (c->separatedBy) {
      seps = json::array();
      for (Separator s : *c->separatedBy) seps.push_back(kSeparatorNames[static_cast<size_t>(s)]);
    }
    return {{"convert",
             {{"source", c->source},
              {"toCase", kStringCaseNames[static_cast<size_t>(c->toCase)]},
              {"separatedBy", seps}}}};
  }
  // std::get throws for any other alternative, so a further kind of record needs its own branch
  // above this line.
  const auto& w = std::get<Rewrite>(record);
  return {{"rewrite", {{"source", w.source}, {"rewriters", w.rewriters}, {"joinBy", opt_text(w.joinBy)}}}};
}

// An array of pairs is used because json objects sort their keys, which would hide the order of
// the map. An absent map gives null, an empty one [].
template <class V, class F>
json named_map_json(const std::optional<NamedMap<V>>& map, F&& render) {
  if (!map) return nullptr;
  json out = json::array();  // entries in order, as [name, value]
  for (const auto& [name, value] : *map) out.push_back(json::array({name, render(value)}));
  return out;
}

json config_json(const SerializableRuleCore& c) {
  return {{"rule", rule_json(c.rule)},
          {"constraints", named_map_json(c.constraints, rule_json)},
          {"utils", named_map_json(c.utils, rule_json)},
          {"transform", named_map_json(c.transform, transformation_json)}};
}

// Joins the sign letter and the width: 'u' and 8 give "u8".
std::string int_kind(char sign, unsigned bits) {
  std::string out(1, sign);
  out += std::to_string(bits);
  return out;
}

json content_json(const BufferedValue& v) {
  using K = BufferedValue::Kind;
  switch (v.kind()) {
    case K::Bool: return {"bool", v.as_bool()};
    case K::UInt: return {int_kind('u', v.int_bits()), v.as_uint()};
    case K::Int: return {int_kind('i', v.int_bits()), v.as_int()};
    case K::Float: return {"f64", v.as_float()};
    case K::String: return {"str", v.as_text()};
    // Bytes need not be valid UTF-8, so they are listed as numbers. Going through unsigned char
    // keeps 0xFF as 255 and not -1.
    case K::Bytes: {
      json bytes = json::array();
      for (unsigned char c : v.as_text()) bytes.push_back(c);
      return {"bytes", bytes};
    }
    case K::Unit: return json::array({"unit"});
    case K::Seq: {
      json items = json::array();
      for (const auto& item : v.items()) items.push_back(content_json(item));
      return {"seq", items};
    }
    case K::Map: {
      json entries = json::array();
      // json::array is needed here: in plain braces, two pairs that each start with a text are
      // taken for an object. Key "a" with value true must give [["str","a"],["bool",true]], not
      // {"str":"a","bool":true}.
      for (const auto& [key, value] : v.entries())
        entries.push_back(json::array({content_json(key), content_json(value)}));
      return {"map", entries};
    }
    default: return json::array({"other"});
  }
}

json registration_json(const DynamicLangConfigs& configs) {
  json out = json::array();
  for (const auto& [name, c] : configs) {
    json path;
    if (const auto* single = std::get_if<std::string>(&c.library_path))
      path = *single;
    else
      path = std::get<std::map<std::string, std::string>>(c.library_path);
    // Characters are written as code points, so '$' appears as 36.
    auto ch = [](const std::optional<char32_t>& x) {
      return x ? json(static_cast<uint32_t>(*x)) : json(nullptr);
    };
    out.push_back(json::array({name,
                   {{"library_path", path},
                    {"language_symbol", opt_text(c.language_symbol)},
                    {"meta_var_char", ch(c.meta_var_char)},
                    {"expando_char", ch(c.expando_char)},
                    {"extensions", c.extensions}}}));
  }
  return out;
}

// Invalid UTF-8 in a text is replaced during the dump, where the default handler would throw a C++
// exception. The size is passed along, so the text does not depend on a terminator.
template <class T, class F>
PyObject* render(PyDe<T> r, F&& to_json) {
  if (!r.ok()) return pyobject_de_error_into_exception(std::move(r).error());
  std::string text = to_json(*r).dump(-1, ' ', false, json::error_handler_t::replace);
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* de_read(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"value", "form"};
  static const Signature kSig = {"_de_read", kParams, 2};
  PyObject* arg[2];
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  std::string_view form;
  if (!read_text(arg[1], "form", form)) return nullptr;
  PyObject* value = arg[0];
  if (form == "rule") return render(py_de_rule_pyobj(value), rule_json);
  if (form == "config") return render(py_de_matcher_config_pyobj(value), config_json);
  if (form == "content") return render(py_pyobj_to_content(value), content_json);
  // This reader works on a buffered value, so there are two steps that can fail, and both raise
  // their error in the same way.
  if (form == "usize") {
    auto content = py_pyobj_to_content(value);
    if (!content.ok()) return pyobject_de_error_into_exception(std::move(content).error());
    return render(py_de_usize_content_ref(*content), [](uint64_t n) { return json(n); });
  }
  if (form == "registration") return render(de_dynamic_lang_registrations_pyobj(value), registration_json);
  // The copy supplies the terminating zero that %s needs and a string_view does not promise.
  PyErr_Format(PyExc_ValueError, "unknown form '%s'", std::string(form).c_str());
  return nullptr;
}

PyMethodDef kDef = {"_de_read", as_args_method<de_read>(), METH_VARARGS | METH_KEYWORDS,
                    "_de_read($module, value, form)\n--\n\nInternal, for tests: reads `value` with one of the "
                    "readers of Python values and returns the record as JSON text."};

}  // namespace

// The definition is static because Python keeps the pointer to it for as long as the function
// object lives.
PyMethodDef* de_read_def() { return &kDef; }

}  // namespace tembic::py
