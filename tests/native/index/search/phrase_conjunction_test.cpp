// Conjunctions of quoted phrases on built trees: the phrase limit, k = 0,
// the deep rung, elimination, the survivors' order, the masks of phrase
// support, hit provenance, and the same outcome on one pool thread or
// several.
#include "index/search/phrase_conjunction.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/identifier_tokens.h"
#include "index/search/search_fixtures.h"
#include "index/search/search_hit.h"
#include "index/search/searcher.h"
#include "index/search/single_query.h"
#include "kg/name_index.h"
#include "watchdog.h"

namespace tembic {
namespace {

// 100 filler functions and three that hold both "alpha" and "beta", so the
// query's first depth (50 at k = 1, 80 at k = 20) lies below the node count.
const SourceFiles& words_tree() {
  // Built once on first use, so the returned reference stays valid for every later caller.
  static const SourceFiles files = [] {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "def filler_" + std::to_string(i) + "():\n    pass\n";
    text += "def alpha_beta_0():\n    pass\n";
    text += "def alpha_beta_gamma_1():\n    pass\n";
    // The camel-case spelling must give the same "alpha" and "beta" tokens as the snake-case
    // names.
    text += "def alphaBetaTwo():\n    pass\n";
    // Holds "alpha" without "beta": it enters the first phrase's pool and must drop out of the
    // conjunction of the two.
    text += "def alpha_only():\n    pass\n";
    return SourceFiles{{"lib/words.py", text}};
  }();
  return files;
}

// Repeats one phrase, so only the phrase count varies: 3 gives "alpha" AND "alpha" AND "alpha". A
// count of 0 or 1 gives a lone quoted phrase, which is no conjunction.
std::string conjunction_of(size_t phrases) {
  std::string q = "\"alpha\"";
  for (size_t i = 1; i < phrases; ++i) q += " AND \"alpha\"";
  return q;
}

// Builds and opens the tree once for the whole suite; the tests share the searcher and only read
// from it.
class PhraseConjunction : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    built_ = new BuiltGeneration();
    build_generation(words_tree(), *built_);
    // An empty directory means the build failed. The searcher then stays null, as it does when the
    // index does not open, and SetUp reports it for each test.
    if (built_->dir.empty()) return;
    auto s = load_search_index(built_->dir, built_->index_dir);
    if (s) searcher_ = new std::shared_ptr<const Searcher>(std::move(*s));
  }
  static void TearDownTestSuite() {
    // The searcher goes before the generation whose directory it was opened from.
    delete searcher_;
    searcher_ = nullptr;
    delete built_;
    built_ = nullptr;
  }
  // A fatal failure here keeps the test body from running, so searcher() never dereferences a null
  // pointer.
  void SetUp() override { ASSERT_NE(searcher_, nullptr) << "the tree did not build or open"; }
  static const Searcher& searcher() { return **searcher_; }
  static uint64_t node_count() { return searcher().graph.node_count; }
  // Expects the name to be unique in the tree. A missing name records a failure and gives the
  // largest u64, which is no node's id, so the caller can go on without indexing an empty vector.
  static uint64_t id_of(const std::string& name) {
    const std::vector<uint64_t> ids = find_nodes_by_name(searcher().graph, name);
    EXPECT_EQ(ids.size(), 1u) << name;
    return ids.empty() ? ~uint64_t{0} : ids[0];
  }
  static std::vector<std::string> hit_names(const SearchOutcome& o) {
    std::vector<std::string> names;
    for (const SearchHit& h : o.hits) names.push_back(h.node.name);
    return names;
  }

 private:
  static inline BuiltGeneration* built_ = nullptr;
  static inline std::shared_ptr<const Searcher>* searcher_ = nullptr;
};

