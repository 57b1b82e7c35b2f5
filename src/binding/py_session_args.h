// The arguments of the `Index` query methods, read once for a method and its
// awaitable twin alike, and the value checks and queries both ask of the
// session's graph. Each reader binds the call's arguments under the given
// display name ("Index.reachable", "Index.reachable_async") and converts
// them into owned values; it returns false with the Python error set (lock
// held). The request runners need no lock and touch no Python object.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "index/graph_query/session_records.h"
#include "index/graph_query/symbol_selector.h"
#include "index/search/node_view.h"
#include "index/search/search_filter.h"
#include "index/search/search_hit.h"
#include "kg/knowledge_graph.h"

namespace tembic::py {

// (verb, name, path=None, kind=None, id=None, all=False)
struct RelatedRequest {
  std::string verb;
  SymbolSelector selector;
};

// (name, direction, relations=None, max_depth=None, min_grade=None, path=None,
// kind=None, id=None, all=False); direction, relation names and minimum
// grade as the caller wrote them.
struct ReachRequest {
  std::string direction;
  std::vector<std::string> relations;
  std::optional<uint32_t> max_depth;
  std::optional<std::string> min_grade;
  SymbolSelector selector;
};

// (from_id, to_id=None, name=None)
struct WhyRequest {
  uint64_t from_id = 0;
  std::optional<uint64_t> to_id;
  std::optional<std::string> name;
};

// (query, k=10, path=None, prefix=None, kind=None, lang=None, exported=False,
// exclude_tests=False)
struct SearchRequest {
  std::string query;
  uint64_t k = 10;
  SearchFilter filter;
};

// (id)
bool read_node_args(const char* display_name, PyObject* args, PyObject* kwargs, uint64_t& id);
// (name, path=None, kind=None, id=None, all=False)
bool read_nodes_args(const char* display_name, PyObject* args, PyObject* kwargs, SymbolSelector& selector);
bool read_related_args(const char* display_name, PyObject* args, PyObject* kwargs, RelatedRequest& request);
// A max_depth of 2^32 or more raises OverflowError "out of range integral
// type conversion attempted".
bool read_reachable_args(const char* display_name, PyObject* args, PyObject* kwargs, ReachRequest& request);
bool read_why_args(const char* display_name, PyObject* args, PyObject* kwargs, WhyRequest& request);
bool read_search_args(const char* display_name, PyObject* args, PyObject* kwargs, SearchRequest& request);

// The traversal of `reachable`, after its checks in this order: the
// direction ("in" or "out" exactly), each relation name (none means calls
// only), the minimum grade; a max_depth of 0 sets no limit. Errors: the
// first failing check's message, then the traversal's.
Result<ReachOutcome> run_reach_request(const KnowledgeGraph& graph, const ReachRequest& request);

// The evidence rows of `why`. Error: "pass to_id (edge evidence) or name
// (absence evidence)" when neither to_id nor name is given.
Result<std::vector<WhyEvidence>> run_why_request(const KnowledgeGraph& graph, const WhyRequest& request);

}  // namespace tembic::py
