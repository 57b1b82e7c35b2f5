/*
 * Turns search, relation and tuning records into plain Python dicts, lists and tuples. A public
 * function calls to_dict or list_of_dicts, which picks the write_fields overload for the record's
 * type; that overload sends its keys in order to a DictSink, which creates each value and inserts
 * it. Failure travels as null or false with the Python error set, and each level releases the
 * container it was filling. Fallible creations and insertions also pass a shared countdown, so a
 * test can make a chosen one of them fail and exercise those release paths.
 */
#include "binding/py_records.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "binding/py_frame.h"
#include "binding/test_hooks.h"

namespace tembic::py {

namespace {

// ---- object creation, with the test's failure point ----------------------

int64_t g_fail_countdown = -1;

// True, with MemoryError set, when the armed countdown reaches this point.
bool injected_failure() {
  // A negative countdown means the hook is off.
  if (g_fail_countdown < 0) return false;
  // The countdown is the number of checks that still succeed. Armed with 2, it lets two pass (2 to
  // 1, 1 to 0), fails the third and ends at -1, so it fires once and disarms itself.
  if (g_fail_countdown-- > 0) return false;
  PyErr_NoMemory();
  return true;
}

template <class F>
PyObject* made(F&& make) {
  // On an injected failure `make` is not run, so no object exists that would need releasing.
  return injected_failure() ? nullptr : make();
}

PyObject* new_text(std::string_view s) {
  return made([&] { return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); });
}
PyObject* new_u64(uint64_t v) {
  return made([&] { return PyLong_FromUnsignedLongLong(v); });
}
PyObject* new_float(double v) {
  return made([&] { return PyFloat_FromDouble(v); });
}
// True, False and None are existing objects, so handing them out cannot fail and does not use up
// the countdown.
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
  // The second number is not attempted after the first has failed; creating it with an error
  // already set could disturb that error. A null `b` therefore covers both failures, and `a` may
  // be null in the cleanup.
  PyObject* b = a == nullptr ? nullptr : new_u64(end);
  if (b == nullptr) {
    Py_XDECREF(a);
    Py_DECREF(tuple);
    return nullptr;
  }
  // PyTuple_SetItem takes over the reference, so `a` and `b` are not released afterwards.
  PyTuple_SetItem(tuple, 0, a);
  PyTuple_SetItem(tuple, 1, b);
  return tuple;
}

// Inserts `value` (owned; null when its creation failed) under `key`.
bool put(PyObject* dict, const char* key, PyObject* value) {
  // A failed creation can be passed straight in: its error is already set, and false stops the
  // field list.
  if (value == nullptr) return false;
  // The insertion is a failure point of its own, counted apart from the creation of the value.
  int rc = injected_failure() ? -1 : PyDict_SetItemString(dict, key, value);
  // PyDict_SetItemString adds its own reference, so the owned one is dropped whether or not the
  // insertion worked.
  Py_DECREF(value);
  return rc == 0;
}

// A dict filled by `fill(dict)`, or null with everything released.
template <class F>
PyObject* dict_of(F&& fill) {
  PyObject* dict = new_dict();
  if (dict == nullptr) return nullptr;
  // A half-filled dict is never handed out; releasing it also releases the values already
  // inserted.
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
    // Dropping the list frees the items stored so far. Its remaining slots are still null, which
    // list deallocation allows.
    if (obj == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // The list takes over `obj`. An empty sequence skips the loop and gives [].
    PyList_SetItem(list, i++, obj);
  }
  return list;
}

// ---- the sink a record's field list writes into ------------------------------
//
// Each record has one field list, `write_fields(sink, record)` below, that
// names its keys in their documented order and says how each value is read.
// DictSink puts each value into a Python dict; a call returns false with the
// Python error set, and the list stops there. A field absent from the record
// is either skipped (`!x || ...`) or written as None.

template <class T>
PyObject* to_dict(const T& record);

// Each row goes through to_dict, so a new row type needs just its own write_fields overload.
template <class Seq>
PyObject* list_of_dicts(const Seq& rows) {
  return list_of(rows, [](const auto& row) { return to_dict(row); });
}

class DictSink {
 public:
  explicit DictSink(PyObject* dict) : dict_(dict) {}
  bool text(const char* key, std::string_view v) { return put(dict_, key, new_text(v)); }
  bool u64(const char* key, uint64_t v) { return put(dict_, key, new_u64(v)); }
  bool boolean(const char* key, bool v) { return put(dict_, key, new_bool(v)); }
  bool number(const char* key, double v) { return put(dict_, key, new_float(v)); }
  // A search score: a float, NaN and infinities included.
  bool score(const char* key, float v) { return put(dict_, key, new_float(static_cast<double>(v))); }
  // A (start, end) tuple.
  bool span(const char* key, uint32_t start, uint32_t end) { return put(dict_, key, new_span(start, end)); }
  bool texts(const char* key, const std::vector<std::string>& v) { return put(dict_, key, list_of(v, new_text)); }
  bool null(const char* key) { return put(dict_, key, new_none()); }
  template <class T>
  bool record(const char* key, const T& r) {
    // The nested dict is complete before it is inserted; if building it failed, put receives null
    // and reports false.
    return put(dict_, key, to_dict(r));
  }
  template <class Seq>
  bool records(const char* key, const Seq& rows) {
    return put(dict_, key, list_of_dicts(rows));
  }

