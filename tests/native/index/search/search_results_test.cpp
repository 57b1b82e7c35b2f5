// Result lines and ranked search: score digits, explain provenance, the
// quoting of a phrase in the nothing-survived line, texts of real queries on
// one pool thread or several, and the two orderings of ranked search.
#include "index/search/search_results.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <memory>
#include <string>
#include <vector>

#include "index/search/phrase_conjunction.h"
#include "index/search/query_text_escape.h"
#include "index/search/ranked_search.h"
#include "index/search/search_fixtures.h"
#include "index/search/searcher.h"
#include "index/search/single_query.h"
#include "watchdog.h"

namespace tembic {
namespace {

// Checks the text of search results from the bottom up: first the formatting functions alone on
// fixed inputs, then whole queries against the small tree of BuiltTreeSuite. The fixture opens a
// Searcher for each test. Where a query has hits, the expected text is rebuilt from the lower
// layers (run_single_query or run_phrase_conjunction, then append_search_result_line) and compared
// with what render_search_results returns, so scores, ids and order come from the index itself.
TEST(SearchResultLines, ScoresHaveFourDigitsRoundedFromTheFloat) {
  struct Case {
    float score;
    const char* text;
  };
  // The value rounded is the stored float, not the decimal in the source: 1/61 + 1/60 is about
  // 0.03306 and gives 0.0331, while 12345.678f is stored as 12345.677734375 and so ends in 6777.
  const std::vector<Case> cases = {
      {1.0f / 60.0f, "0.0167"},
      {1.0f / 61.0f + 1.0f / 60.0f, "0.0331"},
      {0.5f, "0.5000"},
      {0.0f, "0.0000"},
      {1.00005f, "1.0000"},  // the float lies below 1.00005
      {0.00015f, "0.0002"},  // and this one above 0.00015
      {12345.678f, "12345.6777"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_search_score(c.score), c.text) << c.text;
}

TEST(SearchResultLines, HitLinesWithAndWithoutProvenance) {
  struct Case {
    std::vector<ChannelRank> provenance;
    bool explain;
    const char* line;
  };
  // The first field of a rank is a phrase number counted from 0 and printed from 1, so {1, "bm25",
  // 2} becomes p2:bm25#2; without it the channel stands alone. The id belongs to the explanation
  // too and is left out when explain is false.
  const std::vector<Case> cases = {
      {{{std::nullopt, "name", 1}, {std::nullopt, "graph", 3}}, true,
       "0.0167  slug [function] app/util.py  (id 42; name#1; graph#3)\n"},
      {{{std::nullopt, "name", 1}, {std::nullopt, "graph", 3}}, false, "0.0167  slug [function] app/util.py\n"},
      {{{0, "name", 4}, {1, "bm25", 2}}, true, "0.0167  slug [function] app/util.py  (id 42; p1:name#4; p2:bm25#2)\n"},
      {{}, true, "0.0167  slug [function] app/util.py  (id 42)\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_search_result_line(out, 1.0f / 60.0f, "slug", "function", "app/util.py", 42, c.provenance, c.explain);
    EXPECT_EQ(out, c.line);
  }
}

// A name, path or signature keeps its line: line breaks and control
// characters become one space each (CR LF one), all else is kept byte for
// byte, ill-formed UTF-8 included.
TEST(SearchResultLines, LineTextsKeepToOneLine) {
  struct Case {
    std::string text;
    std::string line;
  };
  // The length of 3 keeps the zero byte inside the string, where a plain literal would end. U+2027
  // and U+202A lie just outside the replaced characters around U+2028 and U+2029 and pin those
  // edges.
  const std::vector<Case> cases = {
      {"std::{\n    fmt,\n    io,\n}", "std::{     fmt,     io, }"},
      {"a\r\nb\rc\td\x01\x1f\x7f", "a b c d   "},
      {std::string("x\0y", 3), "x y"},
      {"p\u0085q\u2028r\u2029s", "p q r s"},
      {"\u00a0\u200b\u00e9\u2027\u202a", "\u00a0\u200b\u00e9\u2027\u202a"},
      {"\xff\xc2\xe2\x80", "\xff\xc2\xe2\x80"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    append_line_text(out, c.text);
    EXPECT_EQ(out, c.line) << c.line;
  }
  std::string out;
  append_search_result_line(out, 0.5f, "use {\n  a,\n}", "import", "src/a\nb.rs", 3, {}, false);
  EXPECT_EQ(out, "0.5000  use {   a, } [import] src/a b.rs\n");
}

TEST(SearchResultLines, QuotedQueryText) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"a\"b\\c\td\x01", R"("a\"b\\c\td\u{1}")"},
      {"x y\n\r", R"("x y\n\r")"},
      {std::string("\0", 1) + "\x7f", R"("\u{0}\u{7f}")"},
      {"\u00a0\u2028\u200b\u00ad\ue000\u0085", R"("\u{a0}\u{2028}\u{200b}\u{ad}\u{e000}\u{85}")"},
      {"\xcd\xb8", R"("\u{378}")"},  // unassigned
      {"é\u00e9ß", "\"é\u00e9ß\""},
      {"\xff", "\"\ufffd\""},
  };
  for (const Case& c : cases) {
    std::string out;
    append_quoted_query_text(out, c.text);
    EXPECT_EQ(out, c.quoted) << c.quoted;
  }
}

class SearchResults : public BuiltTreeSuite {
 protected:
  void SetUp() override {
    BuiltTreeSuite::SetUp();
    auto s = load_search_index(current_generation_dir(built().index_dir), built().index_dir);
    ASSERT_TRUE(s) << s.error().message;
    searcher_ = std::move(*s);
  }
  const Searcher& searcher() const { return *searcher_; }

