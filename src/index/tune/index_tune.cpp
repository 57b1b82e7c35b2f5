#include "index/tune/index_tune.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "ann/encoder/embed_text.h"
#include "index/encoder_install/encoder_home.h"
#include "index/search/candidate_pool.h"
#include "index/search/channel_fusion.h"
#include "index/search/dense_rerank.h"
#include "index/search/open_index_cache.h"
#include "index/search/phrase_conjunction.h"
#include "index/search/query_phrases.h"
#include "index/search/query_text_escape.h"
#include "index/search/ranked_search.h"
#include "index/search/score_candidates.h"
#include "index/search/search_filter.h"
#include "index/search/searcher.h"
#include "index/search/single_query.h"
#include "index/tune/reciprocal_rank.h"
#include "index/tune/tune_apply.h"
#include "index/tune/tune_tally.h"

namespace tembic {

namespace {

struct TuneSums {
  TallySums reranker;
  TallySums bm25;
  TallySums dense;
};

// What every query of one run shares.
struct TuneSetting {
  const Searcher& searcher;
  SearchFilter filter;  // empty
  uint64_t k = 1;       // hits per ranking, at least 1
  uint64_t pool = 0;    // the candidate pool of k
};

// The reciprocal rank of `lists` fused to k hits, reranked with the query
// vector and turned into hits.
double fused_reciprocal_rank(const TuneSetting& run, std::string_view query,
                             std::span<const std::vector<uint64_t>> lists,
                             const std::optional<std::vector<float>>& query_vector, std::string_view expected) {
  std::vector<FusedHit> fused = dense_rerank(run.searcher, query, fuse_channels_rrf(lists, run.k), query_vector);
  const std::vector<SearchHit> hits = collect_search_hits(run.searcher.graph, std::move(fused), std::nullopt);
  return reciprocal_rank(hits, expected);
}

// One scoring of a free text with the BM25 list always computed, fused
// without it (its slot left empty when a dense list follows) and with it.
Status<> measure_bm25_free_text(const TuneSetting& run, std::string_view query, std::string_view expected,
                                TallySums& bm25) {
  const std::optional<std::vector<float>> vector = search_query_vector(run.searcher, query);
  std::optional<std::span<const float>> vector_view;
  if (vector) vector_view = std::span<const float>(*vector);
  Result<ChannelLists> lists =
      score_candidates(run.searcher, query, run.pool, run.filter, /*bm25=*/true, std::nullopt, vector_view);
  if (!lists) return fail(std::move(lists).error());
  std::vector<std::vector<uint64_t>> off = {lists->name_ids, lists->vector_ids, lists->graph_ids};
  if (vector) {
    off.emplace_back();
    off.push_back(lists->dense_ids);
  }
  std::vector<std::vector<uint64_t>> on = {std::move(lists->name_ids), std::move(lists->vector_ids),
                                           std::move(lists->graph_ids), std::move(lists->bm25_ids)};
  if (vector) on.push_back(std::move(lists->dense_ids));
  const double rr_off = fused_reciprocal_rank(run, query, off, vector, expected);
  const double rr_on = fused_reciprocal_rank(run, query, on, vector, expected);
  bm25.add(rr_off, rr_on);
  return Unit{};
}

// The dense channel off and on for one free text: one scoring with the
// encoder's embedding of the query and the index's own BM25 switch, fused
// without the dense list and with it.
Status<> measure_dense_free_text(const TuneSetting& run, std::string_view query, std::string_view expected,
                                 TallySums& dense) {
  Result<std::vector<float>> vector = embed_text(*run.searcher.dense.encoder, query);
  if (!vector) return fail(std::move(vector).error());
  const std::optional<std::vector<float>> query_vector = std::move(*vector);
  Result<ChannelLists> lists = score_candidates(run.searcher, query, run.pool, run.filter, run.searcher.bm25_enabled,
                                                std::nullopt, std::span<const float>(*query_vector));
  if (!lists) return fail(std::move(lists).error());
  std::vector<std::vector<uint64_t>> off = {lists->name_ids, lists->vector_ids, lists->graph_ids};
  if (run.searcher.bm25_enabled) off.push_back(lists->bm25_ids);
  const std::vector<std::vector<uint64_t>> on = assemble_channel_lists(run.searcher, std::move(*lists), true);
  const double rr_off = fused_reciprocal_rank(run, query, off, query_vector, expected);
  const double rr_on = fused_reciprocal_rank(run, query, on, query_vector, expected);
  dense.add(rr_off, rr_on);
  return Unit{};
}

// The measurements of one labelled query, added to `sums`.
Status<> measure_query(const TuneSetting& run, std::string_view query, std::string_view expected, TuneSums& sums,
                       TuneReport& report) {
  Result<RankedResult> ranked = run_index_search_ranked(run.searcher, query, run.k, run.filter);
  if (!ranked) return fail(std::move(ranked).error());
  if (ranked->reranked) {
    sums.reranker.add(reciprocal_rank(ranked->fused, expected), reciprocal_rank(*ranked->reranked, expected));
    report.encoderPresent = true;
  }
  // The dense channel is measured wherever the index has dense rows and an
  // encoder, whatever its switch says.
  const bool dense = run.searcher.dense.dense_matrix && searcher_has_encoder(run.searcher);
  if (!parse_query_phrases(query)) {
    if (Status<> s = measure_bm25_free_text(run, query, expected, sums.bm25); !s) return s;
    if (dense) {
      if (Status<> s = measure_dense_free_text(run, query, expected, sums.dense); !s) return s;
    }
  } else {
    // The conjunction's hits are both rankings of either feature: neither
    // BM25 nor the dense channel can change them.
    Result<SearchOutcome> outcome = run_phrase_conjunction(run.searcher, query, run.k, run.filter);
    if (!outcome) return fail(std::move(outcome).error());
    const double rr = reciprocal_rank(outcome->hits, expected);
    sums.bm25.add(rr, rr);
    if (dense) sums.dense.add(rr, rr);
  }
  report.densePresent = report.densePresent || dense;
  return Unit{};
}

std::string query_error(std::string_view query, const std::string& message) {
  std::string out = "query ";
  append_quoted_query_text(out, query);
  out += ": ";
  out += message;
  return out;
}

}  // namespace

Result<TuneReport> run_index_tune(const std::string& index_dir, std::span<const TuneQuery> queries, uint64_t k,
                                  bool apply) {
  Result<std::shared_ptr<const Searcher>> opened = open_generation_for_search(index_dir);
  if (!opened) return fail(std::move(opened).error());
  const Searcher& searcher = **opened;
  TuneSetting run{searcher, SearchFilter{}, std::max<uint64_t>(k, 1), 0};
  run.pool = candidate_pool(run.k);
  TuneSums sums;
  TuneReport report;
  for (const TuneQuery& q : queries) {
    if (!q.expected) continue;
    const std::string expected = full_lower_text(*q.expected);
    if (Status<> s = measure_query(run, q.query, expected, sums, report); !s)
      return fail_msg(query_error(q.query, s.error().message));
    ++report.labelled;
  }
  report.reranker = finish_tally(sums.reranker);
  report.bm25 = finish_tally(sums.bm25);
  report.dense = finish_tally(sums.dense);
  if (!apply || report.labelled == 0) return report;
  // Without a home directory there is no per-user enable to keep.
  Result<std::string> per_user = global_encoder_dir_path();
  Status<> applied =
      apply_tune_verdicts(index_dir, report, per_user ? std::optional<std::string>(*per_user) : std::nullopt);
  if (report.wroteEncoder || report.wroteBm25 || report.wroteDense) drop_open_index_entries(searcher.index_dir);
  if (!applied) return fail(std::move(applied).error());
  return report;
}

}  // namespace tembic
