// SearchHit: one hit of a search as callers receive it, the node's view with
// its score and its ranking provenance (ChannelRank entries), and
// `collect_search_hits`, which turns a fused list into hits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/search/channel_fusion.h"
#include "index/search/node_view.h"
#include "kg/knowledge_graph.h"

namespace tembic {

// The channel of each position among the assembled channel lists.
inline constexpr std::array<std::string_view, 5> kChannelNames = {"name", "vector", "graph", "bm25", "dense"};

// One provenance entry of a hit.
struct ChannelRank {
  std::optional<uint64_t> phrase;  // 0-based conjunction phrase; none for a single query
  std::string channel;             // one of kChannelNames
  uint64_t rank = 0;               // 1-based position in that channel's list
  bool operator==(const ChannelRank&) const = default;
};

struct SearchHit {
  NodeView node;
  std::vector<ChannelRank> provenance;
  float score = 0;
  bool operator==(const SearchHit&) const = default;
};

// The entries of one fused hit: for each rank slot c below both 5 and the
// slot count that holds a rank r, channel c with rank r + 1 and `phrase`.
std::vector<ChannelRank> fused_hit_provenance(const FusedHit& hit, std::optional<uint64_t> phrase);

// One hit per fused entry, in input order, with the fused score and the
// entries of fused_hit_provenance; an entry whose node cannot be read is
// skipped. Consumes `fused`.
std::vector<SearchHit> collect_search_hits(const KnowledgeGraph& g, std::vector<FusedHit> fused,
                                           std::optional<uint64_t> phrase);

}  // namespace tembic
