/*
 * Exposes an opened index to Python as the type Index. index_open builds one IndexSession and
 * stores a shared pointer to it in the object; the methods and getters here reach it through
 * session_of and do not reopen the index. The synchronous queries follow one path: read the
 * arguments into native values, run the query on the session's graph or searcher, raise
 * RuntimeError if it failed, and convert the records to Python objects. The awaitable twins sit in
 * the same method table, and index_session_of hands the session to code outside.
 */
#include "binding/py_session.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/py_args.h"
#include "binding/py_class.h"
#include "binding/py_frame.h"
#include "binding/py_records.h"
#include "binding/py_session_args.h"
#include "binding/py_session_awaitables.h"
#include "index/search/open_index_cache.h"
#include "index/graph_query/session_queries.h"
#include "index/graph_query/symbol_selector.h"
#include "index/search/node_view.h"
#include "index/search/search_filter.h"

namespace tembic::py {

namespace {

// The native part of an Index object. It holds a shared pointer, so a job that copied it keeps the
// session alive after the Python object is gone.
struct IndexRecord {
  std::shared_ptr<const IndexSession> session;
};

constexpr int kArgsFlags = METH_VARARGS | METH_KEYWORDS;

const IndexSession& session_of(PyObject* self) { return *record_of<IndexRecord>(self).session; }

PyObject* index_open(PyObject* /*cls*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"index_dir"};
  static const Signature kSig = {"Index.open", kParams, 1};
  PyObject* arg[1] = {};
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  std::string dir;
  if (!read_path(arg[0], "index_dir", dir)) return nullptr;
  auto session = std::make_shared<IndexSession>();
  Result<std::shared_ptr<const Searcher>> searcher = open_generation_for_search(std::string(dir));
  if (!searcher) return runtime_error(searcher.error().message);
  session->searcher = std::move(*searcher);
  // Reads generation_dir through the session, so the searcher has to be stored first. The id comes
  // from the directory actually opened, not from index_dir, which names the index as a whole.
  session->generation = generation_of(session->searcher->generation_dir).id;
  PyTypeObject* type = type_object_or_fault(index_type_object, "Index");
  return make_instance<IndexRecord>(type, IndexRecord{std::move(session)});
}

PyObject* index_generation(PyObject* self, void*) {
  // The getter table takes plain function pointers, so the getters enter run_entry themselves,
  // passing null, the C API's sign of an error, as its fallback; the methods get their wrapping
  // from as_args_method in kIndexMethods.
  return run_entry<PyObject*>(nullptr, [&] {
    const std::string& g = session_of(self).generation;
    // PyUnicode_FromStringAndSize decodes strictly, which works because a generation name that is
    // not ordinary UTF-8 is held as an empty string.
    return owned_or_fault(PyUnicode_FromStringAndSize(g.data(), static_cast<Py_ssize_t>(g.size())));
  });
}

PyObject* index_warm_status(PyObject* self, void*) {
  return run_entry<PyObject*>(nullptr, [&] {
    // Asked of the searcher on each read, not kept in the object. texts_to_list leaves the raw
    // Python error, so a null has to go through raise_serialize_error.
    PyObject* list = texts_to_list(searcher_warm_status(*session_of(self).searcher));
    return list != nullptr ? list : raise_serialize_error();
  });
}

PyObject* index_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  uint64_t id = 0;
  if (!read_node_args("Index.node", args, kwargs, id)) return nullptr;
  std::optional<NodeView> view = load_node_view(session_of(self).graph(), id);
  // An id with no node is an ordinary answer, None, while a bad argument has already raised above.
  if (!view) Py_RETURN_NONE;
  PyObject* dict = node_view_to_dict(*view);
  return dict != nullptr ? dict : raise_serialize_error();
}

PyObject* index_nodes(PyObject* self, PyObject* args, PyObject* kwargs) {
  SymbolSelector sel;
  if (!read_nodes_args("Index.nodes", args, kwargs, sel)) return nullptr;
  Result<std::vector<NodeView>> views = session_nodes(session_of(self).graph(), sel);
  if (!views) return runtime_error(views.error().message);
  // Returned as it is: node_views_to_list raises the serialize error by itself, unlike the other
  // converters used here, so wrapping it again would double the prefix.
  return node_views_to_list(*views);
}

PyObject* index_related(PyObject* self, PyObject* args, PyObject* kwargs) {
  RelatedRequest request;
  if (!read_related_args("Index.related", args, kwargs, request)) return nullptr;
  // A failed Result means the query could not be answered, and raises. A selector that matches
  // nothing, or is ambiguous, is a successful Result, reported in the dict's "outcome" as
  // "no-match" or "ambiguous".
  Result<RelatedOutcome> outcome = session_related(session_of(self).graph(), request.verb, request.selector);
  if (!outcome) return runtime_error(outcome.error().message);
  PyObject* dict = related_outcome_to_dict(*outcome);
  return dict != nullptr ? dict : raise_serialize_error();
}

PyObject* index_reachable(PyObject* self, PyObject* args, PyObject* kwargs) {
  ReachRequest request;
  if (!read_reachable_args("Index.reachable", args, kwargs, request)) return nullptr;
  Result<ReachOutcome> outcome = run_reach_request(session_of(self).graph(), request);
  if (!outcome) return runtime_error(outcome.error().message);
  PyObject* dict = reach_outcome_to_dict(*outcome);
  return dict != nullptr ? dict : raise_serialize_error();
}

PyObject* index_why(PyObject* self, PyObject* args, PyObject* kwargs) {
  WhyRequest request;
  if (!read_why_args("Index.why", args, kwargs, request)) return nullptr;
  Result<std::vector<WhyEvidence>> rows = run_why_request(session_of(self).graph(), request);
  if (!rows) return runtime_error(rows.error().message);
  PyObject* list = why_evidence_to_list(*rows);
  return list != nullptr ? list : raise_serialize_error();
}

PyObject* index_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  SearchRequest request;
  if (!read_search_args("Index.search", args, kwargs, request)) return nullptr;
  // Takes the whole searcher where the graph queries take only its graph. The filter is passed in
  // with k instead of being applied to the returned hits, which could leave fewer than k.
  Result<std::vector<SearchHit>> hits =
      session_search(*session_of(self).searcher, request.query, request.k, request.filter);
  if (!hits) return runtime_error(hits.error().message);
  PyObject* list = search_hits_to_list(*hits);
  return list != nullptr ? list : raise_serialize_error();
}

// METH_STATIC makes open callable on the type without an object, so its first C argument is null
// and goes unused. The all-null entry ends the table.
PyMethodDef kIndexMethods[] = {
    {"open", as_args_method<index_open>(), kArgsFlags | METH_STATIC,
     "open(index_dir)\n--\n\nOpen `index_dir`, pinning its CURRENT generation for the session's lifetime."},
    {"node", as_args_method<index_node>(), kArgsFlags, "node($self, id)\n--\n\nOne node's typed record, or None."},
    {"nodes", as_args_method<index_nodes>(), kArgsFlags,
     "nodes($self, name, path=None, kind=None, id=None, all=False)\n--\n\n"
     "Typed candidate listing for a selector (the `node` verb): every match is the answer."},
    {"related", as_args_method<index_related>(), kArgsFlags,
     "related($self, verb, name, path=None, kind=None, id=None, all=False)\n--\n\n"
     "Typed edge query (`callers`/`references`/`importers`/`implementors`/`typeusers`):\n"
     "`{\"outcome\": \"hits\"|\"ambiguous\"|\"no-match\", \"records\": [...]}`, each hit carrying its\n"
     "resolution grade."},
    {"reachable", as_args_method<index_reachable>(), kArgsFlags,
     "reachable($self, name, direction, relations=None, max_depth=None, min_grade=None, path=None, kind=None, "
     "id=None, all=False)\n--\n\n"
     "Typed relation-restricted traversal: BFS steps with depth, parent (`via`), relation,\n"
     "and grade \u2014 the same contract as the CLI/MCP `reachable`."},
    {"why", as_args_method<index_why>(), kArgsFlags,
     "why($self, from_id, to_id=None, name=None)\n--\n\n"
     "Typed evidence (`why`): edge form (`to_id`) or absence form (`name`)."},
    {"search", as_args_method<index_search>(), kArgsFlags,
     "search($self, query, k=10, path=None, prefix=None, kind=None, lang=None, exported=False, "
     "exclude_tests=False)\n--\n\n"
     "Typed hybrid search over the pinned generation: hits with score and per-channel\n"
     "ranking provenance. Structured filters (IMPROVEMENTS #9) apply to every channel\n"
     "before ranking, so `k` results means `k` matching results."},
    {"node_async", as_args_method<index_node_async>(), kArgsFlags,
     "node_async($self, id)\n--\n\n`node`, as an awaitable."},
    {"nodes_async", as_args_method<index_nodes_async>(), kArgsFlags,
     "nodes_async($self, name, path=None, kind=None, id=None, all=False)\n--\n\n`nodes`, as an awaitable."},
    {"related_async", as_args_method<index_related_async>(), kArgsFlags,
     "related_async($self, verb, name, path=None, kind=None, id=None, all=False)\n--\n\n"
     "`related`, as an awaitable."},
    {"reachable_async", as_args_method<index_reachable_async>(), kArgsFlags,
     "reachable_async($self, name, direction, relations=None, max_depth=None, min_grade=None, path=None, "
     "kind=None, id=None, all=False)\n--\n\n"
     "`reachable`, as an awaitable \u2014 the traversal most worth taking off the loop."},
    {"why_async", as_args_method<index_why_async>(), kArgsFlags,
     "why_async($self, from_id, to_id=None, name=None)\n--\n\n`why`, as an awaitable."},
    {"search_async", as_args_method<index_search_async>(), kArgsFlags,
     "search_async($self, query, k=10, path=None, prefix=None, kind=None, lang=None, exported=False, "
     "exclude_tests=False)\n--\n\n`search`, as an awaitable."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both attributes read-only: assigning to one raises AttributeError.
PyGetSetDef kIndexGetSet[] = {
    {"generation", index_generation, nullptr,
     "The pinned generation's content id (\"\" for a legacy flat index).", nullptr},
    {"warm_status", index_warm_status, nullptr,
     "The warm files of the pinned generation that its searches do not use, one \"<file>: <why>\" line\n"
     "each, and those a warm-up would give it that it lacks (empty when it is warm).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kIndexDoc[] =
    "A pinned index session (IMPROVEMENTS #8): `Index.open(dir)` resolves the live generation\n"
    "**once**, and every query on the object answers from exactly that generation \u2014 a rebuild\n"
    "landing mid-session can never split ids or spans across index states. Results are native\n"
    "Python objects sharing the tembic-index record schema (the same fields MCP's\n"
    "`structuredContent` serializes), so ids/eids/grades/spans need no prose parsing.\n"
    "\n"
    "Contract notes:\n"
    "- **Staleness**: the session reads the pinned generation's immutable artifacts; a newer\n"
    "  index appearing on disk is invisible until you `open()` again. Deleted generations\n"
    "  (garbage-collected while a session holds them) keep serving from the open mmaps on\n"
    "  Unix semantics.\n"
    "- **Threads/processes**: the object is read-only after open and safe to share across\n"
    "  Python threads; separate processes open their own sessions.\n"
    "- **Format compatibility**: `open` fails loudly on unreadable/foreign artifacts \u2014\n"
    "  there is no silent cross-version reinterpretation.\n"
    "- **Iteration/pagination**: methods return complete typed lists (in-process, no wire\n"
    "  cap); slice or iterate natively. The MCP surface is where cursor pagination lives.";

// Setting Py_tp_new replaces the constructor inherited from object, which would make a cell
// without a session. The record type given to dealloc_slot has to match the one make_instance
// stores and kIndexSpec sizes.
PyType_Slot kIndexSlots[] = {
    {Py_tp_doc, const_cast<char*>(kIndexDoc)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<IndexRecord>)},
    {Py_tp_methods, kIndexMethods},
    {Py_tp_getset, kIndexGetSet},
    {0, nullptr},
};

// CPython takes the part before the last dot as __module__. The flags lack Py_TPFLAGS_BASETYPE, so
// Python code cannot subclass Index, and Py_TPFLAGS_HAVE_GC, which suits a record that holds no
// Python references.
PyType_Spec kIndexSpec = {"builtins.Index", sizeof(PyCell<IndexRecord>), 0, Py_TPFLAGS_DEFAULT, kIndexSlots};

}  // namespace

PyTypeObject* index_type_object() {
  // Made on first use and kept for the life of the process. A failed creation leaves the pointer
  // null, so the next call tries again; the plain null test relies on the caller holding the
  // interpreter lock.
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = type_from_spec(&kIndexSpec);
  return type;
}

// Gives a reference into the object, not a new share: a caller that may outlive obj, such as a job
// on another thread, has to copy the shared_ptr first.
const std::shared_ptr<const IndexSession>& index_session_of(PyObject* obj) {
  return record_of<IndexRecord>(obj).session;
}

}  // namespace tembic::py
