// Channel scoring and fusion on built trees: the name channel's grades and
// order with and without postings, the graph channel's re-ordering by usage,
// the lists of one scoring, pools of 0 and of the largest u64, the rank slots
// of the assembled lists, reciprocal-rank scores, and the same six lists on
// one pool thread or several.
#include "index/search/score_candidates.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "base/identifier_tokens.h"
#include "index/search/candidate_pool.h"
#include "index/search/channel_fusion.h"
#include "index/search/name_channel.h"
#include "index/search/search_fixtures.h"
#include "index/search/searcher.h"
#include "kg/name_index.h"
#include "kg/node_access.h"
#include "watchdog.h"

namespace tembic {
namespace {

// Serves as "no limit" for pools and k, and as the value at which any further multiplication would
// overflow.
constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();

const SourceFiles& channel_tree() {
  // Each name is there for a rule. parseConfig and parse_config_ share their tokens but not their
  // length; configParser has a different one; the get names repeat a token one, two or three
  // times. load_a and load_b tie in grade and length, but user() calls only load_b. The two run
  // methods give the kind filter something to keep, the import gives the vector list something to
  // leave out, and the key "!!!" is a name without tokens.
  static const SourceFiles files = {
      {"lib/names.py",
       "import os\n\n"
       "def parseConfig():\n    pass\n\n"
       "def parse_config_file():\n    pass\n\n"
       "def configParser():\n    pass\n\n"
       "def parse_config_():\n    pass\n\n"
       "def get_get():\n    pass\n\n"
       "def get_value():\n    pass\n\n"
       "def get_get_get():\n    pass\n\n"
       "def load_a():\n    pass\n\n"
       "def load_b():\n    pass\n\n"
       "def user():\n    load_b()\n    load_b()\n"},
      {"lib/util.py", "class A:\n    def run(self):\n        pass\n\nclass B:\n    def run(self):\n        pass\n"},
      {"data.json", "{\"!!!\": 1}\n"},
  };
  return files;
}

// Shares one built generation among the tests. Those that need a searcher open their own copy with
// the postings and BM25 switch they want, so one test's setup does not reach another.
class ScoreCandidates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    built_ = new BuiltGeneration();
    build_generation(channel_tree(), *built_);
  }
  static void TearDownTestSuite() {
    delete built_;
    built_ = nullptr;
  }
  // An empty directory is the sign of a failed build; stopping here keeps the test body from using
  // a half-made graph.
  void SetUp() override { ASSERT_FALSE(built().dir.empty()) << "the tree did not build"; }
  static const BuiltGeneration& built() { return *built_; }

  static uint64_t id_of(const std::string& name) {
    const std::vector<uint64_t> ids = find_nodes_by_name(built().graph, name);
    EXPECT_EQ(ids.size(), 1u) << name;
    return ids.empty() ? ~uint64_t{0} : ids[0];
  }
  // Keeps the order of the names, so the result can be compared with a ranked list.
  static std::vector<uint64_t> ids_of(const std::vector<std::string>& names) {
    std::vector<uint64_t> out;
    for (const std::string& n : names) out.push_back(id_of(n));
    return out;
  }
  // The postings the warm-up step makes: name, signature and file name terms.
  static PostingsImage warm_up_postings() {
    // The stamp and the node count come from the same generation as the documents, so the postings
    // describe exactly this graph.
    return postings_of_documents(built().stamp, built().graph.node_count, documents_of_graph(built().graph));
  }

 private:
  static inline BuiltGeneration* built_ = nullptr;
};

