#include "index/search/candidate_pool.h"

#include <algorithm>

#include "base/parallel.h"

namespace tembic {

std::vector<uint64_t> task_starts(uint64_t count, uint64_t size) {
  size = std::max<uint64_t>(size, 1);
  std::vector<uint64_t> starts;
  starts.reserve(count / size + 1);
  for (uint64_t start = 0; start < count; start = saturating_add(start, size)) starts.push_back(start);
  return starts;
}

uint64_t pool_threads() {
  return static_cast<uint64_t>(std::max(1, par::max_concurrency()));
}

}  // namespace tembic
