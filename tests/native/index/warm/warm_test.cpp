// The warm-up of a built index: every file it writes opens with the
// generation and passes the structural checks its reader could make; BM25
// then reads node bodies, the vector channel searches the graph tier, and
// tuning can switch BM25 on; after a rebuild the carried vector index is
// remapped and the index answers as a full build of the edited tree does.
// A warm generation is left alone unless forced, a generation that stopped
// being live while it was warmed gets nothing, and the bytes do not depend
// on the thread count.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ann/dense_files.h"
#include "ann/encoder/tiny_encoder_dir.h"
#include "ann/index.h"
#include "ann/postings.h"
#include "base/byte_io.h"
#include "base/identifier_tokens.h"
#include "index/driver/build_driver.h"
#include "index/search/ann_remap.h"
#include "index/search/bm25_channel.h"
#include "index/search/candidate_pool.h"
#include "index/search/search_fixtures.h"
#include "index/search/search_results.h"
#include "index/search/vector_channel.h"
#include "index/test_hooks.h"
#include "index/tune/index_tune.h"
#include "index/warm/node_text.h"
#include "index/warm/warm.h"
#include "kg/node_access.h"

namespace tembic {
namespace {

constexpr const char* kBilling =
    "import os\n\n\n# Settles one invoice.\ndef settle_invoice(total):\n    # rounds the way a quokka would\n"
    "    return total\n";

// Files of functions named from a small vocabulary (many surfaces share
// tokens, some are equal), and one function whose body alone holds the word
// "quokka".
SourceFiles warm_tree(int files, int defs, uint32_t seed = 5) {
  SourceFiles out = word_tree(files, defs, seed, WordTreeBody::CallsAWord);
  out.push_back({"src/billing.py", kBilling});
  return out;
}

std::vector<uint8_t> bytes_of(const std::string& path) {
  auto f = MappedFile::open(path);
  EXPECT_TRUE(f) << path;
  return f ? std::vector<uint8_t>(f->bytes().begin(), f->bytes().end()) : std::vector<uint8_t>();
}

ino_t inode_of(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

uint64_t id_named(const KnowledgeGraph& g, std::string_view name) {
  for (uint64_t id = 0; id < g.node_count; ++id)
    if (auto row = node_row(g, id); row && row->name == name) return id;
  ADD_FAILURE() << "no node " << name;
  return 0;
}

Result<WarmReport> warm(const std::string& index_dir, bool force = false) {
  ScopedEnv quiet("TEMBIC_PROGRESS", "0");
  return warm_index(index_dir, WarmOptions{.force = force});
}

// "postings.bin" as strict as its reader could be: the document table covers
// every node and agrees with the header's count and mean, terms ascend and
// are the tokenizer's, each term's records ascend over real nodes and their
// ranges tile the records exactly.
void expect_sound_postings(std::span<const uint8_t> b, const KnowledgeGraph& g, uint64_t stamp) {
  ASSERT_GE(b.size(), kPostingsHeaderSize);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "TPST");
  EXPECT_EQ(read_le_at<uint32_t>(b, 4), kPostingsVersion);
  EXPECT_EQ(read_le_at<uint64_t>(b, 8), stamp);
  const uint64_t table = *read_le_at<uint64_t>(b, 16), docs = *read_le_at<uint64_t>(b, 24);
  const double avg = *read_le_at<double>(b, 32);
  const uint64_t terms = *read_le_at<uint64_t>(b, 40);
  ASSERT_EQ(table, g.node_count);
  uint64_t nonzero = 0, total = 0;
  for (uint64_t i = 0; i < table; ++i) {
    nonzero += b[48 + i] != 0;
    total += b[48 + i];
  }
  EXPECT_EQ(docs, nonzero);
  EXPECT_EQ(avg, static_cast<double>(total) / static_cast<double>(docs));
  uint64_t at = 48 + table, next = 0;
  std::string before;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (uint64_t t = 0; t < terms; ++t) {
    const uint16_t len = *read_le_at<uint16_t>(b, at);
    const std::string term(b.begin() + static_cast<std::ptrdiff_t>(at + 2), b.begin() + static_cast<std::ptrdiff_t>(at + 2 + len));
    if (t > 0) {
      EXPECT_LT(before, term);
    }
    EXPECT_EQ(identifier_tokens(term), std::vector<std::string>{term});
    const uint64_t first = *read_le_at<uint64_t>(b, at + 2 + len), count = *read_le_at<uint64_t>(b, at + 10 + len);
    EXPECT_EQ(first, next) << term;
    EXPECT_GE(count, 1u);
    EXPECT_LE(count, g.node_count);
    next += count;
    ranges.push_back({first, count});
    before = term;
    at += 18 + len;
  }
  ASSERT_EQ(b.size() - at, next * kPostingRecordSize) << "records fill the data exactly";
  const std::span<const uint8_t> data = b.subspan(at);
  for (const auto& [first, count] : ranges)
    for (uint64_t i = 0; i < count; ++i) {
      const uint32_t node = *read_le_at<uint32_t>(data, (first + i) * kPostingRecordSize);
      EXPECT_LT(node, g.node_count);
      EXPECT_NE(b[48 + node], 0) << "a record of a node without a document";
      EXPECT_GE(data[(first + i) * kPostingRecordSize + 4], 1);
      if (i > 0) {
        EXPECT_LT(*read_le_at<uint32_t>(data, (first + i - 1) * kPostingRecordSize), node);
      }
    }
}

// "ann.bin" of the graph tier, exactly as long as its sections, its rows the
// non-Import nodes in id order, its graph inside the rows.
void expect_sound_ann(std::span<const uint8_t> b, const KnowledgeGraph& g, uint64_t stamp) {
  ASSERT_GE(b.size(), kAnnHeaderSize);
  const uint32_t dim = *read_le_at<uint32_t>(b, 4);
  const uint64_t n = *read_le_at<uint64_t>(b, 8), edges = *read_le_at<uint64_t>(b, 32);
  EXPECT_EQ(dim, kLexicalHashingWidth);
  EXPECT_EQ(read_le_at<uint32_t>(b, 16), static_cast<uint32_t>(AnnTier::Vamana));
  EXPECT_LT(*read_le_at<uint32_t>(b, 24), n);
  EXPECT_EQ(read_le_at<uint64_t>(b, 40), stamp);
  ASSERT_EQ(b.size(), 56 + 24 * n + 4 * edges + n * ann_stride(dim));
  std::vector<uint64_t> rows;
  for (uint64_t id = 0; id < g.node_count; ++id)
    if (auto row = node_row(g, id); row && row->kind != NodeKind::Import) rows.push_back(id);
  ASSERT_EQ(n, rows.size());
  for (uint64_t r = 0; r < n; ++r) EXPECT_EQ(read_le_at<uint64_t>(b, 48 + 8 * r), rows[r]);
  const uint64_t offsets = 48 + 8 * n, neighbours = 56 + 24 * n;
  EXPECT_EQ(read_le_at<uint64_t>(b, offsets), 0u);
  EXPECT_EQ(read_le_at<uint64_t>(b, offsets + 8 * n), edges);
  for (uint64_t r = 0; r < n; ++r) EXPECT_LE(*read_le_at<uint64_t>(b, offsets + 8 * r), *read_le_at<uint64_t>(b, offsets + 8 * r + 8));
  for (uint64_t e = 0; e < edges; ++e) EXPECT_LT(*read_le_at<uint32_t>(b, neighbours + 4 * e), n);
}

// The share of the exhaustive scan's list that the vector channel lists,
// over `queries`.
double channel_overlap(const Searcher& s, const std::vector<std::string>& queries) {
  const uint64_t pool = candidate_pool(10);
  double sum = 0;
  for (const std::string& q : queries) {
    Result<std::vector<VectorHit>> listed = vector_channel(s, q, pool, ResolvedFilter{}, std::nullopt);
    EXPECT_TRUE(listed) << listed.error().message;
    std::vector<VectorHit> exact = exhaustive_vector_scan(s, static_query_vector(s, q), vector_candidate_pool(pool, false),
                                                          ResolvedFilter{}, s.surface_prefix);
    if (exact.size() > pool) exact.resize(pool);
    std::set<uint64_t> want;
    for (const VectorHit& h : exact) want.insert(h.id);
    uint64_t common = 0;
    for (const VectorHit& h : listed ? *listed : std::vector<VectorHit>()) common += want.count(h.id);
    sum += static_cast<double>(common) / static_cast<double>(std::max<size_t>(1, want.size()));
  }
  return sum / static_cast<double>(queries.size());
}

// Queries of words many nodes hold, so that the nearest surfaces are near
// indeed (a query that shares no word with a surface ranks the rest by
// collisions of token hashes, where an approximate search may differ).
const std::vector<std::string> kQueries = {"parse config", "load_tree_2", "graph token", "user cache",
                                           "write path file"};

TEST(Warm, WarmedIndexSearchesOnItsFilesThroughTuningAndARebuild) {
  BuiltGeneration g;
  SourceFiles files = warm_tree(30, 30);
  ASSERT_NO_FATAL_FAILURE(build_generation(files, g));
  auto report = warm(g.index_dir);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_TRUE(report->written);
  EXPECT_EQ(report->files, (std::vector<std::string>{"postings.bin", "ann.bin", "ann.files", "ann.model.json",
                                                     "ann.calib", "ann.stamp"}));
  EXPECT_EQ(report->files_unread, 0u);
  uint64_t spans = 0;
  for (uint64_t id = 0; id < g.graph.node_count; ++id)
    if (auto row = node_row(g.graph, id); row && row->span_start < row->span_end) ++spans;
  EXPECT_EQ(report->bodies, spans);

  {
    SCOPED_TRACE("every file opens with the generation");
    expect_sound_postings(bytes_of(path_join(g.dir, "postings.bin")), g.graph, g.stamp);
    expect_sound_ann(bytes_of(path_join(g.dir, "ann.bin")), g.graph, g.stamp);
    auto s = load_search_index(g.dir, g.index_dir);
    ASSERT_TRUE(s) << s.error().message;
    const Searcher& searcher = **s;
    ASSERT_TRUE(searcher.postings);
    ASSERT_TRUE(searcher.dense.ann_index);
    EXPECT_EQ(searcher.dense.ann_index->tier, AnnTier::Vamana);
    EXPECT_EQ(searcher.dense.ann_crossover, report->crossover);
    EXPECT_FALSE(searcher.bm25_enabled);  // until tuning says so
    const std::optional<AnnRemap> remap = load_ann_remap(g.dir, searcher.graph, kLexicalHashingWidth);
    ASSERT_TRUE(remap) << "ann.files";
    EXPECT_EQ(remap->stale_count, 0u);
    EXPECT_TRUE(remap->fresh_ids.empty());
    for (const AnnRange& r : remap->ranges) EXPECT_EQ(r.new_start, std::optional<uint64_t>(r.old_start));

    // BM25 reads bodies: the word only the body of settle_invoice holds.
    const std::vector<Bm25Hit> hits = bm25_postings_scores(searcher, identifier_tokens("quokka"), 10, ResolvedFilter{});
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].id, id_named(searcher.graph, "settle_invoice"));
    // The vector channel searches the graph tier rather than scanning.
    EXPECT_LT(vector_candidate_pool(candidate_pool(10), false), searcher.dense.ann_crossover);
    EXPECT_GE(channel_overlap(searcher, kQueries), 0.9);
  }

