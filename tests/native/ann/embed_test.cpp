// Node surfaces under both static embedders: the in-place token walk
// against `identifier_tokens` over random Unicode texts, the surface texts
// of a node, the hashed rows against a plain reference built from
// `identifier_tokens`, the learned path's joined text, and
// `embed_node_surface` over every node of a real built generation.
#include "ann/embed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ann/learned_embed.h"
#include "ann/learned_model_writer.h"
#include "ann/token_hash.h"
#include "ann_fixtures.h"
#include "base/identifier_tokens.h"
#include "kernel_level.h"

namespace tembic {
namespace {

using Tokens = std::vector<std::string>;

// Collects the tokens the walk closes.
struct TokenSink {
  // Finished tokens in the order they were closed; order and repeats count in the comparisons.
  Tokens tokens;
  // Bytes of the token being built. The walk hands over single bytes, so a letter outside ASCII
  // arrives in several calls to add.
  std::string open;
  void add(uint8_t b) { open.push_back(static_cast<char>(b)); }
  // An empty token is stored too, so a close without any bytes before it shows up as a mismatch
  // instead of vanishing.
  void close() {
    tokens.push_back(open);
    open.clear();
  }
};

// Runs the walk into a fresh sink. Bytes left open mean the walk ended without closing its last
// token, which the returned list alone would show only as a missing token.
Tokens walked_tokens(std::string_view text) {
  TokenSink sink;
  walk_token_bytes(text, sink);
  EXPECT_TRUE(sink.open.empty()) << "bytes added after the last close";
  return sink.tokens;
}

// The row of `texts` computed plainly: FNV-1a 64 of each token of
// `identifier_tokens`, the two signed increments, then the Euclidean norm in
// double precision.
std::vector<float> reference_row(const std::vector<std::string_view>& texts, std::size_t width) {
  // One accumulator serves all the texts, so a token that occurs in two of them counts twice and
  // the norm is taken once, over the sum.
  std::vector<double> acc(width, 0.0);
  for (const std::string_view text : texts)
    for (const std::string& token : identifier_tokens(text)) {
      uint64_t h = 0xcbf29ce484222325ull;
      // The cast matters where char is signed: a byte of 0x80 or more would otherwise be
      // sign-extended and flip the upper bits of the hash.
      for (const char c : token) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
      // The remainder picks the bucket and bit 32 the sign, set meaning -1.
      acc[h % width] += (h & (uint64_t{1} << 32)) ? -1.0 : 1.0;
      const uint64_t m = h * 0x9e3779b97f4a7c15ull;
      // A rotation left by 31 bits, so the second bucket and sign come from other bits of the
      // product. Both increments may hit one bucket, where they add up or cancel; with a width of
      // 1 they always share it.
      const uint64_t j = (m << 31) | (m >> 33);
      acc[j % width] += (j & (uint64_t{1} << 32)) ? -1.0 : 1.0;
    }
  double norm = 0;
  for (const double x : acc) norm += x * x;
  norm = std::sqrt(norm);
  std::vector<float> row(width);
  // A text without tokens has norm 0 and gives a row of zeros instead of dividing by zero.
  for (std::size_t i = 0; i < width; ++i) row[i] = static_cast<float>(norm > 0 ? acc[i] / norm : 0.0);
  return row;
}

// The length is asserted first, because the loop indexes both rows. A fatal failure here returns
// only from this helper, so the calling test carries on with its next row.
void expect_rows_near(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-6) << what << " bucket " << i;
}

TEST(TokenHash, Table) {
  struct Case {
    const char* text;
    Tokens tokens;
  };
  // Some rules the rows pin down: a run of capitals does not split (htmlparser), digits stay with
  // the letters before them (x2), and a capital after a digit or a small letter starts a token.
  // Capital sigma becomes σ even at the end of a word. An emoji and an ill-formed byte both
  // separate. The last literal is written in two parts so that the hex escape does not take in the
  // letters c and d.
  const Case cases[] = {
      {"HTMLParser", {"htmlparser"}},
      {"getX2Y", {"get", "x2", "y"}},
      {"parseXmlRequest", {"parse", "xml", "request"}},
      {"rev2Beta", {"rev2", "beta"}},
      {"__init__", {"init"}},
      {"::--..//", {}},
      {"", {}},
      {"İx", {"i\u0307x"}},
      {"ΟΔΟΣ", {"οδοσ"}},
      {"fooÄpfel", {"foo", "äpfel"}},
      {"x\U00010400Y", {"x", "\U00010428y"}},  // Deseret, beyond the basic plane
      {"a\U0001F600b", {"a", "b"}},
      {"ab\xFF" "cd", {"ab", "cd"}},
  };
  // The walk and identifier_tokens are each held to the table; the random test below only compares
  // them with each other.
  for (const Case& c : cases) {
    EXPECT_EQ(walked_tokens(c.text), c.tokens) << c.text;
    EXPECT_EQ(identifier_tokens(c.text), c.tokens) << c.text;
  }
}

// Random texts over letters of several scripts in both cases, digits of
// several scripts, combining marks, title-case and caseless letters,
// separators and ill-formed bytes: the walk closes exactly the tokens of
// `identifier_tokens`.
TEST(TokenHash, WalkClosesTheTokensOfIdentifierTokens) {
  // No piece begins with a continuation byte, so the cut-off sequences \xE2\x82 and \xC3 stay
  // ill-formed whatever piece is appended next.
  const std::vector<std::string> pieces = {
      "a", "Z", "q", "K", "0", "7", "_", "-", " ", ".", "/", "\t",
      "ä", "Ä", "ß", "ẞ", "İ", "ı", "Σ", "σ", "ς", "Ж", "ж", "Ω",
      "\u01C5", "\u0301", "\u093F", "\u094D", "क", "ि", "日", "テ",
      "\u0663", "\u00B2", "\u216B", "\u2170", "\uFF21", "\uFF41",
      "\U00010400", "\U00010428", "\U0001E900", "\U0001E922", "\U0001F600", "\U0001D400",
      "\xFF", "\xE2\x82", "\xC3", "\u00A0", "\u2014",
  };
  // A fixed seed gives the engine the same sequence on every run, so a failing text can be met
  // again.
  std::mt19937_64 rng(77031);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 20);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    // The length is drawn once, when the loop starts; a draw of 0 gives the empty text.
    for (int k = length(rng); k > 0; --k) text += pieces[pick(rng)];
    ASSERT_EQ(walked_tokens(text), identifier_tokens(text)) << text;
  }
}