// Lower is better: 0 for the same bytes, 1 for the same tokens, 2 when every query token occurs in
// the name, and no grade otherwise.
TEST_F(ScoreCandidates, GradesOfNames) {
  struct Case {
    const char* query;
    const char* name;
    std::optional<uint8_t> grade;
  };
  // Grade 1 counts repeats but grade 2 does not: for "get get", get_get has exactly the two
  // tokens, get_get_get has one too many, and the single "get" in get_value answers both. A query
  // without tokens must match nothing but its own bytes, not every name.
  const std::vector<Case> cases = {
      {"parse config", "parseConfig", 1},
      {"parse config", "parse_config_file", 2},
      {"parse config", "configParser", std::nullopt},  // parse is not parser
      {"parse config", "parse config", 0},
      {"parse config", " parse config", 1},  // grade 0 compares untrimmed bytes
      {"get get", "get_get", 1},
      {"get get", "get_get_get", 2},
      {"get get", "get_value", 2},
      {"get get", "value", std::nullopt},
      {"!!!", "!!!", 0},
      {"!!!", "!!", std::nullopt},
      {"", "", 0},
      {"", "x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " / " + c.name);
    // The raw query decides grade 0, and its tokens decide grades 1 and 2.
    EXPECT_EQ(name_grade(c.query, identifier_tokens(c.query), c.name), c.grade);
  }
}

// The postings are only another way to find the candidates, so each case must give the same name
// and graph lists with them and with the scan.
TEST_F(ScoreCandidates, NameAndGraphListsWithAndWithoutPostings) {
  struct Case {
    const char* name;
    std::string query;
    uint64_t pool;
    std::vector<std::string> names;  // the name list, best first
    std::vector<std::string> graph;  // the graph list; empty: the name list by id
  };
  // For "parse config", parseConfig (11 characters) and parse_config_ (13) have grade 1 and come
  // before parse_config_file with grade 2. For "load" both names have grade 2 and six characters,
  // so the name list goes by id, while the two calls in user() put load_b first in the graph list.
  // "parse nowhere" finds nothing, because one held token is not enough.
  const std::vector<Case> cases = {
      {"grade 1 by length, then grade 2; configParser absent", "parse config", kAll,
       {"parseConfig", "parse_config_", "parse_config_file"}},
      {"the exact name first whatever its length", "parse_config_", kAll,
       {"parse_config_", "parseConfig", "parse_config_file"}},
      {"a pool of 1", "parse config", 1, {"parseConfig"}},
      {"grade 1 needs exactly [get, get]", "get get", kAll, {"get_get", "get_value", "get_get_get"}},
      {"no tokens: only the exact name", "!!!", kAll, {"!!!"}},
      {"equal grade and length by id; the graph list by reference count", "load", kAll, {"load_a", "load_b"},
       {"load_b", "load_a"}},
      {"a token nobody holds", "parse nowhere", kAll, {}},
  };
  // The "load" case relies on this order: the name list must differ from the graph list for the
  // re-ordering to show.
  ASSERT_LT(id_of("load_a"), id_of("load_b"));
  for (const bool with_postings : {false, true}) {
    TempTree root;
    const auto s = open_copy(built(), root, with_postings ? std::optional(warm_up_postings()) : std::nullopt);
    ASSERT_TRUE(s);
    // Makes sure the intended path is under test; otherwise both rounds could run the same scan
    // and still pass.
    ASSERT_EQ(s->postings.has_value(), with_postings);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_postings ? " (postings)" : " (scan)"));
      auto lists = score_candidates(*s, c.query, c.pool, SearchFilter{}, true, std::nullopt, std::nullopt);
      ASSERT_TRUE(lists) << lists.error().message;
      EXPECT_EQ(lists->name_ids, ids_of(c.names));
      std::vector<uint64_t> graph = c.graph.empty() ? ids_of(c.names) : ids_of(c.graph);
      // Where no match is referenced more than another, the graph list falls back to ascending
      // ids.
      if (c.graph.empty()) std::sort(graph.begin(), graph.end());
      EXPECT_EQ(lists->graph_ids, graph);
      // Without tokens there is no term to look up, so BM25 stays empty even with postings.
      if (c.query == "!!!") {
        EXPECT_TRUE(lists->bm25_ids.empty());
      }
    }
  }
}

TEST_F(ScoreCandidates, FilterAppliesToEveryChannelAndItsErrorsComeFirst) {
  TempTree root;
  const auto s = open_copy(built(), root, warm_up_postings());
  ASSERT_TRUE(s);
  auto lists = score_candidates(*s, "run", kAll, SearchFilter{.kind = "Method"}, true, std::nullopt, std::nullopt);
  ASSERT_TRUE(lists) << lists.error().message;
  const std::vector<uint64_t> runs = find_nodes_by_name(built().graph, "run");
  ASSERT_EQ(runs.size(), 2u);
  // Both methods have the same name and the same usage, so the name and graph lists come out in
  // the same order.
  EXPECT_EQ(lists->name_ids, runs);
  EXPECT_EQ(lists->graph_ids, runs);
  // Without this check an empty list would let the loop below pass without testing anything.
  EXPECT_FALSE(lists->bm25_ids.empty());
  for (const uint64_t id : lists->bm25_ids) EXPECT_EQ(node_row(built().graph, id)->kind, NodeKind::Method);
  for (const uint64_t id : lists->vector_ids) EXPECT_EQ(node_row(built().graph, id)->kind, NodeKind::Method);
  // The pool is unlimited and the tree has just two methods, so the vector list must hold both.
  EXPECT_EQ(lists->vector_ids.size(), 2u);

  struct Case {
    SearchFilter filter;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{.kind = "Gadget"}, "unknown symbol kind 'Gadget'"},
      {{.lang = "Klingon"}, "unknown language 'Klingon'"},
  };
  // An unknown kind or language is an error that names the value, not a filter that silently
  // matches nothing.
  for (const Case& c : cases) {
    auto failed = score_candidates(*s, "run", kAll, c.filter, true, std::nullopt, std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.error);
  }
}

