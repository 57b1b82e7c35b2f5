/*
 * Scores documents by the query's distinct terms and cuts the list to the pool size. bm25_channel
 * picks one of two scorers: one walks posting lists and adds up scores in a map by node, the other
 * reads node names in two parallel passes, first for document statistics and then for scores. Both
 * share the idf and term formulas, the matched-term threshold and the final ordering, so they
 * differ only in where counts come from. The name scorer needs its first pass merged before the
 * second starts, since average length and idf depend on the whole graph.
 */
#include "index/search/bm25_channel.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <unordered_map>

#include "base/identifier_tokens.h"
#include "base/par_collect.h"
#include "index/search/best_first.h"
#include "index/search/candidate_pool.h"
#include "index/search/posting_lists.h"
#include "index/search/searcher.h"
#include "kg/node_access.h"

namespace tembic {
namespace {

// Document lengths in the postings are single bytes, so the name scorer caps its counts at the
// same 255 to stay comparable.
constexpr uint64_t kCountCap = 255;

// The added 1.0 keeps the logarithm positive even for a term every document holds: with 10
// documents, df 10 gives ln(0.5 / 10.5 + 1), about 0.05, while df 3 gives ln(7.5 / 3.5 + 1), about
// 1.15.
float bm25_idf(uint64_t documents, uint64_t df) {
  const double n = static_cast<double>(documents), d = static_cast<double>(df);
  return static_cast<float>(std::log((n - d + 0.5) / (d + 0.5) + 1.0));
}

// One term's share of a document's score; tf and dl already capped.
float bm25_term_score(uint64_t tf, uint64_t dl, float avgdl, float idf) {
  const float t = static_cast<float>(tf), l = static_cast<float>(dl);
  // At average length the denominator is 1.2 + t, so tf 1 yields exactly one idf and tf 2 yields
  // 4.4 / 3.2 = 1.375 idf; repeats saturate below 2.2 idf. avgdl must be above zero.
  return t * 2.2f / ((l * 0.75f / avgdl + 0.25f) * 1.2f + t) * idf;
}

uint64_t need_of(uint64_t present_terms) { return std::min<uint64_t>(present_terms, 2); }

// Best first by the total order of floats, equal scores by id; the first
// min(pool, size) kept.
std::vector<Bm25Hit> best_hits(std::vector<Bm25Hit> hits, uint64_t pool) {
  auto better = [](const Bm25Hit& a, const Bm25Hit& b) {
    // The arguments are swapped to put higher scores first. strong_order also ranks NaN and signed
    // zeros, which keeps this the strict total order keep_best requires.
    const std::strong_ordering by_score = std::strong_order(b.score, a.score);
    return by_score != 0 ? by_score < 0 : a.id < b.id;
  };
  keep_best(hits, pool, better);
  return hits;
}

uint64_t count_of(const std::vector<std::string>& tokens, const std::string& term) {
  return static_cast<uint64_t>(std::count(tokens.begin(), tokens.end(), term));
}

// Partial statistics of one block; they are whole-number sums, so merging blocks gives the same
// totals however the work was scheduled.
struct NameStats {
  uint64_t documents = 0;
  uint64_t total_length = 0;
  std::vector<uint64_t> df;  // per term
};

// Runs `visit(id, name tokens)` for every node of the block at `start` whose
// row reads and whose name has tokens.
template <class Visit>
void for_each_named_node(const KnowledgeGraph& g, uint64_t start, Visit&& visit) {
  const uint64_t end = std::min(g.node_count, start + kBm25NameBlock);
  for (uint64_t id = start; id < end; ++id) {
    const std::optional<NodeRecord> row = node_row(g, id);
    if (!row) continue;
    const std::vector<std::string> tokens = identifier_tokens(row->name);
    if (!tokens.empty()) visit(id, tokens);
  }
}

}  // namespace

std::vector<Bm25Hit> bm25_postings_scores(const Searcher& searcher, std::span<const std::string> query_tokens,
                                          uint64_t pool, const ResolvedFilter& filter) {
  const Postings* checked = query_postings(searcher, query_tokens);
  if (!checked) return {};
  const Postings& postings = *checked;
  const bool filtered = filter.is_set();
  struct Accumulator {
    float score = 0;
    uint8_t matched = 0;
  };
  std::unordered_map<uint32_t, Accumulator> acc;
  uint64_t present = 0;
  for (const std::string& term : distinct_terms(query_tokens)) {
    const auto list = postings_lookup(postings, term);
    if (!list) continue;
    // df is the full record count, including records skipped below, so neither the filter nor an
    // unusable record changes a term's idf.
    const uint64_t df = posting_record_count(*list);
    if (df == 0) continue;
    ++present;
    const float idf = bm25_idf(postings.doc_count, df);
    for (uint64_t i = 0; i < df; ++i) {
      const PostingRecord r = posting_record(*list, i);
      if (r.node >= postings.doc_lengths.size()) continue;
      const uint8_t dl = postings.doc_lengths[r.node];
      if (dl == 0) continue;
      if (filtered && !node_passes_filter(filter, searcher, r.node)) continue;
      Accumulator& a = acc[r.node];
      a.score += bm25_term_score(r.tf, dl, postings.avg_doc_len, idf);
      // Stops at the cap because a wrapped byte would return to 0 and fail the threshold; the
      // threshold is at most 2, so saturating loses nothing.
      if (a.matched < kCountCap) ++a.matched;
    }
  }
  const uint64_t need = need_of(present);
  std::vector<Bm25Hit> hits;
  // The map yields nodes in no fixed order; the total order in best_hits makes the result
  // repeatable.
  for (const auto& [node, a] : acc)
    if (a.matched >= need) hits.push_back({node, a.score});
  return best_hits(std::move(hits), pool);
}

std::vector<Bm25Hit> bm25_name_scores(const Searcher& searcher, std::span<const std::string> query_tokens,
                                      uint64_t pool, const ResolvedFilter& filter) {
  if (pool == 0 || query_tokens.empty()) return {};
  const KnowledgeGraph& g = searcher.graph;
  const std::vector<std::string> terms = distinct_terms(query_tokens);
  const std::vector<uint64_t> starts = task_starts(g.node_count, kBm25NameBlock);
  const std::span<const uint64_t> blocks(starts);

  const std::vector<NameStats> block_stats =
      par_ordered_concat<NameStats>(blocks, [&](uint64_t start, std::vector<NameStats>& out) {
        NameStats s;
        s.df.assign(terms.size(), 0);
        for_each_named_node(g, start, [&](uint64_t, const std::vector<std::string>& tokens) {
          ++s.documents;
          s.total_length += std::min<uint64_t>(tokens.size(), kCountCap);
          // Counts a document once per term however often its name repeats the term.
          for (size_t t = 0; t < terms.size(); ++t)
            if (count_of(tokens, terms[t]) > 0) ++s.df[t];
        });
        out.push_back(std::move(s));
      });
  NameStats stats;
  stats.df.assign(terms.size(), 0);
  for (const NameStats& s : block_stats) {
    stats.documents += s.documents;
    stats.total_length += s.total_length;
    for (size_t t = 0; t < terms.size(); ++t) stats.df[t] += s.df[t];
  }
  if (stats.documents == 0) return {};
  // Each counted document has at least one token, so this average is at least 1 and can be divided
  // by.
  const float avgdl =
      static_cast<float>(static_cast<double>(stats.total_length) / static_cast<double>(stats.documents));
  std::vector<float> idf(terms.size());
  for (size_t t = 0; t < terms.size(); ++t) idf[t] = bm25_idf(stats.documents, stats.df[t]);
  // With df of 5, 0 and 2 for three terms, two are present and a name must match both; the absent
  // term is not held against it.
  const uint64_t present = static_cast<uint64_t>(
      std::count_if(stats.df.begin(), stats.df.end(), [](uint64_t df) { return df > 0; }));
  if (present == 0) return {};
  const uint64_t need = need_of(present);

  const bool filtered = filter.is_set();
  std::vector<Bm25Hit> hits =
      par_ordered_concat<Bm25Hit>(blocks, [&](uint64_t start, std::vector<Bm25Hit>& out) {
        for_each_named_node(g, start, [&](uint64_t id, const std::vector<std::string>& tokens) {
          // The filter applies only in this second pass, so a node's score is the same with or
          // without a filter.
          if (filtered && !node_passes_filter(filter, searcher, id)) return;
          const uint64_t dl = std::min<uint64_t>(tokens.size(), kCountCap);
          float score = 0;
          uint64_t matched = 0;
          for (size_t t = 0; t < terms.size(); ++t) {
            const uint64_t tf = std::min(count_of(tokens, terms[t]), kCountCap);
            if (tf == 0) continue;
            ++matched;
            score += bm25_term_score(tf, dl, avgdl, idf[t]);
          }
          if (matched >= need) out.push_back({id, score});
        });
      });
  return best_hits(std::move(hits), pool);
}

std::vector<uint64_t> bm25_channel(const Searcher& searcher, std::span<const std::string> query_tokens,
                                   uint64_t pool, const ResolvedFilter& filter) {
  // With pool 0 the postings are not even looked up; the name scorer then returns an empty list at
  // once.
  const Postings* postings = pool >= 1 ? query_postings(searcher, query_tokens) : nullptr;
  // Average length is a divisor in the term score, so postings with a zero or NaN average fall
  // back to names.
  const bool use_postings = postings && postings->avg_doc_len > 0;
  const std::vector<Bm25Hit> hits = use_postings ? bm25_postings_scores(searcher, query_tokens, pool, filter)
                                                 : bm25_name_scores(searcher, query_tokens, pool, filter);
  std::vector<uint64_t> ids;
  ids.reserve(hits.size());
  for (const Bm25Hit& h : hits) ids.push_back(h.id);
  return ids;
}

}  // namespace tembic