// Each phrase owns one bit of a 64-bit support mask, so 64 phrases are answered and the 65th is
// refused with an error instead of being dropped.
TEST_F(PhraseConjunction, PhraseLimitIsTheMaskWidth) {
  Watchdog dog("conjunction");
  auto at_limit = run_phrase_conjunction(searcher(), conjunction_of(64), 3, {});
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  EXPECT_EQ(at_limit->kind, OutcomeKind::Answered);
  // One pool per phrase, even when the phrases are equal: repeats are not merged.
  EXPECT_EQ(at_limit->pools.size(), 64u);
  // Four functions hold "alpha", so k = 3 is what cuts the hits.
  EXPECT_EQ(at_limit->hits.size(), 3u);
  auto over = run_phrase_conjunction(searcher(), conjunction_of(65), 3, {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "conjunction supports at most 64 phrases (support-mask width)");
}

TEST_F(PhraseConjunction, RungsAndTheirDepths) {
  // The first depth for k = 20 is 80. With no more nodes than that, the repeat over every node
  // could not be told from the first rung.
  ASSERT_GT(node_count(), 80u);
  struct Case {
    const char* name;
    std::string query;
    uint64_t k;
    OutcomeKind kind;
    uint64_t depth;
    std::vector<std::string> hits;  // empty: check only the count below
    size_t hit_count;
  };
  // The first depth is enough once it leaves k survivors: zero satisfies k = 0, and "filler" has
  // far more than 5. "alpha" AND "beta" has only 3 for k = 20, so depth 80 gives way to the node
  // count.
  const std::vector<Case> cases = {
      {"k = 0 ends at the first rung with no hits", R"("alpha" AND "beta")", 0, OutcomeKind::Answered, 50, {}, 0},
      {"three survivors for k = 20: the run repeats over every node", R"("alpha" AND "beta")", 20,
       OutcomeKind::Answered, node_count(), {}, 3},
      {"enough survivors at the first depth", R"("filler" AND "filler")", 5, OutcomeKind::Answered, 50, {}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = run_phrase_conjunction(searcher(), c.query, c.k, {});
    ASSERT_TRUE(o) << o.error().message;
    EXPECT_EQ(o->kind, c.kind);
    EXPECT_EQ(o->depth, c.depth);
    EXPECT_EQ(o->hits.size(), c.hit_count);
    EXPECT_EQ(o->phrases.size(), 2u);
  }
  auto deep = run_phrase_conjunction(searcher(), R"("alpha" AND "beta")", 20, {});
  ASSERT_TRUE(deep);
  std::vector<std::string> names = hit_names(*deep);
  // Only the set of names matters here, so they are compared in byte order, where "alphaBetaTwo"
  // comes first because 'B' sorts before '_'.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alphaBetaTwo", "alpha_beta_0", "alpha_beta_gamma_1"}));
  // The hits themselves must come best first; equal neighbours are allowed.
  for (size_t i = 1; i < deep->hits.size(); ++i)
    EXPECT_GE(deep->hits[i - 1].score, deep->hits[i].score) << i;
}

TEST_F(PhraseConjunction, EliminationNamesThePhraseAndKeepsThePools) {
  // "zzq" ranks or supports nothing, so every "alpha" candidate fails it, at
  // the first depth and again over every node.
  auto o = run_phrase_conjunction(searcher(), R"("alpha" AND "zzq")", 1, {});
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(o->kind, OutcomeKind::Eliminated);
  // The index is zero-based and follows the order in the query, so "zzq" is phrase 1 here and
  // phrase 0 in the swapped query below.
  EXPECT_EQ(o->eliminated_phrase, 1u);
  EXPECT_EQ(o->depth, node_count());
  // The pools survive the elimination: four functions hold "alpha" and nothing matches "zzq".
  EXPECT_EQ(o->pools, (std::vector<uint64_t>{4, 0}));
  EXPECT_TRUE(o->hits.empty());
  EXPECT_EQ(o->phrases, (std::vector<std::string>{"alpha", "zzq"}));

  auto first = run_phrase_conjunction(searcher(), R"("zzq" AND "alpha")", 1, {});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->kind, OutcomeKind::Eliminated);
  EXPECT_EQ(first->eliminated_phrase, 0u);
}

// One quoted phrase is not a conjunction, so the whole text, quotes included, goes through the
// single query and must give the same hits as calling it directly.
TEST_F(PhraseConjunction, FreeTextIsTheSingleQuery) {
  auto o = run_phrase_conjunction(searcher(), "\"alpha beta\"", 5, {});
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(o->kind, OutcomeKind::Single);
  auto fused = run_single_query(searcher(), "\"alpha beta\"", 5, {});
  ASSERT_TRUE(fused);
  EXPECT_EQ(o->hits, collect_search_hits(searcher().graph, *fused, std::nullopt));
  // Only four function names hold either word, so at least one of the five hits was found by
  // something other than its name.
  EXPECT_EQ(o->hits.size(), 5u);
  // A node that cannot be read gives no hit.
  std::vector<FusedHit> with_unreadable = {{node_count() + 1, 0.5f, {}}, {id_of("alpha_only"), 0.25f, {0}}};
  // The phrase index 1 given here is stamped on each provenance entry. The unreadable node, one
  // past the valid ids, is skipped and the next hit closes the gap.
  const std::vector<SearchHit> hits = collect_search_hits(searcher().graph, with_unreadable, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].node.name, "alpha_only");
  EXPECT_EQ(hits[0].score, 0.25f);
  // Rank 0 in slot 0 becomes rank 1 in the "name" channel.
  EXPECT_EQ(hits[0].provenance, (std::vector<ChannelRank>{{1, "name", 1}}));

  SearchFilter bad;
  bad.kind = "nonsense";
  // One free text and one conjunction, so a bad filter must be refused with the same message on
  // both paths.
  for (const char* query : {"alpha", R"("alpha" AND "beta")"}) {
    auto e = run_phrase_conjunction(searcher(), query, 5, bad);
    ASSERT_FALSE(e) << query;
    EXPECT_EQ(e.error().message, "unknown symbol kind 'nonsense'");
  }
}

