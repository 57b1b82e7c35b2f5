/*
 * Turns a JSON description into native query records and hands them to the converters the index
 * functions use, so tests can exercise record shapes without an index. record_to_py reads the
 * arguments and parses the JSON, convert picks the record kind, and small builders fill the native
 * structs field by field. A malformed description throws a JSON exception that unwinds to
 * record_to_py and becomes ValueError, while a converter's failure becomes RuntimeError.
 * fail_after sets the hook that makes later conversions fail.
 */
#include "binding/py_records_debug.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "binding/py_args.h"
#include "binding/py_frame.h"
#include "binding/py_records.h"
#include "binding/test_hooks.h"

namespace tembic::py {

namespace {

using nlohmann::json;

// ---- native records from their JSON description ---------------------------

template <class T>
std::optional<T> opt_field(const json& o, const char* key) {
  // A missing key and an explicit null both give nullopt, whereas a value of the wrong type throws
  // from get.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

// Fields read with value fall back only when the key is missing; an explicit null there throws a
// type error, unlike the opt_field ones, where null means unset. An empty object therefore gives
// id 0, empty texts, class "source" and unset degrees.
NodeView node_of(const json& o) {
  NodeView v;
  v.id = o.value("id", uint64_t{0});
  v.external_id = opt_field<std::string>(o, "external_id");
  v.name = o.value("name", "");
  v.kind = o.value("kind", "");
  v.path = o.value("path", "");
  v.exported = o.value("exported", false);
  // A span that is present needs both elements: [3, 9] sets start 3 and end 9, while [3] throws
  // out_of_range from at(1). Without the key the record keeps the span it starts with.
  if (auto span = o.find("span"); span != o.end()) {
    v.span_start = span->at(0).get<uint32_t>();
    v.span_end = span->at(1).get<uint32_t>();
  }
  v.signature = o.value("signature", "");
  v.class_ = o.value("class", "source");
  v.in_degree = opt_field<uint64_t>(o, "in_degree");
  v.out_degree = opt_field<uint64_t>(o, "out_degree");
  return v;
}

// A number, or one of the texts "nan", "inf" and "-inf".
float score_of(const json& s) {
  if (s.is_number()) return s.get<float>();
  const std::string text = s.get<std::string>();
  if (text == "nan") return std::numeric_limits<float>::quiet_NaN();
  return text == "-inf" ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
}

SearchHit hit_of(const json& o) {
  SearchHit h;
  h.node = node_of(o.at("node"));
  h.score = score_of(o.value("score", json(0.0)));
  for (const json& c : o.value("channels", json::array()))
    h.provenance.push_back({opt_field<uint64_t>(c, "phrase"), c.at("channel").get<std::string>(),
                            c.at("rank").get<uint64_t>()});
  return h;
}

template <class T, class F>
std::vector<T> list_of_specs(const json& a, F&& one) {
  std::vector<T> out;
  for (const json& item : a) out.push_back(one(item));
  return out;
}

FeatureTally tally_of(const json& o) {
  FeatureTally t;
  t.queries = o.value("queries", uint64_t{0});
  t.meanOff = o.value("meanOff", 0.0);
  t.meanOn = o.value("meanOn", 0.0);
  t.wins = o.value("wins", uint64_t{0});
  t.losses = o.value("losses", uint64_t{0});
  t.verdict = opt_field<bool>(o, "verdict");
  return t;
}

TuneReport tune_of(const json& o) {
  TuneReport r;
  r.labelled = o.value("labelled", uint64_t{0});
  r.encoderPresent = o.value("encoderPresent", false);
  r.reranker = tally_of(o.value("reranker", json::object()));
  r.bm25 = tally_of(o.value("bm25", json::object()));
  r.dense = tally_of(o.value("dense", json::object()));
  r.densePresent = o.value("densePresent", false);
  r.wroteEncoder = opt_field<std::string>(o, "wroteEncoder");
  r.wroteBm25 = opt_field<bool>(o, "wroteBm25");
  r.wroteDense = opt_field<bool>(o, "wroteDense");
  return r;
}

RelatedRow related_of(const json& o) {
  RelatedRow r;
  r.node = node_of(o.at("node"));
  r.grade = o.value("grade", "");
  r.similarity = opt_field<uint8_t>(o, "similarity");
  return r;
}

ReachStep step_of(const json& o) {
  ReachStep s;
  s.node = node_of(o.at("node"));
  s.flow_exprs = o.value("flow_exprs", std::vector<std::string>{});
  s.depth = o.value("depth", uint32_t{0});
  s.via = o.value("via", uint64_t{0});
  s.relation = o.value("relation", "");
  s.grade = o.value("grade", "");
  s.edge_direction = o.value("edge_direction", "");
  return s;
}

WhyEvidence why_of(const json& o) {
  WhyEvidence e;
  e.from = o.value("from", uint64_t{0});
  // An absent or null "to" stays unset, which keeps evidence without a target distinct from a
  // target whose id is 0.
  e.to = opt_field<uint64_t>(o, "to");
  e.relation = o.value("relation", "");
  e.outcome = o.value("outcome", "");
  e.grade = o.value("grade", "");
  e.reason = o.value("reason", "");
  e.candidates = o.value("candidates", uint32_t{0});
  if (auto span = o.find("span"); span != o.end()) {
    e.span_start = span->at(0).get<uint32_t>();
    e.span_end = span->at(1).get<uint32_t>();
  }
  return e;
}

// {"outcome": "no-match" | "ambiguous" | "hits", "records": [...]}.
template <class Row, class F>
std::variant<NoMatch, AmbiguousSelector, SelectorHits<Row>> outcome_of(const json& o, F&& row) {
  // Records are nodes for "ambiguous" and Row for "hits"; for "no-match" they are dropped. For
  // example {"outcome": "ambiguous", "records": [{"id": 7}]} gives an AmbiguousSelector with one
  // NodeView of id 7, whichever Row was asked for.
  const std::string kind = o.at("outcome").get<std::string>();
  const json records = o.value("records", json::array());
  if (kind == "no-match") return NoMatch{};
  if (kind == "ambiguous") return AmbiguousSelector{list_of_specs<NodeView>(records, node_of)};
  return SelectorHits<Row>{list_of_specs<Row>(records, row)};
}

// ---- the functions ----------------------------------------------------------

// The converted records, or null with the error set (a conversion failure
// already as the serialize error).
PyObject* convert(std::string_view kind, const json& spec) {
  // In each branch the native records are complete before the converter is called, so a JSON
  // exception cannot unwind past a half-made Python object.
  PyObject* out = nullptr;
  if (kind == "node") {
    out = node_view_to_dict(node_of(spec));
  } else if (kind == "nodes") {
    // Returns directly because node_views_to_list has already raised the serialize error; passing
    // its null through serialized would put the "serialize record: " prefix on twice.
    return node_views_to_list(list_of_specs<NodeView>(spec, node_of));
  } else if (kind == "hits") {
    out = search_hits_to_list(list_of_specs<SearchHit>(spec, hit_of));
  } else if (kind == "ranked") {
    RankedResult r;
    r.fused = list_of_specs<SearchHit>(spec.at("fused"), hit_of);
    // Null leaves reranked at its default; without the check it would become an assigned empty
    // list. The key itself has to be present, since at throws otherwise.
    if (const json& re = spec.at("reranked"); !re.is_null()) r.reranked = list_of_specs<SearchHit>(re, hit_of);
    out = ranked_result_to_dict(r, opt_field<std::string>(spec, "encoderStatus"),
                                spec.value("warmStatus", std::vector<std::string>{}));
  } else if (kind == "tune") {
    out = tune_report_to_dict(tune_of(spec));
  } else if (kind == "related") {
    out = related_outcome_to_dict(outcome_of<RelatedRow>(spec, related_of));
  } else if (kind == "reach") {
    out = reach_outcome_to_dict(outcome_of<ReachStep>(spec, step_of));
  } else if (kind == "why") {
    out = why_evidence_to_list(list_of_specs<WhyEvidence>(spec, why_of));
  } else {
    PyErr_Format(PyExc_ValueError, "unknown kind '%s'", std::string(kind).c_str());
    return nullptr;
  }
  return serialized(out);
}

PyObject* record_to_py(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"kind", "spec"};
  static const Signature kSig = {"_record_to_py", kParams, 2};
  PyObject* arg[2];
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  std::string_view kind, spec_text;
  if (!read_text(arg[0], "kind", kind) || !read_text(arg[1], "spec", spec_text)) return nullptr;
  json spec = json::parse(spec_text, nullptr, false);
  if (spec.is_discarded()) {
    PyErr_SetString(PyExc_ValueError, "spec is not JSON");
    return nullptr;
  }
  // The builders report missing keys and wrong types by throwing, and a C++ exception must not
  // cross into the interpreter's C code.
  try {
    return convert(kind, spec);
  } catch (const json::exception& e) {
    PyErr_Format(PyExc_ValueError, "bad spec: %s", e.what());
    return nullptr;
  }
}

PyObject* fail_after(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"n"};
  static const Signature kSig = {"_fail_record_object_after", kParams, 1};
  PyObject* arg[1];
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  long long n = PyLong_AsLongLong(arg[0]);
  // PyLong_AsLongLong returns -1 both for an error and for a real -1, so only the pending
  // exception tells them apart; a plain -1 goes on to the hook and disarms it.
  if (n == -1 && PyErr_Occurred()) return nullptr;
  set_record_failure_test_hook(n);
  Py_RETURN_NONE;
}

// Function objects made from this definition keep a pointer to it, so it has static storage. The
// docstring's head up to "--" is what inspect reads as the signature.
PyMethodDef kRecordToPyDef = {"_record_to_py", as_args_method<record_to_py>(), METH_VARARGS | METH_KEYWORDS,
                              "_record_to_py($module, kind, spec)\n--\n\nInternal, for tests: converts "
                              "native records described by `spec`."};

PyMethodDef kFailAfterDef = {"_fail_record_object_after", as_args_method<fail_after>(),
                             METH_VARARGS | METH_KEYWORDS,
                             "_fail_record_object_after($module, n)\n--\n\nInternal, for tests: fails the n-th "
                             "object the result converters create (negative: never)."};

}  // namespace

PyMethodDef* record_to_py_def() { return &kRecordToPyDef; }
PyMethodDef* fail_record_object_after_def() { return &kFailAfterDef; }

}  // namespace tembic::py
