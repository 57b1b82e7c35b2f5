// Edge slabs as the fast-path surgeries read and write them: one bucket's
// rows decoded with their order checks, the slab bytes of a row list, one
// edge as a slab row, the log phase of an edge kind, and the equality of two
// pair sets. Refusals begin with "defs-stable: ", whichever surgery calls.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "kg/bucket_map.h"

namespace tembic {

// One edge of a slab: the target as (file key, offset in that file's block),
// the source as its offset from the bucket's first row.
struct EdgeSlabRow {
  uint64_t target_key = 0;
  uint32_t source_offset = 0;
  uint32_t target_offset = 0;
  uint16_t kind = 0;
  bool operator==(const EdgeSlabRow&) const = default;
};

// The rows of the slab at `path` for `bucket`. A read error is returned as
// it is. "defs-stable: prior edge slab header mismatch" for a file shorter
// than the header, another magic or another bucket; "defs-stable: prior edge
// slab length mismatch" when the length is not header plus the rows. The
// version field is not checked.
Result<std::vector<EdgeSlabRow>> read_edge_slab(const std::string& path, uint32_t bucket);

struct EncodedEdgeSlab {
  std::vector<uint8_t> bytes;
  uint64_t digest = 0;  // XXH3-64 of `bytes`
};
// Header (version 1, the row count) and the rows in list order.
EncodedEdgeSlab encode_edge_slab(uint32_t bucket, std::span<const EdgeSlabRow> rows);

// The edge (source, target, kind) as a row of the slab whose bucket starts at
// `bucket_first_row`. "defs-stable: edge endpoint outside the universe" for a
// target in no file block; "defs-stable: source beyond its bucket" for a
// source below the bucket's first row or 2^32 or more rows past it.
Result<EdgeSlabRow> edge_row(const BucketMap& map, uint64_t bucket_first_row, uint64_t source, uint64_t target,
                             uint16_t kind);

// The order of an edge kind's rows within one source's run of a slab, by
// the relation in the low byte: 0 structural, 1 co-change, 2 resolved
// references (and every relation above 14), 3 similar_to, 4 requests and
// notifies.
uint8_t edge_log_phase(uint16_t kind);

using PairSet = std::set<std::pair<uint32_t, uint32_t>>;
// Both sets hold the same pairs.
bool pair_set_eq(const PairSet& a, const PairSet& b);

}  // namespace tembic
