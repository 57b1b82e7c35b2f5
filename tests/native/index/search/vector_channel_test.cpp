// The vector channel without a vector index on built trees: the query
// vector, the common directory prefix, the exhaustive scan (no Import
// nodes, the filter, distances of a query without tokens, ties, huge pools)
// and exact rescoring of a caller's candidates.
#include "index/search/vector_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ann/embed.h"
#include "ann/learned_embed.h"
#include "ann/learned_model_writer.h"
#include "fs_fixture.h"
#include "index/search/search_fixtures.h"
#include "index/search/searcher.h"
#include "kg/directory_prefix.h"
#include "kg/name_index.h"
#include "kg/node_access.h"

namespace tembic {
namespace {

// Used as a pool no tree can fill, so a test that passes it sees the whole list and never the cut.
constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();

TEST(LexicalHashEmbed, GoldenVectors) {
  struct Case {
    const char* text;
    uint32_t dim;
    std::vector<std::pair<uint32_t, float>> nonzero;  // every other element is 0
  };
  // Computed in double and then narrowed, so the expected value carries just one rounding to
  // float.
  const float h = static_cast<float>(1.0 / std::sqrt(2.0));
  // The text without tokens has no nonzero entries: its norm is 0, and the vector must stay all
  // zeros and not turn into NaN by a division.
  const std::vector<Case> cases = {
      // parse, config and v2 give six ones; two of them cancel.
      {"parseConfig v2", 16, {{1, -0.5f}, {6, 0.5f}, {7, -0.5f}, {12, -0.5f}}},
      {"getX2Y parse", 12, {{2, h}, {11, -h}}},
      {"!!! ...", 16, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<float> expected(c.dim, 0.0f);
    for (const auto& [i, v] : c.nonzero) expected[i] = v;
    const std::vector<float> got = lexical_hash_embed(c.text, c.dim);
    // Fatal, because the loop below indexes both vectors up to the dimension and would read past a
    // shorter result.
    ASSERT_EQ(got.size(), expected.size());
    for (uint32_t i = 0; i < c.dim; ++i) EXPECT_NEAR(got[i], expected[i], 1e-6f) << i;
  }
}

// The cut at a slash matters in the second case: a/b/x.py and a/bc/y.py share the characters a/b,
// but b is only part of a name there, so the prefix ends at /a/. For a single file the common run
// is the whole path, which the cut reduces to its directory.
TEST(CommonDirectoryPrefix, OfTheFilePathsCutAfterTheLastSlash) {
  struct Case {
    const char* name;
    SourceFiles files;
    std::string below_src;  // the prefix with the source root removed
  };
  const std::vector<Case> cases = {
      {"two directories under one", {{"a/b/x.py", "x = 1\n"}, {"a/c/y.py", "y = 1\n"}}, "/a/"},
      {"a common run that stops inside a name", {{"a/b/x.py", "x = 1\n"}, {"a/bc/y.py", "y = 1\n"}}, "/a/"},
      {"one file: its directory", {{"a/b/x.py", "x = 1\n"}}, "/a/b/"},
      {"files at the root", {{"x.py", "x = 1\n"}, {"a/y.py", "y = 1\n"}}, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltGeneration built;
    // A fatal assertion inside a helper returns only from that helper, so the macro is needed to
    // stop this test when the build fails.
    ASSERT_NO_FATAL_FAILURE(build_generation(c.files, built));
    EXPECT_EQ(common_directory_prefix(built.graph), built.src + c.below_src);
    // What a Searcher of that generation keeps, once, for its queries.
    auto searcher = load_search_index(current_generation_dir(built.index_dir), built.index_dir);
    ASSERT_TRUE(searcher) << searcher.error().message;
    EXPECT_EQ((*searcher)->surface_prefix, built.src + c.below_src);
  }
  // A graph without nodes has no paths to compare and gives the empty string, not a slash.
  EXPECT_EQ(common_directory_prefix(KnowledgeGraph{}), "");
}

// One tree is built for the whole suite, but each test loads its own Searcher. The tree has pairs
// made to tie: parseConfig with parse_config_, and the two run methods. Adding nodes or imports to
// it changes the counts and orders that the tests expect.
class VectorChannel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The tests share this build through a static pointer and must not change it;
    // TearDownTestSuite frees it once after the last test.
    built_ = new BuiltGeneration();
    build_generation({{"lib/names.py",
                       "import os\nfrom lib import util\n\n"
                       "def parseConfig():\n    pass\n\n"
                       "def parse_config_():\n    pass\n\n"
                       "def load_file():\n    pass\n"},
                      {"lib/util.py", "class A:\n    def run(self):\n        pass\n\nclass B:\n    def run(self):\n"
                                      "        pass\n"}},
                     *built_);
  }
  static void TearDownTestSuite() {
    delete built_;
    built_ = nullptr;
  }
  void SetUp() override {
    // Checked before each test, since an empty dir is how a failed suite build shows up here.
    ASSERT_FALSE(built_->dir.empty()) << "the tree did not build";
    auto s = load_search_index(built_->dir, built_->index_dir);
    ASSERT_TRUE(s) << s.error().message;
    // A fresh Searcher for each test lets the learned embedder test replace the embedder without
    // touching the others.
    searcher_ = std::move(*s);
  }
  static const KnowledgeGraph& graph() { return built_->graph; }
  const Searcher& searcher() const { return *searcher_; }

  // For names that belong to exactly one node. It returns a value, so it can't use a fatal
  // assertion; a missing name records a failure and yields the largest uint64, which is no node's
  // id. The name run has two nodes and must be looked up directly.
  static uint64_t id_of(const std::string& name) {
    const std::vector<uint64_t> ids = find_nodes_by_name(graph(), name);
    EXPECT_EQ(ids.size(), 1u) << name;
    return ids.empty() ? ~uint64_t{0} : ids[0];
  }
  // Walks the ids from 0 upwards, so the result is in ascending id order.
  static std::vector<uint64_t> ids_of_kind(NodeKind kind) {
    std::vector<uint64_t> out;
    for (uint64_t id = 0; id < graph().node_count; ++id)
      if (node_row(graph(), id)->kind == kind) out.push_back(id);
    return out;
  }
  // Σ x² of node `id`'s surface vector, in double.
  static double surface_norm_sq(uint64_t id) {
    std::vector<float> row(kLexicalHashingWidth);
    // Needs the same directory prefix that the Searcher keeps as surface_prefix, or the recomputed
    // surface would differ from the one the channel measured.
    embed_node_surface(graph(), LexicalHashing{}, id, row, common_directory_prefix(graph()));
    double s = 0;
    for (const float x : row) s += static_cast<double>(x) * x;
    return s;
  }

 private:
  static inline BuiltGeneration* built_ = nullptr;
  std::shared_ptr<const Searcher> searcher_;
};

// The channel's list of a query that cannot fail.
std::vector<VectorHit> vector_list(const Searcher& searcher, std::string_view query, uint64_t pool,
                                   const ResolvedFilter& filter,
                                   std::optional<std::span<const uint64_t>> candidate_override) {
  Result<std::vector<VectorHit>> hits = vector_channel(searcher, query, pool, filter, candidate_override);
  // The streamed error message is evaluated only when the check fails, so error() is not called on
  // a good result.
  EXPECT_TRUE(hits) << hits.error().message;
  return hits ? *hits : std::vector<VectorHit>();
}

std::vector<uint64_t> ids(const std::vector<VectorHit>& hits) {
  std::vector<uint64_t> out;
  for (const VectorHit& h : hits) out.push_back(h.id);
  return out;
}

// The id comparison is strict, so a node listed twice at the same distance fails as well. Lists of
// no or one hit pass.
void expect_nearest_first(const std::vector<VectorHit>& hits) {
  for (size_t i = 1; i < hits.size(); ++i) {
    const VectorHit &a = hits[i - 1], &b = hits[i];
    EXPECT_TRUE(a.distance < b.distance || (a.distance == b.distance && a.id < b.id)) << "at " << i;
  }
}

TEST_F(VectorChannel, TheExhaustiveScanCoversEveryNodeButImports) {
  const std::vector<uint64_t> imports = ids_of_kind(NodeKind::Import);
  // The two are import os and from lib import util in lib/names.py; the count guards the
  // subtraction below against an empty set of imports.
  ASSERT_EQ(imports.size(), 2u);
  // A pool whose double wraps to 0 still gathers every node.
  for (const uint64_t pool : {kAll, uint64_t{1} << 63, graph().node_count}) {
    SCOPED_TRACE(pool);
    const std::vector<VectorHit> hits =
        vector_list(searcher(), "parse config", pool, ResolvedFilter{}, std::nullopt);
    EXPECT_EQ(hits.size(), graph().node_count - imports.size());
    const std::vector<uint64_t> listed = ids(hits);
    for (const uint64_t id : imports) EXPECT_EQ(std::count(listed.begin(), listed.end(), id), 0);
    expect_nearest_first(hits);
    // Equal surfaces, equal distances, by id.
    ASSERT_GE(hits.size(), 2u);
    // Both names split into parse and config, so only the id decides, and parseConfig is defined
    // first in the file.
    EXPECT_EQ(hits[0].id, id_of("parseConfig"));
    EXPECT_EQ(hits[1].id, id_of("parse_config_"));
    EXPECT_EQ(hits[0].distance, hits[1].distance);
  }
  // The tie also holds at the cut: with room for one hit, the lower id of the two equal ones must
  // be kept, whatever order the scan met them in.
  EXPECT_EQ(ids(vector_list(searcher(), "parse config", 1, ResolvedFilter{}, std::nullopt)),
            std::vector<uint64_t>{id_of("parseConfig")});
  // A pool of 0 is a valid request with an empty list, not an error and not a request for
  // everything.
  EXPECT_TRUE(vector_list(searcher(), "parse config", 0, ResolvedFilter{}, std::nullopt).empty());
}

TEST_F(VectorChannel, ALearnedEmbedderEmbedsTheQueryAndTheSurfaces) {
  // One-hot terms: the query parse config lands where the surfaces of
  // parseConfig and parse_config_ do, at the model's width.
  const std::vector<std::string> terms = {"parse", "config", "load", "file", "run", "names", "py", "util", "a", "b"};
  LearnedModelSpec spec;
  spec.dim = static_cast<uint32_t>(terms.size());
  spec.mode = GramMode::Hashed;
  for (uint32_t i = 0; i < terms.size(); ++i) {
    std::vector<float> row(terms.size(), 0.0f);
    // Row i has its single 1 at position i, so the terms are orthogonal and texts can only come
    // near each other by sharing terms.
    row[i] = 1.0f;
    spec.terms.push_back({terms[i], row});
  }
  spec.mean.assign(terms.size(), 0.0f);
  TempTree tree;
  const std::vector<uint8_t> bytes = learned_model_bytes(spec);
  // The model goes through a file, so the loader is exercised along with the embedding.
  tree.write("ann.model.bin", std::string(bytes.begin(), bytes.end()));
  auto model = load_learned_model(tree / "ann.model.bin");
  ASSERT_TRUE(model) << model.error().message;
  const auto shared = std::make_shared<const LearnedModel>(std::move(*model));
  // The searcher was made mutable and handed out as const; this test owns it.
  const_cast<Searcher&>(searcher()).dense.static_embedder = Learned{shared};

  std::vector<float> want(terms.size());
  learned_embed(*shared, "parse config", want);
  // Vector equality compares sizes too, so a query still embedded at the lexical width fails here,
  // as the model has only ten dimensions.
  EXPECT_EQ(static_query_vector(searcher(), "parse config"), want);
  const std::vector<VectorHit> hits = vector_list(searcher(), "parse config", 3, ResolvedFilter{}, std::nullopt);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].id, id_of("parseConfig"));
  EXPECT_EQ(hits[1].id, id_of("parse_config_"));
  EXPECT_EQ(hits[0].distance, hits[1].distance);
  // Strictly farther: the third hit lacks the full match, which shows that the surfaces were
  // embedded with the model and not all mapped to one point.
  EXPECT_LT(hits[1].distance, hits[2].distance);
  // Given with the farther node first, so the order of the result must come from rescoring. The
  // distance must equal the scan's to the bit, not just nearly.
  const std::vector<uint64_t> candidates = {id_of("load_file"), id_of("parseConfig")};
  const std::vector<VectorHit> rescored =
      vector_list(searcher(), "parse config", kAll, ResolvedFilter{}, std::span<const uint64_t>(candidates));
  ASSERT_EQ(rescored.size(), 2u);
  EXPECT_EQ(rescored[0].id, id_of("parseConfig"));
  EXPECT_EQ(rescored[0].distance, hits[0].distance);
}

