/*
 * Admits work by cost against a shared byte limit and lets callers sleep until room appears or the
 * stream aborts. Reserving is an atomic compare-exchange; the budget's mutex guards the wakeup
 * counter that sleepers watch. Releases and errors change the atomics first and advance the
 * counter afterwards, so a sleeper cannot miss them.
 */
#include "ingest/pipeline/stream_budget.h"

namespace tembic {
namespace {

void wake_all(StreamBudget& budget) {
  {
    std::lock_guard lock(budget.mu);
    ++budget.wakeups;
  }
  budget.cv.notify_all();
}

}  // namespace

bool reserve_stream_budget(StreamBudget& budget, uint64_t size, const StreamErrorSlot& slot) {
  uint64_t cost = budget.cost(size);
  while (true) {
    if (slot.abort.load()) return false;
    uint64_t used = budget.used.load();
    if (used + cost <= budget.budget) {
      if (!budget.used.compare_exchange_weak(used, used + cost)) continue;
      uint64_t now = used + cost;
      uint64_t peak = budget.peak.load();
      while (now > peak && !budget.peak.compare_exchange_weak(peak, now)) {
      }
      return true;
    }
    std::unique_lock lock(budget.mu);
    uint64_t seen = budget.wakeups;
    // Tested again under the lock: a release or an abort in between has
    // already advanced the counter or is visible here.
    if (slot.abort.load() || budget.used.load() + cost <= budget.budget) continue;
    // With a budget of 100 and 90 used, a cost of 20 waits here. A wakeup promises no room, so the
    // loop tests everything again.
    budget.cv.wait(lock, [&] { return budget.wakeups != seen; });
  }
}

void release_stream_budget(StreamBudget& budget, uint64_t size) {
  budget.used.fetch_sub(budget.cost(size));
  wake_all(budget);
}

void record_stream_error(StreamErrorSlot& slot, StreamBudget* budget, Error error) {
  slot.abort.store(true);
  {
    std::lock_guard lock(slot.mu);
    if (!slot.error) slot.error = std::move(error);
  }
  if (budget) wake_all(*budget);
}

}  // namespace tembic
