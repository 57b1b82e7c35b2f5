/*
 * Decides how a product is cut up: rows are divided among the processors, columns into blocks that
 * fit the cache, and the row chunks are run in parallel. Unknown or overflowing sizes fall back to
 * the smallest usable block instead of failing.
 */
#include "ann/encoder/gemm_tiles.h"

#include <thread>

#include "base/byte_io.h"
#include "base/parallel.h"

namespace tembic {

uint64_t logical_processors() {
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

uint64_t rows_per_task(uint64_t m, uint64_t threads) {
  const uint64_t t = threads < 1 ? 1 : threads;
  const uint64_t tasks = t < m ? t : (m < 1 ? 1 : m);
  return (m + tasks - 1) / tasks;
}

uint64_t column_block(std::optional<uint64_t> l2_bytes, uint64_t k, uint64_t nr, uint64_t value_bytes) {
  if (!l2_bytes) return nr;
  const std::optional<uint64_t> block_row = checked_mul(k, nr);
  const std::optional<uint64_t> block_bytes = block_row ? checked_mul(*block_row, value_bytes) : std::nullopt;
  if (!block_bytes) return nr;
  // With a 1 MiB cache, k = 384, nr = 4 and 4-byte values, one block takes 6144 bytes, so 524288 /
  // 6144 = 85 blocks and nc = 340.
  const uint64_t blocks = (*l2_bytes / 2) / (*block_bytes < 1 ? 1 : *block_bytes);
  return nr * (blocks < 1 ? 1 : blocks);
}

void for_each_row_chunk(uint64_t m, uint64_t rows_per_task, const std::function<void(uint64_t chunk)>& body) {
  if (m == 0 || rows_per_task == 0) return;
  const uint64_t chunks = (m + rows_per_task - 1) / rows_per_task;
  par::parallel_for(tbb::blocked_range<uint64_t>(0, chunks, 1), [&](const tbb::blocked_range<uint64_t>& r) {
    for (uint64_t c = r.begin(); c != r.end(); ++c) body(c);
  });
}

}  // namespace tembic
