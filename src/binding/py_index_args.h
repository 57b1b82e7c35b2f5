// The arguments of the index functions, read once for each synchronous
// function and its awaitable twin (they differ only in the name errors
// give), and the engine calls the two share.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stop_request.h"
#include "index/build_common/build_report.h"
#include "index/graph_query/symbol_selector.h"
#include "index/search/ranked_search.h"
#include "index/tune/index_tune.h"

namespace tembic::py {

// Each reader binds the call's arguments under `name` and converts them in
// parameter order: false with the exception set at the first refusal.

// (src, out=None)
struct BuildArgs {
  std::string src;
  std::optional<std::string> out;
};
bool read_build_args(const char* name, PyObject* args, PyObject* kwargs, BuildArgs& out);

// (index_dir, query, k=10, explain=False)
struct SearchArgs {
  std::string index_dir;
  std::string query;
  uint64_t k = 10;
  bool explain = false;
};
bool read_search_args(const char* name, PyObject* args, PyObject* kwargs, SearchArgs& out);

// (index_dir, query, k=10)
struct RankedSearchArgs {
  std::string index_dir;
  std::string query;
  uint64_t k = 10;
};
bool read_ranked_search_args(const char* name, PyObject* args, PyObject* kwargs, RankedSearchArgs& out);

// (index_dir, id)
struct NodeArgs {
  std::string index_dir;
  uint64_t id = 0;
};
bool read_node_args(const char* name, PyObject* args, PyObject* kwargs, NodeArgs& out);

// (index_dir, verb, name, path=None, kind=None, id=None, all=False,
// ids=False); an id of None is no id, and the external-id field stays unset
// (an "eid:" name selects by external id).
struct GraphArgs {
  std::string index_dir;
  std::string verb;
  SymbolSelector selector;
};
bool read_graph_args(const char* name, PyObject* args, PyObject* kwargs, GraphArgs& out);

// (index_dir, queries, k=10, apply=False)
struct TuneArgs {
  std::string index_dir;
  std::vector<TuneQuery> queries;
  uint64_t k = 10;
  bool apply = false;
};
bool read_tune_args(const char* name, PyObject* args, PyObject* kwargs, TuneArgs& out);

// The build into `out`, else into the tree's default index directory.
Result<BuildReport> build_with_args(const BuildArgs& a, const StopRequest* stop = nullptr);

// One ranked search of the generation `index_dir` names now, with the
// encoder's status read after it (the search is what may settle it) and the
// warm files' status lines of the generation searched.
struct RankedOutcome {
  RankedResult ranked;
  std::optional<std::string> encoder_status;
  std::vector<std::string> warm_status;
};
Result<RankedOutcome> ranked_search_with_status(const RankedSearchArgs& a);

}  // namespace tembic::py
