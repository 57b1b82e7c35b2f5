// The dense rerank on a built generation served by the tiny encoder: the
// order it gives (entry 0 kept, similarity, ties, unreadable nodes), what it
// sends through the forward pass (counted by the test hook) and what it
// leaves in the rerank cache, a failing forward pass, and eight threads
// sharing one cache.
#include "index/search/dense_rerank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ann/encoder/embed_text.h"
#include "ann/encoder/encoder_forward.h"
#include "ann/encoder/tiny_encoder_dir.h"
#include "ann/encoder/wordpiece_tokenizer.h"
#include "base/atomic_file.h"
#include "index/search/ranked_search.h"
#include "index/search/search_fixtures.h"
#include "index/search/search_hit.h"
#include "index/search/searcher.h"
#include "index/search/single_query.h"
#include "index/test_hooks.h"
#include "scoped_env.h"
#include "watchdog.h"

namespace tembic {
namespace {

// The sequences of every forward pass the rerank ran while a Passes lived.
class Passes {
 public:
  // Batches left by an earlier Passes are cleared before the hook goes in, so the clearing cannot
  // drop a pass of this one.
  Passes() {
    std::lock_guard guard(mu_);
    batches_.clear();
    set_rerank_forward_test_hook(&Passes::record);
  }
  // The hook is one global slot, so only one Passes may live at a time: the first to be destroyed
  // would end the recording for both.
  ~Passes() { set_rerank_forward_test_hook(nullptr); }
  Passes(const Passes&) = delete;
  Passes& operator=(const Passes&) = delete;

  // Indexed by pass, then sequence, then token. The batches are moved out, so a second call gives
  // only the passes made since the first.
  std::vector<std::vector<std::vector<uint32_t>>> take() {
    std::lock_guard guard(mu_);
    return std::exchange(batches_, {});
  }

 private:
  // The hook takes a plain function, so this is static and so is the state it fills. The sequences
  // are copied because the span only borrows them for the call.
  static void record(std::span<const std::vector<uint32_t>> batch) {
    std::lock_guard guard(mu_);
    batches_.emplace_back(batch.begin(), batch.end());
  }
  static inline std::mutex mu_;
  static inline std::vector<std::vector<std::vector<uint32_t>>> batches_;
};

// Names made of the tiny vocabulary's words, and one signature longer than
// the position budget.
const SourceFiles& rerank_tree() {
  static const SourceFiles files = {
      {"app/parser.py",
       "def find_parser():\n    pass\n\ndef graph_index(code, query):\n    pass\n\ndef the_code():\n    pass\n"},
      {"app/index.py",
       "def query_graph():\n    pass\n\n"
       "def find_the_parser(code, query, parser, index, graph, find, the, relevant, searching):\n    pass\n\n"
       "def zebra():\n    pass\n"},
  };
  return files;
}

// The tiny tokenizer with one word more than the weights have rows for.
std::string tokenizer_beyond_the_table() {
  json vocab = json::object();
  for (std::size_t i = 0; i < kWords.size(); ++i) vocab[kWords[i]] = i;
  // Ids follow the position in the word list, so the last word with a weight row has id size - 1
  // and this one is the first past the table.
  vocab["zebra"] = kWords.size();
  return json{{"normalizer", {{"type", "BertNormalizer"}}},
              {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
              {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"vocab", vocab}}}}
      .dump();
}

class DenseRerank : public ::testing::Test {
 protected:
  // One build serves the whole suite. Tests read its graph for ids and open copies of its index,
  // so nothing a test does to an index reaches the next test.
  static void SetUpTestSuite() {
    built_ = new BuiltGeneration();
    build_generation(rerank_tree(), *built_);
  }
  static void TearDownTestSuite() {
    delete built_;
    built_ = nullptr;
  }
  void SetUp() override {
    // The build ran before any test and returns no result, so a failed one shows here as an empty
    // directory, before a test reads its graph.
    ASSERT_FALSE(built_->dir.empty()) << "the rerank tree did not build";
    write_small_dir(model_, small_config(), small_weights());
  }

