// The vector channel with a vector index: the index opened with the
// generation, a carried one opened with it through its file table, how
// many candidates each is asked for, when neither is used, and that with an
// index of the exact surface vectors the channel lists what the exhaustive
// scan lists, on any number of threads.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ann/embed.h"
#include "base/atomic_file.h"
#include "index/search/ann_remap.h"
#include "index/search/candidate_pool.h"
#include "index/search/score_candidates.h"
#include "index/search/search_fixtures.h"
#include "index/search/vector_channel.h"
#include "kg/directory_prefix.h"
#include "kg/name_index.h"
#include "kg/node_access.h"

namespace tembic {
namespace {

// Goes into both the carried index bytes and the file table written beside them, so that the two
// belong together.
constexpr uint64_t kCarriedStamp = 0xc0ffee;

std::vector<uint64_t> ids(const std::vector<VectorHit>& hits) {
  std::vector<uint64_t> out;
  for (const VectorHit& h : hits) out.push_back(h.id);
  return out;
}

std::vector<VectorHit> channel(const Searcher& s, const std::string& query, uint64_t pool,
                               const ResolvedFilter& filter = {}) {
  // Passes no candidate override, so the channel itself picks between an index and the scan.
  Result<std::vector<VectorHit>> hits = vector_channel(s, query, pool, filter, std::nullopt);
  EXPECT_TRUE(hits) << hits.error().message;
  return hits ? *hits : std::vector<VectorHit>();
}

// What the exhaustive scan lists for the channel's query and pool.
std::vector<VectorHit> exhaustive(const Searcher& s, const std::string& query, uint64_t pool,
                                  const ResolvedFilter& filter = {}) {
  // Uses the channel's own widened pool, so the reference differs from it only in how the
  // candidates are found. The query is embedded by lexical hashing, so the comparison holds just
  // for a Searcher with that embedder.
  std::vector<VectorHit> hits =
      exhaustive_vector_scan(s, lexical_hash_embed(query, kLexicalHashingWidth),
                             vector_candidate_pool(pool, filter.is_set()), filter, common_directory_prefix(s.graph));
  // The scan was asked for the widened pool and may return more hits than the caller wants; the
  // nearest ones stand first, so the tail is dropped.
  if (hits.size() > pool) hits.resize(pool);
  return hits;
}

// One tree is built for the suite, and each test that needs index files puts them in a copy of it,
// so no test sees what another has written.
class VectorIndexChannel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    built_ = new BuiltGeneration();
    build_generation(word_tree(8, 30, 99), *built_);
  }
  static void TearDownTestSuite() {
    delete built_;
    built_ = nullptr;
  }
  void SetUp() override { ASSERT_FALSE(built_->dir.empty()) << "the tree did not build"; }
  static const BuiltGeneration& built() { return *built_; }

  // A copy of the built index, prepared by `prepare(generation dir)`, opened.
  std::shared_ptr<const Searcher> open_copy_with(const std::function<void(const std::string&)>& prepare) {
    // The fixture keeps the temporary tree in roots_, so the copied files stay on disk after this
    // call, until the test ends.
    const std::string index = roots_.emplace_back(std::make_unique<TempTree>())->root() + "/index";
    copy_tree(built().index_dir, index);
    // Resolved inside the copy, so prepare gets a directory it may change freely.
    const std::string gen = current_generation_dir(index);
    // Must run before the load, because the index files are read when the generation opens.
    prepare(gen);
    auto s = load_search_index(gen, index);
    EXPECT_TRUE(s) << s.error().message;
    // A failed load yields null after recording a failure; callers check the pointer before using
    // it.
    return s ? *s : nullptr;
  }