 private:
  // Borrowed: dict_of owns the dict, and the sink exists only while its fill callback runs.
  PyObject* dict_;
};

// Fields written as None when absent.
bool text_or_null(DictSink& s, const char* key, const std::optional<std::string>& v) {
  return v ? s.text(key, *v) : s.null(key);
}
bool u64_or_null(DictSink& s, const char* key, const std::optional<uint64_t>& v) {
  return v ? s.u64(key, *v) : s.null(key);
}
bool boolean_or_null(DictSink& s, const char* key, const std::optional<bool>& v) {
  return v ? s.boolean(key, *v) : s.null(key);
}

// ---- the field list of each record -----------------------------------------

bool write_fields(DictSink& s, const NodeView& v) {
  // The && chain sets both the key order, since Python dicts keep insertion order, and the stop at
  // the first failure. The two degree keys are left out when absent, so readers must test for the
  // key and not for None.
  return s.u64("id", v.id) && text_or_null(s, "external_id", v.external_id) && s.text("name", v.name) &&
         s.text("kind", v.kind) && s.text("path", v.path) && s.boolean("exported", v.exported) &&
         s.span("span", v.span_start, v.span_end) && s.text("signature", v.signature) &&
         s.text("class", v.class_) && (!v.in_degree || s.u64("in_degree", *v.in_degree)) &&
         (!v.out_degree || s.u64("out_degree", *v.out_degree));
}

bool write_fields(DictSink& s, const ChannelRank& c) {
  return s.text("channel", c.channel) && s.u64("rank", c.rank) && (!c.phrase || s.u64("phrase", *c.phrase));
}

// The node's keys, then the hit's own.
bool write_fields(DictSink& s, const SearchHit& h) {
  // The node's keys land in the same dict as the hit's, not in a nested one. A key repeated here
  // would overwrite the node's value.
  return write_fields(s, h.node) && s.score("score", h.score) && s.records("channels", h.provenance);
}

// A ranked search's result with the encoder's and the warm files' status
// beside it.
struct RankedRecord {
  // Holds references only, so it must not outlive the arguments of ranked_result_to_dict, where it
  // is a temporary.
  const RankedResult& result;
  const std::optional<std::string>& encoder_status;
  const std::vector<std::string>& warm_status;
};

bool write_fields(DictSink& s, const RankedRecord& r) {
  return s.records("fused", r.result.fused) &&
         (r.result.reranked ? s.records("reranked", *r.result.reranked) : s.null("reranked")) &&
         text_or_null(s, "encoderStatus", r.encoder_status) && s.texts("warmStatus", r.warm_status);
}

bool write_fields(DictSink& s, const FeatureTally& t) {
  return s.u64("queries", t.queries) && s.number("meanOff", t.meanOff) && s.number("meanOn", t.meanOn) &&
         s.u64("wins", t.wins) && s.u64("losses", t.losses) && boolean_or_null(s, "verdict", t.verdict);
}

bool write_fields(DictSink& s, const TuneReport& r) {
  // The key for the encoder holds a text or None, while the two keys after the dense flag hold a
  // bool or None. All of them are present in the dict in either case.
  return s.u64("labelled", r.labelled) && s.boolean("encoderPresent", r.encoderPresent) &&
         s.record("reranker", r.reranker) && s.record("bm25", r.bm25) && s.record("dense", r.dense) &&
         s.boolean("densePresent", r.densePresent) && text_or_null(s, "wroteEncoder", r.wroteEncoder) &&
         boolean_or_null(s, "wroteBm25", r.wroteBm25) && boolean_or_null(s, "wroteDense", r.wroteDense);
}

bool write_fields(DictSink& s, const RelatedRow& r) {
  // Flattens the node into the row. "similarity" is missing, not None, when there is no value.
  return write_fields(s, r.node) && s.text("grade", r.grade) &&
         (!r.similarity || s.u64("similarity", *r.similarity));
}

bool write_fields(DictSink& s, const ReachStep& st) {
  // "flow_exprs" comes before the node's keys and is left out when empty, so a step without
  // expressions starts with "id".
  return (st.flow_exprs.empty() || s.texts("flow_exprs", st.flow_exprs)) && write_fields(s, st.node) &&
         s.u64("depth", st.depth) && s.u64("via", st.via) && s.text("relation", st.relation) &&
         s.text("grade", st.grade) && s.text("edge_direction", st.edge_direction);
}

