// The sizes of a query's candidate lists and of the tasks its scans run on.
// Every size here comes from a caller's count (k, pool) and saturates at the
// largest u64, so a huge count means "everything" rather than a wrapped small
// number; none of them may size an allocation, only bound what is kept.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/par_collect.h"
#include "base/saturating.h"

namespace tembic {

// The per-channel pool of a query of `k` results: max(4k, 50).
inline constexpr uint64_t candidate_pool(uint64_t k) { return std::max<uint64_t>(saturating_mul(k, 4), 50); }

// How many candidates the vector channel gathers before it cuts to `pool`:
// 2 × pool, or 8 × pool when a filter may remove some.
inline constexpr uint64_t vector_candidate_pool(uint64_t pool, bool filtered) {
  return saturating_mul(pool, filtered ? 8 : 2);
}

// The ids per task of a scan over `count` ids on `threads` pool threads:
// max(1, ⌈count / (4 × threads)⌉), about four tasks per thread.
inline constexpr uint64_t scan_task_size(uint64_t count, uint64_t threads) {
  const uint64_t tasks = saturating_mul(std::max<uint64_t>(threads, 1), 4);
  return std::max<uint64_t>(1, count / tasks + (count % tasks != 0 ? 1 : 0));
}

// The number of threads of the data-parallel pool the caller runs in.
uint64_t pool_threads();

}  // namespace tembic
