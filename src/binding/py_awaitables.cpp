/*
 * Turns each Python call into an asyncio future whose work runs on the asynchronous pool. An entry
 * function reads its arguments into a plain struct on the calling thread, then hands
 * submit_awaitable a callback that builds a job from three parts: the loop and future references,
 * the native work, and a converter from the native result to a Python object. search_many instead
 * queues one job per query around a shared batch; whichever job finishes last settles the single
 * future. The PyMethodDef tables at the end expose the entries to the module through small
 * accessor functions.
 */
#include "binding/py_awaitables.h"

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
#include "binding/py_exit.h"
#include "binding/py_frame.h"
#include "binding/py_index.h"
#include "binding/py_index_args.h"
#include "binding/py_records.h"
#include "binding/py_semantic.h"
#include "binding/test_hooks.h"
#include "index/build_common/build_report.h"
#include "index/build_common/index_location.h"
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

// The explicit length keeps embedded NUL characters. Decoding is strict UTF-8, so invalid bytes
// give null with a Python error set, and callers must pass that null on.
PyObject* new_text(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// ---- build, build_report ----------------------------------------------------

template <class ToPy>
PyObject* build_awaitable(const char* name, PyObject* args, PyObject* kwargs, ToPy to_py) {
  BuildArgs a;
  // A bad argument raises at the call itself, before there is a future to carry the error.
  if (!read_build_args(name, args, kwargs, a)) return nullptr;
  // The callback captures this function's locals by reference and moves out of them, so it must
  // run inside the submit_awaitable call and at most once. What the job needs later has to be
  // moved into the inner lambda, because this frame is gone by the time a worker runs it.
  return submit_awaitable([&](LoopFuture refs) {
    // The work lambda handles native data alone; Python objects are made in to_py.
    // exit_stop_request is called inside the work, so it is evaluated when the job runs and not at
    // submission.
    return make_settled_job(
        std::move(refs), [a = std::move(a)] { return build_with_args(a, exit_stop_request()); }, std::move(to_py));
  });
}

// Differs from build_report in the converter alone: both run the same build, and here the report
// is rendered to its one-line text.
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
  SearchArgs a;
  if (!read_search_args("search", args, kwargs, a)) return nullptr;
  // Follows the pattern of build_awaitable: the arguments move into the work lambda, so the job
  // does not depend on this frame.
  return submit_awaitable([&](LoopFuture refs) {
    return make_settled_job(
        std::move(refs), [a = std::move(a)] { return run_index_search(a.index_dir, a.query, a.k, a.explain); },
        [](std::string&& lines) { return new_text(lines); });
  });
}

PyObject* search_ranked(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  RankedSearchArgs a;
  if (!read_ranked_search_args("search_ranked", args, kwargs, a)) return nullptr;
  return submit_awaitable([&](LoopFuture refs) {
    return make_settled_job(
        std::move(refs), [a = std::move(a)] { return ranked_search_with_status(a); },
        [](RankedOutcome&& outcome) {
          // The two status values travel beside the ranked lists in RankedOutcome because the
          // dictionary is put together here, after the search itself has ended.
          return serialized(ranked_result_to_dict(outcome.ranked, outcome.encoder_status, outcome.warm_status));
        });
  });
}

PyObject* node(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  NodeArgs a;
  if (!read_node_args("node", args, kwargs, a)) return nullptr;
  return submit_awaitable([&](LoopFuture refs) {
    // The converter receives the record as an rvalue and moves it on, so the Python object takes
    // over its contents without a copy.
    return make_settled_job(
        std::move(refs), [a = std::move(a)] { return find_node_info(a.index_dir, a.id); },
        [](NodeInfoRecord&& record) { return new_node_info(std::move(record)); });
  });
}

// ---- graph, tune --------------------------------------------------------------

PyObject* graph_submit(GraphArgs request) {
  // The request arrives by value, so this function owns it and can move it into the job; graph
  // gives up its own struct when it calls.
  return submit_awaitable([&](LoopFuture refs) {
    return make_settled_job(
        std::move(refs),
        [request = std::move(request)] { return run_index_graph(request.index_dir, request.verb, request.selector); },
        [](std::string&& lines) { return new_text(lines); });
  });
}

PyObject* graph(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  GraphArgs a;
  if (!read_graph_args("graph", args, kwargs, a)) return nullptr;
  return graph_submit(std::move(a));
}

PyObject* tune(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  TuneArgs a;
  if (!read_tune_args("tune", args, kwargs, a)) return nullptr;
  return submit_awaitable([&](LoopFuture refs) {
    // The report becomes the dictionary index_tune returns, keys in their
    // documented order.
    return make_settled_job(
        std::move(refs), [a = std::move(a)] { return run_index_tune(a.index_dir, a.queries, a.k, a.apply); },
        [](TuneReport&& report) {
          // A null from the dictionary builder is turned into the serialization error, so the
          // future fails with that.
          PyObject* dict = tune_report_to_dict(report);
          return dict != nullptr ? dict : raise_serialize_error();
        });
  });
}

