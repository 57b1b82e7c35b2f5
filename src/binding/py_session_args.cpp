/*
 * Binds the Python arguments of the query calls to native requests, and runs the two requests
 * whose values need a check before the query. Each reader names its parameters and the number of
 * required ones in a Signature, has extract_arguments fill an array in that order, then converts
 * the entries one by one and stops at the first failure. Text is read as views and copied into the
 * request before the reader returns. Readers check types and ranges only: an unknown direction or
 * relation passes them and comes back as a failed Result from run_reach_request.
 */
#include "binding/py_session_args.h"

#include <limits>
#include <string_view>
#include <utility>

#include "binding/py_args.h"
#include "graph/edge_kind.h"
#include "index/graph_query/session_queries.h"

namespace tembic::py {

namespace {

// Absent stays absent and an empty text becomes an empty string, so None and "" remain different
// values in the request.
std::optional<std::string> owned(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

// The selector fields shared by nodes, related and reachable; the arguments
// are (path, kind, id, all) in that order.
bool read_selector(std::string_view name, PyObject* const* arg, SymbolSelector& sel) {
  std::optional<std::string_view> path, kind;
  // The chain stops at the first failing read, so no later conversion runs with an error pending.
  // The id and all values go straight into the selector, which can therefore be partly filled when
  // false is returned.
  if (!read_opt_text(arg[0], "path", path) || !read_opt_text(arg[1], "kind", kind) ||
      !read_opt_u64(arg[2], "id", sel.node_id) || !read_bool(arg[3], "all", sel.all))
    return false;
  sel.name = std::string(name);
  sel.path = owned(path);
  sel.kind = owned(kind);
  // No argument controls this: every selector read from Python has ids set.
  sel.ids = true;
  return true;
}

}  // namespace

bool read_node_args(const char* display_name, PyObject* args, PyObject* kwargs, uint64_t& id) {
  static const char* const kParams[] = {"id"};
  // The last value counts the leading required parameters; those after it in kParams may be left
  // out.
  const Signature sig = {display_name, kParams, 1};
  PyObject* arg[1] = {};
  return extract_arguments(sig, args, kwargs, arg) && read_u64(arg[0], "id", id);
}

bool read_nodes_args(const char* display_name, PyObject* args, PyObject* kwargs, SymbolSelector& selector) {
  static const char* const kParams[] = {"name", "path", "kind", "id", "all"};
  const Signature sig = {display_name, kParams, 1};
  PyObject* arg[5] = {};
  if (!extract_arguments(sig, args, kwargs, arg)) return false;
  std::string_view name;
  // Skipping the name puts path, kind, id and all at offsets 0 to 3, the order read_selector
  // expects. A parameter added between them in kParams would shift every later one.
  return read_text(arg[0], "name", name) && read_selector(name, arg + 1, selector);
}

bool read_related_args(const char* display_name, PyObject* args, PyObject* kwargs, RelatedRequest& request) {
  static const char* const kParams[] = {"verb", "name", "path", "kind", "id", "all"};
  const Signature sig = {display_name, kParams, 2};
  PyObject* arg[6] = {};
  if (!extract_arguments(sig, args, kwargs, arg)) return false;
  std::string_view verb, name;
  // Here two entries come before the selector, so arg + 2 makes path arg[2] and all arg[5].
  if (!read_text(arg[0], "verb", verb) || !read_text(arg[1], "name", name) ||
      !read_selector(name, arg + 2, request.selector))
    return false;
  request.verb = std::string(verb);
  return true;
}

bool read_reachable_args(const char* display_name, PyObject* args, PyObject* kwargs, ReachRequest& request) {
  static const char* const kParams[] = {"name", "direction", "relations", "max_depth", "min_grade",
                                        "path", "kind", "id", "all"};
  // The order of kParams fixes the indexes used below: relations is 2, max_depth 3, min_grade 4,
  // and the selector's four fields are 5 to 8.
  const Signature sig = {display_name, kParams, 2};
  PyObject* arg[9] = {};
  if (!extract_arguments(sig, args, kwargs, arg)) return false;
  std::string_view name, direction;
  std::optional<uint64_t> max_depth;
  std::optional<std::string_view> min_grade;
  if (!read_text(arg[0], "name", name) || !read_text(arg[1], "direction", direction)) return false;
  // None leaves the relations empty in a fresh request, which ends the same way as an empty
  // sequence: run_reach_request then follows calls.
  if (arg[2] != Py_None && !read_str_sequence(arg[2], "relations", request.relations)) return false;
  if (!read_opt_u64(arg[3], "max_depth", max_depth)) return false;
  // The value is read with 64 bits but stored with 32. 4294967295 passes and 4294967296 raises;
  // without the check the cast below would turn the latter into 0, which the runner takes as no
  // limit.
  if (max_depth && *max_depth > std::numeric_limits<uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    add_param_note("max_depth");
    return false;
  }
  if (!read_opt_text(arg[4], "min_grade", min_grade) || !read_selector(name, arg + 5, request.selector))
    return false;
  request.direction = std::string(direction);
  if (max_depth) request.max_depth = static_cast<uint32_t>(*max_depth);
  request.min_grade = owned(min_grade);
  return true;
}

bool read_why_args(const char* display_name, PyObject* args, PyObject* kwargs, WhyRequest& request) {
  static const char* const kParams[] = {"from_id", "to_id", "name"};
  const Signature sig = {display_name, kParams, 1};
  PyObject* arg[3] = {};
  if (!extract_arguments(sig, args, kwargs, arg)) return false;
  std::optional<std::string_view> name;
  // Leaving out both to_id and name is accepted here; run_why_request turns that combination down.
  if (!read_u64(arg[0], "from_id", request.from_id) || !read_opt_u64(arg[1], "to_id", request.to_id) ||
      !read_opt_text(arg[2], "name", name))
    return false;
  request.name = owned(name);
  return true;
}

bool read_search_args(const char* display_name, PyObject* args, PyObject* kwargs, SearchRequest& request) {
  static const char* const kParams[] = {"query", "k", "path", "prefix", "kind", "lang", "exported",
                                        "exclude_tests"};
  const Signature sig = {display_name, kParams, 1};
  PyObject* arg[8] = {};
  if (!extract_arguments(sig, args, kwargs, arg)) return false;
  std::string_view query;
  std::optional<std::string_view> path, prefix, kind, lang;
  // A reference into the request, so the two flags read below land in it directly, while the texts
  // wait until every read has succeeded.
  SearchFilter& filter = request.filter;
  if (!read_text(arg[0], "query", query) || !read_u64(arg[1], "k", request.k) ||
      !read_opt_text(arg[2], "path", path) || !read_opt_text(arg[3], "prefix", prefix) ||
      !read_opt_text(arg[4], "kind", kind) || !read_opt_text(arg[5], "lang", lang) ||
      !read_bool(arg[6], "exported", filter.exported) || !read_bool(arg[7], "exclude_tests", filter.exclude_tests))
    return false;
  request.query = std::string(query);
  filter.path = owned(path);
  filter.prefix = owned(prefix);
  filter.kind = owned(kind);
  filter.lang = owned(lang);
  return true;
}

Result<ReachOutcome> run_reach_request(const KnowledgeGraph& graph, const ReachRequest& request) {
  // Out stands unless the text is "in". The comparison is exact, so "Out" or an empty text ends in
  // the error.
  ReachDirection direction = ReachDirection::Out;
  if (request.direction == "in") {
    direction = ReachDirection::In;
  } else if (request.direction != "out") {
    return fail_msg("direction must be \"in\" or \"out\", got '" + request.direction + "'");
  }
  std::vector<EdgeRelation> relations;
  // Names are parsed in the caller's order and the first unknown one ends the run. Duplicates are
  // kept: "calls" given twice would yield two entries.
  for (const std::string& relation : request.relations) {
    std::optional<EdgeRelation> parsed = parse_edge_relation(relation);
    if (!parsed) return fail_msg("unknown relation '" + relation + "'");
    relations.push_back(*parsed);
  }
  // An unknown name has already returned by now, so an empty list can only mean that the caller
  // named no relation.
  if (relations.empty()) relations.push_back(EdgeRelation::Calls);
  Result<uint8_t> min_grade = parse_min_grade(request.min_grade);
  if (!min_grade) return fail(std::move(min_grade).error());
  // A depth of 0 sets no limit, as None does.
  std::optional<uint32_t> depth_limit = request.max_depth;
  // An empty optional never equals a value, so None passes through unchanged; 0 becomes empty and
  // 3 stays 3.
  if (depth_limit == 0u) depth_limit.reset();
  return session_reachable(graph, request.selector, direction, relations, depth_limit, *min_grade);
}

Result<std::vector<WhyEvidence>> run_why_request(const KnowledgeGraph& graph, const WhyRequest& request) {
  // One of the two is enough. When both are given, both are handed to session_why.
  if (!request.to_id && !request.name) return fail_msg("pass to_id (edge evidence) or name (absence evidence)");
  return session_why(graph, request.from_id, request.to_id, request.name);
}

}  // namespace tembic::py