 private:
  std::shared_ptr<const Searcher> searcher_;
};

TEST_F(SearchResults, TextsOfQueries) {
  // The depth in both messages is the node count, so it is read from the index and not written out
  // as a number.
  const std::string n = std::to_string(searcher().graph.node_count);
  // No class lives in a file ending in util.py, the one class being Post in app/models.py, so this
  // filter leaves no node.
  SearchFilter classes;
  classes.kind = "class";
  classes.path = "util.py";
  struct Case {
    const char* name;
    std::string query;
    SearchFilter filter;
    uint64_t k;
    std::string text;
  };
  // Empty text is a valid answer: a plain query without hits and a conjunction with k = 0 both
  // give it, and the message appears where a phrase eliminates the candidates.
  const std::vector<Case> cases = {
      // Every token of phrase 2 is longer than the random part of the
      // fixture's directory name, which file nodes carry in their names.
      {"phrase 2 eliminates; its text quoted", "\"slug\" AND \"zzzzzzz\\qqqqqqq\twwwwwww\x01\"", {}, 10,
       "(no results: phrase 2/2 \"zzzzzzz\\\\qqqqqqq\\twwwwwww\\u{1}\" eliminated all candidates; per-phrase pools: 2, 0 "
       "at depth " +
           n + ")\n"},
      {"the filter leaves nothing: phrase 1 eliminates", "\"slug\" AND \"text\"", classes, 10,
       "(no results: phrase 1/2 \"slug\" eliminated all candidates; per-phrase pools: 0, 0 at depth " + n + ")\n"},
      {"a query that finds nothing", "slug", classes, 10, ""},
      {"an answered conjunction asked for no hits", "\"slug\" AND \"text\"", {}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = render_search_results(searcher(), c.query, c.k, c.filter, true);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, c.text);
  }
}

TEST_F(SearchResults, FreeTextLinesFollowTheFusedList) {
  auto fused = run_single_query(searcher(), "slug", 10, {});
  ASSERT_TRUE(fused);
  ASSERT_FALSE(fused->empty());
  std::string want;
  for (const SearchHit& h : collect_search_hits(searcher().graph, *fused, std::nullopt))
    append_search_result_line(want, h.score, h.node.name, h.node.kind, h.node.path, h.node.id, h.provenance, true);
  auto text = render_search_results(searcher(), "slug", 10, {}, true);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, want);
  // This route takes the index directory instead of an open Searcher and must give the same bytes,
  // with explain set in both.
  auto through_cache = run_index_search(built().index_dir, "slug", 10, true);
  ASSERT_TRUE(through_cache) << through_cache.error().message;
  EXPECT_EQ(*through_cache, want);

  auto missing = run_index_search(built().index_dir + "/no-such-dir", "slug", 10, false);
  EXPECT_FALSE(missing);
  SearchFilter bad;
  bad.lang = "nonsense";
  auto e = render_search_results(searcher(), "slug", 10, bad, false);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "unknown language 'nonsense'");
}

TEST_F(SearchResults, SameTextOnOneThreadOrMany) {
  Watchdog dog("render");
  for (const char* query : {"slug", "\"slug\" AND \"text\"", "\"slug\" AND \"zzq\"", "post url"}) {
    SCOPED_TRACE(query);
    std::optional<Result<std::string>> one, many;
    // An arena of one slot runs the query on the calling thread alone, while four slots allow
    // parallel work; the text must not depend on which task ends first. The optionals let the
    // results be made inside the lambdas.
    tbb::task_arena(1).execute([&] { one.emplace(render_search_results(searcher(), query, 5, {}, true)); });
    tbb::task_arena(4).execute([&] { many.emplace(render_search_results(searcher(), query, 5, {}, true)); });
    ASSERT_TRUE(*one && *many);
    EXPECT_EQ(**one, **many);
  }
}

TEST_F(SearchResults, RankedSearchWithoutAnEncoder) {
  struct Case {
    std::string query;
    bool conjunction;
  };
  for (const Case& c : std::vector<Case>{{"slug", false}, {"\"slug\" AND \"text\"", true}}) {
    SCOPED_TRACE(c.query);
    auto ranked = run_index_search_ranked(searcher(), c.query, 10, {});
    ASSERT_TRUE(ranked) << ranked.error().message;
    EXPECT_FALSE(ranked->reranked);
    // The outcome kind tells how the query was read: slug gives Single, two quoted phrases joined
    // by AND give Answered. Both kinds fill hits, and the ranked search has to return that same
    // list as fused.
    auto outcome = run_phrase_conjunction(searcher(), c.query, 10, {});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, c.conjunction ? OutcomeKind::Answered : OutcomeKind::Single);
    EXPECT_FALSE(outcome->hits.empty());
    EXPECT_EQ(ranked->fused, outcome->hits);
    // The order index_search lists.
    std::string lines;
    for (const SearchHit& h : ranked->fused)
      append_search_result_line(lines, h.score, h.node.name, h.node.kind, h.node.path, h.node.id, h.provenance,
                                true);
    auto text = render_search_results(searcher(), c.query, 10, {}, true);
    ASSERT_TRUE(text);
    EXPECT_EQ(lines, *text);
  }
  // Elimination counts as success with an empty list, so a caller has to look at fused and not
  // just at the error state.
  auto eliminated = run_index_search_ranked(searcher(), "\"slug\" AND \"zzq\"", 10, {});
  ASSERT_TRUE(eliminated) << eliminated.error().message;
  EXPECT_TRUE(eliminated->fused.empty());
  EXPECT_FALSE(eliminated->reranked);
}

}  // namespace
}  // namespace tembic
