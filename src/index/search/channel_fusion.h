// The channel lists put in channel order ("name", "vector", "graph",
// "bm25", "dense") and fused by reciprocal rank with the constant 60.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "index/search/score_candidates.h"

namespace tembic {

struct Searcher;

// One entry of a fused list.
struct FusedHit {
  uint64_t id = 0;
  float score = 0;
  // One slot per assembled list, in channel order: the node's 0-based
  // position there, or none.
  std::vector<std::optional<uint64_t>> ranks;
  bool operator==(const FusedHit&) const = default;
};

// The lists to fuse, in channel order: name, vector and graph always; then
// BM25 when the searcher's BM25 switch is on or a query vector was given
// (empty when the switch is off, so that dense keeps slot 4); then dense
// when a query vector was given. Consumes `lists`; the rest is released.
std::vector<std::vector<uint64_t>> assemble_channel_lists(const Searcher& searcher, ChannelLists lists,
                                                          bool has_query_vector);

// The best min(k, distinct ids) entries: each node scores the sum of
// 1 / (60 + p) over the positions p it holds, in 32-bit floats; best first by
// the total order of floats, equal scores by id. Never fails; `k` sizes
// nothing.
std::vector<FusedHit> fuse_channels_rrf(std::span<const std::vector<uint64_t>> lists, uint64_t k);

}  // namespace tembic
