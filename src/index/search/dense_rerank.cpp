/*
 * Reorders a fused list by embedding similarity to the query while its first entry stays in place.
 * Cached embeddings are collected first, then the missing candidates, and the query if it has no
 * vector yet, go through one encoder batch. New rows are put in the cache and the local map, from
 * which the candidates are scored. The input list is left untouched until encoding has succeeded,
 * so a failed pass returns it in its old order.
 */
#include "index/search/dense_rerank.h"

#include <algorithm>
#include <atomic>
#include <compare>
#include <cstdint>
#include <limits>
#include <numeric>
#include <utility>

#include "ann/encoder/embed_text.h"
#include "ann/encoder/encoder_forward.h"
#include "ann/encoder/encoder_model.h"
#include "ann/encoder/wordpiece_tokenizer.h"
#include "index/search/rerank_cache.h"
#include "index/search/searcher.h"
#include "index/test_hooks.h"

namespace tembic {

namespace {

// Atomic so that the hook can be set while other threads encode; null means no hook.
std::atomic<RerankForwardTestHook> g_forward_hook{nullptr};

// The unit-length rows of `texts` from one forward pass, or none when the
// weights cannot be bound or the pass fails.
std::optional<std::vector<std::vector<float>>> encode_batch(const EncoderModel& model,
                                                            const std::vector<std::string>& texts) {
  auto weights = bind_encoder_weights(model);
  if (!weights) return std::nullopt;
  std::vector<std::vector<uint32_t>> batch;
  batch.reserve(texts.size());
  for (const std::string& text : texts) {
    // Each text is encoded against the model's trained position limit, so its token list is built
    // for what the model can take.
    batch.push_back(encode_within_budget(model.tokenizer, text, model.config.max_trained_positions));
  }
  if (RerankForwardTestHook hook = g_forward_hook.load()) hook(batch);
  auto rows = encoder_forward(*weights, batch);
  // Callers match rows to texts by position, so a differing row count is treated as a failed pass.
  if (!rows || rows->size() != texts.size()) return std::nullopt;
  for (std::vector<float>& row : *rows) normalize_embedding(row);
  return std::move(*rows);
}

// Sums in double to limit rounding; if the lengths differ, only the common prefix counts.
double dot_f64(const std::vector<float>& a, const std::vector<float>& b) {
  const size_t n = std::min(a.size(), b.size());
  double sum = 0.0;
  for (size_t j = 0; j < n; ++j) sum += static_cast<double>(a[j]) * static_cast<double>(b[j]);
  return sum;
}

}  // namespace

bool searcher_has_encoder(const Searcher& searcher) { return searcher.dense.encoder != nullptr; }

std::string rerank_candidate_text(const NodeRecord& node) {
  const size_t slash = node.path.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? node.path : node.path.substr(slash + 1);
  std::string text;
  // The extra 2 is for the two separating spaces.
  text.reserve(node.name.size() + node.signature.size() + file.size() + 2);
  text.append(node.name).append(" ").append(node.signature).append(" ").append(file);
  return text;
}

std::vector<FusedHit> dense_rerank(const Searcher& searcher, std::string_view query, std::vector<FusedHit> fused,
                                   std::optional<std::vector<float>> query_vector) {
  // The first entry is never moved, so a list needs at least two entries, and a third before any
  // order can change.
  if (!searcher_has_encoder(searcher) || fused.size() < 2) return fused;
  const EncoderModel& model = *searcher.dense.encoder;
  RerankCache& cache = searcher.dense.embedding_cache;

  std::vector<uint64_t> candidates;
  candidates.reserve(fused.size() - 1);
  for (size_t i = 1; i < fused.size(); ++i) candidates.push_back(fused[i].id);
  EmbeddingMap local = cached_embeddings(cache, candidates);

  // The batch: the query prompt unless the caller embedded the query, then
  // the candidate texts of the uncached nodes that have a row.
  std::vector<std::string> texts;
  if (!query_vector) texts.push_back(std::string(kQueryInstruction).append(query));
  // 1 when the query prompt occupies the first row, 0 when the caller supplied the vector;
  // document rows start here.
  const size_t first_document = texts.size();
  std::vector<uint64_t> to_embed;
  for (uint64_t id : candidates) {
    if (local.contains(id)) continue;
    const std::optional<NodeRecord> node = node_row(searcher.graph, id);
    if (!node) continue;
    // The id and its text are added together, so to_embed[i] matches row first_document + i. A
    // node without a row is skipped in both.
    to_embed.push_back(id);
    texts.push_back(rerank_candidate_text(*node));
  }

  std::vector<std::vector<float>> rows;
  if (!texts.empty()) {
    auto encoded = encode_batch(model, texts);
    if (!encoded) return fused;
    rows = std::move(*encoded);
  }
  // Without a caller's vector the batch held at least the prompt, so a first row exists. The
  // subspan below skips that moved-from row.
  const std::vector<float> query_row = query_vector ? std::move(*query_vector) : std::move(rows.front());
  insert_embeddings(cache, to_embed, std::span<const std::vector<float>>(rows).subspan(first_document), local);

  // Candidates without an embedding keep minus infinity and sink to the end instead of being
  // dropped.
  std::vector<double> score(fused.size(), -std::numeric_limits<double>::infinity());
  for (size_t i = 1; i < fused.size(); ++i) {
    auto it = local.find(fused[i].id);
    if (it != local.end()) score[i] = dot_f64(it->second, query_row);
  }
  std::vector<size_t> order(fused.size() - 1);
  std::iota(order.begin(), order.end(), size_t{1});
  // Equal scores keep their fused order. For scores 0.2, minus infinity and 0.7 at positions 1, 2
  // and 3, the output order is 0, 3, 1, 2.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const std::strong_ordering c = std::strong_order(score[a], score[b]);
    return c != 0 ? c > 0 : a < b;
  });
  std::vector<FusedHit> out;
  out.reserve(fused.size());
  out.push_back(std::move(fused[0]));
  // Entries move as a whole, so their fused scores and ranks remain and the scores may no longer
  // descend.
  for (size_t i : order) out.push_back(std::move(fused[i]));
  return out;
}

void set_rerank_forward_test_hook(RerankForwardTestHook hook) { g_forward_hook.store(hook); }

}  // namespace tembic
