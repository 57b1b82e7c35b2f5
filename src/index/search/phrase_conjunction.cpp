#include "index/search/phrase_conjunction.h"

#include <algorithm>
#include <bit>
#include <compare>
#include <cstddef>
#include <unordered_map>
#include <utility>

#include "base/identifier_tokens.h"
#include "base/par_collect.h"
#include "index/search/candidate_pool.h"
#include "index/search/query_phrases.h"
#include "index/search/score_candidates.h"
#include "index/search/searcher.h"
#include "index/search/single_query.h"
#include "kg/node_access.h"

namespace tembic {

namespace {

// The vector list keeps its leading entries with a squared distance below
// 2.0: between unit vectors, those of positive cosine similarity.
constexpr float kVectorKeepBelow = 2.0f;

// The lists of one phrase that count, by their position in kChannelNames:
// name, vector (cut), graph and, with the BM25 switch, BM25. Each is copied
// at its own length: a rung holds every phrase's lists until it ends, and
// the cut vector list would otherwise keep the capacity of a scan of every
// node.
std::vector<std::vector<uint64_t>> kept_phrase_lists(const ChannelLists& lists, bool bm25) {
  const size_t keep = std::min(
      lists.vector_ids.size(),
      static_cast<size_t>(
          std::lower_bound(lists.vector_distances.begin(), lists.vector_distances.end(), kVectorKeepBelow) -
          lists.vector_distances.begin()));
  std::vector<std::vector<uint64_t>> kept;
  kept.emplace_back(lists.name_ids.begin(), lists.name_ids.end());
  kept.emplace_back(lists.vector_ids.begin(), lists.vector_ids.begin() + static_cast<std::ptrdiff_t>(keep));
  kept.emplace_back(lists.graph_ids.begin(), lists.graph_ids.end());
  if (bm25) kept.emplace_back(lists.bm25_ids.begin(), lists.bm25_ids.end());
  return kept;
}

// The score of one phrase for every node its kept lists hold: 1 / (60 + i)
// summed over the positions i holding the node, added in list order then
// position order, so each sum is the one an array of N floats would hold.
// Only held nodes have a float: a bit per node says which, and a count per
// 64-node word ranks a held node among them.
class PhraseScores {
 public:
  PhraseScores(std::span<const std::vector<uint64_t>> lists, uint64_t n)
      : held_(static_cast<size_t>((n + 63) / 64), 0), before_(held_.size(), 0) {
    for (const std::vector<uint64_t>& list : lists)
      for (const uint64_t id : list)
        if (id < n) held_[id / 64] |= uint64_t{1} << (id % 64);
    size_t count = 0;
    for (size_t w = 0; w < held_.size(); ++w) {
      before_[w] = static_cast<uint32_t>(count);  // below the node count: node ids are 32 bits wide
      count += static_cast<size_t>(std::popcount(held_[w]));
    }
    scores_.assign(count, 0.0f);
    for (const std::vector<uint64_t>& list : lists)
      for (size_t i = 0; i < list.size(); ++i)
        if (list[i] < n) scores_[slot(list[i])] += 1.0f / (60.0f + static_cast<float>(i));
  }

  bool holds(uint64_t id) const { return id / 64 < held_.size() && (held_[id / 64] >> (id % 64) & 1) != 0; }
  // The node's score; 0 for a node no kept list holds.
  float operator[](uint64_t id) const { return holds(id) ? scores_[slot(id)] : 0.0f; }
  std::span<const uint64_t> held_words() const { return held_; }

 private:
  size_t slot(uint64_t id) const {
    const uint64_t below = held_[id / 64] & ((uint64_t{1} << (id % 64)) - 1);
    return before_[id / 64] + static_cast<size_t>(std::popcount(below));
  }