// The query becomes the zero vector, so the squared distance to a surface x is |0 − x|² = |x|².
// Surfaces are scaled to unit length, which makes that 1 up to rounding.
TEST_F(VectorChannel, AQueryWithoutTokensIsAtEachNodesSquaredSurfaceNorm) {
  const std::vector<VectorHit> hits = vector_list(searcher(), "!!!", kAll, ResolvedFilter{}, std::nullopt);
  ASSERT_EQ(hits.size(), graph().node_count - ids_of_kind(NodeKind::Import).size());
  for (const VectorHit& h : hits) {
    // The first check compares with a norm summed in double for this node; the second shows that
    // the norm itself is 1.
    EXPECT_NEAR(h.distance, surface_norm_sq(h.id), 1e-6) << h.id;
    EXPECT_NEAR(h.distance, 1.0, 1e-6) << h.id;
  }
  // Distances may still differ in their last bits, so the order is checked by distance and then
  // id, not by id alone.
  expect_nearest_first(hits);
  const std::vector<uint64_t> runs = find_nodes_by_name(graph(), "run");
  ASSERT_EQ(runs.size(), 2u);
  // Equal surfaces give equal distances, which come by id.
  const std::vector<uint64_t> listed = ids(hits);
  const auto first = std::find(listed.begin(), listed.end(), runs[0]);
  const auto second = std::find(listed.begin(), listed.end(), runs[1]);
  // Finding the first before the second also proves that the first was found, since a missing one
  // would be at the end; both positions can then index hits.
  ASSERT_TRUE(first < second && second != listed.end());
  EXPECT_EQ(hits[static_cast<size_t>(first - listed.begin())].distance,
            hits[static_cast<size_t>(second - listed.begin())].distance);
}