TEST_F(PhraseConjunction, ProvenanceComesFromEveryPhraseList) {
  auto o = run_phrase_conjunction(searcher(), R"("alpha" AND "beta")", 20, {});
  ASSERT_TRUE(o) << o.error().message;
  ASSERT_FALSE(o->hits.empty());
  for (const SearchHit& h : o->hits) {
    SCOPED_TRACE(h.node.name);
    bool per_phrase[2] = {false, false};
    for (const ChannelRank& e : h.provenance) {
      // Checked before the dereference below: in a conjunction every entry says which phrase's
      // list it came from.
      ASSERT_TRUE(e.phrase);
      ASSERT_LT(*e.phrase, 2u);
      per_phrase[*e.phrase] = true;
      EXPECT_NE(e.channel, "dense");
      EXPECT_NE(e.channel, "bm25");  // the BM25 switch is off
      EXPECT_GE(e.rank, 1u);
    }
    EXPECT_TRUE(per_phrase[0] && per_phrase[1]);
    // The score is the smaller phrase score, at most the sum of 1/60 over
    // the kept lists of one phrase.
    EXPECT_GT(h.score, 0.0f);
    // Without "dense" and "bm25" the channels left are name, vector and graph. First place in all
    // three gives 3/60 = 0.05.
    EXPECT_LE(h.score, 3.0f / 60.0f);
  }
  // A name list holds the node at a 1-based rank: alpha_beta_0 is the
  // shortest name holding both words, so "beta" ranks it first by name.
  const auto it = std::find_if(o->hits.begin(), o->hits.end(),
                               [](const SearchHit& h) { return h.node.name == "alpha_beta_0"; });
  ASSERT_NE(it, o->hits.end());
  // Phrase 1 is "beta". alphaBetaTwo also has 12 characters, so the lower id settles first place
  // between the two.
  EXPECT_NE(std::find(it->provenance.begin(), it->provenance.end(), ChannelRank{1, "name", 1}),
            it->provenance.end());
}

TEST_F(PhraseConjunction, SupportMasks) {
  // Bit i of the mask stands for tokens[i]. The capital in "Beta gamma" must not matter.
  std::vector<std::vector<std::string>> tokens = {identifier_tokens("alpha"), identifier_tokens("Beta gamma"),
                                                  identifier_tokens("words"), identifier_tokens("zzq")};
  // Bits 0 and 1 come from the name, and bit 2 from the file name words.py, which supports "words"
  // for every function in it. Nothing sets bit 3.
  EXPECT_EQ(phrase_support_mask(searcher().graph, id_of("alpha_beta_gamma_1"), tokens), 0b0111u);
  EXPECT_EQ(phrase_support_mask(searcher().graph, id_of("alpha_only"), tokens), 0b0101u);
  EXPECT_EQ(phrase_support_mask(searcher().graph, id_of("filler_3"), tokens), 0b0100u);
  // An id past the last node gives an empty mask, not a failure.
  EXPECT_EQ(phrase_support_mask(searcher().graph, node_count() + 5, tokens), 0u);
  // Token equality, not containment: "alph" supports nothing.
  tokens = {identifier_tokens("alph")};
  EXPECT_EQ(phrase_support_mask(searcher().graph, id_of("alpha_only"), tokens), 0u);
  // Bit 63 for the 64th phrase.
  tokens.assign(64, identifier_tokens("zzq"));
  tokens[63] = identifier_tokens("alpha");
  // The shift must be done on a 64-bit one; a plain int cannot hold bit 63.
  EXPECT_EQ(phrase_support_mask(searcher().graph, id_of("alpha_only"), tokens), uint64_t{1} << 63);
}

