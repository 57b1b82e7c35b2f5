// Nearest-neighbour search over an opened vector index ("ann.bin"): an
// exact scan (tier Exact), a sign-sketch prefilter with exact re-scoring
// (tier Sketch), or a beam walk over the proximity graph that estimates
// distances from int8 codes alone (tier Vamana).
//
// Distances are squared Euclidean. Every sort and merge orders distances
// with NaN after every number, so a NaN never counts as smaller and never
// leaves an ordering undefined.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ann/index.h"

namespace tembic {

// One result: the row's node id and its squared distance to the query
// (estimated from the codes in tier Vamana).
struct AnnHit {
  uint64_t id = 0;
  float distance = 0.0f;
  bool operator==(const AnnHit&) const = default;
};

// The beam width factor: `TEMBIC_ANN_BEAM`, an unsigned decimal with an
// optional leading "+", read on the first call of the process and cached;
// unset, empty, malformed, beyond 64 bits or 0 give 2. Thread-safe.
uint64_t read_ann_beam();

// At most k rows nearest to `query`, in ascending order of distance, equal
// distances by row. The query is extended with zeros or cut to the index's
// dim, then L2-normalised. k = 0 or an empty index gives an empty list.
//  - Exact: every row scored with l2_distance_sq.
//  - Sketch: the C = clamp(16k, 256, n) rows of smallest Hamming distance
//    between sign sketches (then row) scored as in Exact; all n rows when
//    n < 256.
//  - Vamana: a beam of L = clamp(k × read_ann_beam(), 64, n) entries (n
//    when n < 64) walks the graph from the entry point; the result holds
//    only rows the walk expanded, so it may be shorter than k. Graph entries
//    that break the file's invariants are skipped: an entry point not below
//    n gives an empty list, a neighbour not below n is passed over, and a
//    row whose offsets decrease or run past the neighbours has none.
// Never fails and never changes the index; safe from any number of threads.
std::vector<AnnHit> ann_search(const AnnIndex& index, std::span<const float> query, uint64_t k);

}  // namespace tembic
