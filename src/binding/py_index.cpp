/*
 * Exposes index building, node lookup, search, graph queries and tuning to Python, together with
 * two read-only record types. Each index function reads its arguments with the interpreter lock
 * held, does the native work with the lock given back, and builds its Python result once the lock
 * has returned. The two build functions go through run_interruptible, while the other five use a
 * DetachedSection around one native call. Expected failures travel as Result values and become
 * RuntimeError; failures to create basic Python objects are thrown as faults. Those throws rely on
 * the entry frame that the method tables and getters put around the bodies.
 */
#include "binding/py_index.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/py_args.h"
#include "binding/py_class.h"
#include "binding/py_frame.h"
#include "binding/py_index_args.h"
#include "binding/py_records.h"
#include "graph/node_kind.h"
#include "index/driver/build_driver.h"
#include "index/graph_query/graph_verbs.h"
#include "index/graph_query/symbol_selector.h"
#include "index/build_common/build_report.h"
#include "index/build_common/index_location.h"
#include "index/search/open_index_cache.h"
#include "index/search/ranked_search.h"
#include "index/search/search_results.h"
#include "index/search/searcher.h"
#include "index/tune/index_tune.h"
#include "kg/node_access.h"

namespace tembic::py {

namespace {

// ---- records ------------------------------------------------------------

PyObject* text_or_fault(const std::string& s) {
  // The explicit length keeps any NUL bytes inside the text. Bytes that are not valid UTF-8 make
  // the creation fail, which surfaces as a fault and not as a UnicodeDecodeError.
  return owned_or_fault(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
PyObject* u64_or_fault(uint64_t v) { return owned_or_fault(PyLong_FromUnsignedLongLong(v)); }
PyObject* bool_of(bool v) { return owned_or_fault(PyBool_FromLong(v ? 1 : 0)); }

// The field is a template argument, so each count gets its own plain getter function and the
// closure pointer of the table entry can stay null.
template <uint64_t BuildReport::*Field>
PyObject* report_count(PyObject* self, void*) {
  return run_entry<PyObject*>(nullptr, [&] { return u64_or_fault(record_of<BuildReport>(self).*Field); });
}

PyObject* report_reused(PyObject* self, void*) {
  return run_entry<PyObject*>(nullptr, [&] { return bool_of(record_of<BuildReport>(self).reused); });
}

// The third member of each entry, the setter, is null, so Python code can read these attributes
// but not assign them. The last entry, with a null name, ends the table.
PyGetSetDef kBuildReportGetSet[] = {
    {"indexed", report_count<&BuildReport::indexed>, nullptr, nullptr, nullptr},
    {"skipped", report_count<&BuildReport::skipped>, nullptr, nullptr, nullptr},
    {"nodes", report_count<&BuildReport::nodes>, nullptr, nullptr, nullptr},
    {"resolved", report_count<&BuildReport::resolved>, nullptr, nullptr, nullptr},
    {"ambiguous", report_count<&BuildReport::ambiguous>, nullptr, nullptr, nullptr},
    {"external", report_count<&BuildReport::external>, nullptr, nullptr, nullptr},
    {"masked", report_count<&BuildReport::masked>, nullptr, nullptr, nullptr},
    {"reused", report_reused, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Calling the type from Python reaches no_constructor_new and raises TypeError; instances are made
// natively by new_build_report. The entry with slot 0 ends the list.
PyType_Slot kBuildReportSlots[] = {
    {Py_tp_doc, const_cast<char*>("Typed build report \u2014 the structured twin of [`index_build`]'s one-liner.")},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<BuildReport>)},
    {Py_tp_getset, kBuildReportGetSet},
    {0, nullptr},
};

// Python splits the name at its last dot, so `__module__` is "builtins" and `__name__` is
// "BuildReport". The size covers the whole cell holding the record, and without
// Py_TPFLAGS_BASETYPE the type cannot be subclassed.
PyType_Spec kBuildReportSpec = {"builtins.BuildReport", sizeof(PyCell<BuildReport>), 0, Py_TPFLAGS_DEFAULT,
                                kBuildReportSlots};

// The text counterpart of report_count: one getter per string member, each building a new Python
// string on every read.
template <std::string NodeInfoRecord::*Field>
PyObject* info_text(PyObject* self, void*) {
  return run_entry<PyObject*>(nullptr, [&] { return text_or_fault(record_of<NodeInfoRecord>(self).*Field); });
}

PyObject* info_id(PyObject* self, void*) {
  return run_entry<PyObject*>(nullptr, [&] { return u64_or_fault(record_of<NodeInfoRecord>(self).id); });
}

PyObject* info_exported(PyObject* self, void*) {
  return run_entry<PyObject*>(nullptr, [&] { return bool_of(record_of<NodeInfoRecord>(self).exported); });
}

// Builds a new two-item tuple on each read; a record with span_start 120 and span_end 150 gives
// (120, 150). Until the tuple takes them over, both integers are owned here and must be released
// on each failure path.
PyObject* info_span(PyObject* self, void*) {
  return run_entry<PyObject*>(nullptr, [&]() -> PyObject* {
    const NodeInfoRecord& r = record_of<NodeInfoRecord>(self);
    PyObject* start = u64_or_fault(r.span_start);
    // Not wrapped in owned_or_fault like `start`: a throw from there would skip the release of
    // `start`.
    PyObject* end = PyLong_FromUnsignedLong(r.span_end);
    if (end == nullptr) {
      Py_DECREF(start);
      // With a null argument this call always throws, after reporting the pending Python error;
      // the return only satisfies the lambda's type.
      return owned_or_fault(nullptr);
    }
    PyObject* tuple = PyTuple_New(2);
    if (tuple == nullptr) {
      Py_DECREF(start);
      Py_DECREF(end);
      return owned_or_fault(nullptr);
    }
    // PyTuple_SetItem steals the reference, so `start` and `end` must not be released after these
    // two calls.
    PyTuple_SetItem(tuple, 0, start);
    PyTuple_SetItem(tuple, 1, end);
    return tuple;
  });
}

PyGetSetDef kNodeInfoGetSet[] = {
    {"id", info_id, nullptr, nullptr, nullptr},
    {"name", info_text<&NodeInfoRecord::name>, nullptr, nullptr, nullptr},
    {"kind", info_text<&NodeInfoRecord::kind>, nullptr, nullptr, nullptr},
    {"path", info_text<&NodeInfoRecord::path>, nullptr, nullptr, nullptr},
    {"signature", info_text<&NodeInfoRecord::signature>, nullptr, nullptr, nullptr},
    {"exported", info_exported, nullptr, nullptr, nullptr},
    {"span", info_span, nullptr, "Definition byte range in `path`; `(0, 0)` when unknown.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kNodeInfoSlots[] = {
    {Py_tp_doc, const_cast<char*>("One node's structured fields \u2014 the typed complement to the rendered surfaces.")},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<NodeInfoRecord>)},
    {Py_tp_getset, kNodeInfoGetSet},
    {0, nullptr},
};

// As with BuildReport, the type is final for Python code and its instances come only from native
// code, here through new_node_info.
PyType_Spec kNodeInfoSpec = {"builtins.NodeInfo", sizeof(PyCell<NodeInfoRecord>), 0, Py_TPFLAGS_DEFAULT,
                             kNodeInfoSlots};

// ---- functions ----------------------------------------------------------

// Reads (src, out=None) and runs the build with the lock given back, on a
// thread of its own so that Ctrl-C stops it: false with the exception set
// when the arguments are refused or the build was interrupted.
bool build_from_args(const char* name, PyObject* args, PyObject* kwargs, Result<BuildReport>& result) {
  BuildArgs a;
  if (!read_build_args(name, args, kwargs, a)) return false;
  // `a`, `stop` and `result` live in this frame and are used by the worker through references.
  // That holds because run_interruptible joins the worker before it returns or throws. The build
  // receives `stop` as well, so a raising signal handler or the interpreter's exit can ask it to
  // end early.
  StopRequest stop;
  return run_interruptible(stop, [&] { result = build_with_args(a, &stop); });
}

PyObject* index_build(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  // A placeholder: when build_from_args returns true, the build has run to its end and overwritten
  // it.
  Result<BuildReport> result = fail_msg("");
  // False means that a Python exception is already set, either by the argument reader or by a
  // signal handler, so null is returned without setting another.
  if (!build_from_args("index_build", args, kwargs, result)) return nullptr;
  if (!result) return runtime_error(result.error().message);
  return text_or_fault(render_build_report_line(*result));
}

// Takes the same path as index_build up to the last step, where the report becomes a typed object
// instead of a rendered line.
PyObject* index_build_report(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  Result<BuildReport> result = fail_msg("");
  if (!build_from_args("index_build_report", args, kwargs, result)) return nullptr;
  if (!result) return runtime_error(result.error().message);
  return new_build_report(*result);
}

PyObject* index_node(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  NodeArgs a;
  if (!read_node_args("index_node", args, kwargs, a)) return nullptr;
  Result<NodeInfoRecord> found = fail_msg("");
  {
    // The braces limit how long the lock is away. The lookup fills a native record only, and the
    // section must end before the lines below set an exception or create an object.
    DetachedSection detached;
    found = find_node_info(a.index_dir, a.id);
  }
  if (!found) return runtime_error(found.error().message);
  return new_node_info(std::move(*found));
}

PyObject* index_search(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  SearchArgs a;
  // All arguments are turned into native values here, while the lock is held, so the search below
  // needs no Python object.
  if (!read_search_args("index_search", args, kwargs, a)) return nullptr;
  Result<std::string> lines = fail_msg("");
  {
    DetachedSection detached;
    lines = run_index_search(a.index_dir, a.query, a.k, a.explain);
  }
  if (!lines) return runtime_error(lines.error().message);
  // The result is one string holding the whole rendered answer, not a list of lines.
  return text_or_fault(*lines);
}

PyObject* index_search_ranked(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  RankedSearchArgs a;
  if (!read_ranked_search_args("index_search_ranked", args, kwargs, a)) return nullptr;
  Result<RankedOutcome> outcome = fail_msg("");
  {
    DetachedSection detached;
    // Ranking and both status values come back in one outcome, so the dictionary below is built
    // from a single search and needs no second look at the index.
    outcome = ranked_search_with_status(a);
  }
  if (!outcome) return runtime_error(outcome.error().message);
  PyObject* dict = ranked_result_to_dict(outcome->ranked, outcome->encoder_status, outcome->warm_status);
  // A null dictionary is not returned as it is: raise_serialize_error supplies the return value
  // for that case.
  return dict != nullptr ? dict : raise_serialize_error();
}

PyObject* index_graph(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  GraphArgs a;
  if (!read_graph_args("index_graph", args, kwargs, a)) return nullptr;
  Result<std::string> answer = fail_msg("");
  {
    DetachedSection detached;
    // The reader has already gathered the arguments that pick a symbol into `a.selector`, so the
    // query gets just the directory, the verb and that selector.
    answer = run_index_graph(a.index_dir, a.verb, a.selector);
  }
  if (!answer) return runtime_error(answer.error().message);
  return text_or_fault(*answer);
}

PyObject* index_tune(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  TuneArgs a;
  if (!read_tune_args("index_tune", args, kwargs, a)) return nullptr;
  Result<TuneReport> report = fail_msg("");
  {
    DetachedSection detached;
    // `a.apply` is passed on to the native run, so any switch is written while the lock is given
    // back, before the report is turned into a dictionary.
    report = run_index_tune(a.index_dir, a.queries, a.k, a.apply);
  }
  if (!report) return runtime_error(report.error().message);
  PyObject* dict = tune_report_to_dict(*report);
  return dict != nullptr ? dict : raise_serialize_error();
}

// Function objects made from a PyMethodDef keep a pointer to it, so these tables have static
// storage. The text up to the "--" line is what Python shows as the signature; the rest is the
// docstring.
PyMethodDef kIndexBuildDef = {
    "index_build", as_args_method<index_build>(), METH_VARARGS | METH_KEYWORDS,
    "index_build(src, out=None)\n--\n\n"
    "Build or refresh the index for `src` (default output: `<src>/.tembic/index`), returning\n"
    "the same one-line report the CLI prints."};

PyMethodDef kIndexBuildReportDef = {
    "index_build_report", as_args_method<index_build_report>(), METH_VARARGS | METH_KEYWORDS,
    "index_build_report(src, out=None)\n--\n\n"
    "[`index_build`], returning the typed [`BuildReport`] instead of the rendered line."};

PyMethodDef kIndexNodeDef = {"index_node", as_args_method<index_node>(), METH_VARARGS | METH_KEYWORDS,
                             "index_node(index_dir, id)\n--\n\nFetch one node by id."};

PyMethodDef kIndexSearchDef = {
    "index_search", as_args_method<index_search>(), METH_VARARGS | METH_KEYWORDS,
    "index_search(index_dir, query, k=10, explain=False)\n--\n\n"
    "Hybrid search over a persisted index. `explain=True` appends `(id N; channel#rank \u2026)`\n"
    "ranking provenance per line."};

PyMethodDef kIndexSearchRankedDef = {
    "index_search_ranked", as_args_method<index_search_ranked>(), METH_VARARGS | METH_KEYWORDS,
    "index_search_ranked(index_dir, query, k=10)\n--\n\n"
    "`tembic search --ranked`'s core: ONE search, two orderings \u2014 the fused ranking\n"
    "and, when an encoder serves this index (per-index `encoder.dir` or the global\n"
    "enable), the reranked ordering derived from the SAME fusion. Returns\n"
    "`{\"fused\": [hits], \"reranked\": [hits] | None, \"encoderStatus\": str | None, \"warmStatus\": [str]}`;\n"
    "`encoderStatus` states why a configured encoder is inactive; `warmStatus` lists, one line each,\n"
    "the warm files of the searched generation that were not used and why, and those a warm-up would\n"
    "give it that it lacks (empty when it is warm)."};

PyMethodDef kIndexGraphDef = {
    "index_graph", as_args_method<index_graph>(), METH_VARARGS | METH_KEYWORDS,
    "index_graph(index_dir, verb, name, path=None, kind=None, id=None, all=False, ids=False)\n--\n\n"
    "Graph query with the shared symbol-selector contract: ambiguous names return candidate\n"
    "listings; refine with `path`/`kind`/`id`, or `all=True` to merge namesakes."};

PyMethodDef kIndexTuneDef = {
    "index_tune", as_args_method<index_tune>(), METH_VARARGS | METH_KEYWORDS,
    "index_tune(index_dir, queries, k=10, apply=False)\n--\n\n"
    "The `tembic tune` core: measure the optional ranking features on YOUR queries\n"
    "and, with `apply=True`, write this index's switches from the verdicts.\n"
    "`queries` is a list of `(query, expected_substring_or_None)` pairs \u2014 only\n"
    "labelled entries score (reciprocal rank of the expected hit; both comparisons\n"
    "paired from one search each). Returns the tune report: per-feature tallies and\n"
    "verdicts, plus `wroteEncoder`/`wroteBm25` describing any switch written (the\n"
    "BM25 override holds until the index content retrains)."};

}  // namespace

// Touches no Python object, which lets index_node call it without the interpreter lock. A
// generation that cannot be opened and an id without a row both come back as a failed Result.
Result<NodeInfoRecord> find_node_info(const std::string& index_dir, uint64_t id) {
  // The generation CURRENT names now, loaded once and kept while its files
  // stay as they were.
  auto opened = open_generation_for_search(index_dir);
  if (!opened) return fail(std::move(opened).error());
  // A reference into the opened generation, so `opened` has to stay alive until the row has been
  // copied.
  const KnowledgeGraph& graph = (*opened)->graph;
  auto row = node_row(graph, id);
  if (!row) return fail_msg(node_row_failure(graph, id));
  NodeInfoRecord r;
  r.id = id;
  // Each text is copied into a string of the record's own, so the record does not depend on the
  // generation once this function returns.
  r.name = std::string(row->name);
  r.kind = std::string(node_kind_name(row->kind));
  r.path = std::string(row->path);
  r.signature = std::string(row->signature);
  r.exported = row->exported;
  r.span_start = row->span_start;
  r.span_end = row->span_end;
  return r;
}

// Must run with the lock held and inside an entry frame, because a type that cannot be created is
// thrown as a Fault. The record is moved on to the instance, so the caller should not read it
// afterwards.
PyObject* new_node_info(NodeInfoRecord&& record) {
  PyTypeObject* type = type_object_or_fault(nodeinfo_type_object, "NodeInfo");
  return make_instance<NodeInfoRecord>(type, std::move(record));
}

// Takes the report by const reference, so unlike new_node_info it leaves the caller's record as it
// was.
PyObject* new_build_report(const BuildReport& report) {
  PyTypeObject* type = type_object_or_fault(buildreport_type_object, "BuildReport");
  return make_instance<BuildReport>(type, report);
}

PyTypeObject* nodeinfo_type_object() {
  static PyTypeObject* type = nullptr;
  // The lock guards this first creation. A plain null check, unlike a static initializer, does not
  // settle on a failure: if the type could not be made, the pointer stays null and the next call
  // tries again.
  if (type == nullptr) type = type_from_spec(&kNodeInfoSpec);
  return type;
}

PyTypeObject* buildreport_type_object() {
  static PyTypeObject* type = nullptr;
  // Cached and retried in the same way as the NodeInfo type; the one reference kept here lasts for
  // the rest of the process.
  if (type == nullptr) type = type_from_spec(&kBuildReportSpec);
  return type;
}

// The tables have internal linkage, so these accessors are how code outside reaches them. They
// return pointers to static storage, which the caller must not free.
PyMethodDef* index_build_def() { return &kIndexBuildDef; }
PyMethodDef* index_build_report_def() { return &kIndexBuildReportDef; }
PyMethodDef* index_node_def() { return &kIndexNodeDef; }
PyMethodDef* index_search_def() { return &kIndexSearchDef; }
PyMethodDef* index_search_ranked_def() { return &kIndexSearchRankedDef; }
PyMethodDef* index_graph_def() { return &kIndexGraphDef; }
PyMethodDef* index_tune_def() { return &kIndexTuneDef; }

}  // namespace tembic::py