TEST(LexicalHashEmbed, TokenAbcLandsInBuckets75And254) {
  // Case folding and dropped separators reduce all three texts to the single token abc, so they
  // must share one row.
  for (const std::string_view text : {"abc", "ABC", "--abc::"}) {
    const std::vector<float> row = lexical_hash_embed(text, 256);
    ASSERT_EQ(row.size(), 256u);
    for (std::size_t i = 0; i < 256; ++i) {
      // One token adds -1 to two different buckets, so the norm is √2 and both entries become
      // -1/√2, about -0.707.
      const float want = (i == 75 || i == 254) ? -1.0f / std::sqrt(2.0f) : 0.0f;
      EXPECT_NEAR(row[i], want, 1e-6) << text << " bucket " << i;
    }
  }
  // Before normalisation: -1 in each bucket.
  std::vector<float> raw(256, 0.0f);
  // This call adds to the row it is given and does not normalise it, which is why the row starts
  // at zero and why several texts can be gathered in one row.
  hash_text_tokens("abc", raw);
  EXPECT_EQ(raw[75], -1.0f);
  EXPECT_EQ(raw[254], -1.0f);
}

TEST(LexicalHashEmbed, MatchesThePlainReference) {
  for (const KernelLevel level : kAllKernelLevels) {
    // Levels the machine lacks are skipped before anything is forced, so no kernel runs that the
    // processor cannot execute.
    if (!machine_has(level)) continue;
    // The object lives until the end of the iteration, so every embedding below is computed while
    // the level is forced.
    ForcedKernelLevel forced(level);
    for (const std::string_view text :
         {"parseXmlRequest(self, body: bytes) -> Response", "getX2Y HTMLParser rev2Beta", "İstanbul ΟΔΟΣ 日本語テキスト",
          "a a a a b", "::", ""}) {
      // A width of 1 puts all increments in one bucket, and 3 is no power of two, so taking the
      // low bits of the hash would not pass for the remainder.
      for (const uint32_t dim : {1u, 3u, 64u, 256u})
        expect_rows_near(lexical_hash_embed(text, dim), reference_row({text}, dim),
                         std::string(text) + " dim " + std::to_string(dim) + " " + kernel_level_name(level));
    }
  }
  // A width of 0 is tested apart from the reference, which would take a remainder by zero; the
  // embedder has to return an empty row.
  EXPECT_TRUE(lexical_hash_embed("abc", 0).empty());
}

