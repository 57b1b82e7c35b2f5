// The per-build settings of the streaming pipeline and its shard arithmetic.
#pragma once

#include <cstdint>

namespace tembic {

// Processors the system reports, 1 when it reports none.
uint64_t processor_count();

// TEMBIC_INDEX_THREADS (an unsigned decimal with one optional "+"); unset,
// malformed, overflowing or 0 give the processor count. A value above 4 times
// the processor count is lowered to that: more workers than that only add
// threads and memory, never speed.
uint64_t stream_worker_count();

// TEMBIC_SHARD_CAP, default 64; values below 16 are raised to 16.
uint64_t stream_shard_cap();

// How n items split into shards for a worker count and a shard cap.
struct ShardLayout {
  uint64_t items = 0;
  uint64_t width = 0;       // ceil(n / (2 x workers)) within 16..cap
  uint64_t shards = 0;      // ceil(n / width); 0 in the serial form
  uint64_t committers = 0;  // min(max(workers / 2, 1), shards); 0 in the serial form
  bool serial = true;       // n <= width: processed on the calling thread

  uint64_t shard_of(uint64_t seq) const { return seq / width; }
  uint64_t committer_of(uint64_t seq) const { return (seq / width) % committers; }
  uint64_t shard_begin(uint64_t s) const { return s * width; }
  uint64_t shard_end(uint64_t s) const { return (s + 1) * width < items ? (s + 1) * width : items; }
};

ShardLayout shard_layout(uint64_t items, uint64_t workers, uint64_t shard_cap);

}  // namespace tembic