// ---- install, enable -----------------------------------------------------------

// Every step on the worker. The variant error comes as Python renders the
// exception, its type's name in front.
Result<std::string> install_on_worker(const InstallArgs& a, bool enable) {
  // The parse serves as a check: its value is dropped and only its error is used. Since it runs in
  // the job, an unknown variant becomes a failed future and does not raise at the call.
  if (auto f16 = parse_semantic_variant(a.variant); !f16) return fail_msg("RuntimeError: " + f16.error().message);
  return install_semantic_variant(a, enable, exit_stop_request());
}

PyObject* install_awaitable(const char* name, PyObject* args, PyObject* kwargs, bool enable) {
  InstallArgs a;
  if (!read_install_args(name, args, kwargs, a)) return nullptr;
  return submit_awaitable([&](LoopFuture refs) {
    // enable is captured by value, as a reference to the parameter would dangle once this function
    // returns.
    return make_settled_job(
        std::move(refs), [a = std::move(a), enable] { return install_on_worker(a, enable); },
        [](std::string&& model_dir) {
          // Unlike new_text, this decodes with "replace": a directory name may hold bytes that are
          // not UTF-8, and a strict decode would report a finished install as a failure.
          return PyUnicode_DecodeUTF8(model_dir.data(), static_cast<Py_ssize_t>(model_dir.size()), "replace");
        });
  });
}

PyObject* install(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return install_awaitable("install", args, kwargs, false);
}

PyObject* enable(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return install_awaitable("enable", args, kwargs, true);
}

// ---- search_many ----------------------------------------------------------------

// A query's outcome in its slot: its result lines, or a failure.
struct QueryFailure {
  // Empty when the thrown object was not a std::exception, since there is no text to take from it.
  std::string message;
  bool fault = false;  // a native exception rather than a failure result
};

// Written by the one job whose position matches the slot's index, and emptied by batch_value once
// every job has counted down.
struct BatchSlot {
  std::mutex mu;
  // Unset until the job stores its outcome, which keeps a job that never reported apart from a
  // query whose result text is empty.
  std::optional<std::variant<std::string, QueryFailure>> outcome;
};

// Shared by the entry and every job of one batch; the last reference releases
// the loop and the future (deferred when the lock is not held).
struct SearchManyBatch {
  explicit SearchManyBatch(size_t n, LoopFuture loop_future)
      : slots(n), refs(std::move(loop_future)), remaining(n) {}
  // Sized once in the constructor. A slot holds a mutex and cannot be moved, so the vector cannot
  // grow later, and a job's position stays a valid index for the life of the batch.
  std::vector<BatchSlot> slots;
  LoopFuture refs;
  // Jobs that have not yet stored their outcome. It starts at the full query count before any job
  // is submitted, so early finishers cannot bring it to zero while others are still being queued.
  std::atomic<size_t> remaining;
};

// The value of a finished batch (lock held): the list of texts in query order,
// or the exception of the first failure in query order.
PyObject* batch_value(SearchManyBatch& batch, bool& is_error) {
  // Any failure makes the whole batch fail; texts already gathered are then dropped. With queries
  // 0 to 3 where 1 and 3 fail, the scan keeps text 0, stops at 1 and returns the exception for 1.
  // is_error is written only on failure, so it has to be false on entry.
  std::optional<QueryFailure> failure;
  std::vector<std::string> texts;
  texts.reserve(batch.slots.size());
  for (BatchSlot& slot : batch.slots) {
    std::optional<std::variant<std::string, QueryFailure>> outcome;
    {
      std::lock_guard lock(slot.mu);
      // Moving from the optional leaves it engaged around a moved-from value, so a batch can be
      // turned into its value only once.
      outcome = std::move(slot.outcome);
    }
    if (!outcome) {
      // Scanning goes on after an unfilled slot, so a real query failure further along replaces
      // this message.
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
    // A native exception and an ordinary failure result surface as different Python exceptions,
    // chosen by the flag that the job set.
    return failure->fault ? new_fault_exception(failure->message) : new_runtime_error(failure->message);
  }
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(texts.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < texts.size(); ++i) {
    PyObject* text = new_text(texts[i]);
    if (text == nullptr) {
      // The list may be partly filled here; its unset items are null, which list deallocation
      // accepts.
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SetItem takes over the reference to text, so it must not be released here.
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), text);
  }
  return list;
}

// Runs one query of a batch. The searcher and the batch are shared with the sibling jobs, while
// the query text belongs to this job.
class SearchManyJob final : public AsyncJob {
 public:
  SearchManyJob(std::string query, std::shared_ptr<const Searcher> searcher, std::shared_ptr<SearchManyBatch> batch,
                uint64_t k, size_t position)
      : query_(std::move(query)), searcher_(std::move(searcher)), batch_(std::move(batch)), k_(k),
        position_(position) {}

