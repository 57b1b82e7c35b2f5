// The conjunction against a plain reference that keeps an array of N floats
// per phrase: seeded queries of 1 to 64 phrases, at depths from k = 0 to a
// k above the node count, with the BM25 list off and on, must give the same
// outcome, scores compared bit for bit, and the same result lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/identifier_tokens.h"
#include "index/search/candidate_pool.h"
#include "index/search/phrase_conjunction.h"
#include "index/search/query_phrases.h"
#include "index/search/score_candidates.h"
#include "index/search/search_fixtures.h"
#include "index/search/search_results.h"
#include "index/search/searcher.h"
#include "watchdog.h"

namespace tembic {
namespace {

const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = {"parse", "config", "load", "node",  "tree",  "read",
                                                 "write", "index",  "cache", "file", "token", "graph",
                                                 "edge",  "query",  "rank",  "score", "map",  "set"};
  return words;
}

// About 700 definitions whose names mix the vocabulary in snake and camel
// case, so phrases share nodes unevenly and the first depth (50 for small k)
// lies far below the node count.
SourceFiles mixed_tree() {
  std::mt19937 rng(7071);
  SourceFiles files;
  for (int f = 0; f < 4; ++f) {
    std::string text;
    for (int d = 0; d < 170; ++d) {
      std::string name;
      const int parts = 1 + static_cast<int>(rng() % 3);
      for (int p = 0; p < parts; ++p) {
        std::string w = vocabulary()[rng() % vocabulary().size()];
        if (p > 0 && rng() % 2 == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
        else if (p > 0) w = "_" + w;
        name += w;
      }
      text += "def " + name + "_" + std::to_string(d) + "(" + vocabulary()[rng() % vocabulary().size()] +
              "):\n    pass\n";
    }
    files.push_back({"pkg/" + vocabulary()[static_cast<size_t>(f)] + "_mod.py", text});
  }
  return files;
}

// The conjunction of `phrases` at `k` as the plain algorithm reads: every
// rung scores each phrase into an array of N floats.
SearchOutcome dense_reference(const Searcher& s, const std::vector<std::string>& phrases, uint64_t k) {
  const uint64_t n = s.graph.node_count;
  std::vector<std::vector<std::string>> tokens;
  for (const std::string& p : phrases) tokens.push_back(identifier_tokens(p));
  std::vector<uint64_t> depths = {candidate_pool(k)};
  if (depths[0] < n) depths.push_back(n);
  else depths[0] = n;

  SearchOutcome out;
  out.phrases = phrases;
  std::vector<std::vector<std::vector<uint64_t>>> lists;
  std::vector<std::vector<float>> u;
  std::vector<uint64_t> survivors;
  for (size_t r = 0; r < depths.size(); ++r) {
    lists.assign(phrases.size(), {});
    u.assign(phrases.size(), std::vector<float>(n, 0.0f));
    for (size_t p = 0; p < phrases.size(); ++p) {
      Result<ChannelLists> scored =
          score_candidates(s, phrases[p], depths[r], {}, s.bm25_enabled, std::nullopt, std::nullopt);
      EXPECT_TRUE(scored);
      if (!scored) return out;
      std::vector<uint64_t> vector_ids = scored->vector_ids;
      size_t keep = 0;
      while (keep < scored->vector_distances.size() && scored->vector_distances[keep] < 2.0f) ++keep;
      vector_ids.resize(std::min(keep, vector_ids.size()));
      lists[p] = {scored->name_ids, vector_ids, scored->graph_ids};
      if (s.bm25_enabled) lists[p].push_back(scored->bm25_ids);
      for (const std::vector<uint64_t>& list : lists[p])
        for (size_t i = 0; i < list.size(); ++i)
          if (list[i] < n) u[p][list[i]] += 1.0f / (60.0f + static_cast<float>(i));
    }
    // Support masks of the union (0 elsewhere), pools, then survivors
    // phrase by phrase, noting where the last one fell.
    std::vector<uint64_t> masks(n, 0);
    out.pools.assign(phrases.size(), 0);
    for (uint64_t id = 0; id < n; ++id) {
      bool in_union = false;
      for (size_t p = 0; p < phrases.size(); ++p) in_union = in_union || u[p][id] > 0;
      if (!in_union) continue;
      masks[id] = phrase_support_mask(s.graph, id, tokens);
      for (size_t p = 0; p < phrases.size(); ++p)
        if ((masks[id] >> p & 1) && u[p][id] > 0) ++out.pools[p];
    }
    auto supported = [&](uint64_t id, size_t p) { return (masks[id] >> p & 1) && u[p][id] > 0; };
    std::vector<uint64_t> alive;
    for (uint64_t id = 0; id < n; ++id)
      if (supported(id, 0)) alive.push_back(id);
    out.eliminated_phrase = 0;
    for (size_t p = 1; p < phrases.size() && !alive.empty(); ++p) {
      std::erase_if(alive, [&](uint64_t id) { return !supported(id, p); });
      if (alive.empty()) out.eliminated_phrase = p;
    }
    survivors = alive;
    out.depth = depths[r];
    if (r + 1 == depths.size() || survivors.size() >= k) break;
  }
  std::vector<ConjunctionSurvivor> ranked;
  for (const uint64_t id : survivors) {
    ConjunctionSurvivor c{id, u[0][id], 0.0f};
    for (size_t p = 0; p < phrases.size(); ++p) {
      c.min = std::min(c.min, u[p][id]);
      c.sum += u[p][id];
    }
    ranked.push_back(c);
  }
  rank_conjunction_survivors(ranked, k);
  out.kind = survivors.empty() ? OutcomeKind::Eliminated : OutcomeKind::Answered;
  for (const ConjunctionSurvivor& c : ranked) {
    std::optional<NodeView> view = load_node_view(s.graph, c.id);
    if (!view) continue;
    SearchHit hit{std::move(*view), {}, c.min};
    for (size_t p = 0; p < lists.size(); ++p)
      for (size_t ch = 0; ch < lists[p].size(); ++ch)
        for (size_t i = 0; i < lists[p][ch].size(); ++i)
          if (lists[p][ch][i] == c.id) hit.provenance.push_back(ChannelRank{p, std::string(kChannelNames[ch]), i + 1});
    out.hits.push_back(std::move(hit));
  }
  return out;
}

// Every field of an outcome as text, scores as their bit patterns.
std::string outcome_text(const SearchOutcome& o) {
  std::string t = "kind " + std::to_string(static_cast<uint64_t>(o.kind)) + " eliminated " +
                  std::to_string(o.eliminated_phrase) + " depth " + std::to_string(o.depth) + "\npools";
  for (const uint64_t p : o.pools) t += " " + std::to_string(p);
  for (const std::string& p : o.phrases) t += "\nphrase " + p;
  for (const SearchHit& h : o.hits) {
    t += "\nhit " + std::to_string(h.node.id) + " " + h.node.name + " " + h.node.path + " score " +
         std::to_string(std::bit_cast<uint32_t>(h.score));
    for (const ChannelRank& c : h.provenance)
      t += " p" + std::to_string(c.phrase.value_or(99)) + ":" + c.channel + "#" + std::to_string(c.rank);
  }
  return t;
}

std::string hit_lines(const SearchOutcome& o) {
  std::string out;
  for (const SearchHit& h : o.hits)
    append_search_result_line(out, h.score, h.node.name, h.node.kind, h.node.path, h.node.id, h.provenance, true);
  return out;
}

struct SeededQuery {
  std::vector<std::string> phrases;
  uint64_t k = 0;
};

// Phrase counts 1, 2, 8 and 64 and others between, of one or two words
// (now and then a word no node holds), at k from 0 to above the node count.
std::vector<SeededQuery> seeded_queries(uint64_t seed) {
  std::mt19937_64 rng(seed);
  const std::vector<size_t> counts = {1, 2, 8, 64, 3, 2, 5, 16, 2, 8};
  const std::vector<uint64_t> ks = {0, 1, 3, 10, 40, 2000};
  std::vector<SeededQuery> queries;
  for (const size_t count : counts) {
    SeededQuery q;
    q.k = ks[rng() % ks.size()];
    for (size_t p = 0; p < count; ++p) {
      std::string phrase = vocabulary()[rng() % vocabulary().size()];
      if (rng() % 3 == 0) phrase += " " + vocabulary()[rng() % vocabulary().size()];
      if (rng() % 17 == 0) phrase = "nowhere";
      q.phrases.push_back(phrase);
    }
    queries.push_back(std::move(q));
  }
  return queries;
}

class PhraseConjunctionReference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    built_ = new BuiltGeneration();
    build_generation(mixed_tree(), *built_);
  }
  static void TearDownTestSuite() {
    delete built_;
    built_ = nullptr;
  }
  static inline BuiltGeneration* built_ = nullptr;
};