TEST_F(ScoreCandidates, PoolsOfZeroAndOfTheLargestCount) {
  TempTree root;
  const auto s = open_copy(built(), root, warm_up_postings(), true);
  ASSERT_TRUE(s);
  const std::vector<uint64_t> override_ids = {id_of("parseConfig")};
  const std::vector<float> query_vector(8, 0.5f);
  // A pool of 0 must win over everything that could still supply ids: the postings, the BM25
  // switch, the query vector and, in the second round, the override list.
  for (const bool with_override : {false, true}) {
    auto empty = score_candidates(*s, "parse config", 0, SearchFilter{}, true,
                                  with_override ? std::optional(std::span<const uint64_t>(override_ids)) : std::nullopt,
                                  std::span<const float>(query_vector));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, ChannelLists{});
  }

  // A pool of 2^64 − 1 keeps every match and reserves nothing by it (a
  // reservation of that size aborts under the address sanitizer).
  const uint64_t pool = candidate_pool(kAll);
  // Four times this k would wrap around, so the pool must stay at the largest u64.
  ASSERT_EQ(pool, kAll);
  auto all = score_candidates(*s, "parse config", pool, SearchFilter{.exclude_tests = true}, true, std::nullopt,
                              std::nullopt);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->name_ids, ids_of({"parseConfig", "parse_config_", "parse_config_file"}));
  // The vector list leaves out import nodes, so the expected size is counted from the graph
  // instead of being written down as a number.
  uint64_t non_imports = 0;
  for (uint64_t id = 0; id < built().graph.node_count; ++id)
    if (node_row(built().graph, id)->kind != NodeKind::Import) ++non_imports;
  EXPECT_EQ(all->vector_ids.size(), non_imports);
  // The distances run parallel to the ids, one for each.
  EXPECT_EQ(all->vector_distances.size(), non_imports);
  const std::vector<std::vector<uint64_t>> lists = assemble_channel_lists(*s, *all, false);
  const std::vector<FusedHit> fused = fuse_channels_rrf(lists, kAll);
  // The vector list already holds every node the other channels can name, so fusing them adds no
  // further hit.
  EXPECT_EQ(fused.size(), non_imports);
  EXPECT_TRUE(fuse_channels_rrf(lists, 0).empty());
}

TEST(CandidatePool, SizesSaturateInsteadOfWrapping) {
  struct Case {
    uint64_t k;
    uint64_t pool;
  };
  // The pool is 4k with a floor of 50: 12 gives 48 and is raised to 50, while 13 gives 52. From
  // 2^62 on, 4k no longer fits in 64 bits and the pool stays at the maximum.
  const std::vector<Case> cases = {
      {0, 50}, {12, 50}, {13, 52}, {uint64_t{1} << 62, kAll}, {(uint64_t{1} << 62) + 1, kAll}, {kAll, kAll},
  };
  for (const Case& c : cases) EXPECT_EQ(candidate_pool(c.k), c.pool) << c.k;
  struct VectorCase {
    uint64_t pool;
    bool filtered;
    uint64_t gathered;
  };
  // The vector channel gathers twice the pool, or eight times when a filter will discard some: 50
  // gives 100 or 400. 2^63 · 2 and 2^61 · 8 both reach 2^64 and saturate; (2^61 − 1) · 8 = 2^64 −
  // 8 is the largest filtered size that still fits.
  const std::vector<VectorCase> vector_cases = {
      {50, false, 100},
      {50, true, 400},
      {uint64_t{1} << 63, false, kAll},
      {uint64_t{1} << 61, true, kAll},
      {(uint64_t{1} << 61) - 1, true, kAll - 7},
  };
  for (const VectorCase& c : vector_cases) EXPECT_EQ(vector_candidate_pool(c.pool, c.filtered), c.gathered) << c.pool;
  struct TaskCase {
    uint64_t count, threads, size;
  };
  // Aims at four tasks per thread, rounding up and never below 1: 8 threads make 32 tasks, so 32
  // items give size 1 and 33 give 2. Rounding up must not add to the count first, since the
  // largest count would wrap, and four times the largest thread count must not wrap either.
  const std::vector<TaskCase> task_cases = {
      {0, 8, 1}, {31, 8, 1}, {32, 8, 1}, {33, 8, 2}, {1000, 1, 250}, {kAll, 1, kAll / 4 + 1}, {10, kAll, 1},
  };
  for (const TaskCase& c : task_cases) EXPECT_EQ(scan_task_size(c.count, c.threads), c.size) << c.count;
  // The step is 2^63, so the start after the second would be 2^64 and wrap to 0; the list has to
  // end before that.
  EXPECT_EQ(task_starts(kAll, kAll / 2 + 1), (std::vector<uint64_t>{0, kAll / 2 + 1}));
}

