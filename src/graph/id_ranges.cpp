/*
 * Translates search hit ids in place by finding each id's range and applying that range's shift.
 */
#include "graph/id_ranges.h"

namespace tembic {

std::vector<uint64_t> remap_ids_through_ranges(std::vector<uint64_t> hits, std::span<const IdRange> ranges) {
  size_t out = 0;
  const size_t count = hits.size() / 2;
  for (size_t h = 0; h < count && !ranges.empty(); ++h) {
    const uint64_t id = hits[2 * h];
    size_t base = 0, size = ranges.size();
    // Narrows to the last range starting at or below the id; an id before the first range ends at
    // range 0 and is dropped below.
    while (size > 1) {
      size_t half = size / 2;
      size_t mid = base + half;
      if (ranges[mid].first_id <= id) base = mid;
      size -= half;
    }
    const IdRange& r = ranges[base];
    if (r.first_id > id) continue;
    if (id >= r.first_id + uint64_t{r.count}) continue;
    if (r.kept != 1) continue;
    hits[out++] = id - r.first_id + r.new_first_id;
  }
  hits.resize(out);
  return hits;
}

}  // namespace tembic