  std::vector<uint64_t> held_;
  std::vector<uint32_t> before_;
  std::vector<float> scores_;
};

// What one rung leaves: the kept lists and scores of every phrase, the pool
// counts and the survivors in id order (none when eliminated).
struct Rung {
  std::vector<std::vector<std::vector<uint64_t>>> lists;
  std::vector<PhraseScores> scores;
  std::vector<uint64_t> pools;
  std::vector<uint64_t> survivors;
  uint64_t eliminated_phrase = 0;
};

Result<Rung> run_rung(const Searcher& searcher, std::span<const std::string> phrases,
                      std::span<const std::vector<std::string>> tokens, uint64_t depth, const SearchFilter& filter) {
  const uint64_t n = searcher.graph.node_count;
  Rung rung;
  for (const std::string& phrase : phrases) {
    Result<ChannelLists> lists =
        score_candidates(searcher, phrase, depth, filter, searcher.bm25_enabled, std::nullopt, std::nullopt);
    if (!lists) return fail(std::move(lists).error());
    std::vector<std::vector<uint64_t>> kept = kept_phrase_lists(*lists, searcher.bm25_enabled);
    rung.scores.emplace_back(kept, n);
    rung.lists.push_back(std::move(kept));
  }
  // The union: every node some phrase scores above 0, ascending.
  std::vector<uint64_t> union_ids;
  std::vector<uint64_t> any_held(static_cast<size_t>((n + 63) / 64), 0);
  for (const PhraseScores& u : rung.scores)
    for (size_t w = 0; w < any_held.size(); ++w) any_held[w] |= u.held_words()[w];
  for (size_t w = 0; w < any_held.size(); ++w)
    for (uint64_t bits = any_held[w]; bits != 0; bits &= bits - 1) {
      const uint64_t id = w * 64 + static_cast<uint64_t>(std::countr_zero(bits));
      if (std::any_of(rung.scores.begin(), rung.scores.end(), [&](const PhraseScores& u) { return u[id] > 0; }))
        union_ids.push_back(id);
    }
  Result<std::vector<uint64_t>> masks = par_exact_place<uint64_t>(
      std::span<const uint64_t>(union_ids),
      [&](uint64_t id) { return phrase_support_mask(searcher.graph, id, tokens); });
  if (!masks) return fail(std::move(masks).error());
  auto supported = [&](size_t member, size_t p) {
    return ((*masks)[member] >> p & 1) != 0 && rung.scores[p][union_ids[member]] > 0;
  };
  rung.pools.assign(phrases.size(), 0);
  for (size_t m = 0; m < union_ids.size(); ++m)
    for (size_t p = 0; p < phrases.size(); ++p)
      if (supported(m, p)) ++rung.pools[p];
  std::vector<size_t> members;
  for (size_t m = 0; m < union_ids.size(); ++m)
    if (supported(m, 0)) members.push_back(m);
  for (size_t p = 1; p < phrases.size() && !members.empty(); ++p) {
    std::erase_if(members, [&](size_t m) { return !supported(m, p); });
    if (members.empty()) rung.eliminated_phrase = p;
  }
  for (size_t m : members) rung.survivors.push_back(union_ids[m]);
  return rung;
}

}  // namespace

void rank_conjunction_survivors(std::vector<ConjunctionSurvivor>& survivors, uint64_t k) {
  std::sort(survivors.begin(), survivors.end(), [](const ConjunctionSurvivor& a, const ConjunctionSurvivor& b) {
    if (const std::strong_ordering c = std::strong_order(b.min, a.min); c != 0) return c < 0;
    if (const std::strong_ordering c = std::strong_order(b.sum, a.sum); c != 0) return c < 0;
    return a.id < b.id;
  });
  if (survivors.size() > k) survivors.resize(static_cast<size_t>(k));
}

uint64_t phrase_support_mask(const KnowledgeGraph& g, uint64_t id,
                             std::span<const std::vector<std::string>> phrase_tokens) {
  const std::optional<NodeRecord> row = node_row(g, id);
  if (!row) return 0;
  std::vector<std::string> node_tokens = identifier_tokens(row->name);
  for (std::string& t : identifier_tokens(row->signature)) node_tokens.push_back(std::move(t));
  std::string_view base = row->path.substr(row->path.rfind('/') + 1);
  if (base.empty()) base = row->path;
  for (std::string& t : identifier_tokens(base)) node_tokens.push_back(std::move(t));
  std::sort(node_tokens.begin(), node_tokens.end());
  uint64_t mask = 0;
  const size_t phrases = std::min(phrase_tokens.size(), kMaxConjunctionPhrases);
  for (size_t p = 0; p < phrases; ++p)
    for (const std::string& t : phrase_tokens[p])
      if (std::binary_search(node_tokens.begin(), node_tokens.end(), t)) {
        mask |= uint64_t{1} << p;
        break;
      }
  return mask;
}

Result<SearchOutcome> run_phrase_conjunction(const Searcher& searcher, std::string_view query, uint64_t k,
                                             const SearchFilter& filter) {
  ParsedQuery parsed = parse_query_phrases(query);
  if (!parsed) {
    Result<std::vector<FusedHit>> fused = run_single_query(searcher, query, k, filter);
    if (!fused) return fail(std::move(fused).error());
    SearchOutcome single;
    single.hits = collect_search_hits(searcher.graph, std::move(*fused), std::nullopt);
    return single;
  }
  const std::vector<std::string>& phrases = *parsed;
  if (phrases.empty()) return fail_msg("multi-phrase conjunction with no phrases (parser invariant)");
  if (phrases.size() > kMaxConjunctionPhrases)
    return fail_msg("conjunction supports at most 64 phrases (support-mask width)");
  std::vector<std::vector<std::string>> tokens;
  for (const std::string& phrase : phrases) tokens.push_back(identifier_tokens(phrase));

  const uint64_t n = searcher.graph.node_count;
  const uint64_t first_depth = candidate_pool(k);
  std::vector<uint64_t> depths = {first_depth};
  if (first_depth < n) depths.push_back(n);
  else depths.front() = n;

  std::optional<Rung> last;
  uint64_t depth = 0;
  for (size_t r = 0; r < depths.size(); ++r) {
    Result<Rung> rung = run_rung(searcher, phrases, tokens, depths[r], filter);
    if (!rung) return fail(std::move(rung).error());
    const bool final_rung = r + 1 == depths.size() || rung->survivors.size() >= k;
    if (final_rung) {
      last = std::move(*rung);
      depth = depths[r];
      break;
    }
  }
  if (!last) return fail_msg("multi-phrase rung loop ended without answering (invariant violation)");

  std::vector<ConjunctionSurvivor> ranked;
  ranked.reserve(last->survivors.size());
  for (uint64_t id : last->survivors) {
    ConjunctionSurvivor s{id, last->scores[0][id], 0.0f};
    for (const PhraseScores& u : last->scores) {
      if (!(u[id] > 0)) return fail_msg("multi-phrase invariant violated: survivor missing from a phrase table");
      if (std::strong_order(u[id], s.min) < 0) s.min = u[id];
      s.sum += u[id];
    }
    ranked.push_back(s);
  }
  rank_conjunction_survivors(ranked, k);

  std::unordered_map<uint64_t, std::vector<ChannelRank>> provenance;
  for (const ConjunctionSurvivor& s : ranked) provenance.try_emplace(s.id);
  for (size_t p = 0; p < last->lists.size(); ++p)
    for (size_t c = 0; c < last->lists[p].size(); ++c) {
      const std::vector<uint64_t>& list = last->lists[p][c];
      for (size_t i = 0; i < list.size(); ++i)
        if (auto it = provenance.find(list[i]); it != provenance.end())
          it->second.push_back(ChannelRank{p, std::string(kChannelNames[c]), i + 1});
    }

  SearchOutcome outcome;
  outcome.kind = last->survivors.empty() ? OutcomeKind::Eliminated : OutcomeKind::Answered;
  outcome.eliminated_phrase = last->eliminated_phrase;
  outcome.phrases = phrases;
  outcome.pools = std::move(last->pools);
  outcome.depth = depth;
  for (const ConjunctionSurvivor& s : ranked) {
    std::optional<NodeView> view = load_node_view(searcher.graph, s.id);
    if (!view) continue;
    outcome.hits.push_back(SearchHit{std::move(*view), std::move(provenance[s.id]), s.min});
  }
  return outcome;
}

}  // namespace tembic
