// The BM25 channel and the posting-list conjunction on built trees: how many
// terms a node must match (a term nobody holds included), the caps of term
// frequency and document length, ties, the switch between postings and node
// names, the filter, and postings made from exactly the node names giving
// the same scored lists as the names themselves, on one thread or many.
#include "index/search/bm25_channel.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/identifier_tokens.h"
#include "index/search/posting_lists.h"
#include "index/search/search_fixtures.h"
#include "index/search/searcher.h"
#include "kg/name_index.h"
#include "kg/node_access.h"

namespace tembic {
namespace {

// Passed as the pool when the list must not be cut.
constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();

// Joins with "_" except at the start of an empty string, so an empty head adds no token.
// repeated("solo", "pad", 254) has 255 tokens: one "solo" and 254 times "pad".
std::string repeated(const std::string& head, const std::string& word, int times) {
  std::string out = head;
  for (int i = 0; i < times; ++i) out += (out.empty() ? "" : "_") + word;
  return out;
}

// Function definitions, one per name, in order.
std::string python_defs(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += "def " + n + "():\n    pass\n";
  return out;
}

// Postings whose documents are the identifier tokens of the node names.
PostingsImage postings_of_names(const KnowledgeGraph& g, uint64_t stamp) {
  // Documents are added in ascending id order. A node whose name yields no tokens gets no
  // document, but g.node_count still covers the ids of the whole graph. Using identifier_tokens
  // here is what makes the postings comparable with scoring by name.
  std::vector<PostingsDocument> docs;
  for (uint64_t id = 0; id < g.node_count; ++id) {
    auto row = node_row(g, id);
    if (!row) continue;
    PostingsDocument d{id, identifier_tokens(row->name)};
    if (!d.terms.empty()) docs.push_back(std::move(d));
  }
  return postings_of_documents(stamp, g.node_count, docs);
}

// Tests pick the four long names by position, 4 to 7, so new names belong at the end. Each pair
// has one name of exactly 255 tokens and one above it, to show that the cap makes them equal.
const std::vector<std::string>& scored_names() {
  static const std::vector<std::string> names = {
      "parse_config",
      "load_config",
      "config",
      "config_config",
      repeated("", "wibble", 255),
      repeated("", "wibble", 300),
      repeated("solo", "pad", 254),
      repeated("solo", "pad", 399),
  };
  return names;
}

class Bm25Channel : public ::testing::Test {
 protected:
  // The tree is built once for the suite and only read afterwards. Tests that need postings open
  // their own copy under a TempTree, so they cannot disturb each other.
  static void SetUpTestSuite() {
    built_ = new BuiltGeneration();
    build_generation({{"lib/mod_a.py", python_defs(scored_names())},
                      {"lib/other.py", python_defs({"parse_args"})}},
                     *built_);
  }
  static void TearDownTestSuite() {
    delete built_;
    built_ = nullptr;
  }
  void SetUp() override { ASSERT_FALSE(built().dir.empty()) << "the tree did not build"; }
  static const BuiltGeneration& built() { return *built_; }

  static uint64_t id_of(const std::string& name) {
    // Tests identify nodes by name, so each name used must belong to exactly one node. If it does
    // not, the test fails, and a missing name gives the largest id, which matches no real node.
    const std::vector<uint64_t> ids = find_nodes_by_name(built().graph, name);
    EXPECT_EQ(ids.size(), 1u) << name;
    return ids.empty() ? ~uint64_t{0} : ids[0];
  }
  // Names of equal scores in the order the list gives them: by node id.
  static std::vector<std::string> by_id(std::vector<std::string> names) {
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return id_of(a) < id_of(b); });
    return names;
  }
  static std::vector<uint64_t> ids_of(const std::vector<std::string>& names) {
    std::vector<uint64_t> out;
    for (const std::string& n : names) out.push_back(id_of(n));
    return out;
  }

 private:
  static inline BuiltGeneration* built_ = nullptr;
};