  // Every path out of the try block leaves an outcome, and the countdown below always follows. An
  // exception escaping earlier would leave the counter above zero and the future pending for good.
  void run() override {
    std::variant<std::string, QueryFailure> outcome;
    try {
      // Thrown inside the try block so that the injected fault takes the same path as a real
      // native exception.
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
    // The query and the searcher go before the countdown, so when the last job settles the future
    // no job of the batch still holds the searcher.
    query_.clear();
    searcher_.reset();
    {
      BatchSlot& slot = batch_->slots[position_];
      std::lock_guard lock(slot.mu);
      slot.outcome = std::move(outcome);
    }
    // fetch_sub returns the value before the subtraction. With three queries the jobs see 3, 2 and
    // 1, and only the one that sees 1 goes on. The slot must be filled before this step, or the
    // last finisher could read an empty one.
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
  // Index of the query in the caller's sequence and of its slot in the batch, which keeps results
  // in query order whatever order the jobs finish in.
  size_t position_;
};

PyObject* search_many(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const char* const kParams[] = {"index_dir", "queries", "k"};
  // The 2 is the number of required parameters: the first two arguments are read without a null
  // check, while k may be absent and then stays 10.
  static const Signature kSig = {"search_many", kParams, 2};
  PyObject* arg[3] = {nullptr, nullptr, nullptr};
  if (!extract_arguments(kSig, args, kwargs, arg)) return nullptr;
  std::string dir_view;
  std::vector<std::string> queries;
  uint64_t k = 10;
  if (!read_path(arg[0], "index_dir", dir_view) || !read_str_sequence(arg[1], "queries", queries)) return nullptr;
  if (arg[2] != nullptr && !read_u64(arg[2], "k", k)) return nullptr;
  LoopFuture refs;
  // Holds the future through the early returns below; release() hands the reference to the caller.
  DeferredRef future(begin_awaitable(refs));
  if (future.get() == nullptr) return nullptr;
  // An empty batch has no job to count down and settle the future, so it is settled here. The
  // index is not opened in this case, so a wrong directory goes unreported.
  if (queries.empty()) {
    PyObject* empty = PyList_New(0);
    if (empty == nullptr) return nullptr;
    const bool set = future_set_result(future.get(), empty);
    Py_DECREF(empty);
    return set ? future.release() : nullptr;
  }
  auto searcher = open_generation_for_search(std::string(dir_view));
  // An index that cannot be opened fails the future and does not raise at the call. Null is
  // returned only when setting that exception fails.
  if (!searcher) return future_set_exception(future.get(), searcher.error().message) ? future.release() : nullptr;
  auto batch = std::make_shared<SearchManyBatch>(queries.size(), std::move(refs));
  // Each query is moved into its job, which leaves the vector's size, and so the loop bound,
  // unchanged.
  for (size_t i = 0; i < queries.size(); ++i)
    submit_async_job(std::make_unique<SearchManyJob>(std::move(queries[i]), *searcher, batch, k, i));
  return future.release();
}

// ---- registration -------------------------------------------------------------

constexpr int kArgsKind = METH_VARARGS | METH_KEYWORDS;

// In each docstring CPython takes the text before the "--" line as the signature shown by inspect
// and the rest as the documentation. The leading name must match the method's name, and the
// defaults written there must be kept equal to those in the argument readers.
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
    "(`{\"fused\": [...], \"reranked\": [...] | None, \"encoderStatus\": str | None, \"warmStatus\": [str]}`)."};
PyMethodDef kTuneDef = {
    "tune", as_args_method<tune>(), kArgsKind,
    "tune(index_dir, queries, k=10, apply=False)\n--\n\n"
    "`await tembic.tune(index_dir, queries, k=10, apply=False)` \u2014 the `tembic tune` core\n"
    "as an awaitable; `queries` is a list of `(query, expected_substring_or_None)` pairs."};
PyMethodDef kInstallDef = {
    "install", as_args_method<install>(), kArgsKind,
    "install(variant, root=None)\n--\n\n"
    "`await tembic.install(variant, root=None)` \u2014 download + install the encoder weights\n"
    "(hundreds of megabytes) without blocking the loop; returns the model directory."};
PyMethodDef kEnableDef = {
    "enable", as_args_method<enable>(), kArgsKind,
    "enable(variant, root=None)\n--\n\n"
    "`await tembic.enable(variant, root=None)` \u2014 install AND enable globally; returns the\n"
    "model directory."};

}  // namespace

// CPython keeps a pointer to the definition in the function object it creates, so these accessors
// return static tables and never a temporary.
PyMethodDef* build_def() { return &kBuildDef; }
PyMethodDef* build_report_def() { return &kBuildReportDef; }
PyMethodDef* search_def() { return &kSearchDef; }
PyMethodDef* search_many_def() { return &kSearchManyDef; }
PyMethodDef* node_def() { return &kNodeDef; }
PyMethodDef* graph_def() { return &kGraphDef; }
PyMethodDef* search_ranked_def() { return &kSearchRankedDef; }
PyMethodDef* tune_def() { return &kTuneDef; }
PyMethodDef* install_def() { return &kInstallDef; }
PyMethodDef* enable_def() { return &kEnableDef; }

}  // namespace tembic::py