bool write_fields(DictSink& s, const WhyEvidence& e) {
  // Unlike the optional keys of a node, "to" stays in the dict as None when there is no target.
  return s.u64("from", e.from) && u64_or_null(s, "to", e.to) && s.text("relation", e.relation) &&
         s.text("outcome", e.outcome) && s.text("grade", e.grade) && s.text("reason", e.reason) &&
         s.u64("candidates", e.candidates) && s.span("span", e.span_start, e.span_end);
}

// "outcome" ("no-match", "ambiguous" or "hits"), then "records".
template <class Row>
bool write_fields(DictSink& s, const std::variant<NoMatch, AmbiguousSelector, SelectorHits<Row>>& outcome) {
  // All three outcomes share one shape, so a caller can read "records" without checking "outcome"
  // first. The empty span only supplies a row type for a list that comes out as [].
  if (std::holds_alternative<NoMatch>(outcome))
    return s.text("outcome", "no-match") && s.records("records", std::span<const NodeView>{});
  // The candidates take the place of the rows, so for this outcome "records" holds nodes, not
  // result rows.
  if (const auto* amb = std::get_if<AmbiguousSelector>(&outcome))
    return s.text("outcome", "ambiguous") && s.records("records", amb->candidates);
  return s.text("outcome", "hits") && s.records("records", std::get<SelectorHits<Row>>(outcome).rows);
}

// The one place that joins dict_of, a sink and the field list; the overload is chosen at compile
// time from the type of `record`.
template <class T>
PyObject* to_dict(const T& record) {
  return dict_of([&](PyObject* d) {
    DictSink sink(d);
    return write_fields(sink, record);
  });
}

}  // namespace

PyObject* node_view_to_dict(const NodeView& view) { return to_dict(view); }

PyObject* node_views_to_list(const std::vector<NodeView>& views) {
  PyObject* list = list_of_dicts(views);
  // Replaces the original error with a RuntimeError here, whereas the neighbouring converters
  // return null with the first error still set.
  return list != nullptr ? list : raise_serialize_error();
}

PyObject* search_hits_to_list(const std::vector<SearchHit>& hits) { return list_of_dicts(hits); }

PyObject* ranked_result_to_dict(const RankedResult& result, const std::optional<std::string>& encoder_status,
                                const std::vector<std::string>& warm_status) {
  // The temporary lives until to_dict returns, which is long enough for the references it holds.
  return to_dict(RankedRecord{result, encoder_status, warm_status});
}

PyObject* texts_to_list(const std::vector<std::string>& texts) { return list_of(texts, new_text); }

PyObject* tune_report_to_dict(const TuneReport& report) { return to_dict(report); }
PyObject* why_evidence_to_list(const std::vector<WhyEvidence>& rows) { return list_of_dicts(rows); }
PyObject* related_outcome_to_dict(const RelatedOutcome& outcome) { return to_dict(outcome); }
PyObject* reach_outcome_to_dict(const ReachOutcome& outcome) { return to_dict(outcome); }

// Expects a pending error and replaces it with a RuntimeError carrying its text. It returns null
// so that callers can return its result directly.
PyObject* raise_serialize_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Clears the pending error and hands over up to three references, which are released below.
  // Clearing it first also lets PyObject_Str run without an exception set.
  PyErr_Fetch(&type, &value, &traceback);
  // The fetched value may not be an exception instance yet; normalizing makes it one, so that its
  // str is the message.
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text;
  if (value != nullptr) {
    if (PyObject* s = PyObject_Str(value)) {
      Py_ssize_t n = 0;
      if (const char* utf8 = PyUnicode_AsUTF8AndSize(s, &n)) text.assign(utf8, static_cast<size_t>(n));
      Py_DECREF(s);
    }
    // Taking the str or its UTF-8 form can raise in turn; that second error is dropped so only the
    // RuntimeError remains.
    PyErr_Clear();
    // An exception raised without arguments, such as the one from PyErr_NoMemory, has an empty
    // str, so its type name stands in for the message.
    if (text.empty()) text = type_name_of(value);
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  PyErr_SetString(PyExc_RuntimeError, ("serialize record: " + text).c_str());
  return nullptr;
}

// Lets a caller wrap a converter's result: an object passes through unchanged, and null has its
// pending error rewritten.
PyObject* serialized(PyObject* made) { return made != nullptr ? made : raise_serialize_error(); }

// 0 makes the next check fail and a negative value disarms the hook. The countdown is shared by
// all conversions, so one not yet used up carries over into later calls.
void set_record_failure_test_hook(int64_t n) { g_fail_countdown = n; }

}  // namespace tembic::py
