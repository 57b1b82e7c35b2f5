// The transformer rerank of a fused list: the hits after the first ordered
// by the cosine similarity of the query's embedding and the embedding of a
// short text of each hit's node, the embeddings kept in the Searcher's
// rerank cache.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/search/channel_fusion.h"
#include "kg/node_access.h"

namespace tembic {

struct Searcher;

// Whether a transformer encoder serves the searcher's index: one was
// configured for it and opened.
bool searcher_has_encoder(const Searcher& searcher);

// The text the rerank embeds for a node: its name, a space, its signature, a
// space, and its file name (the path after its last "/", the whole path when
// it has none), all as stored.
std::string rerank_candidate_text(const NodeRecord& node);

// `fused` reordered by the encoder that serves the searcher's index. Entry 0
// keeps its place; the others are ordered by the dot product of the query
// vector with their unit-length candidate-text embeddings, descending in
// the total order of doubles, ties by fused position; an entry whose node
// has no row goes behind every embedded one. `query_vector` is the unit
// query embedding embed_text gives for `query`; without it the rerank
// embeds the query itself. Embeddings come from the searcher's rerank cache
// where it holds them; all others, with the query when needed, go through
// one forward pass, and the new ones are cached. Entries are moved, never
// changed. Without an encoder, with fewer than two entries, or when the
// weights cannot be bound or the forward pass fails, the list comes back
// as it came. Never fails; safe on one Searcher from any number of threads
// (the cache's lock is held only to read and to insert).
std::vector<FusedHit> dense_rerank(const Searcher& searcher, std::string_view query, std::vector<FusedHit> fused,
                                   std::optional<std::vector<float>> query_vector);

}  // namespace tembic
