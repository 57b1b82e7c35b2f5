/*
 * Runs a free text through embedding, channel scoring, fusion and rerank, and carries the one
 * query vector from the scoring on to the rerank.
 */
#include "index/search/single_query.h"

#include <span>
#include <utility>

#include "ann/encoder/embed_text.h"
#include "index/search/candidate_pool.h"
#include "index/search/dense_rerank.h"
#include "index/search/score_candidates.h"
#include "index/search/searcher.h"

namespace tembic {

std::optional<std::vector<float>> search_query_vector(const Searcher& searcher, std::string_view query) {
  // This test has to come before the encoder is dereferenced for embed_text; without an encoder
  // the query goes on with no vector.
  if (!searcher.dense.dense_enabled || !searcher_has_encoder(searcher)) return std::nullopt;
  Result<std::vector<float>> vector = embed_text(*searcher.dense.encoder, query);
  if (!vector) return std::nullopt;
  return std::move(*vector);
}

Result<FreeTextFusion> fuse_free_text(const Searcher& searcher, std::string_view query, uint64_t k,
                                      const SearchFilter& filter) {
  std::optional<std::vector<float>> vector = search_query_vector(searcher, query);
  // The view borrows the storage of `vector`, so `vector` must stay in place until the scoring has
  // returned; it is moved out only in the return statement.
  std::optional<std::span<const float>> vector_view;
  if (vector) vector_view = std::span<const float>(*vector);
  Result<ChannelLists> lists =
      score_candidates(searcher, query, candidate_pool(k), filter, searcher.bm25_enabled, std::nullopt, vector_view);
  if (!lists) return fail(std::move(lists).error());
  const std::vector<std::vector<uint64_t>> assembled =
      assemble_channel_lists(searcher, std::move(*lists), vector.has_value());
  return FreeTextFusion{fuse_channels_rrf(assembled, k), std::move(vector)};
}

Result<std::vector<FusedHit>> run_single_query(const Searcher& searcher, std::string_view query, uint64_t k,
                                               const SearchFilter& filter) {
  Result<FreeTextFusion> fusion = fuse_free_text(searcher, query, k, filter);
  if (!fusion) return fail(std::move(fusion).error());
  // An absent query vector travels on as nullopt, not as an error.
  return dense_rerank(searcher, query, std::move(fusion->fused), std::move(fusion->query_vector));
}

}  // namespace tembic
