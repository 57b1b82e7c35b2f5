#include "binding/py_records.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "binding/py_frame.h"

namespace tembic::py {

using nlohmann::json;

namespace {

// ---- object creation, with the test's failure point ----------------------

int64_t g_fail_countdown = -1;

// True, with MemoryError set, when the armed countdown reaches this point.
bool injected_failure() {
  if (g_fail_countdown < 0) return false;
  if (g_fail_countdown-- > 0) return false;
  PyErr_NoMemory();
  return true;
}

template <class F>
PyObject* made(F&& make) {
  return injected_failure() ? nullptr : make();
}

PyObject* new_text(std::string_view s) {
  return made([&] { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); });
}
PyObject* new_u64(uint64_t v) {
  return made([&] { return PyLong_FromUnsignedLongLong(v); });
}
PyObject* new_i64(int64_t v) {
  return made([&] { return PyLong_FromLongLong(v); });
}
PyObject* new_float(double v) {
  return made([&] { return PyFloat_FromDouble(v); });
}
PyObject* new_bool(bool v) { return PyBool_FromLong(v ? 1 : 0); }
PyObject* new_none() { return Py_NewRef(Py_None); }
PyObject* new_dict() {
  return made([] { return PyDict_New(); });
}
PyObject* new_list(size_t n) {
  return made([&] { return PyList_New(static_cast<Py_ssize_t>(n)); });
}
PyObject* new_span(uint32_t start, uint32_t end) {
  PyObject* tuple = made([] { return PyTuple_New(2); });
  if (tuple == nullptr) return nullptr;
  PyObject* a = new_u64(start);
  PyObject* b = a == nullptr ? nullptr : new_u64(end);
  if (b == nullptr) {
    Py_XDECREF(a);
    Py_DECREF(tuple);
    return nullptr;
  }
  PyTuple_SetItem(tuple, 0, a);
  PyTuple_SetItem(tuple, 1, b);
  return tuple;
}

template <class T>
PyObject* new_opt_text(const std::optional<T>& s) {
  return s ? new_text(*s) : new_none();
}
PyObject* new_opt_bool(const std::optional<bool>& b) { return b ? new_bool(*b) : new_none(); }

// Inserts `value` (owned; null when its creation failed) under `key`.
bool put(PyObject* dict, const char* key, PyObject* value) {
  if (value == nullptr) return false;
  int rc = injected_failure() ? -1 : PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

// A dict filled by `fill(dict)`, or null with everything released.
template <class F>
PyObject* dict_of(F&& fill) {
  PyObject* dict = new_dict();
  if (dict == nullptr) return nullptr;
  if (!fill(dict)) {
    Py_DECREF(dict);
    return nullptr;
  }
  return dict;
}

// A list of the same length as `items`, filled in order by `convert`.
template <class Seq, class F>
PyObject* list_of(const Seq& items, F&& convert) {
  PyObject* list = new_list(items.size());
  if (list == nullptr) return nullptr;
  Py_ssize_t i = 0;
  for (const auto& item : items) {
    PyObject* obj = convert(item);
    if (obj == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, i++, obj);
  }
  return list;
}

PyObject* channel_rank_to_dict(const ChannelRank& c) {
  return dict_of([&](PyObject* d) {
    return put(d, "channel", new_text(c.channel)) && put(d, "rank", new_u64(c.rank)) &&
           (!c.phrase || put(d, "phrase", new_u64(*c.phrase)));
  });
}

PyObject* search_hit_to_dict(const SearchHit& h) {
  return dict_of([&](PyObject* d) {
    return put_node_view_fields(d, h.node) && put(d, "score", new_float(static_cast<double>(h.score))) &&
           put(d, "channels", list_of(h.provenance, channel_rank_to_dict));
  });
}

PyObject* tally_to_dict(const FeatureTally& t) {
  return dict_of([&](PyObject* d) {
    return put(d, "queries", new_u64(t.queries)) && put(d, "meanOff", new_float(t.meanOff)) &&
           put(d, "meanOn", new_float(t.meanOn)) && put(d, "wins", new_u64(t.wins)) &&
           put(d, "losses", new_u64(t.losses)) && put(d, "verdict", new_opt_bool(t.verdict));
  });
}

PyObject* related_row_to_dict(const RelatedRow& r) {
  return dict_of([&](PyObject* d) {
    return put_node_view_fields(d, r.node) && put(d, "grade", new_text(r.grade)) &&
           (!r.similarity || put(d, "similarity", new_u64(*r.similarity)));
  });
}

PyObject* reach_step_to_dict(const ReachStep& s) {
  return dict_of([&](PyObject* d) {
    return (s.flow_exprs.empty() || put(d, "flow_exprs", list_of(s.flow_exprs, new_text))) &&
           put_node_view_fields(d, s.node) && put(d, "depth", new_u64(s.depth)) && put(d, "via", new_u64(s.via)) &&
           put(d, "relation", new_text(s.relation)) && put(d, "grade", new_text(s.grade)) &&
           put(d, "edge_direction", new_text(s.edge_direction));
  });
}

PyObject* why_row_to_dict(const WhyEvidence& e) {
  return dict_of([&](PyObject* d) {
    return put(d, "from", new_u64(e.from)) && put(d, "to", e.to ? new_u64(*e.to) : new_none()) &&
           put(d, "relation", new_text(e.relation)) && put(d, "outcome", new_text(e.outcome)) &&
           put(d, "grade", new_text(e.grade)) && put(d, "reason", new_text(e.reason)) &&
           put(d, "candidates", new_u64(e.candidates)) && put(d, "span", new_span(e.span_start, e.span_end));
  });
}

// The outcome dict of a selector query whose hits convert by `hits`.
template <class Row, class F>
PyObject* outcome_to_dict(const std::variant<NoMatch, AmbiguousSelector, SelectorHits<Row>>& outcome, F&& hits) {
  return dict_of([&](PyObject* d) {
    if (std::holds_alternative<NoMatch>(outcome))
      return put(d, "outcome", new_text("no-match")) && put(d, "records", new_list(0));
    if (const auto* amb = std::get_if<AmbiguousSelector>(&outcome))
      return put(d, "outcome", new_text("ambiguous")) &&
             put(d, "records", list_of(amb->candidates, node_view_to_dict));
    return put(d, "outcome", new_text("hits")) && put(d, "records", hits(std::get<SelectorHits<Row>>(outcome).rows));
  });
}

// ---- JSON route -----------------------------------------------------------

json channel_rank_json(const ChannelRank& c) {
  json o = json::object();
  o["channel"] = c.channel;
  o["rank"] = c.rank;
  if (c.phrase) o["phrase"] = *c.phrase;
  return o;
}

json score_json(float score) { return std::isfinite(score) ? json(static_cast<double>(score)) : json(nullptr); }

template <class Hit>
json search_hit_json(Hit&& h) {
  json o = json::object();
  put_node_view_fields_json(o, h.node);
  o["score"] = score_json(h.score);
  json channels = json::array();
  for (const ChannelRank& c : h.provenance) channels.push_back(channel_rank_json(c));
  o["channels"] = std::move(channels);
  return o;
}

json tally_json(const FeatureTally& t) {
  json o = json::object();
  o["queries"] = t.queries;
  o["meanOff"] = t.meanOff;
  o["meanOn"] = t.meanOn;
  o["wins"] = t.wins;
  o["losses"] = t.losses;
  o["verdict"] = t.verdict ? json(*t.verdict) : json(nullptr);
  return o;
}

json span_json(uint32_t start, uint32_t end) { return json::array({start, end}); }

template <class T>
json opt_json(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

json related_row_json(RelatedRow&& r) {
  json o = json::object();
  put_node_view_fields_json(o, r.node);
  o["grade"] = std::move(r.grade);
  if (r.similarity) o["similarity"] = static_cast<uint64_t>(*r.similarity);
  return o;
}

json reach_step_json(ReachStep&& s) {
  json o = json::object();
  if (!s.flow_exprs.empty()) o["flow_exprs"] = std::move(s.flow_exprs);
  put_node_view_fields_json(o, s.node);
  o["depth"] = s.depth;
  o["via"] = s.via;
  o["relation"] = std::move(s.relation);
  o["grade"] = std::move(s.grade);
  o["edge_direction"] = std::move(s.edge_direction);
  return o;
}

json why_row_json(const WhyEvidence& e) {
  json o = json::object();
  o["from"] = e.from;
  o["to"] = opt_json(e.to);
  o["relation"] = e.relation;
  o["outcome"] = e.outcome;
  o["grade"] = e.grade;
  o["reason"] = e.reason;
  o["candidates"] = e.candidates;
  o["span"] = span_json(e.span_start, e.span_end);
  return o;
}

template <class Row, class F>
json outcome_into_json(std::variant<NoMatch, AmbiguousSelector, SelectorHits<Row>>&& outcome, F&& hits) {
  json o = json::object();
  if (std::holds_alternative<NoMatch>(outcome)) {
    o["outcome"] = "no-match";
    o["records"] = json::array();
  } else if (auto* amb = std::get_if<AmbiguousSelector>(&outcome)) {
    o["outcome"] = "ambiguous";
    o["records"] = node_views_into_json(std::move(amb->candidates));
  } else {
    o["outcome"] = "hits";
    o["records"] = hits(std::move(std::get<SelectorHits<Row>>(outcome).rows));
  }
  return o;
}

}  // namespace

// ---- direct route ---------------------------------------------------------

bool put_node_view_fields(PyObject* d, const NodeView& v) {
  return put(d, "id", new_u64(v.id)) && put(d, "external_id", new_opt_text(v.external_id)) &&
         put(d, "name", new_text(v.name)) && put(d, "kind", new_text(v.kind)) && put(d, "path", new_text(v.path)) &&
         put(d, "exported", new_bool(v.exported)) && put(d, "span", new_span(v.span_start, v.span_end)) &&
         put(d, "signature", new_text(v.signature)) && put(d, "class", new_text(v.class_)) &&
         (!v.in_degree || put(d, "in_degree", new_u64(*v.in_degree))) &&
         (!v.out_degree || put(d, "out_degree", new_u64(*v.out_degree)));
}

PyObject* node_view_to_dict(const NodeView& view) {
  return dict_of([&](PyObject* d) { return put_node_view_fields(d, view); });
}

PyObject* node_views_to_list(const std::vector<NodeView>& views) {
  PyObject* list = list_of(views, node_view_to_dict);
  return list != nullptr ? list : raise_serialize_error();
}

PyObject* search_hits_to_list(const std::vector<SearchHit>& hits) { return list_of(hits, search_hit_to_dict); }

bool put_fused_hits(PyObject* dict, const std::vector<SearchHit>& fused) {
  return put(dict, "fused", search_hits_to_list(fused));
}

bool put_reranked_hits(PyObject* dict, const std::optional<std::vector<SearchHit>>& reranked) {
  return put(dict, "reranked", reranked ? search_hits_to_list(*reranked) : new_none());
}

PyObject* ranked_result_to_dict(const RankedResult& result, const std::optional<std::string>& encoder_status) {
  return dict_of([&](PyObject* d) {
    return put_fused_hits(d, result.fused) && put_reranked_hits(d, result.reranked) &&
           put(d, "encoderStatus", new_opt_text(encoder_status));
  });
}

bool put_tune_row(PyObject* dict, const char* key, const FeatureTally& tally) {
  return put(dict, key, tally_to_dict(tally));
}

PyObject* tune_report_to_dict(const TuneReport& r) {
  return dict_of([&](PyObject* d) {
    return put(d, "labelled", new_u64(r.labelled)) && put(d, "encoderPresent", new_bool(r.encoderPresent)) &&
           put_tune_row(d, "reranker", r.reranker) && put_tune_row(d, "bm25", r.bm25) &&
           put_tune_row(d, "dense", r.dense) && put(d, "densePresent", new_bool(r.densePresent)) &&
           put(d, "wroteEncoder", new_opt_text(r.wroteEncoder)) && put(d, "wroteBm25", new_opt_bool(r.wroteBm25)) &&
           put(d, "wroteDense", new_opt_bool(r.wroteDense));
  });
}

PyObject* related_rows_to_list(const std::vector<RelatedRow>& rows) { return list_of(rows, related_row_to_dict); }
PyObject* reach_steps_to_list(const std::vector<ReachStep>& steps) { return list_of(steps, reach_step_to_dict); }
PyObject* why_evidence_to_list(const std::vector<WhyEvidence>& rows) { return list_of(rows, why_row_to_dict); }

PyObject* related_outcome_to_dict(const RelatedOutcome& outcome) {
  return outcome_to_dict(outcome, related_rows_to_list);
}

PyObject* reach_outcome_to_dict(const ReachOutcome& outcome) { return outcome_to_dict(outcome, reach_steps_to_list); }

PyObject* raise_serialize_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text;
  if (value != nullptr) {
    if (PyObject* s = PyObject_Str(value)) {
      Py_ssize_t n = 0;
      if (const char* utf8 = PyUnicode_AsUTF8AndSize(s, &n)) text.assign(utf8, static_cast<size_t>(n));
      Py_DECREF(s);
    }
    PyErr_Clear();
    if (text.empty()) text = type_name_of(value);
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  PyErr_SetString(PyExc_RuntimeError, ("serialize record: " + text).c_str());
  return nullptr;
}

// ---- JSON route -------------------------------------------------------------

void put_node_view_fields_json(json& o, const NodeView& v) {
  o["id"] = v.id;
  o["external_id"] = opt_json(v.external_id);
  o["name"] = v.name;
  o["kind"] = v.kind;
  o["path"] = v.path;
  o["exported"] = v.exported;
  o["span"] = span_json(v.span_start, v.span_end);
  o["signature"] = v.signature;
  o["class"] = v.class_;
  if (v.in_degree) o["in_degree"] = *v.in_degree;
  if (v.out_degree) o["out_degree"] = *v.out_degree;
}

json node_view_to_json(const NodeView& view) {
  json o = json::object();
  put_node_view_fields_json(o, view);
  return o;
}

json search_hits_to_json(const std::vector<SearchHit>& hits) {
  json a = json::array();
  for (const SearchHit& h : hits) a.push_back(search_hit_json(h));
  return a;
}

json search_hits_into_json(std::vector<SearchHit>&& hits) {
  json a = search_hits_to_json(hits);
  hits.clear();
  return a;
}

json node_views_into_json(std::vector<NodeView>&& views) {
  json a = json::array();
  for (const NodeView& v : views) a.push_back(node_view_to_json(v));
  views.clear();
  return a;
}

json ranked_result_into_json(RankedResult&& result, std::optional<std::string> encoder_status) {
  json o = json::object();
  o["fused"] = search_hits_into_json(std::move(result.fused));
  o["reranked"] = result.reranked ? search_hits_into_json(std::move(*result.reranked)) : json(nullptr);
  o["encoderStatus"] = opt_json(encoder_status);
  return o;
}

json tune_report_to_json(const TuneReport& r) {
  json o = json::object();
  o["labelled"] = r.labelled;
  o["encoderPresent"] = r.encoderPresent;
  o["reranker"] = tally_json(r.reranker);
  o["bm25"] = tally_json(r.bm25);
  o["dense"] = tally_json(r.dense);
  o["densePresent"] = r.densePresent;
  o["wroteEncoder"] = opt_json(r.wroteEncoder);
  o["wroteBm25"] = opt_json(r.wroteBm25);
  o["wroteDense"] = opt_json(r.wroteDense);
  return o;
}

json related_rows_into_json(std::vector<RelatedRow>&& rows) {
  json a = json::array();
  for (RelatedRow& r : rows) a.push_back(related_row_json(std::move(r)));
  rows.clear();
  return a;
}

json reach_steps_into_json(std::vector<ReachStep>&& steps) {
  json a = json::array();
  for (ReachStep& s : steps) a.push_back(reach_step_json(std::move(s)));
  steps.clear();
  return a;
}

json why_evidence_to_json(const std::vector<WhyEvidence>& rows) {
  json a = json::array();
  for (const WhyEvidence& e : rows) a.push_back(why_row_json(e));
  return a;
}

json related_outcome_into_json(RelatedOutcome&& outcome) {
  return outcome_into_json(std::move(outcome), [](std::vector<RelatedRow>&& rows) {
    return related_rows_into_json(std::move(rows));
  });
}

json reach_outcome_into_json(ReachOutcome&& outcome) {
  return outcome_into_json(std::move(outcome),
                           [](std::vector<ReachStep>&& steps) { return reach_steps_into_json(std::move(steps)); });
}

PyObject* json_to_py(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return new_none();
    case json::value_t::boolean: return new_bool(v.get<bool>());
    case json::value_t::number_unsigned: return new_u64(v.get<uint64_t>());
    case json::value_t::number_integer: return new_i64(v.get<int64_t>());
    case json::value_t::number_float: return new_float(v.get<double>());
    case json::value_t::string: return new_text(v.get_ref<const std::string&>());
    case json::value_t::array: return json_array_to_py(v);
    case json::value_t::object:
      return dict_of([&](PyObject* d) {
        for (const auto& [key, member] : v.items())
          if (!put(d, key.c_str(), json_to_py(member))) return false;
        return true;
      });
    default: break;
  }
  // Binary values and discarded parses never come out of the converters.
  PyErr_SetString(PyExc_TypeError, "unsupported JSON value");
  return nullptr;
}

PyObject* json_array_to_py(const json& array) {
  return list_of(array, [](const json& item) { return json_to_py(item); });
}

PyObject* json_value_into_py(json&& value) {
  json owned = std::move(value);
  PyObject* obj = json_to_py(owned);
  return obj != nullptr ? obj : raise_serialize_error();
}

void fail_record_object_after(int64_t n) { g_fail_countdown = n; }

}  // namespace tembic::py
