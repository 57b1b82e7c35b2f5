// The three ways results of a task run per element on the data-parallel pool
// are put together, so that results never depend on the number of threads:
// ordered concatenation (results in input order, zero or more per element),
// exact placement (result i at position i, every position checked), and
// first-error collection (ordered concatenation that stops at the first error
// to take the shared slot). A caller that is not a pool thread waits for the
// whole operation.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "base/result.h"
#include "base/saturating.h"

namespace tembic {

// The first id of every task over ids [0, count) in tasks of `size` (≥ 1).
inline std::vector<uint64_t> task_starts(uint64_t count, uint64_t size) {
  size = std::max<uint64_t>(size, 1);
  std::vector<uint64_t> starts;
  starts.reserve(count / size + 1);
  for (uint64_t start = 0; start < count; start = saturating_add(start, size)) starts.push_back(start);
  return starts;
}

// `task(element, out)` appends its results for one element to `out`; each
// undivided range runs its elements in order and ranges join left first.
template <class R, class T, class Task>
std::vector<R> par_ordered_concat(std::span<const T> items, Task&& task) {
  return par::parallel_reduce(
      tbb::blocked_range<size_t>(0, items.size()), std::vector<R>(),
      [&](const tbb::blocked_range<size_t>& range, std::vector<R> acc) {
        for (size_t i = range.begin(); i != range.end(); ++i) task(items[i], acc);
        return acc;
      },
      [](std::vector<R> left, std::vector<R> right) {
        if (left.empty()) return right;
        left.insert(left.end(), std::make_move_iterator(right.begin()), std::make_move_iterator(right.end()));
        return left;
      });
}

// `task(element)` gives the result for position i of an output sized to the
// input. A position left unwritten is an invariant failure of the pool.
template <class R, class T, class Task>
Result<std::vector<R>> par_exact_place(std::span<const T> items, Task&& task) {
  std::vector<R> out(items.size());
  std::atomic<size_t> written{0};
  par::parallel_for(tbb::blocked_range<size_t>(0, items.size()), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i != range.end(); ++i) out[i] = task(items[i]);
    written.fetch_add(range.size(), std::memory_order_relaxed);
  });
  if (written.load() != items.size())
    return fail_msg("parallel placement wrote " + std::to_string(written.load()) + " of " +
                    std::to_string(items.size()) + " results (invariant)");
  return out;
}

// `task(element)` gives one result or an error text. A failing task stores
// its error when the slot is still empty, then sets the stop flag; a range that sees the flag drops its result and
// ends. A stored error is the result of the whole operation.
template <class R, class T, class Task>
Result<std::vector<R>, std::string> par_first_error(std::span<const T> items, Task&& task) {
  std::mutex slot_mu;
  std::optional<std::string> slot;
  std::atomic<bool> stop{false};
  auto collected = par::parallel_reduce(
      tbb::blocked_range<size_t>(0, items.size()), std::vector<R>(),
      [&](const tbb::blocked_range<size_t>& range, std::vector<R> acc) {
        for (size_t i = range.begin(); i != range.end(); ++i) {
          if (stop.load(std::memory_order_acquire)) return acc;
          Result<R, std::string> r = task(items[i]);
          if (!r.ok()) {
            {
              std::lock_guard lock(slot_mu);
              if (!slot) slot = std::move(r.error());
            }
            stop.store(true, std::memory_order_release);
            return acc;
          }
          if (stop.load(std::memory_order_acquire)) return acc;
          acc.push_back(std::move(r.value()));
        }
        return acc;
      },
      [](std::vector<R> left, std::vector<R> right) {
        if (left.empty()) return right;
        left.insert(left.end(), std::make_move_iterator(right.begin()), std::make_move_iterator(right.end()));
        return left;
      });
  std::lock_guard lock(slot_mu);
  if (slot) return fail(std::move(*slot));
  if (stop.load()) return fail(std::string("parallel task failed without an error (invariant)"));
  return collected;
}

}  // namespace tembic
