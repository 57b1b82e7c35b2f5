// Mapping node ids of a carried vector index onto the pinned generation's
// NodeIds through a table of per-file id ranges: hits in a kept range move by
// the range's shift, all others are dropped.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tembic {

struct IdRange {
  uint64_t first_id = 0;      // the file's first id in the vector index's numbering
  uint32_t count = 0;         // ids [first_id, first_id + count)
  uint32_t kept = 0;          // 1 = kept; anything else = dropped
  uint64_t new_first_id = 0;  // the file's first NodeId in the pinned generation
};

// `hits` holds the search hits as pairs of u64 (the id, then a value that is
// not read), flattened: hit i at positions 2i and 2i + 1. The mapped ids are
// written over that storage front to back and the vector is returned holding
// only them, in hit order; nothing is allocated. `ranges` must be ascending by
// first id and non-overlapping.
std::vector<uint64_t> remap_ids_through_ranges(std::vector<uint64_t> hits, std::span<const IdRange> ranges);

}  // namespace tembic