TEST(SurfaceTexts, Table) {
  struct Case {
    const char* name;
    const char* signature;
    const char* path;
    const char* prefix;
    // The expected order is name, name again, signature, last path component. The repeat gives the
    // words of the name double weight.
    std::array<std::string_view, 4> texts;
  };
  // The prefix is cut only from a name that begins with all of it: src stays whole under the
  // prefix src/, while src/ becomes empty. The path is not cut by the prefix, and one ending in a
  // slash has an empty last component.
  const Case cases[] = {
      {"Foo", "", "src/a/b.py", "", {"Foo", "Foo", "", "b.py"}},
      {"src/a/b.py", "", "src/a/b.py", "src/", {"a/b.py", "a/b.py", "", "b.py"}},
      {"render", "def render(self)", "setup.py", "src/", {"render", "render", "def render(self)", "setup.py"}},
      {"pkg", "", "src/pkg/", "", {"pkg", "pkg", "", ""}},
      {"src", "", "", "src/", {"src", "src", "", ""}},
      {"src/", "", "x", "src/", {"", "", "", "x"}},
  };
  for (const Case& c : cases) {
    NodeRecord node;
    node.name = c.name;
    node.signature = c.signature;
    node.path = c.path;
    EXPECT_EQ(node_surface_texts(node, c.prefix), c.texts) << c.name << " " << c.path;
  }
}

// Separators only, in every text: no token, an all-zero row.
TEST(SurfaceTexts, SeparatorsContributeNothing) {
  NodeRecord node;
  node.name = "::__--";
  node.signature = "( ) -> [ ]";
  // The last component of this path is "..", so the fourth text consists of separators as well.
  node.path = "a/..";
  const auto texts = node_surface_texts(node, "");
  std::vector<float> row(256, 0.0f);
  for (const std::string_view t : texts) hash_text_tokens(t, row);
  // Exact comparison is right here: with no token nothing is added, so no rounding can occur.
  EXPECT_EQ(row, std::vector<float>(256, 0.0f));
}

// Builds one generation for the whole suite; its tests only read the graph. The pointer is static
// because suite set-up and tear-down are static functions.
class EmbedNodeSurface : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    built_ = new BuiltGeneration;
    // The sources mix top-level and nested paths, two languages, and a class with a method, so
    // both file nodes and definitions are embedded.
    build_generation(
        {
            {"setup.py", "def install_package(name):\n    return name\n"},
            {"app/models.py", "class BlogPost:\n    def renderTitle(self, HTMLParser):\n        return self.title\n"},
            {"app/deep/util.py", "def slug_text(text):\n    return text.lower()\n"},
            {"web/view.ts", "export function renderView(root: string): string {\n  return root;\n}\n"},
        },
        *built_);
  }
  static void TearDownTestSuite() {
    delete built_;
    // Cleared after the delete, so no dangling pointer remains once the suite is done.
    built_ = nullptr;
  }
  static BuiltGeneration* built_;
};
// The object is created in the suite set-up and not here, so nothing is built during static
// initialisation.
BuiltGeneration* EmbedNodeSurface::built_ = nullptr;

