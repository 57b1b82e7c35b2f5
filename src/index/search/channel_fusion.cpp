/*
 * Turns separate channel rankings into one scored list. assemble_channel_lists fixes each
 * channel's slot, and fuse_channels_rrf then uses only positions, ignoring the channels' own
 * scores, and records them under the same slot numbers.
 */
#include "index/search/channel_fusion.h"

#include <algorithm>
#include <compare>
#include <unordered_map>
#include <utility>

#include "index/search/best_first.h"
#include "index/search/searcher.h"

namespace tembic {

std::vector<std::vector<uint64_t>> assemble_channel_lists(const Searcher& searcher, ChannelLists lists,
                                                          bool has_query_vector) {
  std::vector<std::vector<uint64_t>> out;
  out.push_back(std::move(lists.name_ids));
  out.push_back(std::move(lists.vector_ids));
  out.push_back(std::move(lists.graph_ids));
  if (searcher.bm25_enabled || has_query_vector)
    out.push_back(searcher.bm25_enabled ? std::move(lists.bm25_ids) : std::vector<uint64_t>());
  if (has_query_vector) out.push_back(std::move(lists.dense_ids));
  return out;
}

std::vector<FusedHit> fuse_channels_rrf(std::span<const std::vector<uint64_t>> lists, uint64_t k) {
  if (k == 0) return {};
  size_t listed = 0;
  for (const std::vector<uint64_t>& list : lists) listed += list.size();
  std::unordered_map<uint64_t, FusedHit> by_id;
  by_id.reserve(listed);
  for (size_t l = 0; l < lists.size(); ++l)
    for (size_t p = 0; p < lists[l].size(); ++p) {
      const uint64_t id = lists[l][p];
      // The first sighting of an id sizes its ranks to one empty slot per list, so the write by
      // list index below stays in bounds.
      auto [it, fresh] = by_id.try_emplace(id);
      FusedHit& hit = it->second;
      if (fresh) {
        hit.id = id;
        hit.ranks.assign(lists.size(), std::nullopt);
      }
      // Positions 0 and 2 in two lists give 1/60 + 1/62, about 0.0328, which beats a lone first
      // place at about 0.0167.
      hit.score += 1.0f / (60.0f + static_cast<float>(p));
      hit.ranks[l] = p;
    }
  std::vector<FusedHit> hits;
  hits.reserve(by_id.size());
  // Map order is arbitrary, so ties must be settled by id below.
  for (auto& [id, hit] : by_id) hits.push_back(std::move(hit));
  auto better = [](const FusedHit& a, const FusedHit& b) {
    const std::strong_ordering by_score = std::strong_order(b.score, a.score);
    return by_score != 0 ? by_score < 0 : a.id < b.id;
  };
  keep_best(hits, k, better);
  return hits;
}

}  // namespace tembic