TEST(Fusion, ReciprocalRankScoresSlotsAndTies) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint64_t>> lists;
    uint64_t k;
    std::vector<FusedHit> fused;
  };
  const float first = 1.0f / 60.0f;
  const std::optional<uint64_t> none;
  // A hit scores 1/(60 + position) for each list that holds it, with positions from 0, and has one
  // rank slot per list, empty where the list lacks it. So 7, first in two lists, gets 2/60, and 3,
  // second in one, gets 1/61. Equal scores go by id: 4, 6, 8.
  const std::vector<Case> cases = {
      {"first in two lists scores 2/60",
       {{7, 3}, {7}, {}},
       kAll,
       {{7, first + first, {0, 0, none}}, {3, 1.0f / 61.0f, {1, none, none}}}},
      {"position 2 of one list scores 1/62", {{}, {}, {1, 2, 9}}, 1, {{1, first, {none, none, 0}}}},
      {"position 2 of one list scores 1/62", {{}, {}, {1, 2, 9}}, kAll,
       {{1, first, {none, none, 0}}, {2, 1.0f / 61.0f, {none, none, 1}}, {9, 1.0f / 62.0f, {none, none, 2}}}},
      {"equal scores by id", {{8}, {4}, {6}, {}, {}}, kAll,
       {{4, first, {none, 0, none, none, none}},
        {6, first, {none, none, 0, none, none}},
        {8, first, {0, none, none, none, none}}}},
      {"k 0", {{1}, {1}, {1}}, 0, {}},
      {"no lists", {}, kAll, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<FusedHit> fused = fuse_channels_rrf(c.lists, c.k);
    // Fatal, because the loop indexes both vectors by the same i.
    ASSERT_EQ(fused.size(), c.fused.size());
    for (size_t i = 0; i < fused.size(); ++i) {
      EXPECT_EQ(fused[i].id, c.fused[i].id);
      EXPECT_EQ(fused[i].score, c.fused[i].score);  // bit for bit: 32-bit arithmetic throughout
      EXPECT_EQ(fused[i].ranks, c.fused[i].ranks);
    }
  }
  // Doubling a float is exact, so the sum of two first places equals 2/60 without any tolerance.
  EXPECT_EQ(first + first, 2.0f / 60.0f);
}

// Slot 3 belongs to BM25 and slot 4 to the dense list. With a query vector there are always five
// slots, so a BM25 list that is switched off leaves slot 3 empty instead of moving the dense list
// down.
TEST_F(ScoreCandidates, RankSlotsOfTheAssembledLists) {
  struct Case {
    const char* name;
    bool bm25_switch;
    bool query_vector;
    size_t slots;
    bool bm25_slot_filled;
  };
  const std::vector<Case> cases = {
      {"switch off, no vector", false, false, 3, false},
      {"switch on, no vector", true, false, 4, true},
      {"switch off, a vector: slot 3 empty", false, true, 5, false},
      {"switch on, a vector", true, true, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree root;
    const auto s = open_copy(built(), root, warm_up_postings(), c.bm25_switch);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->bm25_enabled, c.bm25_switch);
    const std::vector<float> query_vector(8, 0.5f);
    auto lists = score_candidates(*s, "parse config", 50, SearchFilter{}, true, std::nullopt,
                                  c.query_vector ? std::optional(std::span<const float>(query_vector)) : std::nullopt);
    ASSERT_TRUE(lists);
    // Scoring fills the BM25 list whatever the switch says; the switch takes effect when the lists
    // are assembled.
    ASSERT_FALSE(lists->bm25_ids.empty());
    // Copied now, because the next statement moves the lists away.
    const std::vector<uint64_t> bm25 = lists->bm25_ids;
    const std::vector<std::vector<uint64_t>> assembled = assemble_channel_lists(*s, std::move(*lists), c.query_vector);
    ASSERT_EQ(assembled.size(), c.slots);
    if (c.slots > 3) {
      EXPECT_EQ(assembled[3], c.bm25_slot_filled ? bm25 : std::vector<uint64_t>{});
    }
    const std::vector<FusedHit> fused = fuse_channels_rrf(assembled, 10);
    ASSERT_FALSE(fused.empty());
    bool some_bm25_rank = false;
    for (const FusedHit& h : fused) {
      ASSERT_EQ(h.ranks.size(), c.slots);
      if (c.slots > 3 && h.ranks[3]) some_bm25_rank = true;
      if (c.slots == 5) {
        EXPECT_FALSE(h.ranks[4]);  // no dense list is served
      }
    }
    // The BM25 ranks must reach the fused hits when the switch is on and be absent when it is off.
    EXPECT_EQ(some_bm25_rank, c.bm25_slot_filled);
  }
}