  {
    SCOPED_TRACE("tuning switches BM25 on");
    const std::vector<TuneQuery> queries = {{"quokka", "settle_invoice"}};
    auto tuned = run_index_tune(g.index_dir, queries, 10, true);
    ASSERT_TRUE(tuned) << tuned.error().message;
    EXPECT_EQ(tuned->wroteBm25, std::optional<bool>(true));
    auto lines = run_index_search(g.index_dir, "quokka", 5, true);
    ASSERT_TRUE(lines) << lines.error().message;
    const size_t at = lines->find("settle_invoice [Function]");
    ASSERT_NE(at, std::string::npos) << *lines;
    EXPECT_NE(lines->substr(at, lines->find('\n', at) - at).find("bm25#1"), std::string::npos) << *lines;
  }

  {
    SCOPED_TRACE("a rebuild answers as a full build does");
    const std::string before = g.dir;
    auto nodes_of = [](const KnowledgeGraph& graph, std::string_view rel, bool imports) {
      uint64_t n = 0;
      for (uint64_t id = 0; id < graph.node_count; ++id)
        if (auto row = node_row(graph, id); row && row->path.ends_with(rel) && (imports || row->kind != NodeKind::Import))
          ++n;
      return n;
    };
    const uint64_t stale = nodes_of(g.graph, "/src/mod7.py", true);
    files[7].second += "def quokka_count(x):\n    return x\n";
    ASSERT_NO_FATAL_FAILURE(build_generation(files, g));
    ASSERT_NE(g.dir, before);
    EXPECT_EQ(inode_of(path_join(g.dir, "ann.bin")), inode_of(path_join(before, "ann.bin")));  // carried
    EXPECT_EQ(entry_type(path_join(g.dir, "postings.bin")), EntryType::Missing);
    auto s = load_search_index(g.dir, g.index_dir);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_FALSE((*s)->dense.ann_index);  // stamped for the generation before
    // No calibration is carried, so the carried index serves each query.
    EXPECT_LT(vector_candidate_pool(candidate_pool(10), false), (*s)->dense.ann_crossover);
    const std::optional<AnnRemap> remap = load_ann_remap(g.dir, (*s)->graph, kLexicalHashingWidth);
    ASSERT_TRUE(remap);
    EXPECT_EQ(remap->stale_count, stale);  // the edited file's rows
    EXPECT_EQ(remap->fresh_ids.size(), nodes_of((*s)->graph, "/src/mod7.py", false));
    EXPECT_GT(remap->fresh_ids.size(), stale);
    EXPECT_GE(channel_overlap(**s, kQueries), 0.9);

    // The same tree built afresh, with the same switches.
    const std::string full = g.tree / "full";
    {
      ScopedEnv cochange("TEMBIC_COCHANGE_COMMITS", "0");
      auto built = run_build(g.src, full);
      ASSERT_TRUE(built) << built.error().message;
    }
    ASSERT_TRUE(write_file_atomic(path_join(current_generation_dir(full), "ann.model.json"),
                                  bytes_of(path_join(g.dir, "ann.model.json"))));
    // Queries whose words the tree holds; one whose words only the new
    // function holds finds it first (the vector index never saw it).
    for (const std::string& q : kQueries) {
      auto rebuilt = run_index_search(g.index_dir, q, 10, false);
      auto fresh = run_index_search(full, q, 10, false);
      ASSERT_TRUE(rebuilt && fresh);
      EXPECT_EQ(*rebuilt, *fresh) << q;
    }
    for (const std::string& index : {g.index_dir, full}) {
      auto lines = run_index_search(index, "quokka count", 10, false);
      ASSERT_TRUE(lines);
      EXPECT_NE(lines->substr(0, lines->find('\n')).find("quokka_count [Function]"), std::string::npos) << *lines;
    }

    // Warmed again, the rebuilt generation opens with its own files.
    auto again = warm(g.index_dir);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(again->written);
    EXPECT_EQ(std::count(again->files.begin(), again->files.end(), "ann.model.json"), 0);  // the tuned record stays
    auto warmed = load_search_index(g.dir, g.index_dir);
    ASSERT_TRUE(warmed);
    EXPECT_TRUE((*warmed)->postings && (*warmed)->dense.ann_index && (*warmed)->bm25_enabled);
  }
}

