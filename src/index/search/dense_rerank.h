// The transformer rerank of a fused list.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "index/search/channel_fusion.h"

namespace tembic {

struct Searcher;

// Whether a transformer encoder serves the searcher's index: one was
// configured for it and opened.
bool searcher_has_encoder(const Searcher& searcher);

// `fused` reordered by the encoder that serves the searcher's index: the
// head keeps its place, the rest move, each entry unchanged. Without an
// encoder, or with fewer than two entries, the list comes back as it came.
// Never fails.
std::vector<FusedHit> dense_rerank(const Searcher& searcher, std::string_view query, std::vector<FusedHit> fused,
                                   std::optional<std::vector<float>> query_vector);

}  // namespace tembic
