// The per-build settings of the streaming pipeline and its shard arithmetic.
// `read_stream_config` is the one reader of the three settings in the
// environment; a build reads them once and hands the result down.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tembic {

// Processors the system reports, 1 when it reports none.
uint64_t processor_count();

// What a stream runs with.
struct StreamConfig {
  uint64_t workers = 1;
  uint64_t shard_cap = 64;
  uint64_t budget_bytes = 1;  // max(budget, 1) is used
};

// The settings of the environment on this machine:
// - workers: TEMBIC_INDEX_THREADS (an unsigned decimal with one optional
//   "+"); unset, malformed, overflowing or 0 give the processor count. A
//   value above 4 times the processor count is lowered to that: more workers
//   than that only add threads and memory, never speed.
// - shard_cap: TEMBIC_SHARD_CAP, default 64; values below 16 are raised to 16.
// - budget_bytes: stream_budget_for TEMBIC_STREAM_BUDGET_MB.
StreamConfig read_stream_config();

// The budget for a setting of TEMBIC_STREAM_BUDGET_MB (none: unset or not
// UTF-8) on a machine reporting `processors` (0: unknown). A setting of one
// optional "+" and then only decimal digits, not 0 and within 64 bits, is that
// many MiB, unbounded (saturated at the largest u64 byte count). Anything
// else gives 24 MiB per processor within 64 MiB to 768 MiB, or 64 MiB when
// the count is unknown.
uint64_t stream_budget_for(std::optional<std::string_view> setting, uint64_t processors);

// Memory one extraction needs per byte of source at most: parsing dense
// generated C peaks near 80 times the file's size (hand-written code needs
// 30 to 40), and the syntax tree dominates.
inline constexpr uint64_t kExtractionBytesPerSourceByte = 80;

// The largest file that the stream extracts under a budget of
// `budget_bytes`: one whose extraction fits in the budget by the estimate
// above. A larger file is skipped before it is read.
constexpr uint64_t stream_file_size_limit(uint64_t budget_bytes) {
  return budget_bytes / kExtractionBytesPerSourceByte;
}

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
