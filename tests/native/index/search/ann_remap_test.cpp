// The file table of a carried vector index against the generation searched:
// ranges, stale rows and fresh nodes for the changes a rebuild makes, the
// 15 percent rule, and every foreign or damaged table giving nothing.
#include "index/search/ann_remap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ann/ann_files_writer.h"
#include "ann/ann_index_writer.h"
#include "base/atomic_file.h"
#include "index/search/search_fixtures.h"
#include "kg/node_access.h"

namespace tembic {
namespace {

// Goes into both ann.bin and ann.files. A table loads only beside an index with the same stamp, so
// a case that expects a remap must write this value to both.
constexpr uint64_t kStamp = 0x5eed0123456789abULL;
constexpr uint32_t kDim = 256;

// "def fN():" lines: each one node.
std::string defs(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "def f" + std::to_string(i) + "():\n    pass\n";
  return text;
}

// 100 nodes: a.py 15 (its File node, one Import, 13 functions), b.py 16, c.py 69.
class AnnRemapTable : public ::testing::Test {
 protected:
  // The tree is built once and shared by the tests of the suite. They overwrite ann.bin and
  // ann.files in its one directory, so a test that loads a remap must first write both itself and
  // not rely on what an earlier test left there.
  static void SetUpTestSuite() {
    built_ = new BuiltGeneration();
    build_generation({{"p/a.py", "import os\n\n" + defs(13)}, {"p/b.py", defs(15)}, {"p/c.py", defs(68)}}, *built_);
  }
  static void TearDownTestSuite() {
    delete built_;
    built_ = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(built_->dir.empty()) << "the tree did not build";
    // The share cases depend on these totals. With exactly 100 nodes, a.py is 15 percent and b.py
    // 16 percent of the graph, one on each side of the limit. A change to the sources that moves a
    // count makes those cases test something else.
    ASSERT_EQ(graph().node_count, 100u);
    ASSERT_EQ(table().entries.size(), 3u);
  }
  static const KnowledgeGraph& graph() { return built_->graph; }
  static const std::string& dir() { return built_->dir; }
  // The table the warm-up step writes for this generation, in path order.
  static AnnFilesImage table() { return ann_files_of_graph(graph(), kStamp); }
  static size_t index_of(const std::string& rel) {
    const AnnFilesImage t = table();
    for (size_t i = 0; i < t.entries.size(); ++i)
      if (t.entries[i].path.ends_with(rel)) return i;
    // A missing file fails the test without stopping it, and index 0 keeps the caller's subscript
    // within the table that SetUp has checked for three entries.
    ADD_FAILURE() << rel;
    return 0;
  }
  // The ids of entry `i`'s file that are not imports.
  static std::vector<uint64_t> non_import_ids(size_t i) {
    // The ids of a file are contiguous, so first_id and node_count are enough to walk them. For
    // a.py this gives 14 ids out of 15, because its one import is left out.
    const AnnFilesEntry e = table().entries[i];
    std::vector<uint64_t> out;
    for (uint64_t id = e.first_id; id < e.first_id + e.node_count; ++id)
      if (node_row(graph(), id)->kind != NodeKind::Import) out.push_back(id);
    return out;
  }
  // The index holds no vectors, since these tests look at its dimension and stamp. This helper and
  // write_table return void because ASSERT_TRUE needs that. A failed assertion leaves only the
  // helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
  static void write_index(uint32_t dim, uint64_t stamp) {
    AnnVectors none{dim, {}};
    ASSERT_TRUE(write_file_atomic(path_join(dir(), "ann.bin"), exact_ann_bytes(none, AnnTier::Exact, 0, {}, stamp)));
  }
  static void write_table(const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(write_file_atomic(path_join(dir(), "ann.files"), bytes));
  }