// A hashed model without grams whose terms have one-hot rows, loaded from a
// file in `tree`.
std::shared_ptr<const LearnedModel> one_hot_model(const TempTree& tree, const std::vector<std::string>& terms) {
  // The dimension equals the number of terms and term i has its 1 in column i, so each column of
  // an embedded row shows the share of one term. The terms should be distinct for that to hold.
  LearnedModelSpec spec;
  spec.dim = static_cast<uint32_t>(terms.size());
  spec.mode = GramMode::Hashed;
  for (uint32_t i = 0; i < terms.size(); ++i) {
    std::vector<float> row(terms.size(), 0.0f);
    row[i] = 1.0f;
    spec.terms.push_back({terms[i], row});
  }
  // The mean needs one entry per dimension; zeros keep it from shifting the one-hot columns.
  spec.mean.assign(terms.size(), 0.0f);
  const std::vector<uint8_t> bytes = learned_model_bytes(spec);
  tree.write("ann.model.bin", std::string(bytes.begin(), bytes.end()));
  auto model = load_learned_model(tree / "ann.model.bin");
  // The message is evaluated only when the expectation fails, so error() is not called on a loaded
  // model.
  EXPECT_TRUE(model) << model.error().message;
  return std::make_shared<const LearnedModel>(std::move(*model));
}

std::vector<float> learned_row(const LearnedModel& m, std::string_view text, size_t width) {
  // The row is filled with 9 so that an entry the embedder failed to overwrite stands out; the
  // tests below do the same.
  std::vector<float> row(width, 9.0f);
  learned_embed(m, text, row);
  return row;
}

TEST(LearnedSurface, JoinsTheFourTextsWithSingleSpaces) {
  TempTree tree;
  // Joined without spaces the texts would give foofoob and py instead.
  const StaticEmbedder embedder = Learned{one_hot_model(tree, {"foo", "b", "py", "foofoob", "foob"})};
  // This refers to the model owned by `embedder`, which therefore has to outlive it.
  const LearnedModel& m = *std::get<Learned>(embedder).model;
  EXPECT_EQ(static_embedder_width(embedder), 5u);
  EXPECT_EQ(static_embedder_width(StaticEmbedder(LexicalHashing{})), 256u);
  NodeRecord node;
  node.name = "Foo";
  node.path = "src/a/b.py";
  std::vector<float> row(5, 9.0f);
  embed_node_record(node, embedder, row, "");
  // The signature is empty, yet its place in the join remains, hence two spaces in a row before
  // b.py.
  EXPECT_EQ(row, learned_row(m, "Foo Foo  b.py", 5));
  // foo twice, b and py once each, all of weight 2, over four words.
  const float third = static_cast<float>(1 / std::sqrt(6.0));
  // The counts 2, 1 and 1 have norm √6, giving about 0.816, 0.408 and 0.408. The common weight
  // cancels in the normalisation, and the two run-together terms stay at 0.
  expect_rows_near(row, {2 * third, third, third, 0, 0}, "Foo in src/a/b.py");
  // The prefix is cut from the name before the join.
  node.name = "pkg.Foo";
  // With its prefix removed, pkg.Foo leaves Foo, so the row must equal the earlier one exactly.
  std::vector<float> cut(5, 9.0f);
  embed_node_record(node, embedder, cut, "pkg.");
  EXPECT_EQ(cut, row);
}

