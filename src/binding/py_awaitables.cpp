#include "binding/py_awaitables.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "binding/py_args.h"
#include "binding/py_async.h"
#include "binding/py_async_debug.h"
#include "binding/py_frame.h"
#include "binding/py_index.h"
#include "binding/py_records.h"
#include "index/build/build_report.h"
#include "index/build/index_location.h"
#include "index/driver/build_driver.h"
#include "index/graph_query/graph_verbs.h"
#include "index/graph_query/symbol_selector.h"
#include "index/search/open_index_cache.h"
#include "index/search/ranked_search.h"
#include "index/search/search_results.h"
#include "index/search/searcher.h"
#include "index/tune/index_tune.h"

namespace tembic::py {

namespace {

PyObject* new_text(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// ---- build, build_report ----------------------------------------------------

Result<BuildReport> build_into(const std::string& src, const std::optional<std::string>& out) {
  if (out) return run_build(src, *out);
  auto index_dir = default_index_dir(src);
  if (!index_dir) return fail(std::move(index_dir).error());
  return run_build(src, *index_dir);
}

template <class ToPy>
PyObject* build_awaitable(const char* name, PyObject* args, PyObject* kwargs, ToPy to_py) {
  static const char* const kParams[] = {"src", "out"};
  const Signature sig = {name, kParams, 1};
  PyObject* arg[2] = {nullptr, nullptr};
  if (!extract_arguments(sig, args, kwargs, arg)) return nullptr;
  std::string_view src_view;
  std::optional<std::string_view> out_view;
  if (!read_path(arg[0], "src", src_view) || !read_opt_path(arg[1], "out", out_view)) return nullptr;
  std::string src(src_view);
  std::optional<std::string> out;
  if (out_view) out = std::string(*out_view);
  return submit_awaitable([&](LoopFuture refs) {
    return make_settled_job(
        std::move(refs), [src = std::move(src), out = std::move(out)] { return build_into(src, out); },
        std::move(to_py));
  });
}

PyObject* build(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return build_awaitable("build", args, kwargs,
                         [](BuildReport&& report) { return new_text(render_build_report_line(report)); });
}

PyObject* build_report(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return build_awaitable("build_report", args, kwargs,
                         [](BuildReport&& report) { return new_build_report(report); });
}

// ---- search, search_ranked, node ------------------------------------------------

PyObject* search(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"index_dir", "query", "k", "explain"};
  static const Signature kSig = {"search", kParams, 2};
  PyObject* arg[4] = {nullptr, nullptr, nullptr, nullptr};
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  std::string_view dir_view, query_view;
  uint64_t k = 10;
  bool explain = false;
  if (!read_path(arg[0], "index_dir", dir_view) || !read_text(arg[1], "query", query_view)) return nullptr;
  if (arg[2] != nullptr && !read_u64(arg[2], "k", k)) return nullptr;
  if (arg[3] != nullptr && !read_bool(arg[3], "explain", explain)) return nullptr;
  return submit_awaitable([&](LoopFuture refs) {
    return make_settled_job(
        std::move(refs),
        [index_dir = std::string(dir_view), query = std::string(query_view), k, explain] {
          return run_index_search(index_dir, query, k, explain);
        },
        [](std::string&& lines) { return new_text(lines); });
  });
}

PyObject* search_ranked(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"index_dir", "query", "k"};
  static const Signature kSig = {"search_ranked", kParams, 2};
  PyObject* arg[3] = {nullptr, nullptr, nullptr};
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  std::string_view dir_view, query_view;
  uint64_t k = 10;
  if (!read_path(arg[0], "index_dir", dir_view) || !read_text(arg[1], "query", query_view)) return nullptr;
  if (arg[2] != nullptr && !read_u64(arg[2], "k", k)) return nullptr;
  return submit_awaitable([&](LoopFuture refs) {
    auto work = [index_dir = std::string(dir_view), query = std::string(query_view), k]() -> Result<nlohmann::json> {
      auto searcher = open_generation_for_search(index_dir);
      if (!searcher) return fail(std::move(searcher).error());
      auto ranked = run_index_search_ranked(**searcher, query, k, SearchFilter{});
      if (!ranked) return fail(std::move(ranked).error());
      // Read after the search, which is what may settle the encoder's state.
      std::optional<std::string> encoder_status = (*searcher)->dense.encoder_status;
      return ranked_result_into_json(std::move(*ranked), std::move(encoder_status));
    };
    return make_settled_job(std::move(refs), std::move(work),
                            [](nlohmann::json&& tree) { return json_value_into_py(std::move(tree)); });
  });
}

PyObject* node(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"index_dir", "id"};
  static const Signature kSig = {"node", kParams, 2};
  PyObject* arg[2] = {nullptr, nullptr};
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  std::string_view dir_view;
  uint64_t id = 0;
  if (!read_path(arg[0], "index_dir", dir_view) || !read_u64(arg[1], "id", id)) return nullptr;
  return submit_awaitable([&](LoopFuture refs) {
    return make_settled_job(
        std::move(refs), [index_dir = std::string(dir_view), id] { return find_node_info(index_dir, id); },
        [](NodeInfoRecord&& record) { return new_node_info(std::move(record)); });
  });
}