  // An index whose stored distances to `query` rise row by row while the
  // rows' true distances fall: row i holds the i-th farthest of nodes of
  // distinct true distances. Asked for L candidates, it yields rows 0 … L −
  // 1, whose nearest after rescoring is row L − 1, so the channel's first
  // hit tells L.
  struct Reversed {
    SurfaceRows rows;
    // Tests read it as order[L − 1], the expected first hit when L candidates were asked for.
    std::vector<uint64_t> order;  // node id of row i
  };
  // Works in two steps: it ranks the real nodes from far to near, then gives them made-up vectors
  // that rank the other way. The query needs at least one token, since the made-up vectors are
  // multiples of its vector. Fewer than count rows come back when the tree has too few distinct
  // distances.
  static Reversed reversed_index(const std::string& query, size_t count) {
    const std::vector<float> q = lexical_hash_embed(query, kLexicalHashingWidth);
    const SurfaceRows all = surface_rows(built().graph);
    std::vector<std::pair<float, uint64_t>> by_distance;
    for (size_t i = 0; i < all.ids.size(); ++i)
      by_distance.push_back({l2_distance_sq(q, all.vectors.row(i)), all.ids[i]});
    // Farthest first, with the lower id first among equals, so the choice below does not depend on
    // the sort's handling of ties.
    std::sort(by_distance.begin(), by_distance.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    Reversed out;
    // The list falls, so a smaller distance than the last kept one means a new value. Distances
    // 2.0, 2.0, 1.8 keep the first and the third node. Without this, two rows could tie after
    // rescoring and the first hit would no longer tell how many were asked for.
    for (const auto& [d, id] : by_distance)
      if (out.order.size() < count && (out.order.empty() || d < by_distance_of(by_distance, out.order.back())))
        out.order.push_back(id);
    for (size_t i = 0; i < out.order.size(); ++i) {
      // Row i is the query stretched by 1 + 0.01·(i + 1), so for a unit query its stored squared
      // distance is (0.01·(i + 1))²: 0.0001 for row 0, 0.0004 for row 1 and 0.0576 for row 23. The
      // factor has to keep rising with i.
      for (const float x : q) out.rows.vectors.values.push_back(x * (1.0f + 0.01f * static_cast<float>(i + 1)));
      out.rows.ids.push_back(out.order[i]);
    }
    return out;
  }

 private:
  // A linear search, called with ids taken from the same list, so the 0 at the end only satisfies
  // the compiler.
  static float by_distance_of(const std::vector<std::pair<float, uint64_t>>& list, uint64_t id) {
    for (const auto& [d, i] : list)
      if (i == id) return d;
    return 0;
  }
  static inline BuiltGeneration* built_ = nullptr;
  std::vector<std::unique_ptr<TempTree>> roots_;
};

// Reads the number of candidates from the first hit. Two Searchers get the same rows: one through
// an index with the generation's own stamp, the other through a carried index and its file table,
// and both must widen the pool alike.
TEST_F(VectorIndexChannel, TheIndexIsAskedForTwiceOrEightTimesThePool) {
  const std::string query = "parse config load node tree";
  const Reversed rev = reversed_index(query, 24);
  // The largest case asks for 3 · 8 = 24 candidates, so every one of the 24 rows is needed.
  ASSERT_EQ(rev.order.size(), 24u);
  const std::vector<uint8_t> ann = exact_ann_bytes(rev.rows.vectors, AnnTier::Exact, 0, rev.rows.ids, kCarriedStamp);
  const uint64_t stamp = built().stamp;
  // The bytes and the stamp written with them are both the generation's, which is what makes this
  // index open as its own.
  const auto opened = open_copy_with([&](const std::string& gen) {
    write_vector_index_files(gen, exact_ann_bytes(rev.rows.vectors, AnnTier::Exact, 0, rev.rows.ids, stamp), stamp);
  });
  const auto carried = open_copy_with([&](const std::string& gen) {
    // No stamp is written here; the file table that follows is what lets the rows be matched to
    // the graph's nodes.
    write_vector_index_files(gen, ann, std::nullopt);
    ASSERT_TRUE(write_file_atomic(path_join(gen, "ann.files"), ann_files_of_graph(built().graph, kCarriedStamp).bytes()));
  });
  ASSERT_TRUE(opened && carried);
  // Tells the two routes apart: without these checks both Searchers could be served the same way
  // and one route would go untested.
  ASSERT_TRUE(opened->dense.ann_index);
  ASSERT_FALSE(carried->dense.ann_index);
  // A filter that is set yet keeps the nodes under the source root, so it changes the widening
  // from 2 to 8 without removing any of the rows.
  auto everything = resolve_search_filter({.prefix = built().src});
  ASSERT_TRUE(everything && everything->is_set());
  struct Case {
    uint64_t pool;
    bool filtered;
    size_t asked;
  };
  // The last number is the pool times 2 without a filter and times 8 with one.
  for (const Case c : {Case{1, false, 2}, Case{2, false, 4}, Case{1, true, 8}, Case{2, true, 16}, Case{3, true, 24}}) {
    SCOPED_TRACE(testing::Message() << "pool " << c.pool << (c.filtered ? " filtered" : ""));
    for (const Searcher* s : {opened.get(), carried.get()}) {
      const std::vector<VectorHit> hits = channel(*s, query, c.pool, c.filtered ? *everything : ResolvedFilter{});
      ASSERT_EQ(hits.size(), c.pool);
      // For pool 3 with the filter, rows 0 to 23 are fetched and rescored by their true distances;
      // row 23 is the nearest of them, so order[23] leads. Asking for one more or one fewer would
      // put another node first.
      EXPECT_EQ(hits[0].id, rev.order[c.asked - 1]);
    }
  }
  // From a pool' of the vector-index size on, the exhaustive scan serves.
  const uint64_t n = built().graph.node_count;
  ASSERT_EQ(opened->dense.ann_crossover, n);
  for (const Searcher* s : {opened.get(), carried.get()}) {
    // The smallest pool whose double is at least n. With n = 101 it is 51, doubled to 102; 50
    // gives only 100 and stays with the index.
    const uint64_t reaching = (n + 1) / 2;
    EXPECT_EQ(channel(*s, query, reaching), exhaustive(*s, query, reaching));
    // One below the limit the index answers, and it holds only 24 rows, so the list can't be
    // longer than that.
    EXPECT_LE(channel(*s, query, reaching - 1).size(), rev.order.size());
    // The same rounding up for the factor 8: with n = 101 it is 13, widened to 104, while 12 gives
    // 96.
    const uint64_t filtered_reaching = (n + 7) / 8;
    EXPECT_EQ(channel(*s, query, filtered_reaching, *everything), exhaustive(*s, query, filtered_reaching, *everything));
    EXPECT_LE(channel(*s, query, filtered_reaching - 1, *everything).size(), rev.order.size());
  }
}

// Here the stored vectors are the true ones, so the index and the scan must agree on the whole
// list and not just on its first hit.
TEST_F(VectorIndexChannel, WithTheExactSurfaceVectorsItListsWhatTheExhaustiveScanLists) {
  const uint64_t stamp = built().stamp;
  const SurfaceRows rows = surface_rows(built().graph);
  const auto s = open_copy_with([&](const std::string& gen) {
    write_vector_index_files(gen, exact_ann_bytes(rows.vectors, AnnTier::Exact, 0, rows.ids, stamp), stamp);
  });
  ASSERT_TRUE(s && s->dense.ann_index);
  const uint64_t n = built().graph.node_count;
  // The query without tokens is the hard one for order: its distances to the surfaces are all
  // about 1, so ties and last bits decide.
  const std::vector<std::string> queries = {"parse config", "load_tree", "userCache", "!!!", "graph token path"};
  for (const std::string& q : queries)
    for (const uint64_t pool : {uint64_t{1}, uint64_t{7}, uint64_t{25}, n / 3}) {
      // Keeps every pool on the index's side of the limit; at n or above the scan would be
      // compared with itself. The largest, n / 3, widens to about two thirds of n.
      ASSERT_LT(vector_candidate_pool(pool, false), n);
      SCOPED_TRACE(testing::Message() << q << " pool " << pool);
      // The arenas limit the work to one and to four threads, and the lists must be equal, so
      // neither order nor distance may depend on how the work is split.
      const std::vector<VectorHit> one = tbb::task_arena(1).execute([&] { return channel(*s, q, pool); });
      const std::vector<VectorHit> many = tbb::task_arena(4).execute([&] { return channel(*s, q, pool); });
      EXPECT_EQ(one, many);
      EXPECT_EQ(one, exhaustive(*s, q, pool));
    }
}

// The reversed index makes the two routes visible: served with pool 1 it fetches two rows and
// lists order[1], the second farthest node kept, while the scan lists the truly nearest node.
TEST_F(VectorIndexChannel, ACarriedIndexFallsBackWhenItCannotServe) {
  const std::string query = "parse config";
  const Reversed rev = reversed_index(query, 24);
  const std::vector<uint8_t> ann = exact_ann_bytes(rev.rows.vectors, AnnTier::Exact, 0, rev.rows.ids, kCarriedStamp);
  const std::vector<uint8_t> files = ann_files_of_graph(built().graph, kCarriedStamp).bytes();
  // Differs from the lexical record in its version alone, which must be enough to refuse the
  // index.
  ModelTierRecord other = lexical_tier_record();
  other.version = 3;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;
    bool served;
  };
  // Each refused case changes one thing from the sound one, so a failure points to a single
  // condition. The carried index needs its bytes, a matching tier record and ann.files together.
  const std::vector<Case> cases = {
      {"a sound carried index serves",
       [&](const std::string& gen) {
         write_vector_index_files(gen, ann, std::nullopt);
         // An ASSERT in a lambda leaves only the lambda, so a failed write is recorded but the
         // copy is still opened.
         ASSERT_TRUE(write_file_atomic(path_join(gen, "ann.files"), files));
       },
       true},
      {"no tier record",
       [&](const std::string& gen) {
         write_vector_index_files(gen, ann, std::nullopt);
         // The helper has just written the record, so it is taken away again and the other files
         // stay as in the sound case.
         ASSERT_TRUE(remove_file_no_follow(path_join(gen, "ann.model.json")));
         ASSERT_TRUE(write_file_atomic(path_join(gen, "ann.files"), files));
       },
       false},
      {"a record of another embedder",
       [&](const std::string& gen) {
         write_vector_index_files(gen, ann, std::nullopt, other);
         ASSERT_TRUE(write_file_atomic(path_join(gen, "ann.files"), files));
       },
       false},
      {"no ann.files", [&](const std::string& gen) { write_vector_index_files(gen, ann, std::nullopt); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = open_copy_with(c.prepare);
    ASSERT_TRUE(s);
    // No case has an index opened as the generation's own, so any index answer must come from the
    // carried one.
    ASSERT_FALSE(s->dense.ann_index);
    const std::vector<VectorHit> hits = channel(*s, query, 1);
    if (c.served) {
      EXPECT_EQ(ids(hits), std::vector<uint64_t>{rev.order[1]});
    } else {
      EXPECT_EQ(hits, exhaustive(*s, query, 1));
    }
  }
  // A carried "ann.bin" that passes its header probe but whose rows run
  // past its end switches the carried index off: the scan answers.
  std::vector<uint8_t> truncated = ann;
  // Four bytes are cut from the end, so the header stays whole and only the rows come up short.
  truncated.resize(truncated.size() - 4);
  const auto s = open_copy_with([&](const std::string& gen) {
    write_vector_index_files(gen, truncated, std::nullopt);
    ASSERT_TRUE(write_file_atomic(path_join(gen, "ann.files"), files));
  });
  ASSERT_TRUE(s);
  // An index that can't be read costs speed, not results: the query succeeds with the scan's list.
  EXPECT_EQ(channel(*s, query, 1), exhaustive(*s, query, 1));
  // The caller one level up must get its lists too, and not an error from the damaged index.
  Result<ChannelLists> scored = score_candidates(*s, query, 1, SearchFilter{}, false, std::nullopt, std::nullopt);
  EXPECT_TRUE(scored) << scored.error().message;
  // The load tells why, after the files the generation lacks; the pool of
  // every node needs no index.
  const std::string warm = "; run tembic-warm " + s->index_dir;
  // Compared as a whole list, so the order and the absence of other messages count as well. The
  // truncated index has no hint to run the warm-up, unlike the missing files.
  EXPECT_EQ(s->warm_status, (std::vector<std::string>{"postings.bin: missing" + warm, "ann.calib: missing" + warm,
                                                      "ann.stamp: missing" + warm,
                                                      "ann.bin: truncated ann index; vector index off"}));
  EXPECT_TRUE(vector_channel(*s, query, built().graph.node_count, ResolvedFilter{}, std::nullopt));
}

// Shows that an opened Searcher does not go back to the directory: it answers, its files are
// removed or cut short, and it must answer the same.
TEST_F(VectorIndexChannel, ACarriedIndexIsReadWhenTheGenerationOpens) {
  const std::string query = "parse config";
  const Reversed rev = reversed_index(query, 24);
  const std::vector<uint8_t> ann = exact_ann_bytes(rev.rows.vectors, AnnTier::Exact, 0, rev.rows.ids, kCarriedStamp);
  std::string gen_dir;
  const auto s = open_copy_with([&](const std::string& gen) {
    write_vector_index_files(gen, ann, std::nullopt);
    ASSERT_TRUE(write_file_atomic(path_join(gen, "ann.files"), ann_files_of_graph(built().graph, kCarriedStamp).bytes()));
    // Kept for the changes below, which have to hit the very directory that the Searcher was
    // opened from.
    gen_dir = gen;
  });
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->dense.ann_index);
  const std::vector<VectorHit> served = channel(*s, query, 1);
  // First makes sure the carried index is what answers; otherwise the files could change without
  // any effect to notice.
  ASSERT_EQ(ids(served), std::vector<uint64_t>{rev.order[1]});
  // What a later warm-up or clean-up does to the files is not seen by the
  // opened generation.
  for (const char* name : {"ann.files", "ann.model.json"}) ASSERT_TRUE(remove_file_no_follow(path_join(gen_dir, name)));
  std::vector<uint8_t> truncated = ann;
  truncated.resize(truncated.size() - 4);
  ASSERT_TRUE(write_file_atomic(path_join(gen_dir, "ann.bin"), truncated));
  // The scan would list the nearest node in place of order[1], so equality also rules out a silent
  // fallback to it.
  EXPECT_EQ(channel(*s, query, 1), served);
}

// Builds a tree, keeps its index and file table, edits one file, rebuilds, and puts the old files
// beside the new graph. Rows of untouched files must be mapped to their new ids, rows of the
// edited file dropped, and its current nodes scored afresh.
TEST(CarriedVectorIndex, AStaleIndexServesTheRebuiltGeneration) {
  BuiltGeneration g;
  SourceFiles files = word_tree(8, 30, 5);
  ASSERT_NO_FATAL_FAILURE(build_generation(files, g));
  // The warm-up files of the first build, carried over.
  const SurfaceRows rows = surface_rows(g.graph);
  // Must be taken before the rebuild, since it records which ids each file had when the rows were
  // made.
  const AnnFilesImage before = ann_files_of_graph(g.graph, kCarriedStamp);
  const std::vector<uint8_t> ann = exact_ann_bytes(rows.vectors, AnnTier::Exact, 0, rows.ids, kCarriedStamp);
  // The file numbered first gains a function, so the files after it move.
  const auto first = std::find_if(before.entries.begin(), before.entries.end(),
                                  [](const AnnFilesEntry& e) { return e.first_id == 0; });
  ASSERT_NE(first, before.entries.end());
  const std::string edited = first->path;
  // The last row belongs to a file other than the edited one, checked below, so its vector stays
  // usable while its id moves.
  const uint64_t kept_before = rows.ids.back();
  // Copied into strings, because g.graph is built anew before the name and the path are used
  // again.
  const std::string kept_name(node_row(g.graph, kept_before)->name);
  const std::string kept_path(node_row(g.graph, kept_before)->path);
  ASSERT_NE(kept_path, edited);
  // The table holds full paths and the source list relative ones. The slash in front keeps b.py
  // from matching a file called ab.py.
  for (auto& [rel, text] : files)
    if (edited.ends_with("/" + rel)) text += "def brandNewWidget():\n    pass\n";
  // Builds into the same g, so from here on g.dir and g.graph are those of the new generation.
  ASSERT_NO_FATAL_FAILURE(build_generation(files, g));
  // The old bytes and the old table go in unchanged, together with the tier record, without which
  // a carried index is not used.
  ASSERT_TRUE(write_file_atomic(path_join(g.dir, "ann.bin"), ann));
  ASSERT_TRUE(write_file_atomic(path_join(g.dir, "ann.files"), before.bytes()));
  ASSERT_NO_FATAL_FAILURE(write_tier_record_fixture(g.dir, lexical_tier_record()));
  auto opened = load_search_index(g.dir, g.index_dir);
  ASSERT_TRUE(opened) << opened.error().message;
  const Searcher& s = **opened;
  ASSERT_FALSE(s.dense.ann_index);

  // The carried index serves: one file stale, its nodes fresh.
  const std::optional<AnnRemap> remap = load_ann_remap(g.dir, s.graph, kLexicalHashingWidth);
  ASSERT_TRUE(remap);
  // Every row of the edited file counts as stale, not just those whose text changed, so the number
  // is the file's old node count.
  EXPECT_EQ(remap->stale_count, first->node_count);
  const std::vector<uint64_t> widget = find_nodes_by_name(s.graph, "brandNewWidget");
  ASSERT_EQ(widget.size(), 1u);
  // The new function has no row in the old index and can be found only if it is listed among the
  // fresh ids.
  EXPECT_NE(std::find(remap->fresh_ids.begin(), remap->fresh_ids.end(), widget[0]), remap->fresh_ids.end());

  // The kept node now has another id, which the channel gives.
  uint64_t kept_now = ~uint64_t{0};
  // The name alone may belong to several nodes, so the path has to match as well.
  for (const uint64_t id : find_nodes_by_name(s.graph, kept_name))
    if (node_row(s.graph, id)->path == kept_path) kept_now = id;
  ASSERT_NE(kept_now, kept_before);
  const std::vector<VectorHit> kept_hits = channel(s, kept_name, 3);
  ASSERT_FALSE(kept_hits.empty());
  EXPECT_EQ(exhaustive(s, kept_name, 3), kept_hits);
  const std::vector<uint64_t> kept_ids = ids(kept_hits);
  // The hits must carry the new id; passing on the id stored in the old row would name another
  // node of the new graph.
  EXPECT_NE(std::find(kept_ids.begin(), kept_ids.end(), kept_now), kept_ids.end());
  // The edited file's nodes come from the fresh ids.
  EXPECT_EQ(channel(s, "brand new widget", 1)[0].id, widget[0]);
  // Stale rows are gone: every list is the exhaustive scan's.
  for (const std::string q : {"parse config", "load_tree", "userCache", "!!!", "read file path"})
    for (const uint64_t pool : {uint64_t{1}, uint64_t{10}, uint64_t{40}}) {
      SCOPED_TRACE(testing::Message() << q << " pool " << pool);
      EXPECT_EQ(channel(s, q, pool), exhaustive(s, q, pool));
    }
}

}  // namespace
}  // namespace tembic