// A tree of several thousand rows with many near and equal surfaces (names
// from a few words, file names shared between folders): for every query of
// a fixed set the warmed channel's first ten are at the exhaustive scan's
// first ten distances (equal distances may list other rows of a tie), and
// every row is reachable from the graph's entry point.
TEST(Warm, WarmedChannelHoldsTheExhaustiveTopTen) {
  const std::vector<std::string> words = {"parse", "config", "load", "node", "tree", "read", "write", "cache",
                                          "check", "value"};
  std::mt19937 rng(17);
  SourceFiles files;
  for (int f = 0; f < 100; ++f) {
    std::string text;
    for (int d = 0; d < 60; ++d) {
      std::string name = words[rng() % words.size()];
      if (rng() % 2) name += "_" + words[rng() % words.size()];
      text += "def " + name + "(x):\n    return x\n";
    }
    files.push_back({"pkg" + std::to_string(f) + "/util" + std::to_string(f % 5) + ".py", text});
  }
  BuiltGeneration g;
  ASSERT_NO_FATAL_FAILURE(build_generation(files, g));
  ASSERT_TRUE(warm(g.index_dir));
  auto opened = load_search_index(g.dir, g.index_dir);
  ASSERT_TRUE(opened) << opened.error().message;
  const Searcher& s = **opened;
  ASSERT_TRUE(s.dense.ann_index);
  const AnnIndex& index = *s.dense.ann_index;
  ASSERT_GT(index.count(), 3000u);
  ASSERT_LT(vector_candidate_pool(candidate_pool(10), false), s.dense.ann_crossover);

  std::vector<std::string> queries = {"check value", "parse", "util3", "tree cache write"};
  for (const std::string& a : words)
    for (const char* b : {"config", "value", "node"}) queries.push_back(a + "_" + b);
  for (const std::string& q : queries) {
    Result<std::vector<VectorHit>> listed = vector_channel(s, q, candidate_pool(10), ResolvedFilter{}, std::nullopt);
    ASSERT_TRUE(listed) << listed.error().message;
    const std::vector<VectorHit> exact = exhaustive_vector_scan(s, static_query_vector(s, q), 10, ResolvedFilter{},
                                                                s.surface_prefix);
    ASSERT_GE(listed->size(), exact.size()) << q;
    for (size_t i = 0; i < exact.size(); ++i) EXPECT_EQ((*listed)[i].distance, exact[i].distance) << q << " #" << i;
  }

  const VamanaSections& graph = *index.graph;
  std::vector<uint8_t> reached(index.count(), 0);
  std::vector<uint32_t> queue{index.entry_point};
  reached[index.entry_point] = 1;
  while (!queue.empty()) {
    const uint32_t r = queue.back();
    queue.pop_back();
    for (uint64_t e = graph.offsets[r]; e < graph.offsets[r + 1]; ++e)
      if (!reached[graph.neighbours[e]]) reached[graph.neighbours[e]] = 1, queue.push_back(graph.neighbours[e]);
  }
  EXPECT_EQ(std::count(reached.begin(), reached.end(), 1), static_cast<std::ptrdiff_t>(index.count()));
}

