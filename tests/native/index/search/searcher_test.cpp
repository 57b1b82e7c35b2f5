// Opening one generation for search: what a Searcher holds with and without
// the warm-up files, which index directory it reads its switches from, and
// that no damaged warm-up file fails the open.
#include "index/search/searcher.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ann/generation_stamp.h"
#include "ann/learned_model.h"
#include "ann/learned_model_writer.h"
#include "base/atomic_file.h"
#include "base/mapped_file.h"
#include "index/search/candidate_pool.h"
#include "index/search/dense_scans.h"
#include "index/search/open_index_cache.h"
#include "index/search/search_fixtures.h"
#include "index/search/vector_channel.h"

namespace tembic {
namespace {

class SearcherOpen : public BuiltTreeSuite {};

// Splits text into lower-case runs of letters and digits: test_slug gives test and slug. An empty
// word is not emitted, so leading, trailing and repeated separators add nothing.
std::vector<std::string> ascii_words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// The stamp is a parameter apart from the graph, so a test can make postings whose content is
// right but which name another generation.
PostingsImage postings_for(const KnowledgeGraph& g, uint64_t stamp) {
  return postings_of_documents(stamp, g.node_count, documents_of_graph(g, ascii_words));
}

TEST_F(SearcherOpen, GenerationWithoutWarmUpFilesOpensWithTheDefaults) {
  TempTree root;
  const std::string index = copy_index(root / "index");
  const std::string gen = current_generation_dir(index);
  auto s = load_search_index(gen, index);
  ASSERT_TRUE(s) << s.error().message;
  const Searcher& searcher = **s;
  ASSERT_GT(searcher.graph.node_count, 0u);
  EXPECT_EQ(searcher.graph.node_count, built().graph.node_count);
  EXPECT_EQ(searcher.generation_dir, gen);
  EXPECT_EQ(searcher.index_dir, index);
  EXPECT_FALSE(searcher.postings);
  EXPECT_FALSE(searcher.bm25_enabled);
  // With no vector index the crossover equals the node count, a default that the damage test below
  // relies on too.
  EXPECT_EQ(searcher.dense.ann_crossover, searcher.graph.node_count);
  EXPECT_EQ(searcher.dense.static_embedder, StaticEmbedder(LexicalHashing{256}));
  EXPECT_FALSE(searcher.dense.encoder_status);
  EXPECT_FALSE(searcher.dense.dense_enabled);
  EXPECT_TRUE(searcher.dense.embedding_cache.embeddings.empty());
  EXPECT_TRUE(searcher.dense.embedding_cache.order.empty());
}

TEST_F(SearcherOpen, WarmUpFilesOfTheGeneration) {
  // The two enums vary separately because postings and the BM25 switch are independent: stale
  // postings are dropped while bm25_enabled stays true, so that flag alone does not prove that
  // postings are there.
  enum class PostingsFile { None, ThisStamp, OtherStamp };
  enum class TierRecord { None, Bm25On, Bm25Off, NoBm25, Malformed };
  struct Case {
    const char* name;
    PostingsFile postings;
    TierRecord record;
    bool has_postings;
    bool bm25;
  };
  const Case cases[] = {
      {"postings and a record that turns BM25 on", PostingsFile::ThisStamp, TierRecord::Bm25On, true, true},
      {"postings of another generation are dropped", PostingsFile::OtherStamp, TierRecord::Bm25On, false, true},
      {"a record that turns BM25 off", PostingsFile::ThisStamp, TierRecord::Bm25Off, true, false},
      {"a record without a BM25 decision", PostingsFile::ThisStamp, TierRecord::NoBm25, true, false},
      {"a malformed record", PostingsFile::None, TierRecord::Malformed, false, false},
      {"no record", PostingsFile::ThisStamp, TierRecord::None, true, false},
  };
  TempTree root;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps the files of an earlier one from deciding its outcome.
    const std::string index = copy_index(root / std::to_string(n++));
    const std::string gen = current_generation_dir(index);
    const uint64_t stamp = built().stamp;
    const PostingsImage img = postings_for(built().graph, c.postings == PostingsFile::ThisStamp ? stamp : stamp + 1);
    if (c.postings != PostingsFile::None) {
      ASSERT_NO_FATAL_FAILURE(write_postings_fixture(gen, img));
    }
    switch (c.record) {
      case TierRecord::None: break;
      case TierRecord::Bm25On: write_tier_record_fixture(gen, lexical_tier_record(), Bm25Verdict{true, "gate"}); break;
      case TierRecord::Bm25Off: write_tier_record_fixture(gen, lexical_tier_record(), Bm25Verdict{false, "gate"}); break;
      case TierRecord::NoBm25: write_tier_record_fixture(gen, lexical_tier_record()); break;
      case TierRecord::Malformed:
        // model_id is a number where text is expected, and the whole record is dropped with it:
        // its "bm25": true does not switch the channel on.
        ASSERT_TRUE(write_file_atomic(path_join(gen, "ann.model.json"), std::string(R"({"model_id": 7, "bm25": true})")));
        break;
    }
    auto s = load_search_index(gen, index);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ((*s)->bm25_enabled, c.bm25);
    ASSERT_EQ((*s)->postings.has_value(), c.has_postings);
    if (c.has_postings) {
      EXPECT_EQ((*s)->postings->stamp, stamp);
      EXPECT_EQ((*s)->postings->doc_count, img.doc_count);
      EXPECT_TRUE(postings_lookup(*(*s)->postings, "slug"));
    }
  }
}

TEST_F(SearcherOpen, TheVectorIndexOpensOnlyWhenEveryWarmUpFileNamesTheGeneration) {
  const uint64_t stamp = built().stamp;
  const SurfaceRows rows = surface_rows(built().graph);
  ASSERT_GT(rows.ids.size(), 0u);
  const std::vector<uint8_t> sound = exact_ann_bytes(rows.vectors, AnnTier::Exact, 0, rows.ids, stamp);
  auto with_record = [](std::function<void(ModelTierRecord&)> edit) {
    ModelTierRecord r = lexical_tier_record();
    edit(r);
    return r;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> ann;
    std::optional<std::vector<uint8_t>> stamp_file;  // none: no "ann.stamp"
    std::optional<ModelTierRecord> record;           // none: no tier record
    bool opens;
  };
  // Two single changes to the sound bytes: one flipped bit at the start, where the header lies,
  // and one byte cut from the end. The stamp file and the record stay right in both cases, so the
  // damage has to be noticed in ann.bin itself.
  std::vector<uint8_t> foreign = sound;
  foreign[0] ^= 1;
  std::vector<uint8_t> truncated = sound;
  truncated.resize(truncated.size() - 1);
  // Header and record agree on 128 here, so what is left to refuse the index is the comparison
  // with the embedder's own width of 256.
  const AnnVectors narrow{128, std::vector<float>(rows.ids.size() * 128, 0.5f)};
  const std::vector<uint8_t> narrow_ann = exact_ann_bytes(narrow, AnnTier::Exact, 0, rows.ids, stamp);
  // A stamp is a uint64_t, so its file holds 8 bytes; the cases of 7 and 9 bracket that length.
  // Both ann.stamp and the header of ann.bin carry the stamp, and either one being off by one has
  // to keep the index closed, hence a case for each.
  const std::vector<Case> cases = {
      {"every file sound", sound, ann_stamp_bytes(stamp), lexical_tier_record(), true},
      {"an ann.stamp of 7 bytes", sound, ann_stamp_bytes(stamp, 7), lexical_tier_record(), false},
      {"an ann.stamp of 9 bytes", sound, ann_stamp_bytes(stamp, 9), lexical_tier_record(), false},
      {"an ann.stamp of another generation", sound, ann_stamp_bytes(stamp + 1), lexical_tier_record(), false},
      {"no ann.stamp", sound, std::nullopt, lexical_tier_record(), false},
      {"no tier record", sound, ann_stamp_bytes(stamp), std::nullopt, false},
      {"a stale header", exact_ann_bytes(rows.vectors, AnnTier::Exact, 0, rows.ids, stamp + 1), ann_stamp_bytes(stamp),
       lexical_tier_record(), false},
      {"a foreign header", foreign, ann_stamp_bytes(stamp), lexical_tier_record(), false},
      {"a record of another width than the header", sound, ann_stamp_bytes(stamp),
       with_record([](ModelTierRecord& r) { r.dim = 128; }), false},
      {"a header and record of a width the embedder lacks", narrow_ann, ann_stamp_bytes(stamp),
       with_record([](ModelTierRecord& r) { r.dim = 128; }), false},
      {"another model id", sound, ann_stamp_bytes(stamp),
       with_record([](ModelTierRecord& r) { r.model_id = "learned-static"; }), false},
      {"another normalization", sound, ann_stamp_bytes(stamp),
       with_record([](ModelTierRecord& r) { r.normalization = "none"; }), false},
      {"another version", sound, ann_stamp_bytes(stamp), with_record([](ModelTierRecord& r) { r.version = 1; }),
       false},
      {"a learned flag", sound, ann_stamp_bytes(stamp), with_record([](ModelTierRecord& r) { r.learned = true; }),
       false},
      {"an unknown tier", sound, ann_stamp_bytes(stamp), with_record([](ModelTierRecord& r) { r.tier = "fancy"; }),
       false},
      {"a learned tier without its model", sound, ann_stamp_bytes(stamp),
       with_record([](ModelTierRecord& r) {
         // This test writes no ann.model.bin, so the record asks for a model that is not there,
         // whatever hash it gives.
         r.tier = "learned";
         r.weights_hash = 7;
       }),
       false},
      {"an index that does not open", truncated, ann_stamp_bytes(stamp), lexical_tier_record(), false},
  };
  TempTree root;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string index = copy_index(root / std::to_string(n++));
    const std::string gen = current_generation_dir(index);
    ASSERT_TRUE(write_file_atomic(path_join(gen, "ann.bin"), c.ann));
    if (c.stamp_file) {
      ASSERT_TRUE(write_file_atomic(path_join(gen, "ann.stamp"), *c.stamp_file));
    }
    if (c.record) {
      ASSERT_NO_FATAL_FAILURE(write_tier_record_fixture(gen, *c.record));
    }
    auto s = load_search_index(gen, index);
    // A refused index is not an error: the open succeeds, the embedder stays lexical with 256
    // values, and ann_index is empty.
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ((*s)->dense.static_embedder, StaticEmbedder(LexicalHashing{256}));
    ASSERT_EQ((*s)->dense.ann_index.has_value(), c.opens);
    if (c.opens) {
      EXPECT_EQ((*s)->dense.ann_index->count(), rows.ids.size());
      EXPECT_EQ((*s)->dense.ann_index->stamp, stamp);
    }
  }
}