TEST_F(PhraseConjunction, SameOutcomeOnOneThreadOrMany) {
  Watchdog dog("conjunction");
  for (const char* query : {R"("alpha" AND "beta")", R"("filler" AND "alpha")", R"("filler 1" AND "filler")"}) {
    SCOPED_TRACE(query);
    std::optional<Result<SearchOutcome>> one, many;
    // An arena of 1 keeps the parallel work on the calling thread, while the arena of 4 below lets
    // up to four threads share it.
    tbb::task_arena(1).execute([&] { one.emplace(run_phrase_conjunction(searcher(), query, 30, {})); });
    tbb::task_arena(4).execute([&] { many.emplace(run_phrase_conjunction(searcher(), query, 30, {})); });
    // Both results must hold a value before the comparisons dereference them.
    ASSERT_TRUE(*one && *many);
    EXPECT_EQ((*one)->hits, (*many)->hits);
    EXPECT_EQ((*one)->pools, (*many)->pools);
    EXPECT_EQ((*one)->depth, (*many)->depth);
  }
}

TEST(ConjunctionSurvivors, OrderByMinThenSumThenId) {
  const float third = 1.0f / 3.0f;
  // Each entry is id, smallest phrase score, sum of scores. Id 9 leads by its minimum of 1/3
  // despite a sum below that of id 3; id 3 beats 5 and 7 by its sum; 5 and 7 tie and go by id; id
  // 1 has the largest sum, 2.0, and still comes last.
  std::vector<ConjunctionSurvivor> s = {
      {7, 0.25f, 0.5f}, {3, 0.25f, 0.75f}, {9, third, third}, {5, 0.25f, 0.5f}, {1, 0.0625f, 2.0f},
  };
  // A limit above the five entries only sorts. The smaller limits below also cut the vector in
  // place.
  rank_conjunction_survivors(s, 10);
  const std::vector<ConjunctionSurvivor> want = {
      {9, third, third}, {3, 0.25f, 0.75f}, {5, 0.25f, 0.5f}, {7, 0.25f, 0.5f}, {1, 0.0625f, 2.0f},
  };
  EXPECT_EQ(s, want);
  rank_conjunction_survivors(s, 2);
  EXPECT_EQ(s, (std::vector<ConjunctionSurvivor>{want[0], want[1]}));
  rank_conjunction_survivors(s, 0);
  EXPECT_TRUE(s.empty());
}

TEST(CollectSearchHits, RankSlotsBecomeOneBasedEntries) {
  struct Case {
    std::vector<std::optional<uint64_t>> ranks;
    std::optional<uint64_t> phrase;
    std::vector<ChannelRank> entries;
  };
  // The slot number picks the channel: 0 name, 1 vector, 2 graph, 3 bm25, 4 dense. Ranks go from
  // zero-based to one-based, so 4 in slot 4 gives dense 5. The rank in slot 5 of the third case
  // has no channel and gives no entry.
  const std::vector<Case> cases = {
      {{0, std::nullopt, std::nullopt, std::nullopt, 4}, std::nullopt, {{std::nullopt, "name", 1}, {std::nullopt, "dense", 5}}},
      {{std::nullopt, 2, 0}, 3, {{3, "vector", 3}, {3, "graph", 1}}},
      {{std::nullopt, std::nullopt, std::nullopt, 9, std::nullopt, 1}, std::nullopt, {{std::nullopt, "bm25", 10}}},
      {{}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    FusedHit hit{42, 0.5f, c.ranks};
    EXPECT_EQ(fused_hit_provenance(hit, c.phrase), c.entries);
  }
}

}  // namespace
}  // namespace tembic