  // A copy of the built index opened with the tiny encoder, or the one in
  // `model` (`encoder` false: with none), the user's home empty.
  std::shared_ptr<const Searcher> open(bool encoder = true, const TempTree* model = nullptr) {
    // The counter gives each call its own directory, so two Searchers opened in one test share
    // neither files nor cache.
    const std::string index = root_ / ("index" + std::to_string(copies_++));
    copy_tree(built_->index_dir, index);
    if (encoder) {
      // The encoder is found through this file in the index directory, so it must be written
      // before the index is loaded.
      EXPECT_TRUE(write_file_atomic(path_join(index, "encoder.dir"), (model ? *model : model_).root() + "\n"));
    }
    auto s = load_search_index(current_generation_dir(index), index);
    EXPECT_TRUE(s);
    if (!s) return nullptr;
    // Without this check an encoder that failed to load would go unnoticed wherever the expected
    // list equals the fused one.
    EXPECT_EQ((*s)->dense.encoder != nullptr, encoder) << (*s)->dense.encoder_status.value_or("");
    return std::move(*s);
  }

  // Scans the ids in order and returns the first node of that name, so names looked up here have
  // to be unique in the tree. An unknown name fails the test but still returns 0, as a fatal
  // assertion cannot be used in a function with a result.
  static uint64_t id_of(const std::string& name) {
    for (uint64_t id = 0; id < built_->graph.node_count; ++id) {
      auto row = node_row(built_->graph, id);
      if (row && row->name == name) return id;
    }
    ADD_FAILURE() << "no node " << name;
    return 0;
  }

