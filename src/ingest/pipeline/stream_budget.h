// The byte budget of the streaming pipeline and its error slot. Admission
// reserves a file's cost before handing it out; the committer that merges
// the file, or the worker that drops it, releases the same cost once. The
// first recorded error wins and raises the abort flag, which also wakes an
// admission waiting for budget, so a failed stream never hangs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/result.h"

namespace tembic {

struct StreamBudget {
  explicit StreamBudget(uint64_t bytes) : budget(bytes == 0 ? 1 : bytes) {}
  alignas(128) std::atomic<uint64_t> used{0};
  alignas(128) std::atomic<uint64_t> peak{0};
  alignas(128) const uint64_t budget;
  std::mutex mu;
  std::condition_variable cv;
  uint64_t wakeups = 0;  // under mu

  // clamp(size, 1, budget): an empty file costs 1, a huge one the whole budget.
  uint64_t cost(uint64_t size) const { return size < 1 ? 1 : size > budget ? budget : size; }
};

struct StreamErrorSlot {
  std::mutex mu;
  std::optional<Error> error;
  std::atomic<bool> abort{false};
};

// Waits until the cost of a `size`-byte file fits, then reserves it and
// raises the peak. Returns false, reserving nothing, once `slot` is aborted.
bool reserve_stream_budget(StreamBudget& budget, uint64_t size, const StreamErrorSlot& slot);

// Gives back the cost of a `size`-byte file and wakes every waiter.
void release_stream_budget(StreamBudget& budget, uint64_t size);

// Raises the abort flag, keeps `error` if it is the first, and wakes every
// budget waiter (`budget` may be null before the budget exists).
void record_stream_error(StreamErrorSlot& slot, StreamBudget* budget, Error error);

}  // namespace tembic
