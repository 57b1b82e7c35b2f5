// The asynchronous bridge: a process-wide pool of worker threads that run the
// awaitables' native work without the interpreter lock, and the settle
// protocol that completes each future on its own event loop's thread through
// `call_soon_threadsafe` and the native callable `_tembic_resolve`.
//
// An awaitable's entry (lock held) reads its arguments, calls
// begin_awaitable for the running loop and a new future, builds an
// `AsyncJob` owning copies of its inputs and references to both, hands it to
// submit_async_job and returns the future. A job's loop and future
// references are released after it gives the lock back, so they always go
// through the deferred-release list.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "binding/py_frame.h"

namespace tembic::py {

// One owned Python reference, released through py_release_ref: at once with
// the lock held inside an entry, otherwise deferred.
class DeferredRef {
 public:
  DeferredRef() = default;
  explicit DeferredRef(PyObject* owned) : obj_(owned) {}
  DeferredRef(DeferredRef&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  DeferredRef& operator=(DeferredRef&& o) noexcept {
    if (this != &o) {
      reset();
      obj_ = std::exchange(o.obj_, nullptr);
    }
    return *this;
  }
  DeferredRef(const DeferredRef&) = delete;
  DeferredRef& operator=(const DeferredRef&) = delete;
  ~DeferredRef() { reset(); }

  PyObject* get() const { return obj_; }
  PyObject* release() { return std::exchange(obj_, nullptr); }
  void reset() { py_release_ref(std::exchange(obj_, nullptr)); }

 private:
  PyObject* obj_ = nullptr;
};

// The event loop a job settles on and the future it completes.
struct LoopFuture {
  DeferredRef loop;
  DeferredRef future;
};

// An owned, one-shot unit of work, run once by a pool worker or dropped
// unrun.
class AsyncJob {
 public:
  virtual ~AsyncJob() = default;
  virtual void run() = 0;
};
using AsyncJobPtr = std::unique_ptr<AsyncJob>;

// The most workers the pool starts: TEMBIC_ASYNC_WORKERS when it is a
// positive decimal number (an optional leading "+"), capped at 4096; else 8
// per logical processor, or 32 when the processor count is unknown.
uint64_t async_pool_size();

// Queues `job` and starts one more worker when none is idle and fewer than
// the pool size were started (lock held; the pool is made on first use).
// Throws Fault "spawn tembic async worker: ..." when the thread cannot be
// started; the job then stays queued and that place is given back.
void submit_async_job(AsyncJobPtr job);

// At the interpreter's exit (lock held): later submissions are dropped, the
// queued jobs are dropped unrun now and the workers end once the queue is
// empty. A job a worker still runs drops its outcome.
void close_async_pool();

// The pool's size and its counts of started and idle workers; nothing before
// the first submission.
struct AsyncPoolCounts {
  uint64_t size;
  uint64_t started;
  uint64_t idle;
};
std::optional<AsyncPoolCounts> async_pool_counts();

// Steps of an awaitable's entry before its job exists (lock held): the
// running loop of asyncio and a new future on it, both referenced in `refs`
// for the job; the future to return is the result. Null with the error set
// (no running loop) and nothing made.
PyObject* begin_awaitable(LoopFuture& refs);

// A new reference to the `_tembic_resolve` callable, made once per process;
// null with the error set.
PyObject* resolve_closure();

// loop.call_soon_threadsafe(resolve, future, value, is_error): takes over
// `resolve` and `value`; false with the error set when the call raises.
bool schedule_future_settle(PyObject* loop, PyObject* resolve, PyObject* future, PyObject* value, bool is_error);

// future.set_result(value) and future.set_exception(RuntimeError(message)),
// at once on the calling thread; false with the error set.
bool future_set_result(PyObject* future, PyObject* value);
bool future_set_exception(PyObject* future, const std::string& message);

// New exception objects: RuntimeError and the fault exception (its generic
// message for an empty text); null with the error set.
PyObject* new_runtime_error(const std::string& message);
PyObject* new_fault_exception(const std::string& message);

// The tail of every job (no lock held on entry): takes the lock for the
// calling thread, makes the value with `make_value` (a new reference, or null
// with the error set, whose exception object then becomes the value with
// is_error true) and schedules the settle of `refs` on its loop. A failure to
// get `_tembic_resolve` or of the scheduling drops the outcome silently, and
// so does the interpreter's exit (the lock is then never taken). The lock is
// given back on return; `refs` stay with the caller.
void settle_on_loop(const LoopFuture& refs, const std::function<PyObject*(bool& is_error)>& make_value);

// The native work of a job and the way its outcome becomes a Python value:
// `work()` gives a Result<T> without the lock; `to_py(T&&)` makes the value
// under it (null with the error set). A failure result fails the future with
// RuntimeError carrying its text; a native exception thrown by the work fails
// it with the fault exception carrying the exception's message.
template <class Work, class ToPy>
class SettledJob final : public AsyncJob {
 public:
  SettledJob(LoopFuture refs, Work work, ToPy to_py)
      : refs_(std::move(refs)), work_(std::move(work)), to_py_(std::move(to_py)) {}

  void run() override {
    using Outcome = std::invoke_result_t<Work&>;
    std::optional<Outcome> outcome;
    std::optional<std::string> fault;
    try {
      outcome.emplace((*work_)());
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = std::string();
    }
    work_.reset();  // the inputs go before the lock is taken
    settle_on_loop(refs_, [&](bool& is_error) -> PyObject* {
      if (fault) {
        is_error = true;
        return new_fault_exception(*fault);
      }
      if (!*outcome) {
        is_error = true;
        return new_runtime_error(outcome->error().message);
      }
      return to_py_(std::move(**outcome));
    });
    // Without the lock: both go through the deferred-release list.
    refs_.loop.reset();
    refs_.future.reset();
  }

 private:
  LoopFuture refs_;
  std::optional<Work> work_;
  ToPy to_py_;
};

template <class Work, class ToPy>
AsyncJobPtr make_settled_job(LoopFuture refs, Work work, ToPy to_py) {
  return std::make_unique<SettledJob<Work, ToPy>>(std::move(refs), std::move(work), std::move(to_py));
}

// An awaitable's entry after its arguments are read: begin_awaitable, then
// the job made by `make_job(LoopFuture)` is submitted; the future, or null
// with the error set.
template <class MakeJob>
PyObject* submit_awaitable(MakeJob&& make_job) {
  LoopFuture refs;
  DeferredRef future(begin_awaitable(refs));
  if (future.get() == nullptr) return nullptr;
  submit_async_job(make_job(std::move(refs)));
  return future.release();
}

}  // namespace tembic::py