// Drops the scores so that lists can be compared with plain ids. Checks of the scores compare the
// hits themselves.
std::vector<uint64_t> ids(const std::vector<Bm25Hit>& hits) {
  std::vector<uint64_t> out;
  for (const Bm25Hit& h : hits) out.push_back(h.id);
  return out;
}

TEST_F(Bm25Channel, MatchedTermsNeededAndOrderOnBothWays) {
  const std::string w255 = scored_names()[4], w300 = scored_names()[5];
  const std::string s255 = scored_names()[6], s400 = scored_names()[7];
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    std::vector<std::string> listed;  // best first
  };
  // In these cases a node must hold each distinct term that some node holds. "nobody" is held
  // nowhere and so is not required: {"nobody", "config", "parse"} needs two matches, which leaves
  // parse_config. For "config" the name holding it twice comes first, then the one-token name,
  // then the two-token names, which tie and follow node id. The long names raise the average
  // length, so the small differences in length weigh little against a second occurrence.
  const std::vector<Case> cases = {
      {"one term needs one match", {"parse"}, by_id({"parse_config", "parse_args"})},
      {"two terms need both", {"parse", "config"}, {"parse_config"}},
      {"a repeated term is one term", {"config", "config"}, {"config_config", "config", "parse_config", "load_config"}},
      {"a term nobody holds leaves the other term's nodes", {"parse", "nobody"}, by_id({"parse_config", "parse_args"})},
      {"order of the query does not matter", {"nobody", "config", "parse"}, {"parse_config"}},
      {"only absent terms list nothing", {"nobody", "noone"}, {}},
      {"a term frequency of 300 counts as 255", {"wibble"}, {w255, w300}},
      {"a name of 400 tokens has length 255", {"solo"}, {s255, s400}},
      {"no tokens list nothing", {}, {}},
  };
  TempTree root;
  // One copy serves both ways of scoring: the graph gives the names and the added postings give
  // the records, so a difference in the results cannot come from different trees.
  const auto with_postings = open_copy(built(), root, postings_of_names(built().graph, built().stamp));
  ASSERT_TRUE(with_postings && with_postings->postings);
  const ResolvedFilter none;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Bm25Hit> names = bm25_name_scores(*with_postings, c.tokens, kAll, none);
    const std::vector<Bm25Hit> postings = bm25_postings_scores(*with_postings, c.tokens, kAll, none);
    EXPECT_EQ(ids(names), ids_of(c.listed));
    // Compares whole hits, scores included, not just the order of the ids.
    EXPECT_EQ(postings, names);
    EXPECT_EQ(bm25_channel(*with_postings, c.tokens, kAll, none), ids_of(c.listed));
  }
}

TEST_F(Bm25Channel, CappedCountsAndEqualScoresComeByNodeId) {
  const ResolvedFilter none;
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    std::string lower, higher;  // equal scores, lower node id first
  };
  // After capping, the "wibble" names both have frequency 255 and length 255, and the "solo" names
  // both have frequency 1 and length 255. The "parse" names lie in different files, so by_id finds
  // which has the lower id instead of assuming an order of files.
  const std::vector<Case> cases = {
      {"term frequency", {"wibble"}, scored_names()[4], scored_names()[5]},
      {"document length", {"solo"}, scored_names()[6], scored_names()[7]},
      {"same length, one match each", {"parse"}, by_id({"parse_config", "parse_args"})[0],
       by_id({"parse_config", "parse_args"})[1]},
  };
  TempTree root;
  const auto with_postings = open_copy(built(), root, postings_of_names(built().graph, built().stamp));
  ASSERT_TRUE(with_postings);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // If the ids were not in this order, the tie-break checked below would prove nothing.
    ASSERT_LT(id_of(c.lower), id_of(c.higher));
    for (const auto& hits : {bm25_name_scores(*with_postings, c.tokens, kAll, none),
                             bm25_postings_scores(*with_postings, c.tokens, kAll, none)}) {
      ASSERT_EQ(ids(hits), (std::vector<uint64_t>{id_of(c.lower), id_of(c.higher)}));
      // Exact equality of floats is intended: capped counts are the same inputs to the same
      // formula, so there is no rounding difference to allow for.
      EXPECT_EQ(hits[0].score, hits[1].score);
      EXPECT_GT(hits[0].score, 0.0f);
    }
  }
}