TEST(Warm, WarmGenerationIsLeftAloneUnlessForced) {
  BuiltGeneration g;
  ASSERT_NO_FATAL_FAILURE(build_generation(small_tree(), g));
  ASSERT_TRUE(warm(g.index_dir));
  const ino_t postings = inode_of(path_join(g.dir, "postings.bin")), ann = inode_of(path_join(g.dir, "ann.bin"));
  auto again = warm(g.index_dir);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(again->written);
  EXPECT_TRUE(again->files.empty());
  EXPECT_EQ(inode_of(path_join(g.dir, "postings.bin")), postings);
  EXPECT_EQ(inode_of(path_join(g.dir, "ann.bin")), ann);
  // A file stamped for no generation makes it cold again; so does --force.
  ASSERT_TRUE(write_file_atomic(path_join(g.dir, "ann.calib"), std::string_view("TCAL")));
  auto rewarmed = warm(g.index_dir);
  ASSERT_TRUE(rewarmed);
  EXPECT_TRUE(rewarmed->written);
  auto forced = warm(g.index_dir, true);
  ASSERT_TRUE(forced);
  EXPECT_TRUE(forced->written);
  EXPECT_EQ(forced->files.size(), 5u);  // all but the tier record, which it keeps
}

TEST(Warm, BuildDuringAWarmCommitsAfterIt) {
  BuiltGeneration g;
  SourceFiles files = small_tree();
  ASSERT_NO_FATAL_FAILURE(build_generation(files, g));
  const std::string warmed = g.dir;
  std::thread builder;
  std::atomic<bool> built{false};
  set_warm_put_in_place_test_hook([&] {
    files[1].second += "def added():\n    return 1\n";
    builder = std::thread([&] {
      build_generation(files, g);
      built = true;
    });
  });
  ScopedEnv quiet("TEMBIC_PROGRESS", "0");
  auto report = warm_index(g.index_dir);
  set_warm_put_in_place_test_hook(nullptr);
  // The build waits for the warm's lock: the warm lands in a live generation.
  const bool built_before_warm_ended = built.load();
  builder.join();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_FALSE(built_before_warm_ended);
  EXPECT_TRUE(report->written);
  EXPECT_EQ(report->generation_dir, warmed);
  ASSERT_NE(g.dir, warmed);
  auto names = list_dir(warmed);
  ASSERT_TRUE(names);
  for (const std::string& name : *names) EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
}