TEST_F(PhraseConjunctionReference, SameOutcomeAsArraysOfNFloats) {
  ASSERT_FALSE(built_->dir.empty()) << "the tree did not build";
  Watchdog dog("conjunction against its reference", std::chrono::seconds(600));
  TempTree root;
  const std::shared_ptr<const Searcher> plain = open_copy(*built_, root, std::nullopt);
  TempTree bm25_root;
  const std::shared_ptr<const Searcher> bm25 = open_copy(*built_, bm25_root, std::nullopt, true);
  ASSERT_TRUE(plain && bm25);
  ASSERT_TRUE(bm25->bm25_enabled);
  ASSERT_GT(plain->graph.node_count, 500u);
  size_t deep = 0, eliminated = 0, answered = 0;
  for (const Searcher* s : {plain.get(), bm25.get()})
    for (uint64_t seed = 1; seed <= 3; ++seed)
      for (const SeededQuery& q : seeded_queries(seed)) {
        std::string query;
        for (const std::string& p : q.phrases) query += (query.empty() ? "\"" : " AND \"") + p + "\"";
        SCOPED_TRACE(query + " k=" + std::to_string(q.k) + (s->bm25_enabled ? " bm25" : ""));
        Result<SearchOutcome> got = run_phrase_conjunction(*s, query, q.k, {});
        ASSERT_TRUE(got) << got.error().message;
        if (q.phrases.size() == 1) {
          // One quoted phrase is a free text: the single query answers it.
          EXPECT_EQ(got->kind, OutcomeKind::Single);
          continue;
        }
        const SearchOutcome want = dense_reference(*s, q.phrases, q.k);
        EXPECT_EQ(outcome_text(*got), outcome_text(want));
        Result<std::string> rendered = render_search_results(*s, query, q.k, {}, true);
        ASSERT_TRUE(rendered) << rendered.error().message;
        if (want.kind == OutcomeKind::Answered) {
          EXPECT_EQ(*rendered, hit_lines(want));
        }
        deep += want.depth == s->graph.node_count && candidate_pool(q.k) < s->graph.node_count;
        eliminated += want.kind == OutcomeKind::Eliminated;
        answered += want.kind == OutcomeKind::Answered && !want.hits.empty();
      }
  // The seeds reach both rungs and both kinds of answer.
  EXPECT_GT(deep, 0u);
  EXPECT_GT(eliminated, 0u);
  EXPECT_GT(answered, 0u);
}

}  // namespace
}  // namespace tembic
