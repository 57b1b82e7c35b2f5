/*
 * Turns fused search entries into the hits callers receive, pairing each node's view from the
 * graph with the channel ranks behind its score.
 */
#include "index/search/search_hit.h"

#include <algorithm>
#include <utility>

namespace tembic {

std::vector<ChannelRank> fused_hit_provenance(const FusedHit& hit, std::optional<uint64_t> phrase) {
  std::vector<ChannelRank> entries;
  const size_t slots = std::min(hit.ranks.size(), kChannelNames.size());
  // The slot's position picks the channel name and empty slots are left out: ranks {0, none, 4}
  // give "name" 1 and "graph" 5.
  for (size_t c = 0; c < slots; ++c)
    if (hit.ranks[c]) entries.push_back(ChannelRank{phrase, std::string(kChannelNames[c]), *hit.ranks[c] + 1});
  return entries;
}

std::vector<SearchHit> collect_search_hits(const KnowledgeGraph& g, std::vector<FusedHit> fused,
                                           std::optional<uint64_t> phrase) {
  std::vector<SearchHit> hits;
  hits.reserve(fused.size());
  for (const FusedHit& f : fused) {
    std::optional<NodeView> view = load_node_view(g, f.id);
    // The result can therefore be shorter than `fused`.
    if (!view) continue;
    hits.push_back(SearchHit{std::move(*view), fused_hit_provenance(f, phrase), f.score});
  }
  return hits;
}

}  // namespace tembic