TEST_F(EmbedNodeSurface, LearnedRowsEmbedTheJoinedSurface) {
  ASSERT_FALSE(HasFatalFailure());
  const KnowledgeGraph& g = built_->graph;
  TempTree tree;
  std::vector<std::string> terms;
  // The limit is tested between nodes only, so a name of several words can take the list past 24.
  // Everything below therefore uses terms.size() and not 24.
  for (uint64_t id = 0; id < g.node_count && terms.size() < 24; ++id)
    for (const std::string& word : identifier_tokens(node_row(g, id)->name))
      if (std::find(terms.begin(), terms.end(), word) == terms.end()) terms.push_back(word);
  const StaticEmbedder embedder = Learned{one_hot_model(tree, terms)};
  const LearnedModel& m = *std::get<Learned>(embedder).model;
  uint64_t nonzero = 0;
  for (uint64_t id = 0; id < g.node_count; ++id) {
    const auto node = node_row(g, id);
    ASSERT_TRUE(node) << id;
    const auto texts = node_surface_texts(*node, "");
    const std::string joined =
        std::string(texts[0]) + " " + std::string(texts[1]) + " " + std::string(texts[2]) + " " + std::string(texts[3]);
    std::vector<float> row(terms.size(), 9.0f);
    // The graph route must agree bit for bit with embedding the joined text directly, since both
    // end in the same computation.
    embed_node_surface(g, embedder, id, row, "");
    EXPECT_EQ(row, learned_row(m, joined, terms.size())) << node->name;
    nonzero += row != std::vector<float>(terms.size(), 0.0f);
  }
  // Two rows of zeros would also be equal, so this makes sure that enough nodes really matched a
  // term.
  EXPECT_GT(nonzero, 4u);
  std::vector<float> outside(terms.size(), 9.0f);
  // Ids run from 0, so node_count is the first one outside the store; the 9s must be overwritten
  // with zeros.
  embed_node_surface(g, embedder, g.node_count, outside, "");
  EXPECT_EQ(outside, std::vector<float>(terms.size(), 0.0f));
}

TEST_F(EmbedNodeSurface, EveryNodeMatchesTheReferenceOfItsSurface) {
  ASSERT_FALSE(HasFatalFailure());
  const KnowledgeGraph& g = built_->graph;
  // Four files are built, so a count above four leaves room for definitions beside the file nodes.
  ASSERT_GT(g.node_count, 4u);
  const StaticEmbedder embedder = LexicalHashing{};
  bool saw_cut_name = false;
  // File nodes are named by their path: the common directory prefix cuts
  // their names, never those of definitions.
  const std::string root = built_->src + "/";
  // The closing slash belongs to the prefix, so a file under it keeps a name such as models.py
  // with no slash in front. Both strings are declared outside the loop because the views in it
  // point into them.
  const std::string app = built_->src + "/app/";
  for (const std::string_view prefix : {std::string_view(), std::string_view(root), std::string_view(app)}) {
    for (uint64_t id = 0; id < g.node_count; ++id) {
      const auto node = node_row(g, id);
      ASSERT_TRUE(node) << id;
      std::string_view name = node->name;
      // The cut and the last path component are worked out here again instead of through
      // node_surface_texts, so a mistake there cannot hide in both sides of the comparison.
      if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
      // Records that a non-empty prefix shortened at least one name; otherwise the prefix rounds
      // could pass without any cut.
      saw_cut_name |= !prefix.empty() && name.size() < node->name.size();
      const std::string_view path = node->path;
      const std::size_t slash = path.find_last_of('/');
      const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
      std::vector<float> row(256, 9.0f);
      embed_node_surface(g, embedder, id, row, prefix);
      // The name is listed twice, as in the surface texts, so its tokens count double against
      // those of the signature and the file name.
      expect_rows_near(row, reference_row({name, name, node->signature, base}, 256),
                       std::string(node->name) + " prefix " + std::string(prefix));
    }
  }
  EXPECT_TRUE(saw_cut_name) << "no node name began with the prefix";
}

TEST_F(EmbedNodeSurface, IdOutsideTheStoreGivesZeros) {
  ASSERT_FALSE(HasFatalFailure());
  const KnowledgeGraph& g = built_->graph;
  // UINT64_MAX is included because adding 1 to it wraps to 0, which would make a bounds test
  // written as id + 1 <= node_count accept it.
  for (const uint64_t id : {g.node_count, g.node_count + 1, UINT64_MAX}) {
    std::vector<float> row(256, 9.0f);
    embed_node_surface(g, LexicalHashing{}, id, row, "");
    EXPECT_EQ(row, std::vector<float>(256, 0.0f)) << id;
  }
}

}  // namespace
}  // namespace tembic
