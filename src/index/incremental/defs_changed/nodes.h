// The SCC and node-store phases of the defs-changed surgery. The SCC sizes
// are recomputed only when some session file's calls moved; the node store
// of the staging generation gets a spliced slab and heap run for every
// touched bucket, a rebuilt slab for an untouched bucket whose sizes moved,
// and the prior table of contents patched in those entries, its total and
// its file table. Every other slab and heap run stays the carried file.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "index/incremental/defs_changed/identity.h"
#include "kg/node_access.h"

namespace tembic {

// Whether the calls of some session file moved: for each session file in
// plan order, the prior calls edges leaving its prior block with both ends
// translated, against its resolved calls edges; an end that does not
// translate counts as moved, and the first file that moved ends the
// comparison. Errors: "defs-changed: session file outside the universe",
// and the prior adjacency's.
Result<bool> session_calls_changed(const DefsChangedContext& ctx);

// The `scc_size` of every successor row, over the prior calls of every row
// outside the session ranges (translated; a row of an edited block only
// when unmoved) and the session files' resolved calls. Errors:
// "defs-changed: a non-dirty call targets the edited block", and the prior
// adjacency's.
Result<std::vector<uint32_t>> successor_scc_sizes(const DefsChangedContext& ctx);

// The fresh columns of the seals of `blocks` (indices in identity order), in
// that order; the first failure of `raw_node_columns` is the error.
Result<std::vector<RawNodeColumns>> gather_seal_columns(const DefsChangedIdentity& identity,
                                                        std::span<const size_t> blocks);

// An edited block as the carried SCC slice of its bucket sees it: its prior
// rows [start, end) relative to the bucket, its mask and its fresh rows.
struct SccSliceBlock {
  uint64_t start = 0;
  uint64_t end = 0;
  std::span<const uint8_t> unmoved_mask;
  uint32_t fresh_rows = 0;
};

// The `scc_size` values of a touched bucket whose sizes are carried: the
// prior values around the blocks, and in each block the prior value at the
// same offset for an unmoved row and 1 for every other fresh row. `blocks`
// are in row order. Error: "defs-changed: carried scc slice disagrees" when
// a block lies out of order or ends past `prior` (checked before any value
// is read), or when the slice does not hold `successor_rows` values.
Result<std::vector<uint32_t>> carried_scc_slice(std::span<const uint32_t> prior, std::span<const SccSliceBlock> blocks,
                                                uint64_t successor_rows);

// Writes the staging node store from the prior one, `prior_toc` being the
// prior "nodes/toc.bin" whole. Errors: those of reading, writing and
// renaming, "defs-changed: prior node slab: {}", "defs-changed: slab missing
// column scc_size", "defs-changed: scc column not sliceable", those of
// `gather_seal_columns`, `carried_scc_slice`, `splice_node_slabs` and
// `rebuild_slab_scc`, "defs-changed: node TOC too short", "defs-changed:
// node TOC header too short" and "defs-changed: node TOC file table shape
// moved".
Status<> write_successor_node_store(const DefsChangedContext& ctx, std::vector<uint8_t> prior_toc);

}  // namespace tembic
