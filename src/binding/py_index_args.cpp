/*
 * Turns the arguments of a Python call into the plain structs the index functions work from, and
 * runs the build and the ranked search from such a struct. In each reader extract_arguments first
 * sorts the call's arguments into `arg` in the order of `kParams`, then a chain of converters
 * writes the fields and stops at the first refusal. A false return may therefore leave `out`
 * partly filled.
 */
#include "binding/py_index_args.h"

#include <string_view>
#include <utility>

#include "binding/py_args.h"
#include "index/build_common/index_location.h"
#include "index/driver/build_driver.h"
#include "index/search/open_index_cache.h"
#include "index/search/searcher.h"

namespace tembic::py {

bool read_build_args(const char* name, PyObject* args, PyObject* kwargs, BuildArgs& out) {
  static const char* const kParams[] = {"src", "out"};
  // The last field counts the required parameters: a call with `src` alone leaves arg[1] null and
  // `out.out` empty, and build_with_args then picks the default directory.
  const Signature sig = {name, kParams, 1};
  PyObject* arg[2] = {};
  if (!extract_arguments(sig, args, kwargs, arg)) return false;
  return read_path(arg[0], "src", out.src) && read_opt_path(arg[1], "out", out.out);
}

bool read_search_args(const char* name, PyObject* args, PyObject* kwargs, SearchArgs& out) {
  static const char* const kParams[] = {"index_dir", "query", "k", "explain"};
  const Signature sig = {name, kParams, 2};
  PyObject* arg[4] = {};
  if (!extract_arguments(sig, args, kwargs, arg)) return false;
  std::string_view query;
  if (!read_path(arg[0], "index_dir", out.index_dir) || !read_text(arg[1], "query", query) || !read_u64(arg[2], "k", out.k) ||
      !read_bool(arg[3], "explain", out.explain))
    return false;
  // The view owns no text, so the struct takes a copy that stays valid once the Python argument is
  // gone.
  out.query = std::string(query);
  return true;
}

bool read_ranked_search_args(const char* name, PyObject* args, PyObject* kwargs, RankedSearchArgs& out) {
  static const char* const kParams[] = {"index_dir", "query", "k"};
  const Signature sig = {name, kParams, 2};
  PyObject* arg[3] = {};
  if (!extract_arguments(sig, args, kwargs, arg)) return false;
  std::string_view query;
  if (!read_path(arg[0], "index_dir", out.index_dir) || !read_text(arg[1], "query", query) || !read_u64(arg[2], "k", out.k))
    return false;
  out.query = std::string(query);
  return true;
}

bool read_node_args(const char* name, PyObject* args, PyObject* kwargs, NodeArgs& out) {
  static const char* const kParams[] = {"index_dir", "id"};
  const Signature sig = {name, kParams, 2};
  PyObject* arg[2] = {};
  if (!extract_arguments(sig, args, kwargs, arg)) return false;
  if (!read_path(arg[0], "index_dir", out.index_dir) || !read_u64(arg[1], "id", out.id)) return false;
  return true;
}

// The id and the two flags go straight into the selector, whereas the texts pass through views and
// are copied once all eight conversions have succeeded.
bool read_graph_args(const char* name, PyObject* args, PyObject* kwargs, GraphArgs& out) {
  static const char* const kParams[] = {"index_dir", "verb", "name", "path", "kind", "id", "all", "ids"};
  const Signature sig = {name, kParams, 3};
  PyObject* arg[8] = {};
  if (!extract_arguments(sig, args, kwargs, arg)) return false;
  std::string_view verb, symbol;
  std::optional<std::string_view> path, kind;
  SymbolSelector& sel = out.selector;
  if (!read_path(arg[0], "index_dir", out.index_dir) || !read_text(arg[1], "verb", verb) || !read_text(arg[2], "name", symbol) ||
      !read_opt_text(arg[3], "path", path) || !read_opt_text(arg[4], "kind", kind) ||
      !read_opt_u64(arg[5], "id", sel.node_id) || !read_bool(arg[6], "all", sel.all) ||
      !read_bool(arg[7], "ids", sel.ids))
    return false;
  out.verb = std::string(verb);
  sel.name = std::string(symbol);
  // Assigned only when given, so an absent path or kind stays distinct from an empty string.
  if (path) sel.path = std::string(*path);
  if (kind) sel.kind = std::string(*kind);
  return true;
}

bool read_tune_args(const char* name, PyObject* args, PyObject* kwargs, TuneArgs& out) {
  static const char* const kParams[] = {"index_dir", "queries", "k", "apply"};
  const Signature sig = {name, kParams, 2};
  PyObject* arg[4] = {};
  if (!extract_arguments(sig, args, kwargs, arg)) return false;
  std::vector<std::pair<std::string, std::optional<std::string>>> pairs;
  if (!read_path(arg[0], "index_dir", out.index_dir) || !read_query_pairs(arg[1], "queries", pairs) ||
      !read_u64(arg[2], "k", out.k) || !read_bool(arg[3], "apply", out.apply))
    return false;
  // The pairs are appended to what `out.queries` already holds, so a fresh TuneArgs is expected.
  out.queries.reserve(pairs.size());
  for (auto& [query, expected] : pairs) out.queries.push_back(TuneQuery{std::move(query), std::move(expected)});
  return true;
}

Result<BuildReport> build_with_args(const BuildArgs& a, const StopRequest* stop) {
  if (a.out) return run_build(a.src, *a.out, stop);
  // Derived only when no `out` was given, so a failure here cannot stop a build that names its own
  // directory.
  auto index_dir = default_index_dir(a.src);
  if (!index_dir) return fail(std::move(index_dir).error());
  return run_build(a.src, *index_dir, stop);
}

Result<RankedOutcome> ranked_search_with_status(const RankedSearchArgs& a) {
  auto searcher = open_generation_for_search(a.index_dir);
  if (!searcher) return fail(std::move(searcher).error());
  auto ranked = run_index_search_ranked(**searcher, a.query, a.k, SearchFilter{});
  if (!ranked) return fail(std::move(ranked).error());
  // Both status reads use the searcher opened above instead of opening `index_dir` again, so they
  // describe the generation that gave the results even if the directory names a newer one by now.
  return RankedOutcome{std::move(*ranked), (*searcher)->dense.encoder_status,
                       searcher_warm_status(**searcher)};
}

}  // namespace tembic::py