  static inline BuiltGeneration* built_ = nullptr;
  TempTree root_, model_, home_;
  // Declared after home_, since members are initialised in declaration order and this one reads
  // the directory's path.
  ScopedEnv home_env_{"TEMBIC_HOME", home_.root().c_str()};
  int copies_ = 0;
};

// A fused list of `ids` in that order, each with its own score and ranks.
std::vector<FusedHit> fused_of(const std::vector<uint64_t>& ids) {
  // Scores fall as 1/61, 1/63, 1/65, and the first rank is the position, so no two entries carry
  // the same values. That lets expect_same_entries notice fields that were swapped between
  // entries.
  std::vector<FusedHit> out;
  for (size_t i = 0; i < ids.size(); ++i)
    out.push_back({ids[i],
                   1.0f / static_cast<float>(61 + 2 * i),
                   {i, std::nullopt, i % 2 ? std::optional<uint64_t>(0) : std::nullopt}});
  return out;
}

std::vector<uint64_t> ids_of(const std::vector<FusedHit>& hits) {
  std::vector<uint64_t> out;
  for (const FusedHit& h : hits) out.push_back(h.id);
  return out;
}

// Every returned entry is one of `in`, unchanged: the order is all that
// moves.
void expect_same_entries(const std::vector<FusedHit>& in, const std::vector<FusedHit>& out) {
  ASSERT_EQ(out.size(), in.size());
  // Entries are looked up by id, so the position is free to change while score and ranks must
  // match. An id that was not in the input makes at() throw.
  std::map<uint64_t, FusedHit> by_id;
  for (const FusedHit& h : in) by_id.emplace(h.id, h);
  for (const FusedHit& h : out) EXPECT_EQ(h, by_id.at(h.id)) << h.id;
  if (!in.empty()) {
    EXPECT_EQ(out.front().id, in.front().id) << "entry 0 keeps its place";
  }
}

// Fills the queue and the map together under the lock, as the cache needs both to hold the same
// ids. Give each id once: a repeat would be queued twice, while emplace would keep the first
// embedding.
void put_cached(const Searcher& s, uint64_t id, std::vector<float> embedding) {
  RerankCache& cache = s.dense.embedding_cache;
  std::lock_guard guard(cache.lock);
  cache.order.push_back(id);
  cache.embeddings.emplace(id, std::move(embedding));
}

// The ids are copied while the lock is held, oldest insertion first, so the caller can compare
// them after it is released.
std::vector<uint64_t> cached_order(const Searcher& s) {
  RerankCache& cache = s.dense.embedding_cache;
  std::lock_guard guard(cache.lock);
  return {cache.order.begin(), cache.order.end()};
}

TEST(RerankCandidateText, Table) {
  struct Case {
    const char* name;
    std::string node_name, signature, path, text;
  };
  // The text is name, space, signature, space, then what follows the last slash of the path. Both
  // spaces stay when a part is empty: "pkg", "" and "src/pkg/" give "pkg" and two spaces.
  const std::vector<Case> cases = {
      {"name, signature and file name", "open", "def open(path)", "src/io/files.py", "open def open(path) files.py"},
      {"an empty signature gives two spaces", "open", "", "src/io/files.py", "open  files.py"},
      {"a/b/c.rs gives c.rs", "run", "fn run()", "a/b/c.rs", "run fn run() c.rs"},
      {"a path without a slash is the file name", "run", "fn run()", "main.rs", "run fn run() main.rs"},
      {"only a slash separates", "run", "", "a\\b.rs", "run  a\\b.rs"},
      {"a path ending in a slash has an empty file name", "pkg", "", "src/pkg/", "pkg  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeRecord node;
    node.name = c.node_name;
    node.signature = c.signature;
    node.path = c.path;
    EXPECT_EQ(rerank_candidate_text(node), c.text);
  }
}

TEST_F(DenseRerank, Table) {
  Watchdog dog("the rerank table");
  const uint64_t a = id_of("find_parser"), b = id_of("graph_index"), c = id_of("the_code"), d = id_of("query_graph"),
                 e = id_of("find_the_parser");
  // Ids at or past node_count have no row. The larger one stands first in the fused list below, so
  // sorting by id would give a different result from keeping the fused order.
  const uint64_t missing = built_->graph.node_count + 5, missing2 = built_->graph.node_count + 9;
  const std::string query = "find the parser";
  // With this unit vector the similarity is just the first component of an embedding: {0.5, 0.5,
  // 0, 0} scores 0.5.
  const std::vector<float> q = {1, 0, 0, 0};
  struct Case {
    const char* name;
    bool encoder = true;
    std::vector<uint64_t> fused;
    // Embeddings put in the cache first, in this order.
    std::vector<std::pair<uint64_t, std::vector<float>>> cached;
    // The query vector: none, `q`, or the encoder's embedding of `query`.
    enum { None, Fixed, Embedded } query_vector = None;
    int reranks = 1;  // the same call repeated on the same Searcher
    std::vector<uint64_t> order;  // empty: the order is checked by `check`
    // The batch size of each forward pass over all reranks.
    std::vector<size_t> passes;
    // Gets the Searcher after the last rerank and the recorded passes; null where order and batch
    // sizes say enough.
    std::function<void(const Searcher&, const std::vector<std::vector<std::vector<uint32_t>>>&)> check;
  };
  // In the tie case b and c both score 0.5 and d scores 0.25, so fused a, d, c, b becomes a, c, b,
  // d: c stays ahead of b because it was ahead before. Entry a has no cached embedding there and
  // no pass runs, which shows that entry 0 is not encoded at all.
  const std::vector<Case> cases = {
      {"one entry comes back without a call", true, {b}, {}, Case::None, 1, {b}, {}, nullptr},
      {"an index without encoder comes back unchanged", false, {a, b, c, d}, {}, Case::None, 1, {a, b, c, d}, {},
       nullptr},
      {"entry 0 stays first even when least similar",
       true,
       {a, b, c},
       {{a, {-1, 0, 0, 0}}, {b, {0.5f, 0, 0, 0}}, {c, {0.9f, 0, 0, 0}}},
       Case::Fixed,
       1,
       {a, c, b},
       {},
       nullptr},
      {"equal similarities keep the fused order",
       true,
       {a, d, c, b},
       {{b, {0.5f, 0, 0, 0}}, {c, {0.5f, 0.5f, 0, 0}}, {d, {0.25f, 0, 0, 0}}},
       Case::Fixed,
       1,
       {a, c, b, d},
       {},
       nullptr},
      {"candidates without a node row end last in fused order, behind negative similarity",
       true,
       {a, missing2, b, missing, c},
       {{b, {-0.75f, 0, 0, 0}}, {c, {-0.5f, 0, 0, 0}}},
       Case::Fixed,
       1,
       {a, c, b, missing2, missing},
       {},
       [&](const Searcher& s, const auto&) {
         EXPECT_EQ(cached_order(s), (std::vector<uint64_t>{b, c})) << "nothing cached for an unreadable node";
       }},
      {"with a query vector a second rerank encodes nothing",
       true,
       {a, b, c, d},
       {},
       Case::Embedded,
       2,
       {},
       {3},
       [&](const Searcher& s, const auto& batches) {
         // Candidates enter the cache in fused order, and a is absent because entry 0 is not
         // scored.
         EXPECT_EQ(cached_order(s), (std::vector<uint64_t>{b, c, d}));
         const EncoderModel& model = *s.dense.encoder;
         ASSERT_EQ(batches.size(), 1u);
         for (size_t i = 0; i < 3; ++i) {
           // The sequences are rebuilt here from the node rows, so the pass must have received the
           // i-th candidate's text, cut to the budget, at place i.
           const NodeRecord node = *node_row(s.graph, std::vector<uint64_t>{b, c, d}[i]);
           std::vector<uint32_t> ids = wordpiece_encode(model.tokenizer, rerank_candidate_text(node));
           fit_position_budget(ids, model.config.max_trained_positions);
           EXPECT_EQ(batches[0][i], ids);
         }
       }},
      {"without a query vector a second rerank encodes only the prompt",
       true,
       {a, b, c, d},
       {},
       Case::None,
       2,
       {},
       {4, 1},
       [&](const Searcher& s, const auto& batches) {
         const EncoderModel& model = *s.dense.encoder;
         // The prompt is the instruction followed by the query, and it goes first in the batch.
         // The first pass holds it with b, c and d, which makes 4. The second holds it alone,
         // because candidates are cached and the query is not.
         std::vector<uint32_t> prompt = wordpiece_encode(model.tokenizer, std::string(kQueryInstruction) + query);
         fit_position_budget(prompt, model.config.max_trained_positions);
         ASSERT_EQ(batches.size(), 2u);
         EXPECT_EQ(batches[0][0], prompt);
         EXPECT_EQ(batches[1][0], prompt);
       }},
      {"every sequence is cut to the budget keeping the separator",
       true,
       {a, e, b},
       {},
       Case::None,
       1,
       {},
       {3},
       [&](const Searcher& s, const auto& batches) {
         const EncoderModel& model = *s.dense.encoder;
         ASSERT_EQ(batches.size(), 1u);
         const std::vector<uint32_t> whole =
             wordpiece_encode(model.tokenizer, rerank_candidate_text(*node_row(s.graph, e)));
         // Makes sure the text really is too long; otherwise the length checks below would pass
         // without any cutting.
         ASSERT_GT(whole.size(), model.config.max_trained_positions);
         for (const std::vector<uint32_t>& seq : batches[0]) {
           EXPECT_LE(seq.size(), model.config.max_trained_positions);
           EXPECT_EQ(seq.front(), model.tokenizer.cls_id);
           EXPECT_EQ(seq.back(), model.tokenizer.sep_id);
         }
         // Sequence 0 is the prompt, so e, the first candidate, is sequence 1.
         EXPECT_EQ(batches[0][1].size(), model.config.max_trained_positions);
         // For a budget of n tokens, the first n - 1 are those of the whole text and the last
         // place goes to the separator.
         EXPECT_TRUE(std::equal(batches[0][1].begin(), batches[0][1].end() - 1, whole.begin()));
       }},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    // A new Searcher for each case starts with an empty cache, so the cached order and the pass
    // counts depend on that case alone.
    std::shared_ptr<const Searcher> s = open(cs.encoder);
    ASSERT_TRUE(s);
    for (const auto& [id, embedding] : cs.cached) put_cached(*s, id, embedding);
    std::optional<std::vector<float>> vector;
    if (cs.query_vector == Case::Fixed) vector = q;
    if (cs.query_vector == Case::Embedded) {
      auto embedded = embed_text(*s->dense.encoder, query);
      ASSERT_TRUE(embedded) << embedded.error().message;
      vector = *embedded;
    }
    const std::vector<FusedHit> in = fused_of(cs.fused);
    // Recording starts after the cache is filled and the query embedded, and covers all repeats of
    // the rerank.
    Passes passes;
    std::vector<std::vector<FusedHit>> outs;
    for (int r = 0; r < cs.reranks; ++r) outs.push_back(dense_rerank(*s, query, in, vector));
    const auto batches = passes.take();
    std::vector<size_t> sizes;
    for (const auto& batch : batches) sizes.push_back(batch.size());
    EXPECT_EQ(sizes, cs.passes);
    for (const std::vector<FusedHit>& out : outs) {
      expect_same_entries(in, out);
      if (!cs.order.empty()) {
        EXPECT_EQ(ids_of(out), cs.order);
      }
      // Compares whole entries, scores and ranks included, not just the ids.
      EXPECT_EQ(out, outs.front()) << "a warm rerank gives the cold order";
    }
    if (cs.check) cs.check(*s, batches);
  }
}

// The order a cold rerank gives without a query vector equals the one it
// gives with embed_text's vector, and both follow the dot products of the
// candidate texts' embeddings, each taken alone through the forward pass.
TEST_F(DenseRerank, OrderFollowsTheEmbeddingsOfTheCandidateTexts) {
  const std::vector<uint64_t> ids = {id_of("query_graph"), id_of("find_parser"), id_of("graph_index"),
                                     id_of("the_code"), id_of("find_the_parser"), id_of("zebra")};
  for (const char* query : {"find the parser", "graph index", "code"}) {
    SCOPED_TRACE(query);
    // Two Searchers, because a rerank fills the cache: sharing one would leave the second call
    // nothing cold to do.
    std::shared_ptr<const Searcher> cold = open(), embedded = open();
    ASSERT_TRUE(cold && embedded);
    const EncoderModel& model = *cold->dense.encoder;
    auto q = embed_text(model, query);
    ASSERT_TRUE(q);
    auto weights = bind_encoder_weights(model);
    ASSERT_TRUE(weights);
    std::vector<std::pair<double, size_t>> scored;
    for (size_t i = 1; i < ids.size(); ++i) {
      // Each text goes through the pass in a batch of one. An equal order then also shows that
      // batching texts of different lengths does not change the ranking.
      std::vector<std::vector<uint32_t>> one = {
          wordpiece_encode(model.tokenizer, rerank_candidate_text(*node_row(cold->graph, ids[i])))};
      fit_position_budget(one[0], model.config.max_trained_positions);
      auto rows = encoder_forward(*weights, one);
      ASSERT_TRUE(rows);
      normalize_embedding((*rows)[0]);
      double dot = 0;
      for (size_t j = 0; j < q->size(); ++j) dot += static_cast<double>((*rows)[0][j]) * (*q)[j];
      // The negated similarity lets an ascending sort put the most similar first and break ties by
      // fused position: 0.9 at places 2 and 1 sorts as (-0.9, 1), (-0.9, 2).
      scored.push_back({-dot, i});
    }
    std::sort(scored.begin(), scored.end());
    // The first id leads whatever its similarity, which is why the scoring loop starts at 1.
    std::vector<uint64_t> want = {ids[0]};
    for (const auto& [neg, i] : scored) want.push_back(ids[i]);
    const std::vector<FusedHit> in = fused_of(ids);
    EXPECT_EQ(ids_of(dense_rerank(*cold, query, in, std::nullopt)), want);
    EXPECT_EQ(ids_of(dense_rerank(*embedded, query, in, *q)), want);
    // Must come after the first call on the same Searcher, which cached the candidates; only the
    // prompt is left to encode.
    EXPECT_EQ(ids_of(dense_rerank(*cold, query, in, std::nullopt)), want) << "warm";
  }
}

TEST_F(DenseRerank, AFullCacheEvictsTheFirstInsertedEvenWhenThisSearchReadIt) {
  std::shared_ptr<const Searcher> s = open();
  ASSERT_TRUE(s);
  const uint64_t a = id_of("find_parser"), b = id_of("graph_index"), c = id_of("the_code");
  // b first, then fillers that no search names, up to the capacity.
  put_cached(*s, b, {1, 0, 0, 0});
  // Starting at 1 counts b as the first entry, so the cache is exactly full and one more insertion
  // has to evict. The filler ids lie far above those of the small tree.
  for (uint64_t i = 1; i < kRerankCacheCapacity; ++i) put_cached(*s, 1'000'000 + i, {0, 1, 0, 0});
  Passes passes;
  // b is read from the cache while c has to be encoded, and inserting c pushes out b, the oldest
  // entry. b must still score 1 with the embedding read earlier, which puts it ahead of c.
  const std::vector<FusedHit> in = fused_of({a, c, b});
  const std::vector<FusedHit> out = dense_rerank(*s, "x", in, std::vector<float>{1, 0, 0, 0});
  EXPECT_EQ(passes.take().size(), 1u) << "c is encoded";
  EXPECT_EQ(ids_of(out), (std::vector<uint64_t>{a, b, c})) << "b scored with the embedding it read";
  const std::vector<uint64_t> order = cached_order(*s);
  ASSERT_EQ(order.size(), kRerankCacheCapacity);
  // With b gone the oldest entry is the first filler, 1'000'000 + 1. Had reading b moved it to the
  // back, this filler would have been evicted instead.
  EXPECT_EQ(order.front(), 1'000'001u);
  EXPECT_EQ(order.back(), c);
  RerankCache& cache = s->dense.embedding_cache;
  // cached_order has released the lock by now, so it can be taken again for the direct look at the
  // map.
  std::lock_guard guard(cache.lock);
  EXPECT_FALSE(cache.embeddings.contains(b));
  EXPECT_EQ(cache.embeddings.size(), kRerankCacheCapacity);
}

TEST(RerankCache, ACachedEmbeddingIsNeverReplacedAndAHitDoesNotMoveIt) {
  RerankCache cache;
  EmbeddingMap local;
  const std::vector<uint64_t> ids = {7, 8};
  // Caches 7 with {1} and 8 with {2}; the rows also go into the caller's own map.
  insert_embeddings(cache, ids, std::vector<std::vector<float>>{{1}, {2}}, local);
  // Another search read 7, then inserted its own rows for 7 and 9.
  EXPECT_EQ(cached_embeddings(cache, std::vector<uint64_t>{7, 5}), (EmbeddingMap{{7, {1}}}));
  EmbeddingMap other;
  // 7 is already cached, so the cache keeps {1} and adds only 9, while this search's own map gets
  // {70} and {90}.
  insert_embeddings(cache, std::vector<uint64_t>{7, 9}, std::vector<std::vector<float>>{{70}, {90}}, other);
  EXPECT_EQ(other, (EmbeddingMap{{7, {70}}, {9, {90}}})) << "the search's own rows are what it scores";
  EXPECT_EQ(cache.embeddings, (EmbeddingMap{{7, {1}}, {8, {2}}, {9, {90}}}));
  // 7 is still at the front and queued once, after a hit and a second insertion.
  EXPECT_EQ(std::vector<uint64_t>(cache.order.begin(), cache.order.end()), (std::vector<uint64_t>{7, 8, 9}));
}

TEST_F(DenseRerank, AFailingForwardPassGivesTheListBackAndCachesNothing) {
  TempTree model;
  write_small_dir(model, small_config(), small_weights());
  // Written after write_small_dir so that it replaces the tokenizer there, while config and
  // weights stay as they were.
  model.write("tokenizer.json", tokenizer_beyond_the_table());
  std::shared_ptr<const Searcher> s = open(true, &model);
  ASSERT_TRUE(s);
  // "zebra" has an id past the embedding table, so the one pass fails.
  const std::vector<FusedHit> in =
      fused_of({id_of("find_parser"), id_of("the_code"), id_of("zebra"), id_of("graph_index")});
  // Without a vector the failing batch also carries the prompt; with one it holds candidates only.
  for (bool with_vector : {false, true}) {
    SCOPED_TRACE(with_vector);
    Passes passes;
    std::optional<std::vector<float>> vector;
    // The vector has the model's width, so the failure comes from the pass and not from a query of
    // the wrong length.
    if (with_vector) vector = std::vector<float>(kSmallD, 0.1f);
    EXPECT_EQ(dense_rerank(*s, "find", in, vector), in);
    // One bad sequence fails the whole batch, and its other candidates are not cached either. The
    // second round therefore runs a pass again on the same Searcher.
    EXPECT_EQ(passes.take().size(), 1u);
    EXPECT_TRUE(cached_order(*s).empty());
  }
}

TEST_F(DenseRerank, RankedSearchGivesTheRerankedOrderOnlyWithAnEncoder) {
  for (bool encoder : {false, true}) {
    SCOPED_TRACE(encoder);
    std::shared_ptr<const Searcher> s = open(encoder);
    ASSERT_TRUE(s);
    auto ranked = run_index_search_ranked(*s, "find the parser", 10, SearchFilter{});
    ASSERT_TRUE(ranked) << ranked.error().message;
    // Without an encoder the reranked list is absent, not merely equal to the fused one.
    ASSERT_EQ(ranked->reranked.has_value(), encoder);
    if (!encoder) continue;
    // The expected list is built from the same steps: fuse with the same limit and filter, rerank,
    // then collect the hits. The search before has already warmed the cache, which does not change
    // the order.
    auto fused = fuse_free_text(*s, "find the parser", 10, SearchFilter{});
    ASSERT_TRUE(fused);
    const std::vector<SearchHit> want =
        collect_search_hits(s->graph, dense_rerank(*s, "find the parser", fused->fused, std::nullopt), std::nullopt);
    ASSERT_EQ(ranked->reranked->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*ranked->reranked)[i].node.id, want[i].node.id) << i;
  }
}

// Eight threads rerank overlapping slices of more nodes than the cache
// holds on one Searcher while a ninth checks the cache between their
// insertions: never more than the capacity, its queue and map the same ids.
TEST(DenseRerankThreads, EightThreadsShareOneCache) {
  Watchdog dog("eight threads reranking", std::chrono::seconds(600));
  constexpr int kFunctions = 4600;
  // Names of three of the tiny vocabulary's words, so that their
  // embeddings differ.
  const std::vector<std::string> words = {"find", "the", "parser", "index", "graph", "code",
                                          "query", "relevant", "searching", "this", "for", "represent"};
  SourceFiles files;
  for (int f = 0; f < 4; ++f) {
    std::string text;
    // Each file takes 1150 functions. The words are the base-12 digits of i, and since 12^3 = 1728
    // triples repeat before 4600, the number at the end keeps names distinct: i = 1000 gives
    // graph_represent_query_1000.
    for (int i = f * kFunctions / 4; i < (f + 1) * kFunctions / 4; ++i)
      text += "def " + words[i % 12] + "_" + words[i / 12 % 12] + "_" + words[i / 144 % 12] + "_" + std::to_string(i) +
              "():\n    pass\n";
    files.push_back({"pkg/m" + std::to_string(f) + ".py", text});
  }
  BuiltGeneration built;
  ASSERT_NO_FATAL_FAILURE(build_generation(files, built));
  // The cache can only overflow if there are clearly more nodes than places, so the test stops
  // here if the build gave too few.
  ASSERT_GT(built.graph.node_count, kRerankCacheCapacity + 400);
  TempTree model, home;
  ScopedEnv home_env("TEMBIC_HOME", home.root().c_str());
  write_small_dir(model, small_config(), small_weights());
  ASSERT_TRUE(write_file_atomic(path_join(built.index_dir, "encoder.dir"), model.root()));
  auto opened = load_search_index(built.dir, built.index_dir);
  ASSERT_TRUE(opened && (*opened)->dense.encoder);
  const Searcher& s = **opened;
  auto q = embed_text(*s.dense.encoder, "find");
  ASSERT_TRUE(q);

  std::atomic<bool> done{false};
  // Needs no lock of its own: the checker thread alone writes it until it is joined, and the main
  // thread uses it only after that.
  std::vector<std::string> faults;
  // Takes the cache's lock for the whole look, so it sees the state between two insertions and not
  // the middle of one. A set smaller than the queue means an id was queued twice.
  auto check_cache = [&] {
    RerankCache& cache = s.dense.embedding_cache;
    std::lock_guard guard(cache.lock);
    if (cache.order.size() > kRerankCacheCapacity) faults.push_back("size " + std::to_string(cache.order.size()));
    const std::set<uint64_t> queued(cache.order.begin(), cache.order.end());
    if (queued.size() != cache.order.size()) faults.push_back("an id queued twice");
    std::set<uint64_t> keys;
    for (const auto& [id, row] : cache.embeddings) keys.insert(id);
    if (keys != queued) faults.push_back("queue and map differ");
  };
  std::thread checker([&] {
    while (!done.load() && faults.empty()) {
      check_cache();
      std::this_thread::yield();
    }
  });
  const uint64_t n = built.graph.node_count;
  std::vector<std::thread> threads;
  // One int for each thread, so the threads write to separate elements and need no lock.
  std::vector<int> reordered(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t round = 0; round < 6; ++round) {
        // Slices of 200 ids that overlap between threads and walk the graph.
        const uint64_t start = (round * 8 + static_cast<uint64_t>(t)) * 97 % (n - 200);
        std::vector<uint64_t> ids(200);
        for (uint64_t i = 0; i < 200; ++i) ids[i] = start + i;
        const std::vector<FusedHit> in = fused_of(ids);
        const std::vector<FusedHit> out = dense_rerank(s, "find", in, *q);
        // A rerank that gave up would return the list unchanged, so only a changed order with
        // entry 0 in place counts as done.
        if (out.size() == in.size() && out.front() == in.front() && out != in) ++reordered[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // Set only after the workers are joined, so the checker watches the cache for as long as they
  // insert. It is joined before the last check, which writes to the same faults from this thread.
  done = true;
  checker.join();
  check_cache();
  EXPECT_EQ(faults, std::vector<std::string>{});
  EXPECT_EQ(cached_order(s).size(), kRerankCacheCapacity) << "more distinct nodes were embedded than it holds";
  // All six rounds of each thread must have been reordered, so no rerank fell back to its input
  // under contention.
  for (int t = 0; t < 8; ++t) EXPECT_EQ(reordered[t], 6) << "thread " << t;
}

}  // namespace
}  // namespace tembic
