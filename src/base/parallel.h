// The data-parallel pool's loops, sorts and fork-join pairs, as the rest of
// the system calls them. Each runs on the task-scheduler library's workers,
// except in a child of fork whose parent had started them: the library's
// copied state there names workers the child does not have, and locks they
// may have held, so every call runs on the calling thread instead. Results
// never depend on the thread count, so the answers are the same.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_reduce.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <concepts>
#include <utility>

namespace tembic::par {

namespace detail {
extern std::atomic<bool> g_started;  // this process has called into the pool
extern bool g_serial;                // set only in a child of fork, before its threads exist

// Records that the process uses the pool, once, before its first call.
void start_pool();

// True when the call runs on the calling thread; otherwise the pool is
// recorded as in use before the call reaches it.
inline bool run_here() {
  if (g_serial) return true;
  if (!g_started.load(std::memory_order_relaxed)) start_pool();
  return false;
}
}  // namespace detail

// True in a child of fork whose parent had started the pool.
inline bool serial() { return detail::g_serial; }

// Ends the pool's workers and waits until every one has exited, so that none
// is still ending (with its thread-local caches not yet freed) when a leak
// check or the process's exit runs. True when they have, or none ran; false
// at once when another thread still holds the pool, whose workers then go
// on. Call only outside every parallel call; later calls start new workers.
bool finish_workers();

// The number of threads a loop may run on: 1 where the calls run here.
inline int max_concurrency() {
  if (detail::run_here()) return 1;
  return std::max(1, tbb::this_task_arena::max_concurrency());
}

template <std::integral Index, class Body>
void parallel_for(Index first, Index last, const Body& body) {
  if (detail::run_here()) {
    for (Index i = first; i < last; ++i) body(i);
    return;
  }
  tbb::parallel_for(first, last, body);
}

template <class Range, class Body>
void parallel_for(const Range& range, const Body& body) {
  if (detail::run_here()) return body(range);
  tbb::parallel_for(range, body);
}

template <class Range, class Body, class Partitioner>
  requires(!std::integral<Range>)
void parallel_for(const Range& range, const Body& body, Partitioner&& partitioner) {
  if (detail::run_here()) return body(range);
  tbb::parallel_for(range, body, std::forward<Partitioner>(partitioner));
}

template <class Range, class Value, class Body, class Join>
Value parallel_reduce(const Range& range, const Value& identity, const Body& body, const Join& join) {
  if (detail::run_here()) return body(range, identity);
  return tbb::parallel_reduce(range, identity, body, join);
}

template <class It>
void parallel_sort(It first, It last) {
  if (detail::run_here()) return std::sort(first, last);
  tbb::parallel_sort(first, last);
}

template <class It, class Less>
void parallel_sort(It first, It last, const Less& less) {
  if (detail::run_here()) return std::sort(first, last, less);
  tbb::parallel_sort(first, last, less);
}

template <class... Fs>
void parallel_invoke(const Fs&... fs) {
  if (detail::run_here()) return (fs(), ...);
  tbb::parallel_invoke(fs...);
}

// Runs `f` so that the pool's threads waiting inside it take no outer work.
template <class F>
auto isolate(const F& f) -> decltype(f()) {
  if (detail::run_here()) return f();
  return tbb::this_task_arena::isolate(f);
}

// Tasks started beside the caller and waited for together.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { wait(); }

  template <class F>
  void run(F&& f) {
    if (detail::run_here()) return f();
    group_.run(std::forward<F>(f));
    spawned_ = true;
  }

  void wait() {
    if (spawned_) group_.wait();
    spawned_ = false;
  }

 private:
  tbb::task_group group_;
  bool spawned_ = false;
};

}  // namespace tembic::par
