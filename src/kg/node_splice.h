// The node-slab splice: one bucket's node slab and heap run rebuilt in memory
// with some file blocks replaced by fresh rows, and the lighter rebuild of a
// slab whose only change is its `scc_size` column. Both return images and
// write no file; the caller places them and records their digests.
//
// The splice rests on block adjacency: the non-empty texts of one file block
// occupy one contiguous byte range of the heap run (its extent), and the
// extents of successive blocks follow one another in row order. It checks
// that on every range of rows it carries or replaces, and copies each carried
// range's texts as one byte range.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "kg/node_access.h"
#include "segment/segment.h"

namespace tembic {

// Rows [start, end) of the prior slab (slab-relative) replaced by `block`.
// `start` == `end` inserts the block before prior row `start`.
struct SpliceEntry {
  uint64_t start = 0;
  uint64_t end = 0;
  const RawNodeColumns* block = nullptr;  // borrowed for the call
};

struct SplicedSlab {
  std::vector<uint8_t> slab;
  std::vector<uint8_t> heap;
  uint64_t slab_digest = 0;  // XXH3-64 of `slab`
  uint64_t heap_digest = 0;  // XXH3-64 of `heap`
};

struct RebuiltSlab {
  std::vector<uint8_t> slab;
  uint64_t slab_digest = 0;
};

// The new slab and heap run of a bucket: the prior rows outside the entries
// carried in order with their texts, each entry's block in its place with its
// own heap appended, every offset of an empty text written as 0, and
// `scc_sizes` (one value per new row, in new row order) as `scc_size`. The 14
// node columns are written in their slab order. `splices` is ordered by
// `start`.
//
// Errors, checked in this order; the first ends the call and leaves the
// inputs unchanged: "defs-changed: slab missing column {}",
// "defs-changed: column not sliceable", "defs-changed: edited bucket with no
// splice", "defs-changed: splice blocks overlap or misorder" (also an entry
// whose `start` lies after its `end`), "defs-changed: edited block beyond the
// bucket", "defs-changed: scc slice disagrees with the bucket",
// "defs-changed: heap runs are not block-adjacent — premise violated",
// "defs-changed: spliced heap run reaches 4 GiB" (before any heap byte is
// copied), "defs-changed: node slab rebuild failed" (also a block whose
// columns differ in length).
Result<SplicedSlab> splice_node_slabs(const Segment& prior_slab, std::span<const uint8_t> prior_heap,
                                      std::span<const SpliceEntry> splices, std::span<const uint32_t> scc_sizes);

// The prior slab with `scc_sizes` as its `scc_size` column and its thirteen
// other columns copied whole. Errors: the two column errors above, and
// "defs-changed: node slab rebuild failed" (among them `scc_sizes` not one
// value per row).
Result<RebuiltSlab> rebuild_slab_scc(const Segment& prior_slab, std::span<const uint32_t> scc_sizes);

// One value per row of a column view; none when its data is not 4-byte
// aligned or shorter than the row count times 4 bytes.
std::optional<std::vector<uint32_t>> copy_u32_column(const SegmentColumnView& view);

}  // namespace tembic
