/*
 * Gives the thread count that scans divide their rows by, at least 1.
 */
#include "index/search/candidate_pool.h"

#include <algorithm>

#include "base/parallel.h"

namespace tembic {

uint64_t pool_threads() {
  return static_cast<uint64_t>(std::max(1, par::max_concurrency()));
}

}  // namespace tembic