TEST_F(SearcherOpen, ALearnedTierOpensWithTheModelItsRecordNames) {
  const uint64_t stamp = built().stamp;
  const SurfaceRows rows = surface_rows(built().graph);
  // The quantised tier, so a pool at the crossover reads its estimates.
  const std::vector<uint8_t> ann =
      vamana_ann_bytes(rows.vectors, exact_neighbour_graph(rows.vectors), rows.ids, stamp);
  auto model_bytes = [](uint32_t dim) {
    return learned_model_bytes(
        random_learned_model(dim, GramMode::Vocabulary, {"slug", "post", "url"}, {"<sl"}, {"slug"}, 1, 1, 5));
  };
  const std::vector<uint8_t> model = model_bytes(256);
  TempTree scratch;
  ASSERT_TRUE(write_file_atomic(scratch / "m.bin", model));
  // Loaded once to learn the checksum, which the record must name for the learned tier to open.
  auto loaded = load_learned_model(scratch / "m.bin");
  ASSERT_TRUE(loaded) << loaded.error().message;
  ModelTierRecord learned;
  learned.model_id = "learned-static";
  learned.dim = 256;
  learned.normalization = "l2";
  learned.version = 1;
  learned.learned = true;
  learned.tier = "learned";
  learned.weights_hash = loaded->checksum();
  auto with = [&](std::function<void(ModelTierRecord&)> edit) {
    ModelTierRecord r = learned;
    edit(r);
    return r;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> model;
    ModelTierRecord record;
    bool opens;
  };
  // The checksum case flips one bit of the hash in the record, not of the model file, so the model
  // is intact but is not the one named. The last case keeps the tier as learned while id, version
  // and flag are the lexical ones, so a record has to agree with itself as well as with the files.
  const std::vector<Case> cases = {
      {"the model the record names", model, learned, true},
      {"no weights hash", model, with([](ModelTierRecord& r) { r.weights_hash.reset(); }), false},
      {"a model of another checksum", model, with([](ModelTierRecord& r) { *r.weights_hash ^= 1; }), false},
      {"a model of another width", model_bytes(128), with([&](ModelTierRecord& r) { r.weights_hash.reset(); }),
       false},
      {"the lexical identity under the learned tier", model,
       with([](ModelTierRecord& r) {
         r.model_id = "lexical-hash";
         r.version = 2;
         r.learned = false;
       }),
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string index = copy_index(scratch / std::to_string(n++));
    const std::string gen = current_generation_dir(index);
    ASSERT_TRUE(write_file_atomic(path_join(gen, "ann.bin"), ann));
    ASSERT_TRUE(write_file_atomic(path_join(gen, "ann.stamp"), ann_stamp_bytes(stamp)));
    ASSERT_TRUE(write_file_atomic(path_join(gen, "ann.model.bin"), c.model));
    ASSERT_NO_FATAL_FAILURE(write_tier_record_fixture(gen, c.record));
    auto s = load_search_index(gen, index);
    ASSERT_TRUE(s) << s.error().message;
    ASSERT_EQ((*s)->dense.ann_index.has_value(), c.opens);
    // Index and embedder change together: when the index is refused the variant does not hold
    // Learned and get_if gives null. Vectors of two different models cannot be compared, so a
    // query must be embedded by the model that filled the index.
    const auto* embedder = std::get_if<Learned>(&(*s)->dense.static_embedder);
    ASSERT_EQ(embedder != nullptr, c.opens);
    if (c.opens) {
      EXPECT_EQ(embedder->model->checksum(), *learned.weights_hash);
      EXPECT_EQ(static_embedder_width((*s)->dense.static_embedder), 256u);
      // A pool whose gathered size reaches the crossover skips the graph
      // search; a learned embedder then ranks by the index's estimates.
      const Searcher& searcher = **s;
      const uint64_t pool = searcher.graph.node_count;
      // The comparison below needs this: under the crossover the channel may search the graph,
      // whose list need not equal that of a full scan.
      ASSERT_GE(vector_candidate_pool(pool, false), searcher.dense.ann_crossover);
      auto listed = vector_channel(searcher, "slug text", pool, ResolvedFilter{}, std::nullopt);
      ASSERT_TRUE(listed) << listed.error().message;
      const std::vector<float> query = static_query_vector(searcher, "slug text");
      auto scanned = scan_quantized_rows(*searcher.dense.ann_index, query, vector_candidate_pool(pool, false),
                                         searcher, ResolvedFilter{});
      ASSERT_TRUE(scanned);
      ASSERT_EQ(listed->size(), std::min<size_t>(scanned->size(), pool));
      ASSERT_FALSE(listed->empty());
      // Distances are compared exactly, with no tolerance, because the channel has to pass on the
      // scan's estimates unchanged and in the same order.
      for (size_t i = 0; i < listed->size(); ++i) {
        EXPECT_EQ((*listed)[i].id, (*scanned)[i].id) << i;
        EXPECT_EQ((*listed)[i].distance, (*scanned)[i].estimate) << i;
      }
    }
  }
}

TEST_F(SearcherOpen, IndexDirectoryOfWhatIsOpened) {
  TempTree root;
  const std::string by_index = copy_index(root / "a");
  const std::string by_generation = copy_index(root / "b");
  // Copies the files of the generation without the index layout around them, so there is no index
  // to climb to and the opened path counts as its own index directory.
  copy_tree(built().dir, root / "flat");
  struct Case {
    const char* name;
    std::string opened;
    std::string index_dir;
  };
  const Case cases[] = {
      {"an index directory", by_index, by_index},
      {"a generation directory given directly", current_generation_dir(by_generation), by_generation},
      {"a flat directory", root / "flat", root / "flat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open_generation_for_search(c.opened);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ((*s)->index_dir, c.index_dir);
  }
}

TEST(SearchIndexDir, JudgedOnThePathAsWritten) {
  const std::string id(32, 'a');
  // The result climbs two levels when the last part is an identifier of 32 characters, lower case
  // here, and its parent is named gen. With nothing above gen it is / for an absolute path and .
  // for a relative one; otherwise the path comes back unchanged. None of these directories has to
  // exist.
  const std::pair<std::string, std::string> cases[] = {
      {"/x/gen/" + id, "/x"},
      {"/x/gen/" + id + "/", "/x"},
      {"/x//gen/" + id, "/x"},
      {"/gen/" + id, "/"},
      {"gen/" + id, "."},
      {"/x/gen/" + std::string(32, 'A'), "/x/gen/" + std::string(32, 'A')},  // not a content identifier
      {"/x/gen/" + id.substr(1), "/x/gen/" + id.substr(1)},
      {"/x/other/" + id, "/x/other/" + id},
      {"/x/flat", "/x/flat"},
      {id, id},
  };
  for (const auto& [dir, expected] : cases) EXPECT_EQ(search_index_dir(dir), expected) << dir;
}

// Bytes of `original` damaged at random: flipped bytes, a cut, or both.
std::vector<uint8_t> damaged(const std::vector<uint8_t>& original, std::mt19937_64& rng) {
  std::vector<uint8_t> out = original;
  // 0 flips bytes, 1 cuts, 2 does both; the flips come first, while out still has its full length.
  const int kind = static_cast<int>(rng() % 3);
  // The mask is 1 to 255, since a mask of 0 would leave the byte as it was; the check for empty
  // keeps the remainder from dividing by 0.
  if (kind != 1 && !out.empty())
    for (uint64_t k = 1 + rng() % 4; k > 0; --k) out[rng() % out.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
  // The new length is 0 to size inclusive: a file of 10 bytes can become empty or stay whole, and
  // the + 1 also keeps the divisor above 0.
  if (kind != 0) out.resize(rng() % (out.size() + 1));
  return out;
}

// Copies the bytes out of the mapping, which ends with f. A file that cannot be opened gives an
// empty vector, so the caller asserts that the result is not empty.
std::vector<uint8_t> file_bytes(const std::string& path) {
  auto f = MappedFile::open(path);
  if (!f) return {};
  return std::vector<uint8_t>(f->bytes().begin(), f->bytes().end());
}

TEST_F(SearcherOpen, DamagedWarmUpFilesNeverFailTheOpen) {
  TempTree root;
  const std::string index = copy_index(root / "index");
  const std::string gen = current_generation_dir(index);
  const uint64_t stamp = built().stamp;
  ASSERT_NO_FATAL_FAILURE(write_postings_fixture(gen, postings_for(built().graph, stamp)));
  ASSERT_NO_FATAL_FAILURE(write_tier_record_fixture(gen, lexical_tier_record(), Bm25Verdict{true, "gate"}));
  // Both originals are read before the loop, so each round damages sound bytes and not those of
  // the round before.
  const std::vector<uint8_t> postings = file_bytes(path_join(gen, "postings.bin"));
  const std::vector<uint8_t> record = file_bytes(path_join(gen, "ann.model.json"));
  ASSERT_FALSE(postings.empty());
  ASSERT_FALSE(record.empty());
  // A fixed seed makes a failing round repeatable, but a round depends on the draws of those
  // before it, so it cannot be run alone.
  std::mt19937_64 rng(38);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(write_file_atomic(path_join(gen, "postings.bin"), damaged(postings, rng)));
    ASSERT_TRUE(write_file_atomic(path_join(gen, "ann.model.json"), damaged(record, rng)));
    auto s = load_search_index(gen, index);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ((*s)->graph.node_count, built().graph.node_count);
    EXPECT_EQ((*s)->dense.ann_crossover, built().graph.node_count);
    // Postings may survive a round, for instance when the cut kept the whole length; they must
    // then still carry this generation's stamp. bm25_enabled is left unchecked because a damaged
    // record may still parse.
    if ((*s)->postings) {
      EXPECT_EQ((*s)->postings->stamp, stamp);
    }
  }
}

}  // namespace
}  // namespace tembic