TEST_F(Bm25Channel, PostingsLackingATermGiveAnEmptyConjunctionButScoreTheOther) {
  // Only "parse" and "config" have records: parse at nodes of parse_config
  // and parse_args, config at parse_config.
  const uint64_t pc = id_of("parse_config"), pa = id_of("parse_args");
  const std::vector<uint64_t> both = ids_of(by_id({"parse_config", "parse_args"}));
  // "args" has a record too, at parse_args. That gives the conjunction a list of one node to
  // narrow against the two nodes of "parse".
  const PostingsImage img = postings_of_documents(
      built().stamp, built().graph.node_count,
      {{pc, {"parse", "config"}}, {pa, {"parse", "args"}}});
  TempTree root;
  const auto s = open_copy(built(), root, img);
  ASSERT_TRUE(s && s->postings);
  const ResolvedFilter none;
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    std::vector<uint64_t> conjunction;
    std::vector<uint64_t> bm25;
  };
  // The two functions treat a term without records differently. For {"parse", "wibble"} the
  // conjunction is empty, because no node can hold both, while BM25 does not require "wibble" and
  // lists both holders of "parse". Once all terms are present, they agree on these nodes.
  const std::vector<Case> cases = {
      {"one term missing", {"parse", "wibble"}, {}, both},
      {"both terms present", {"config", "parse"}, {pc}, {pc}},
      {"a repeated term", {"parse", "parse"}, both, both},
      {"the shortest list narrowed by the longer one", {"parse", "args"}, {pa}, {pa}},
      {"every term missing", {"wibble", "solo"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(postings_conjunction(*s->postings, c.tokens), c.conjunction);
    EXPECT_EQ(bm25_channel(*s, c.tokens, kAll, none), c.bm25);
  }
}

TEST_F(Bm25Channel, DamagedPostingListsOnlyShortenTheLists) {
  const uint64_t pc = id_of("parse_config"), pa = id_of("parse_args");
  const uint64_t n = built().graph.node_count;
  const std::vector<uint64_t> both = ids_of(by_id({"parse_config", "parse_args"}));
  PostingsImage img = postings_of_documents(built().stamp, n, {{pc, {"parse"}}, {pa, {"parse"}}});
  // "parse" has records 0 and 1; the entries below point past them, wrap
  // around, reach a node beyond the document table or one without a document.
  auto record = [&](uint32_t node) {
    for (int b = 0; b < 4; ++b) img.data.push_back(static_cast<uint8_t>(node >> (8 * b)));
    img.data.push_back(1);
  };
  record(static_cast<uint32_t>(n + 5));  // record 2: beyond the table
  record(0);                             // record 3: node 0, whose table entry is 0
  // A table entry of 0 marks node 0 as having no document, which is what the "nodoc" case needs.
  img.table[0] = 0;
  // An entry is a term, its first record and its record count. There are 4 records, so "leaves"
  // asks for 3 and 4 and runs one past the end.
  img.entries.push_back({"leaves", 3, 2});
  // The start times 5 bytes is exactly 2^64 - 1. Adding the 10 bytes of two records wraps to 9,
  // which lies within the 20 bytes of data, so a bounds check that multiplies and adds without
  // guarding against overflow would accept the range.
  img.entries.push_back({"wraps", ~uint64_t{0} / 5, 2});
  img.entries.push_back({"beyond", 2, 1});
  img.entries.push_back({"nodoc", 3, 1});
  TempTree root;
  // The reader refuses such a file: the channel's own guards are tested.
  const auto s = open_copy_unchecked(built(), root, img);
  ASSERT_TRUE(s && s->postings);
  const ResolvedFilter none;
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    std::vector<uint64_t> conjunction;
    std::vector<uint64_t> bm25;
  };
  // A bad range makes its term absent, so "parse" is still listed beside "leaves". A valid range
  // whose record names an unusable node leaves the term present, so "beyond" still counts as
  // required and no node can match both it and "parse". The conjunction does not consult the
  // document table, which is why it returns n + 5 and 0 where BM25 lists nothing.
  const std::vector<Case> cases = {
      {"a range leaving the records is absent", {"leaves", "parse"}, {}, both},
      {"a range that overflows is absent", {"wraps"}, {}, {}},
      {"a node beyond the document table", {"beyond"}, {n + 5}, {}},
      {"a node without a document", {"nodoc"}, {0}, {}},
      {"ignored records still hold their term", {"beyond", "parse"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(postings_conjunction(*s->postings, c.tokens), c.conjunction);
    // The cases hold ids without scores, so only the number of hits is checked here. The channel
    // is checked for the ids on the next line.
    EXPECT_EQ(bm25_postings_scores(*s, c.tokens, kAll, none).size(), c.bm25.size());
    EXPECT_EQ(bm25_channel(*s, c.tokens, kAll, none), c.bm25);
  }
}

TEST_F(Bm25Channel, PostingsServeOnlyWithAPositiveAverageLength) {
  // Postings that disagree with the names: "parse" held by load_config alone.
  const uint64_t lc = id_of("load_config");
  // The names give two nodes for "parse" and the postings a third one, so the list itself shows
  // which source the channel used.
  const std::vector<uint64_t> by_names = ids_of(by_id({"parse_config", "parse_args"}));
  struct Case {
    const char* name;
    std::optional<double> avg;  // none: no postings file
    uint64_t pool;
    std::vector<uint64_t> listed;
  };
  // Zero, a negative value and NaN all fail a test for greater than zero, and each must send the
  // channel back to the names. A pool of 0 gives an empty list from either source, and a pool of 1
  // keeps the lower id of two equal scores.
  const std::vector<Case> cases = {
      {"no postings", std::nullopt, kAll, by_names},
      {"a positive average", 1.0, kAll, {lc}},
      {"an average of 0", 0.0, kAll, by_names},
      {"a negative average", -2.0, kAll, by_names},
      {"an average that is not a number", std::nan(""), kAll, by_names},
      {"a pool of 1 keeps the best", std::nullopt, 1, {by_names[0]}},
      {"a pool of 0 lists nothing", std::nullopt, 0, {}},
      {"a pool of 0 lists nothing with postings", 1.0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree root;
    std::optional<PostingsImage> img;
    if (c.avg) {
      img = postings_of_documents(built().stamp, built().graph.node_count, {{lc, {"parse"}}});
      // Replaces the average derived from the documents, leaving the records intact, so the
      // average alone decides whether they serve.
      img->avg_doc_len = *c.avg;
    }
    // The reader refuses an average its table does not give: the channel's
    // own test of the average is tested.
    const auto s = img ? open_copy_unchecked(built(), root, *img) : open_copy(built(), root, std::nullopt);
    ASSERT_TRUE(s);
    // Makes sure that the postings were really opened. Otherwise a fallback to the names could be
    // due to a file that did not load and not to its average.
    ASSERT_EQ(s->postings.has_value(), c.avg.has_value());
    EXPECT_EQ(bm25_channel(*s, std::vector<std::string>{"parse"}, c.pool, ResolvedFilter{}), c.listed);
  }
}

TEST_F(Bm25Channel, FilteredNodesAreLeftOutBeforeTheListIsCut) {
  TempTree root;
  const auto s = open_copy(built(), root, postings_of_names(built().graph, built().stamp));
  ASSERT_TRUE(s);
  struct Case {
    const char* name;
    SearchFilter filter;
    std::vector<std::string> tokens;
    uint64_t pool;
    std::vector<std::string> listed;
  };
  // With a pool of 1, cutting before filtering could keep parse_config and then discard it,
  // leaving nothing. In the last case "config" is held only outside other.py, yet it is still
  // required, so parse_args matches one term of two and is not listed.
  const std::vector<Case> cases = {
      {"a suffix", {.path = "other.py"}, {"parse"}, 1, {"parse_args"}},
      {"a kind no node has", {.kind = "Class"}, {"parse"}, kAll, {}},
      {"the needed count still comes from every document", {.path = "other.py"}, {"parse", "config"}, kAll, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resolving can fail, so the result is checked before it is dereferenced below.
    auto f = resolve_search_filter(c.filter);
    ASSERT_TRUE(f) << f.error().message;
    const auto names = bm25_name_scores(*s, c.tokens, c.pool, *f);
    EXPECT_EQ(ids(names), ids_of(c.listed));
    EXPECT_EQ(bm25_postings_scores(*s, c.tokens, c.pool, *f), names);
  }
}

TEST(Bm25Differential, PostingsOfTheNamesAgreeWithTheNamesOnAnyThreadCount) {
  BuiltGeneration built;
  ASSERT_NO_FATAL_FAILURE(build_generation(vocabulary_tree(), built));
  // More than two blocks of names are needed for the comparison between one and four threads to
  // involve split work.
  ASSERT_GT(built.graph.node_count, 2 * kBm25NameBlock);
  TempTree root;
  const auto s = open_copy(built, root, postings_of_names(built.graph, built.stamp));
  ASSERT_TRUE(s && s->postings);

  std::vector<std::vector<std::string>> names;
  // Collects the tokens of all nodes, so that most query terms are ones the tree really holds.
  for (uint64_t id = 0; id < built.graph.node_count; ++id)
    if (auto row = node_row(built.graph, id)) names.push_back(identifier_tokens(row->name));
  // A fixed seed repeats the same queries in each run. mt19937 has a standardized sequence, and
  // taking remainders avoids the standard distributions, whose results may differ between
  // libraries.
  std::mt19937 rng(7);
  auto any_token = [&] {
    const auto& toks = names[rng() % names.size()];
    // A name without tokens yields a fixed word, which also avoids a remainder by zero.
    return toks.empty() ? std::string("absent") : toks[rng() % toks.size()];
  };
  auto filters = std::vector<ResolvedFilter>{ResolvedFilter{}, *resolve_search_filter({.exclude_tests = true}),
                                             *resolve_search_filter({.path = "m3.py"})};
  // The arenas limit how many threads may take part, one against up to four. execute returns after
  // its function has finished, so the results can be read right after it.
  tbb::task_arena one(1), four(4);
  uint64_t listed = 0;
  for (int q = 0; q < 120; ++q) {
    std::vector<std::string> tokens;
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) tokens.push_back(any_token());
    // Every seventh query gets a term that no node holds, and every fifth repeats its first term.
    // Query 0 gets both, as do 35, 70 and 105.
    if (q % 7 == 0) tokens.push_back("nobodyholdsthis");
    if (q % 5 == 0) tokens.push_back(tokens.front());
    // The pool and the filter both follow q % 3. The 40 queries cut to 50 hits are therefore the
    // unfiltered ones, and the other 80 are filtered but not cut.
    const uint64_t pool = q % 3 == 0 ? 50 : kAll;
    const ResolvedFilter& f = filters[static_cast<size_t>(q) % filters.size()];
    SCOPED_TRACE(testing::PrintToString(tokens));
    const auto by_postings = bm25_postings_scores(*s, tokens, pool, f);
    std::vector<Bm25Hit> by_names_one, by_names_four;
    one.execute([&] { by_names_one = bm25_name_scores(*s, tokens, pool, f); });
    four.execute([&] { by_names_four = bm25_name_scores(*s, tokens, pool, f); });
    // Scores must agree exactly between postings and names, and between thread counts, so neither
    // the split into blocks nor the order in which they finish may affect a result.
    ASSERT_EQ(by_postings, by_names_one);
    ASSERT_EQ(by_names_four, by_names_one);
    ASSERT_EQ(bm25_channel(*s, tokens, pool, f), ids(by_postings));
    listed += by_postings.size();
  }
  // Guards against a run in which all lists were empty and the comparisons above held trivially.
  EXPECT_GT(listed, 0u);
}

}  // namespace
}  // namespace tembic