 private:
  static inline BuiltGeneration* built_ = nullptr;
};

// The ranges of `t` kept at their entries' current first ids.
std::vector<AnnRange> kept_at(const AnnFilesImage& stored, const AnnFilesImage& now) {
  // Entries are paired by position, not by path. Both tables must therefore list the same files in
  // the same order, and `now` must have at least as many entries as `stored`.
  std::vector<AnnRange> out;
  for (size_t i = 0; i < stored.entries.size(); ++i)
    out.push_back({stored.entries[i].first_id, stored.entries[i].node_count, now.entries[i].first_id});
  return out;
}

TEST_F(AnnRemapTable, ChangesOfTheTree) {
  const AnnFilesImage now = table();
  const size_t a = index_of("/p/a.py"), b = index_of("/p/b.py");
  struct Case {
    const char* name;
    std::function<void(AnnFilesImage&)> edit;
    std::function<std::optional<AnnRemap>(const AnnFilesImage&)> expected;  // of the stored table
  };
  auto same = [&](const AnnFilesImage& t) { return std::optional<AnnRemap>(AnnRemap{kept_at(t, now), {}, 0}); };
  // Expects file `i` to be stale and the others kept. The inner lambda captures by copy because it
  // is stored in a Case and runs after this call has returned, when `i` and `moved` are gone.
  auto stale = [&](size_t i, bool moved) {
    return [=](const AnnFilesImage& t) {
      // The fresh ids come from the current graph, while the stale count comes from the stored
      // entry. With the node count edited from 15 to 14, the remap still lists 14 fresh ids but
      // counts 14 stale nodes, not 15.
      AnnRemap r{kept_at(t, now), non_import_ids(i), t.entries[i].node_count};
      // A range without a new start has no place in the current generation, so its old ids are
      // dropped.
      r.ranges[i].new_start.reset();
      if (moved) r.ranges[i].old_start = t.entries[i].first_id;
      return std::optional<AnnRemap>(r);
    };
  };
  auto nothing = [](const AnnFilesImage&) { return std::optional<AnnRemap>(); };
  // Edits are made to the stored table while the graph stays as built, so a changed digest stands
  // for a file that changed since the table was written. Appending "0" to the path of a.py keeps
  // it sorted before b.py, which matters because a table with paths out of order is refused. An
  // empty table makes the whole graph fresh, far over the limit.
  const std::vector<Case> cases = {
      {"an unchanged tree", [](AnnFilesImage&) {}, same},
      {"first ids shifted, nodes unchanged",
       [](AnnFilesImage& t) {
         for (AnnFilesEntry& e : t.entries) e.first_id += 1000;
       },
       same},
      {"one edited node: 15 of 100 nodes fresh", [&](AnnFilesImage& t) { t.entries[a].digest ^= 1; }, stale(a, false)},
      {"a moved file is gone and new", [&](AnnFilesImage& t) { t.entries[a].path += "0"; }, stale(a, true)},
      {"16 of 100 nodes fresh", [&](AnnFilesImage& t) { t.entries[b].digest ^= 1; }, nothing},
      {"a changed node count", [&](AnnFilesImage& t) { --t.entries[a].node_count; }, stale(a, false)},
      {"an entry count of 0", [](AnnFilesImage& t) { t.entries.clear(); }, nothing},
      {"trailing bytes are ignored", [](AnnFilesImage& t) { t.trailing = {1, 2, 3, 4, 5, 6, 7, 8, 9}; }, same},
  };
  ASSERT_NO_FATAL_FAILURE(write_index(kDim, kStamp));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnnFilesImage stored = table();
    c.edit(stored);
    ASSERT_NO_FATAL_FAILURE(write_table(stored.bytes()));
    // The expectation is computed from the edited table, so shifted first ids appear as old
    // starts: an entry stored at first_id + 1000 must map back to its current first_id.
    EXPECT_EQ(load_ann_remap(dir(), graph(), kDim), c.expected(stored));
  }
}

TEST_F(AnnRemapTable, AGenerationWithoutNodesHasEveryEntryGone) {
  ASSERT_NO_FATAL_FAILURE(write_index(kDim, kStamp));
  const AnnFilesImage stored = table();
  ASSERT_NO_FATAL_FAILURE(write_table(stored.bytes()));
  // An empty graph has nothing fresh, so the limit on fresh nodes does not reject the table even
  // though all 100 stored nodes (15 + 16 + 69) are stale. The result is a remap that keeps
  // nothing, which is different from no remap.
  const std::optional<AnnRemap> remap = load_ann_remap(dir(), KnowledgeGraph{}, kDim);
  ASSERT_TRUE(remap);
  EXPECT_TRUE(remap->fresh_ids.empty());
  EXPECT_EQ(remap->stale_count, 100u);
  ASSERT_EQ(remap->ranges.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(remap->ranges[i], (AnnRange{stored.entries[i].first_id, stored.entries[i].node_count, std::nullopt}));
}

TEST_F(AnnRemapTable, ForeignOrDamagedFilesGiveNothing) {
  const size_t a = index_of("/p/a.py"), b = index_of("/p/b.py");
  struct Case {
    const char* name;
    uint32_t dim;
    uint64_t index_stamp;
    std::function<std::vector<uint8_t>()> bytes;  // of "ann.files"
  };
  // Turns an edit of the table into a producer of file bytes. The table is made when the case
  // runs, so edits do not add up across cases. The returned lambda copies `edit`, whose parameter
  // ends with this call.
  auto edited = [](std::function<void(AnnFilesImage&)> edit) {
    return [=] {
      AnnFilesImage t = table();
      edit(t);
      return t.bytes();
    };
  };
  // Each case differs from a loadable pair of files in one respect. The count of 2^60 is chosen to
  // be huge: multiplied by the 24 fixed bytes of an entry it no longer fits 64 bits, so a size
  // check by plain multiplication would wrap. Similarly, b.py's 16 nodes starting at 2^64 - 4
  // would end at 12 after wrapping. In the overlap case b.py starts at the second of a.py's 15
  // ids.
  const std::vector<Case> cases = {
      {"the index has another dimension", 128, kStamp, edited([](AnnFilesImage&) {})},
      {"the table has another stamp", kDim, kStamp + 1, edited([](AnnFilesImage&) {})},
      {"another magic", kDim, kStamp, edited([](AnnFilesImage& t) { t.magic = 0x54414632; })},
      {"shorter than its header", kDim, kStamp,
       [] {
         std::vector<uint8_t> bytes = table().bytes();
         bytes.resize(19);
         return bytes;
       }},
      {"a path that is not UTF-8", kDim, kStamp, edited([&](AnnFilesImage& t) { t.entries[a].path += "\xff"; })},
      {"an entry count beyond the file", kDim, kStamp,
       edited([](AnnFilesImage& t) { t.entry_count = uint64_t{1} << 60; })},
      {"one entry more than the file holds", kDim, kStamp,
       edited([](AnnFilesImage& t) { t.entry_count = t.entries.size() + 1; })},
      {"the last entry cut short", kDim, kStamp,
       [] {
         std::vector<uint8_t> bytes = table().bytes();
         // One byte less cuts into the last entry while the header and the entry count stay
         // correct.
         bytes.pop_back();
         return bytes;
       }},
      {"a path length past the end", kDim, kStamp,
       [] {
         AnnFilesImage t = table();
         std::vector<uint8_t> bytes = t.bytes();
         // The last entry's length field.
         const uint64_t at = bytes.size() - (24 + t.entries.back().path.size());
         bytes[at + 3] = 0x7f;
         return bytes;
       }},
      {"overlapping ranges", kDim, kStamp,
       edited([&](AnnFilesImage& t) { t.entries[b].first_id = t.entries[a].first_id + 1; })},
      {"a range ending past 64 bits", kDim, kStamp,
       edited([&](AnnFilesImage& t) { t.entries[b].first_id = ~uint64_t{0} - 3; })},
      {"paths out of order", kDim, kStamp, edited([](AnnFilesImage& t) { std::swap(t.entries[0], t.entries[2]); })},
      {"a path listed twice", kDim, kStamp,
       edited([](AnnFilesImage& t) {
         t.entries[1].path = t.entries[0].path;
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(write_index(c.dim, c.index_stamp));
    ASSERT_NO_FATAL_FAILURE(write_table(c.bytes()));
    EXPECT_FALSE(load_ann_remap(dir(), graph(), kDim));
  }
  // The same table against a sound index loads.
  ASSERT_NO_FATAL_FAILURE(write_index(kDim, kStamp));
  ASSERT_NO_FATAL_FAILURE(write_table(table().bytes()));
  // This is the control for the cases above: with the unedited table and a matching index the load
  // succeeds, so their refusals come from the edits and not from the setup.
  EXPECT_TRUE(load_ann_remap(dir(), graph(), kDim));
  ASSERT_TRUE(remove_file_no_follow(path_join(dir(), "ann.files")));
  EXPECT_FALSE(load_ann_remap(dir(), graph(), kDim));
  // The table is put back before the index is damaged, so that the two refusals below can come
  // only from ann.bin.
  ASSERT_NO_FATAL_FAILURE(write_table(table().bytes()));
  ASSERT_TRUE(write_file_atomic(path_join(dir(), "ann.bin"), std::vector<uint8_t>(47, 0)));
  EXPECT_FALSE(load_ann_remap(dir(), graph(), kDim));
  ASSERT_TRUE(remove_file_no_follow(path_join(dir(), "ann.bin")));
  EXPECT_FALSE(load_ann_remap(dir(), graph(), kDim));
}

TEST_F(AnnRemapTable, TheCurrentTableIsTheWarmUpTableInIdOrder) {
  AnnFilesImage expected = ann_files_of_graph(graph(), kStamp);
  // The stored table is in path order and the current one in id order. Sorting by first id lines
  // them up for the comparison by position.
  std::sort(expected.entries.begin(), expected.entries.end(),
            [](const AnnFilesEntry& x, const AnnFilesEntry& y) { return x.first_id < y.first_id; });
  const std::vector<AnnFileEntry> current = current_ann_file_table(graph());
  ASSERT_EQ(current.size(), expected.entries.size());
  for (size_t i = 0; i < current.size(); ++i) {
    const AnnFilesEntry& e = expected.entries[i];
    EXPECT_EQ(current[i], (AnnFileEntry{e.path, e.first_id, e.node_count, e.digest})) << i;
    // Recomputing the digest from the id range alone must give the stored value, since a
    // difference in digest is what marks a file as changed.
    EXPECT_EQ(ann_file_digest(graph(), e.first_id, e.node_count), e.digest);
  }
}

TEST(AnnIdRanges, KeptRangesInIdOrderWithoutEmptyOnes) {
  // Fields are old start, count and new start. Sorted by old start, the stale range stays with 0
  // kept ids and the empty range at 20 disappears, leaving starts 0, 30 and 50. Then 55 becomes 7
  // + 5 = 12, 31 stays 31, and 59, the last id of its range, becomes 16. Id 3 is stale and 25 lies
  // between ranges, so both are dropped. The hits keep their order.
  const std::vector<AnnRange> ranges = {{50, 10, 7}, {0, 20, std::nullopt}, {20, 0, 3}, {30, 5, 30}};
  const std::vector<IdRange> table = ann_id_ranges(ranges);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].first_id, 0u);
  EXPECT_EQ(table[0].kept, 0u);
  EXPECT_EQ(table[1].first_id, 30u);
  EXPECT_EQ(table[2].first_id, 50u);
  EXPECT_EQ(table[2].new_first_id, 7u);
  // Hits as (id, value) pairs; ids in a stale or no range are dropped.
  EXPECT_EQ(remap_ids_through_ranges({55, 0, 3, 0, 31, 0, 25, 0, 59, 0}, table), (std::vector<uint64_t>{12, 31, 16}));
}

}  // namespace
}  // namespace tembic