// The vocabulary tree with a caller per file that uses some of its
// functions a varying number of times, so the graph list re-orders.
SourceFiles vocabulary_tree_with_calls() {
  SourceFiles files = vocabulary_tree();
  const std::regex def("def (\\w+)\\(");
  for (size_t f = 0; f < files.size(); ++f) {
    std::string& text = files[f].second;
    // Collected in a separate string, because the regex iterator points into text, and appending
    // to text inside the loop would invalidate it.
    std::string caller = "def caller_" + std::to_string(f) + "():\n";
    int n = 0;
    // The n-th function of a file is called n % 4 times, that is 0, 1, 2, 3, 0 and so on, so the
    // matches of one query differ in usage.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), def); it != std::sregex_iterator(); ++it, ++n)
      for (int use = 0; use < n % 4; ++use) caller += "    " + (*it)[1].str() + "()\n";
    // The closing pass keeps the body valid when no call was added, as in a file with a single
    // function.
    text += caller + "    pass\n";
  }
  return files;
}

TEST(ScoreCandidatesThreads, TheSixListsDoNotDependOnThePoolThreads) {
  Watchdog watchdog("score_candidates on 1 and 4 threads");
  BuiltGeneration built;
  // A fatal failure inside the helper returns only from the helper; this wrapper ends the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(build_generation(vocabulary_tree_with_calls(), built));
  // The name scan must cover more than two blocks, or there would be little to divide among
  // threads.
  ASSERT_GT(built.graph.node_count, 2 * kNameScanBlock);
  struct Query {
    std::string text;
    SearchFilter filter;
    uint64_t pool;
  };
  // The limited pools are small enough for the vector list to fill them. The path filter runs with
  // an unlimited pool, and "!!!" has no tokens, so its name list may be empty.
  const std::vector<Query> queries = {
      {"parse config", {}, 50},
      {"parseConfig", {}, 200},
      {"read tree", {.exclude_tests = true}, 50},
      {"graph", {.path = "m3.py"}, kAll},
      {"v2", {}, 400},
      {"!!!", {}, 50},
  };
  tbb::task_arena one(1), four(4);
  // Counts the runs in which usage changed the order of the name list.
  uint64_t reordered = 0;
  for (const bool with_postings : {false, true}) {
    TempTree root;
    const auto s = open_copy(
        built, root,
        with_postings ? std::optional(postings_of_documents(built.stamp, built.graph.node_count,
                                                            documents_of_graph(built.graph)))
                      : std::nullopt);
    ASSERT_TRUE(s);
    for (const Query& q : queries) {
      SCOPED_TRACE(q.text + (with_postings ? " (postings)" : " (scan)"));
      std::optional<Result<ChannelLists>> on_one, on_four;
      one.execute([&] { on_one = score_candidates(*s, q.text, q.pool, q.filter, true, std::nullopt, std::nullopt); });
      four.execute([&] { on_four = score_candidates(*s, q.text, q.pool, q.filter, true, std::nullopt, std::nullopt); });
      // Both must have succeeded before they are dereferenced and compared.
      ASSERT_TRUE(*on_one && *on_four);
      const ChannelLists& a = **on_one;
      // Compares the whole structure, so a different order in a single list is enough to fail.
      EXPECT_EQ(a, **on_four);
      if (q.pool <= 400) {
        EXPECT_EQ(a.vector_ids.size(), q.pool);
      }
      EXPECT_FALSE(a.vector_ids.empty());
      if (q.text != "!!!") {
        EXPECT_FALSE(a.name_ids.empty());
      }
      if (a.graph_ids != a.name_ids) ++reordered;
    }
  }
  // If no list had been re-ordered, the comparison would say nothing about sorting by usage on
  // several threads.
  EXPECT_GT(reordered, 0u);
}

}  // namespace
}  // namespace tembic
