// The "vector" channel: the query embedded by the generation's static
// embedder, and the nodes whose surface vectors lie nearest, from a caller's
// candidate list, the generation's vector index (its own or a carried one
// remapped onto its ids, both opened with the generation), the
// quantised tier of the index under a learned embedder, or an exhaustive
// scan of every node. Distances are squared Euclidean distances
// between L2-normalised vectors (0 to 4, smaller nearer), ordered by the
// total order of floats, equal distances by node id.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "index/search/search_filter.h"
#include "kg/knowledge_graph.h"

namespace tembic {

struct Searcher;

struct VectorHit {
  uint64_t id = 0;
  float distance = 0;
  bool operator==(const VectorHit&) const = default;
};

// The query vector of `query` under the searcher's static embedder.
std::vector<float> static_query_vector(const Searcher& searcher, std::string_view query);

// Every node whose row reads and whose kind is not Import (and that passes a
// set `filter`), at its distance from `query_vector`: the best `limit` of
// them. The id range is cut into tasks of scan_task_size ids on the
// data-parallel pool, each keeping its own best `limit`; the same list on
// any number of threads. Keeps at most min(limit, nodes) hits per task.
std::vector<VectorHit> exhaustive_vector_scan(const Searcher& searcher, std::span<const float> query_vector,
                                              uint64_t limit, const ResolvedFilter& filter, std::string_view prefix);

// The exact distances of `candidates`, in their order, sorted: ids that fail
// a set `filter` are dropped; a node whose row cannot be read is at the
// distance of the all-zero vector. Runs on the calling thread.
std::vector<VectorHit> rescore_vector_candidates(const Searcher& searcher, std::span<const float> query_vector,
                                                 std::span<const uint64_t> candidates, const ResolvedFilter& filter,
                                                 std::string_view prefix);

// The channel's list: at most `pool` hits, nearest first, from the first
// source that applies, P being vector_candidate_pool(pool, filter set):
//  1. `candidate_override`, rescored exactly;
//  2. when P is below the crossover: the open vector index's P nearest,
//     rescored; without one, the carried index the generation was opened
//     with (DenseState::carried_ann): its P + min(P, stale rows) nearest
//     through the remap's ranges, then the best P of its fresh ids that pass
//     a set filter, all rescored;
//  3. a learned embedder with an open index: scan_quantized_rows, as
//     estimated;
//  4. the exhaustive scan of P.
// Reads no file and does not fail today (an "ann.bin" that did not open was
// switched off at the load).
Result<std::vector<VectorHit>> vector_channel(const Searcher& searcher, std::string_view query, uint64_t pool,
                                              const ResolvedFilter& filter,
                                              std::optional<std::span<const uint64_t>> candidate_override);

}  // namespace tembic
