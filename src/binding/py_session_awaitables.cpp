#include "binding/py_session_awaitables.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/py_async.h"
#include "binding/py_records.h"
#include "binding/py_session.h"
#include "binding/py_session_args.h"
#include "index/generation/graph_load.h"
#include "index/graph_query/session_queries.h"

namespace tembic::py {

namespace {

using SessionRef = std::shared_ptr<const IndexSession>;
using json = nlohmann::json;

// The jobs' work, on a pool worker without the lock. Each job owns its
// session reference inside its work, which is destroyed before the settle
// takes the lock.

Result<json> index_node_job(const IndexSession& session, uint64_t id) {
  std::optional<NodeView> view = load_node_view(session.graph, id);
  if (!view) return json(nullptr);
  return node_view_to_json(*view);
}

Result<json> index_nodes_job(const IndexSession& session, const SymbolSelector& selector) {
  Result<std::vector<NodeView>> views = session_nodes(session.graph, selector);
  if (!views) return fail(std::move(views).error());
  return node_views_into_json(std::move(*views));
}

Result<json> index_related_job(const IndexSession& session, const RelatedRequest& request) {
  Result<RelatedOutcome> outcome = session_related(session.graph, request.verb, request.selector);
  if (!outcome) return fail(std::move(outcome).error());
  return related_outcome_into_json(std::move(*outcome));
}

Result<json> index_reachable_job(const IndexSession& session, const ReachRequest& request) {
  Result<ReachOutcome> outcome = run_reach_request(session.graph, request);
  if (!outcome) return fail(std::move(outcome).error());
  return reach_outcome_into_json(std::move(*outcome));
}

Result<json> index_why_job(const IndexSession& session, const WhyRequest& request) {
  Result<std::vector<WhyEvidence>> rows = run_why_request(session.graph, request);
  if (!rows) return fail(std::move(rows).error());
  return why_evidence_to_json(*rows);
}

Result<json> index_search_job(const std::string& generation_dir, const SearchRequest& request) {
  Result<std::vector<SearchHit>> hits = session_search(generation_dir, request.query, request.k, request.filter);
  if (!hits) return fail(std::move(hits).error());
  return search_hits_into_json(std::move(*hits));
}

// Submits `job(*session, request)` with a new count on the session; the
// count goes with the call when no loop runs.
template <class Request, class Job>
PyObject* submit_session_job(PyObject* self, Request request, Job job) {
  SessionRef session = index_session_of(self);
  return submit_awaitable([&](LoopFuture refs) {
    return make_settled_job(
        std::move(refs),
        [session = std::move(session), request = std::move(request), job] { return job(*session, request); },
        [](json&& value) { return json_value_into_py(std::move(value)); });
  });
}

}  // namespace

PyObject* index_node_async(PyObject* self, PyObject* args, PyObject* kwargs) {
  uint64_t id = 0;
  if (!read_node_args("Index.node_async", args, kwargs, id)) return nullptr;
  return submit_session_job(self, id, index_node_job);
}

PyObject* index_nodes_async(PyObject* self, PyObject* args, PyObject* kwargs) {
  SymbolSelector selector;
  if (!read_nodes_args("Index.nodes_async", args, kwargs, selector)) return nullptr;
  return submit_session_job(self, std::move(selector), index_nodes_job);
}

PyObject* index_related_async(PyObject* self, PyObject* args, PyObject* kwargs) {
  RelatedRequest request;
  if (!read_related_args("Index.related_async", args, kwargs, request)) return nullptr;
  return submit_session_job(self, std::move(request), index_related_job);
}

PyObject* index_reachable_async(PyObject* self, PyObject* args, PyObject* kwargs) {
  ReachRequest request;
  if (!read_reachable_args("Index.reachable_async", args, kwargs, request)) return nullptr;
  return submit_session_job(self, std::move(request), index_reachable_job);
}

PyObject* index_why_async(PyObject* self, PyObject* args, PyObject* kwargs) {
  WhyRequest request;
  if (!read_why_args("Index.why_async", args, kwargs, request)) return nullptr;
  return submit_session_job(self, std::move(request), index_why_job);
}

PyObject* index_search_async(PyObject* self, PyObject* args, PyObject* kwargs) {
  SearchRequest request;
  if (!read_search_args("Index.search_async", args, kwargs, request)) return nullptr;
  // The search opens the pinned directory itself, through the open-index
  // cache: the job needs only its path, not the loaded graph.
  std::string generation_dir = index_session_of(self)->generation_dir;
  return submit_awaitable([&](LoopFuture refs) {
    return make_settled_job(
        std::move(refs),
        [generation_dir = std::move(generation_dir), request = std::move(request)] {
          return index_search_job(generation_dir, request);
        },
        [](json&& value) { return json_value_into_py(std::move(value)); });
  });
}

}  // namespace tembic::py