TEST(Warm, FolderThatIsNotAnIndex) {
  TempTree t;
  put_old(t / "src/a.py", "def a():\n    pass\n");
  ASSERT_TRUE(make_dirs(t / "empty"));
  const struct {
    std::string dir;
    std::string message;
  } cases[] = {
      {t / "missing", "not an index: " + (t / "missing") + " is not a directory"},
      {t / "src/a.py", "not an index: " + (t / "src/a.py") + " is not a directory"},
      {t / "empty", "not an index: " + (t / "empty") + " has no CURRENT naming a generation and no graph of its own"},
      {t / "src", "not an index: " + (t / "src") + " has no CURRENT naming a generation and no graph of its own"},
  };
  for (const auto& c : cases) {
    auto r = warm(c.dir);
    ASSERT_FALSE(r) << c.dir;
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
  }
}

TEST(Warm, SameBytesOnAnyThreadCount) {
  BuiltGeneration g;
  ASSERT_NO_FATAL_FAILURE(build_generation(warm_tree(12, 25, 9), g));
  const std::vector<std::string> names = {"postings.bin", "ann.bin", "ann.files", "ann.calib", "ann.stamp"};
  std::vector<std::vector<std::vector<uint8_t>>> seen;
  for (int threads : {1, 4}) {
    tbb::task_arena arena(threads);
    Result<WarmReport> r = fail_msg("");
    arena.execute([&] { r = warm(g.index_dir, true); });
    ASSERT_TRUE(r) << r.error().message;
    std::vector<std::vector<uint8_t>> bytes;
    for (const std::string& n : names) bytes.push_back(bytes_of(path_join(g.dir, n)));
    seen.push_back(std::move(bytes));
  }
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(seen[0][i], seen[1][i]) << names[i];
}

