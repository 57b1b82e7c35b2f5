#include "binding/py_session.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/py_args.h"
#include "binding/py_class.h"
#include "binding/py_frame.h"
#include "binding/py_records.h"
#include "graph/edge_kind.h"
#include "index/generation/graph_load.h"
#include "index/graph_query/session_queries.h"
#include "index/graph_query/symbol_selector.h"
#include "index/search/node_view.h"
#include "index/search/search_filter.h"

namespace tembic::py {

namespace {

struct IndexRecord {
  std::shared_ptr<const IndexSession> session;
};

constexpr int kArgsFlags = METH_VARARGS | METH_KEYWORDS;

PyObject* runtime_error(const std::string& message) {
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  return nullptr;
}

const IndexSession& session_of(PyObject* self) { return *record_of<IndexRecord>(self).session; }

// The selector fields shared by nodes, related and reachable; the arguments
// are (path, kind, id, all) in that order.
bool read_selector(std::string_view name, PyObject* const* arg, SymbolSelector& sel) {
  std::optional<std::string_view> path, kind;
  if (!read_opt_text(arg[0], "path", path) || !read_opt_text(arg[1], "kind", kind) ||
      !read_opt_u64(arg[2], "id", sel.node_id) || !read_bool(arg[3], "all", sel.all))
    return false;
  sel.name = std::string(name);
  if (path) sel.path = std::string(*path);
  if (kind) sel.kind = std::string(*kind);
  sel.ids = true;
  return true;
}

PyObject* index_open(PyObject* /*cls*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"index_dir"};
  static const Signature kSig = {"Index.open", kParams, 1};
  PyObject* arg[1] = {};
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  std::string_view dir;
  if (!read_path(arg[0], "index_dir", dir)) return nullptr;
  auto session = std::make_shared<IndexSession>();
  session->generation_dir = current_generation_dir(std::string(dir));
  // Pinned before it is read, so a sweep cannot slip in between; a directory
  // that cannot be pinned (reached through a link) is still served.
  if (auto pin = GenerationPin::pin(session->generation_dir)) session->pin = std::move(*pin);
  Result<KnowledgeGraph> graph = load_graph(session->generation_dir);
  if (!graph) return runtime_error(graph.error().message);
  session->graph = std::move(*graph);
  session->generation = generation_of(session->generation_dir).id;
  PyTypeObject* type = type_object_or_fault(index_type_object, "Index");
  return make_instance<IndexRecord>(type, IndexRecord{std::move(session)});
}

PyObject* index_generation(PyObject* self, void*) {
  return run_entry<PyObject*>(nullptr, [&] {
    const std::string& g = session_of(self).generation;
    return owned_or_fault(PyUnicode_FromStringAndSize(g.data(), static_cast<Py_ssize_t>(g.size())));
  });
}

PyObject* index_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"id"};
  static const Signature kSig = {"Index.node", kParams, 1};
  PyObject* arg[1] = {};
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  uint64_t id = 0;
  if (!read_u64(arg[0], "id", id)) return nullptr;
  std::optional<NodeView> view = load_node_view(session_of(self).graph, id);
  if (!view) Py_RETURN_NONE;
  PyObject* dict = node_view_to_dict(*view);
  return dict != nullptr ? dict : raise_serialize_error();
}

PyObject* index_nodes(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"name", "path", "kind", "id", "all"};
  static const Signature kSig = {"Index.nodes", kParams, 1};
  PyObject* arg[5] = {};
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  std::string_view name;
  SymbolSelector sel;
  if (!read_text(arg[0], "name", name) || !read_selector(name, arg + 1, sel)) return nullptr;
  Result<std::vector<NodeView>> views = session_nodes(session_of(self).graph, sel);
  if (!views) return runtime_error(views.error().message);
  return node_views_to_list(*views);
}

PyObject* index_related(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"verb", "name", "path", "kind", "id", "all"};
  static const Signature kSig = {"Index.related", kParams, 2};
  PyObject* arg[6] = {};
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  std::string_view verb, name;
  SymbolSelector sel;
  if (!read_text(arg[0], "verb", verb) || !read_text(arg[1], "name", name) || !read_selector(name, arg + 2, sel))
    return nullptr;
  Result<RelatedOutcome> outcome = session_related(session_of(self).graph, verb, sel);
  if (!outcome) return runtime_error(outcome.error().message);
  PyObject* dict = related_outcome_to_dict(*outcome);
  return dict != nullptr ? dict : raise_serialize_error();
}

PyObject* index_reachable(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"name", "direction", "relations", "max_depth", "min_grade",
                                        "path", "kind", "id", "all"};
  static const Signature kSig = {"Index.reachable", kParams, 2};
  PyObject* arg[9] = {};
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  std::string_view name, direction_text;
  std::vector<std::string> relation_names;
  std::optional<uint64_t> max_depth;
  std::optional<std::string_view> min_grade_text;
  SymbolSelector sel;
  if (!read_text(arg[0], "name", name) || !read_text(arg[1], "direction", direction_text)) return nullptr;
  if (arg[2] != Py_None && !read_str_sequence(arg[2], "relations", relation_names)) return nullptr;
  if (!read_opt_u64(arg[3], "max_depth", max_depth)) return nullptr;
  if (max_depth && *max_depth > std::numeric_limits<uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    add_param_note("max_depth");
    return nullptr;
  }
  if (!read_opt_text(arg[4], "min_grade", min_grade_text) || !read_selector(name, arg + 5, sel)) return nullptr;

  ReachDirection direction = ReachDirection::Out;
  if (direction_text == "in") {
    direction = ReachDirection::In;
  } else if (direction_text != "out") {
    return runtime_error("direction must be \"in\" or \"out\", got '" + std::string(direction_text) + "'");
  }
  std::vector<EdgeRelation> relations;
  for (const std::string& relation : relation_names) {
    std::optional<EdgeRelation> parsed = parse_edge_relation(relation);
    if (!parsed) return runtime_error("unknown relation '" + relation + "'");
    relations.push_back(*parsed);
  }
  if (relations.empty()) relations.push_back(EdgeRelation::Calls);
  std::optional<std::string> min_grade_owned;
  if (min_grade_text) min_grade_owned = std::string(*min_grade_text);
  Result<uint8_t> min_grade = parse_min_grade(min_grade_owned);
  if (!min_grade) return runtime_error(min_grade.error().message);
  // A depth of 0 sets no limit, as None does.
  std::optional<uint32_t> depth_limit;
  if (max_depth && *max_depth != 0) depth_limit = static_cast<uint32_t>(*max_depth);

  Result<ReachOutcome> outcome =
      session_reachable(session_of(self).graph, sel, direction, relations, depth_limit, *min_grade);
  if (!outcome) return runtime_error(outcome.error().message);
  PyObject* dict = reach_outcome_to_dict(*outcome);
  return dict != nullptr ? dict : raise_serialize_error();
}

PyObject* index_why(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"from_id", "to_id", "name"};
  static const Signature kSig = {"Index.why", kParams, 1};
  PyObject* arg[3] = {};
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  uint64_t from_id = 0;
  std::optional<uint64_t> to_id;
  std::optional<std::string_view> name_text;
  if (!read_u64(arg[0], "from_id", from_id) || !read_opt_u64(arg[1], "to_id", to_id) ||
      !read_opt_text(arg[2], "name", name_text))
    return nullptr;
  if (!to_id && !name_text) return runtime_error("pass to_id (edge evidence) or name (absence evidence)");
  std::optional<std::string> name;
  if (name_text) name = std::string(*name_text);
  std::vector<WhyEvidence> rows = session_why(session_of(self).graph, from_id, to_id, name);
  PyObject* list = why_evidence_to_list(rows);
  return list != nullptr ? list : raise_serialize_error();
}

PyObject* index_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"query", "k", "path", "prefix", "kind", "lang", "exported",
                                        "exclude_tests"};
  static const Signature kSig = {"Index.search", kParams, 1};
  PyObject* arg[8] = {};
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  std::string_view query;
  uint64_t k = 10;
  std::optional<std::string_view> path, prefix, kind, lang;
  SearchFilter filter;
  if (!read_text(arg[0], "query", query) || !read_u64(arg[1], "k", k) || !read_opt_text(arg[2], "path", path) ||
      !read_opt_text(arg[3], "prefix", prefix) || !read_opt_text(arg[4], "kind", kind) ||
      !read_opt_text(arg[5], "lang", lang) || !read_bool(arg[6], "exported", filter.exported) ||
      !read_bool(arg[7], "exclude_tests", filter.exclude_tests))
    return nullptr;
  if (path) filter.path = std::string(*path);
  if (prefix) filter.prefix = std::string(*prefix);
  if (kind) filter.kind = std::string(*kind);
  if (lang) filter.lang = std::string(*lang);
  // The pinned directory, opened through the open-index cache; it holds no
  // CURRENT, so the cache opens it as it stands.
  Result<std::vector<SearchHit>> hits = session_search(session_of(self).generation_dir, query, k, filter);
  if (!hits) return runtime_error(hits.error().message);
  PyObject* list = search_hits_to_list(*hits);
  return list != nullptr ? list : raise_serialize_error();
}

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
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kIndexGetSet[] = {
    {"generation", index_generation, nullptr,
     "The pinned generation's content id (\"\" for a legacy flat index).", nullptr},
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

PyType_Slot kIndexSlots[] = {
    {Py_tp_doc, const_cast<char*>(kIndexDoc)},
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_slot<IndexRecord>)},
    {Py_tp_methods, kIndexMethods},
    {Py_tp_getset, kIndexGetSet},
    {0, nullptr},
};

PyType_Spec kIndexSpec = {"builtins.Index", sizeof(PyCell<IndexRecord>), 0, Py_TPFLAGS_DEFAULT, kIndexSlots};

}  // namespace

PyTypeObject* index_type_object() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = type_from_spec(&kIndexSpec);
  return type;
}

const std::shared_ptr<const IndexSession>& index_session_of(PyObject* obj) {
  return record_of<IndexRecord>(obj).session;
}

}  // namespace tembic::py