// ---- graph, tune --------------------------------------------------------------

// The arguments of `graph`, gathered before the submission.
struct GraphRequest {
  std::string index_dir;
  std::string verb;
  SymbolSelector selector;
};

PyObject* graph_submit(GraphRequest request) {
  return submit_awaitable([&](LoopFuture refs) {
    return make_settled_job(
        std::move(refs),
        [request = std::move(request)] { return run_index_graph(request.index_dir, request.verb, request.selector); },
        [](std::string&& lines) { return new_text(lines); });
  });
}

PyObject* graph(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"index_dir", "verb", "name", "path", "kind", "id", "all", "ids"};
  static const Signature kSig = {"graph", kParams, 3};
  PyObject* arg[8] = {};
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  std::string_view dir_view, verb_view, name_view;
  std::optional<std::string_view> path_view, kind_view;
  GraphRequest request;
  if (!read_path(arg[0], "index_dir", dir_view) || !read_text(arg[1], "verb", verb_view) ||
      !read_text(arg[2], "name", name_view) || !read_opt_text(arg[3], "path", path_view) ||
      !read_opt_text(arg[4], "kind", kind_view) || !read_opt_u64(arg[5], "id", request.selector.node_id))
    return nullptr;
  if (arg[6] != nullptr && !read_bool(arg[6], "all", request.selector.all)) return nullptr;
  if (arg[7] != nullptr && !read_bool(arg[7], "ids", request.selector.ids)) return nullptr;
  request.index_dir = std::string(dir_view);
  request.verb = std::string(verb_view);
  request.selector.name = std::string(name_view);
  if (path_view) request.selector.path = std::string(*path_view);
  if (kind_view) request.selector.kind = std::string(*kind_view);
  return graph_submit(std::move(request));
}

PyObject* tune(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"index_dir", "queries", "k", "apply"};
  static const Signature kSig = {"tune", kParams, 2};
  PyObject* arg[4] = {nullptr, nullptr, nullptr, nullptr};
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  std::string_view dir_view;
  std::vector<std::pair<std::string, std::optional<std::string>>> pairs;
  uint64_t k = 10;
  bool apply = false;
  if (!read_path(arg[0], "index_dir", dir_view) || !read_query_pairs(arg[1], "queries", pairs)) return nullptr;
  if (arg[2] != nullptr && !read_u64(arg[2], "k", k)) return nullptr;
  if (arg[3] != nullptr && !read_bool(arg[3], "apply", apply)) return nullptr;
  std::vector<TuneQuery> queries;
  queries.reserve(pairs.size());
  for (auto& [query, expected] : pairs) queries.push_back(TuneQuery{std::move(query), std::move(expected)});
  return submit_awaitable([&](LoopFuture refs) {
    auto work = [index_dir = std::string(dir_view), queries = std::move(queries), k,
                 apply]() -> Result<nlohmann::json> {
      auto report = run_index_tune(index_dir, queries, k, apply);
      if (!report) return fail(std::move(report).error());
      return tune_report_to_json(*report);
    };
    return make_settled_job(std::move(refs), std::move(work),
                            [](nlohmann::json&& tree) { return json_value_into_py(std::move(tree)); });
  });
}