TEST(Warm, DenseRowsOfTheEncoderThatServesTheIndex) {
  BuiltGeneration g;
  ASSERT_NO_FATAL_FAILURE(build_generation(small_tree(), g));
  TempTree encoder;
  write_small_dir(encoder, small_config(), small_weights());
  ASSERT_TRUE(write_file_atomic(path_join(g.index_dir, "encoder.dir"), encoder.root() + "\n"));
  auto report = warm(g.index_dir);
  ASSERT_TRUE(report) << report.error().message;
  uint64_t eligible = 0;
  for (uint64_t id = 0; id < g.graph.node_count; ++id)
    if (auto row = node_row(g.graph, id); row && row->kind != NodeKind::Import) ++eligible;
  EXPECT_EQ(report->dense_rows, std::optional<uint64_t>(eligible));
  auto s = load_search_index(g.dir, g.index_dir);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->dense.dense_matrix) << "the fill record and rows open with the generation and the encoder";
  EXPECT_EQ((*s)->dense.dense_matrix->rows, eligible);
  EXPECT_TRUE((*s)->dense.dense_enabled);
  auto again = warm(g.index_dir);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->written);
  // Another encoder's identity makes the rows stale.
  json config = small_config();
  config["layer_norm_epsilon"] = 1e-6;
  write_small_dir(encoder, config, small_weights());
  auto other = warm(g.index_dir);
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_TRUE(other->written);
}

TEST(Warm, DocCommentAboveASpan) {
  const struct {
    std::string text;
    std::string doc;
  } cases[] = {
      {"# one\n# two\ndef f():\n", "# one\n# two"},
      {"x = 1\n// a\n  /* b */\nint f();\n", "// a\n  /* b */"},
      {"# far\n\ndef f():\n", ""},                 // a blank line ends it
      {"def f():\n", ""},                          // nothing above
      {"-- q\r\nselect f;\n", "-- q\r"},
  };
  for (const auto& c : cases) {
    const std::string_view text(c.text);
    NodeRecord node;
    node.span_start = static_cast<uint32_t>(text.rfind('\n', text.size() - 2) == std::string_view::npos
                                                ? 0
                                                : text.rfind('\n', text.size() - 2) + 1);
    node.span_end = static_cast<uint32_t>(text.size());
    const std::span<const uint8_t> file(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    EXPECT_EQ(doc_comment_above(file, node), c.doc) << c.text;
  }
}

}  // namespace
}  // namespace tembic
