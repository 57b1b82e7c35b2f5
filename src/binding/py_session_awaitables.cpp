/*
 * Starts the graph and search queries of a session as awaitable jobs. An entry function reads its
 * arguments while the caller waits, so a bad argument type raises at once, and then gives
 * submit_session_job the request, a job function and a converter. The job sees only the session
 * and the native request; its result type must match what the converter takes, as that is how the
 * answer reaches Python. A failure inside a job travels as a Result.
 */
#include "binding/py_session_awaitables.h"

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
#include "index/graph_query/session_queries.h"

namespace tembic::py {

namespace {

using SessionRef = std::shared_ptr<const IndexSession>;

// The jobs' work, on a pool worker without the lock: the native records,
// which the settle turns into the synchronous methods' dicts and lists under
// the lock. Each job owns its session reference inside its work, which is
// destroyed before the settle takes the lock.

Result<std::optional<NodeView>> index_node_job(const IndexSession& session, uint64_t id) {
  // A missing node is a success with an empty optional, which node_to_py later turns into None.
  return load_node_view(session.graph(), id);
}

Result<std::vector<NodeView>> index_nodes_job(const IndexSession& session, const SymbolSelector& selector) {
  return session_nodes(session.graph(), selector);
}

Result<RelatedOutcome> index_related_job(const IndexSession& session, const RelatedRequest& request) {
  return session_related(session.graph(), request.verb, request.selector);
}

Result<ReachOutcome> index_reachable_job(const IndexSession& session, const ReachRequest& request) {
  // Direction, relation names and grade are checked inside this call, on the worker, which is why
  // their errors are not raised by the entry function.
  return run_reach_request(session.graph(), request);
}

Result<std::vector<WhyEvidence>> index_why_job(const IndexSession& session, const WhyRequest& request) {
  return run_why_request(session.graph(), request);
}

Result<std::vector<SearchHit>> index_search_job(const IndexSession& session, const SearchRequest& request) {
  // The one job that goes through the session's searcher instead of its graph; the dereference
  // relies on the session having one.
  return session_search(*session.searcher, request.query, request.k, request.filter);
}

PyObject* node_to_py(std::optional<NodeView>&& view) {
  // The result is an owned reference like that of the other converters, so None needs a new
  // reference as well.
  if (!view) return Py_NewRef(Py_None);
  return serialized(node_view_to_dict(*view));
}
PyObject* nodes_to_py(std::vector<NodeView>&& views) { return node_views_to_list(views); }
PyObject* related_to_py(RelatedOutcome&& outcome) { return serialized(related_outcome_to_dict(outcome)); }
PyObject* reach_to_py(ReachOutcome&& outcome) { return serialized(reach_outcome_to_dict(outcome)); }
PyObject* why_to_py(std::vector<WhyEvidence>&& rows) { return serialized(why_evidence_to_list(rows)); }
PyObject* hits_to_py(std::vector<SearchHit>&& hits) { return serialized(search_hits_to_list(hits)); }

// Submits `job(*session, request)` with a new count on the session; the
// count goes with the call when no loop runs.
template <class Request, class Job, class ToPy>
PyObject* submit_session_job(PyObject* self, Request request, Job job, ToPy to_py) {
  // The session is looked up from self before the job is built, so the job needs no Python object
  // to reach it.
  SessionRef session = index_session_of(self);
  // The outer lambda captures locals by reference and moves them out, so it must run before this
  // function returns and at most once. The inner lambda owns the session and the request and can
  // outlive this frame.
  return submit_awaitable([&](LoopFuture refs) {
    return make_settled_job(
        std::move(refs),
        [session = std::move(session), request = std::move(request), job] { return job(*session, request); },
        to_py);
  });
}

}  // namespace

PyObject* index_node_async(PyObject* self, PyObject* args, PyObject* kwargs) {
  uint64_t id = 0;
  if (!read_node_args("Index.node_async", args, kwargs, id)) return nullptr;
  // The number is passed by value, so the job holds its own copy after this frame ends.
  return submit_session_job(self, id, index_node_job, node_to_py);
}

PyObject* index_nodes_async(PyObject* self, PyObject* args, PyObject* kwargs) {
  SymbolSelector selector;
  if (!read_nodes_args("Index.nodes_async", args, kwargs, selector)) return nullptr;
  // The selector is moved because it is not used again here; its strings go to the job without
  // another copy.
  return submit_session_job(self, std::move(selector), index_nodes_job, nodes_to_py);
}

PyObject* index_related_async(PyObject* self, PyObject* args, PyObject* kwargs) {
  RelatedRequest request;
  if (!read_related_args("Index.related_async", args, kwargs, request)) return nullptr;
  return submit_session_job(self, std::move(request), index_related_job, related_to_py);
}

PyObject* index_reachable_async(PyObject* self, PyObject* args, PyObject* kwargs) {
  ReachRequest request;
  // A direction of "up" gets past this line and fails the future, while a direction that is not
  // text returns null with the error set.
  if (!read_reachable_args("Index.reachable_async", args, kwargs, request)) return nullptr;
  return submit_session_job(self, std::move(request), index_reachable_job, reach_to_py);
}

PyObject* index_why_async(PyObject* self, PyObject* args, PyObject* kwargs) {
  WhyRequest request;
  if (!read_why_args("Index.why_async", args, kwargs, request)) return nullptr;
  // The request may still lack both to_id and name; the job reports that through run_why_request.
  return submit_session_job(self, std::move(request), index_why_job, why_to_py);
}

PyObject* index_search_async(PyObject* self, PyObject* args, PyObject* kwargs) {
  SearchRequest request;
  if (!read_search_args("Index.search_async", args, kwargs, request)) return nullptr;
  return submit_session_job(self, std::move(request), index_search_job, hits_to_py);
}

}  // namespace tembic::py