// ---- search_many ----------------------------------------------------------------

// A query's outcome in its slot: its result lines, or a failure.
struct QueryFailure {
  std::string message;
  bool fault = false;  // a native exception rather than a failure result
};

struct BatchSlot {
  std::mutex mu;
  std::optional<std::variant<std::string, QueryFailure>> outcome;
};

// Shared by the entry and every job of one batch; the last reference releases
// the loop and the future (deferred when the lock is not held).
struct SearchManyBatch {
  explicit SearchManyBatch(size_t n, LoopFuture loop_future)
      : slots(n), refs(std::move(loop_future)), remaining(n) {}
  std::vector<BatchSlot> slots;
  LoopFuture refs;
  std::atomic<size_t> remaining;
};

// The value of a finished batch (lock held): the list of texts in query order,
// or the exception of the first failure in query order.
PyObject* batch_value(SearchManyBatch& batch, bool& is_error) {
  std::optional<QueryFailure> failure;
  std::vector<std::string> texts;
  texts.reserve(batch.slots.size());
  for (BatchSlot& slot : batch.slots) {
    std::optional<std::variant<std::string, QueryFailure>> outcome;
    {
      std::lock_guard lock(slot.mu);
      outcome = std::move(slot.outcome);
    }
    if (!outcome) {
      failure = QueryFailure{"batch slot never filled"};
      continue;
    }
    if (auto* f = std::get_if<QueryFailure>(&*outcome)) {
      failure = std::move(*f);
      break;
    }
    texts.push_back(std::move(std::get<std::string>(*outcome)));
  }
  if (failure) {
    is_error = true;
    return failure->fault ? new_fault_exception(failure->message) : new_runtime_error(failure->message);
  }
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(texts.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < texts.size(); ++i) {
    PyObject* text = new_text(texts[i]);
    if (text == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), text);
  }
  return list;
}

class SearchManyJob final : public AsyncJob {
 public:
  SearchManyJob(std::string query, std::shared_ptr<const Searcher> searcher, std::shared_ptr<SearchManyBatch> batch,
                uint64_t k, size_t position)
      : query_(std::move(query)), searcher_(std::move(searcher)), batch_(std::move(batch)), k_(k),
        position_(position) {}

  void run() override {
    std::variant<std::string, QueryFailure> outcome;
    try {
      if (take_search_many_fault(position_)) throw std::logic_error("injected fault in query " + query_);
      auto lines = render_search_results(*searcher_, query_, k_, SearchFilter{}, false);
      if (lines)
        outcome = std::move(*lines);
      else
        outcome = QueryFailure{lines.error().message};
    } catch (const std::exception& e) {
      outcome = QueryFailure{e.what(), true};
    } catch (...) {
      outcome = QueryFailure{"", true};
    }
    query_.clear();
    searcher_.reset();
    {
      BatchSlot& slot = batch_->slots[position_];
      std::lock_guard lock(slot.mu);
      slot.outcome = std::move(outcome);
    }
    if (batch_->remaining.fetch_sub(1, std::memory_order_seq_cst) != 1) return;
    // The last finisher, whichever query it ran: the batch keeps the loop and
    // the future until its last reference goes.
    SearchManyBatch& batch = *batch_;
    settle_on_loop(batch.refs, [&](bool& is_error) { return batch_value(batch, is_error); });
  }

 private:
  std::string query_;
  std::shared_ptr<const Searcher> searcher_;
  std::shared_ptr<SearchManyBatch> batch_;
  uint64_t k_;
  size_t position_;
};