TEST_F(VectorChannel, TheFilterComesBeforeTheCut) {
  auto methods = resolve_search_filter({.kind = "Method"});
  ASSERT_TRUE(methods);
  const std::vector<uint64_t> runs = find_nodes_by_name(graph(), "run");
  // For this query the two parse config functions are nearer than either method. Cutting to 2
  // before filtering would keep those functions and then drop them, leaving nothing.
  EXPECT_EQ(ids(vector_list(searcher(), "parse config", 2, *methods, std::nullopt)), runs);
  auto imports = resolve_search_filter({.kind = "Import"});
  ASSERT_TRUE(imports);
  // A filter for Import nodes does not bring them back into the scan: the two conditions hold
  // together and nothing is left.
  EXPECT_TRUE(vector_list(searcher(), "os", kAll, *imports, std::nullopt).empty());
}

TEST_F(VectorChannel, ACandidateOverrideIsRescoredExactly) {
  const uint64_t import_id = ids_of_kind(NodeKind::Import).front();
  // Five past the node count, so no row exists for this id.
  const uint64_t unreadable = graph().node_count + 5;
  const uint64_t pc = id_of("parseConfig"), lf = id_of("load_file");
  const std::vector<uint64_t> runs = find_nodes_by_name(graph(), "run");
  auto methods = resolve_search_filter({.kind = "Method"});
  ASSERT_TRUE(methods);
  struct Case {
    const char* name;
    std::string query;
    std::vector<uint64_t> candidates;
    ResolvedFilter filter;
    uint64_t pool;
    std::vector<uint64_t> listed;
  };
  // With an override the caller's list replaces the scan, so Import nodes are not dropped by kind,
  // though a filter and the pool still apply. In the zero vector case the query is zero too, so
  // the unreadable node is at 0 and parseConfig at 1. The reversed run methods tie and must come
  // back by id.
  const std::vector<Case> cases = {
      {"nearest first; an Import node stays", "parse config", {import_id, pc}, {}, kAll, {pc, import_id}},
      {"an unreadable node is the zero vector", "!!!", {pc, unreadable}, {}, kAll, {unreadable, pc}},
      {"cut to the pool", "parse config", {lf, pc}, {}, 1, {pc}},
      {"the filter drops candidates", "parse config", {pc, runs[1], runs[0]}, *methods, kAll, {runs[0], runs[1]}},
      {"an empty override", "parse config", {}, {}, kAll, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An override that is present but empty gives an empty list; only an absent one leads to the
    // scan.
    const std::vector<VectorHit> hits =
        vector_list(searcher(), c.query, c.pool, c.filter, std::span<const uint64_t>(c.candidates));
    EXPECT_EQ(ids(hits), c.listed);
    expect_nearest_first(hits);
  }
  const std::vector<uint64_t> zero_query = {unreadable};
  const std::vector<VectorHit> zero =
      vector_list(searcher(), "!!!", kAll, ResolvedFilter{}, std::span<const uint64_t>(zero_query));
  ASSERT_EQ(zero.size(), 1u);
  // Zero minus zero has no rounding, so this is compared exactly.
  EXPECT_EQ(zero[0].distance, 0.0f);
  const std::vector<VectorHit> unit =
      vector_list(searcher(), "parse config", kAll, ResolvedFilter{}, std::span<const uint64_t>(zero_query));
  ASSERT_EQ(unit.size(), 1u);
  // A query of unit length against the zero vector is at its own squared norm, which is 1 up to
  // rounding.
  EXPECT_NEAR(unit[0].distance, 1.0f, 1e-6f);
}

}  // namespace
}  // namespace tembic