PyObject* search_many(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"index_dir", "queries", "k"};
  static const Signature kSig = {"search_many", kParams, 2};
  PyObject* arg[3] = {nullptr, nullptr, nullptr};
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  std::string_view dir_view;
  std::vector<std::string> queries;
  uint64_t k = 10;
  if (!read_path(arg[0], "index_dir", dir_view) || !read_str_sequence(arg[1], "queries", queries)) return nullptr;
  if (arg[2] != nullptr && !read_u64(arg[2], "k", k)) return nullptr;
  LoopFuture refs;
  PyRef future(begin_awaitable(refs));
  if (future.get() == nullptr) return nullptr;
  if (queries.empty()) {
    PyObject* empty = PyList_New(0);
    if (empty == nullptr) return nullptr;
    const bool set = future_set_result(future.get(), empty);
    Py_DECREF(empty);
    return set ? future.release() : nullptr;
  }
  auto searcher = open_generation_for_search(std::string(dir_view));
  if (!searcher) return future_set_exception(future.get(), searcher.error().message) ? future.release() : nullptr;
  auto batch = std::make_shared<SearchManyBatch>(queries.size(), std::move(refs));
  for (size_t i = 0; i < queries.size(); ++i)
    submit_async_job(std::make_unique<SearchManyJob>(std::move(queries[i]), *searcher, batch, k, i));
  return future.release();
}

// ---- registration -------------------------------------------------------------

constexpr int kArgsKind = METH_VARARGS | METH_KEYWORDS;

PyMethodDef kBuildDef = {"build", as_args_method<build>(), kArgsKind,
                         "build(src, out=None)\n--\n\n"
                         "`await tembic.build(src, out=None)` \u2014 returns the one-line report."};
PyMethodDef kBuildReportDef = {"build_report", as_args_method<build_report>(), kArgsKind,
                               "build_report(src, out=None)\n--\n\n"
                               "`await tembic.build_report(src, out=None)` \u2014 returns the typed [`BuildReport`]."};
PyMethodDef kSearchDef = {"search", as_args_method<search>(), kArgsKind,
                          "search(index_dir, query, k=10, explain=False)\n--\n\n"
                          "`await tembic.search(index_dir, query, k=10, explain=False)`."};
PyMethodDef kSearchManyDef = {
    "search_many", as_args_method<search_many>(), kArgsKind,
    "search_many(index_dir, queries, k=10)\n--\n\n"
    "`await tembic.search_many(index_dir, [q1, q2, \u2026], k=10)` \u2014 run many searches over one index\n"
    "concurrently and get back a list of results in query order. One Future and one loop-thread\n"
    "resolution amortize the event-loop coordination that caps per-call awaits, so the worker\n"
    "pool saturates every core. All jobs share the one cached [`Searcher`] mapping."};
PyMethodDef kNodeDef = {"node", as_args_method<node>(), kArgsKind,
                        "node(index_dir, id)\n--\n\n"
                        "`await tembic.node(index_dir, id)` \u2014 returns the typed [`NodeInfo`]."};
PyMethodDef kGraphDef = {"graph", as_args_method<graph>(), kArgsKind,
                         "graph(index_dir, verb, name, path=None, kind=None, id=None, all=False, ids=False)\n--\n\n"
                         "`await tembic.graph(index_dir, verb, name, \u2026)`."};
PyMethodDef kSearchRankedDef = {
    "search_ranked", as_args_method<search_ranked>(), kArgsKind,
    "search_ranked(index_dir, query, k=10)\n--\n\n"
    "`await tembic.search_ranked(index_dir, query, k=10)` \u2014 one search, both orderings\n"
    "(`{\"fused\": [...], \"reranked\": [...] | None, \"encoderStatus\": str | None}`)."};
PyMethodDef kTuneDef = {
    "tune", as_args_method<tune>(), kArgsKind,
    "tune(index_dir, queries, k=10, apply=False)\n--\n\n"
    "`await tembic.tune(index_dir, queries, k=10, apply=False)` \u2014 the `tembic tune` core\n"
    "as an awaitable; `queries` is a list of `(query, expected_substring_or_None)` pairs."};

}  // namespace

PyMethodDef* build_def() { return &kBuildDef; }
PyMethodDef* build_report_def() { return &kBuildReportDef; }
PyMethodDef* search_def() { return &kSearchDef; }
PyMethodDef* search_many_def() { return &kSearchManyDef; }
PyMethodDef* node_def() { return &kNodeDef; }
PyMethodDef* graph_def() { return &kGraphDef; }
PyMethodDef* search_ranked_def() { return &kSearchRankedDef; }
PyMethodDef* tune_def() { return &kTuneDef; }

}  // namespace tembic::py
