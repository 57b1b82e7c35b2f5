/*
 * Saves small graphs as bucketed node slabs, or as one flat slab with a string heap, and reads the
 * files back from temporary directories. A graph goes from a writer through sealing to a bucket
 * map and save_nodes, and open_bucketed then joins the slabs again with the map read from disk.
 * Files have to be added in bucket order before sealing, or the bucketed save is refused. Inode
 * numbers tell a kept, linked or moved file from a rewritten one. Other tests build table bytes
 * and bucket maps by hand to try malformed counts and row lookups at the edges of blocks.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "base/atomic_file.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"
#include "kg/bucket_map.h"
#include "kg/kg_fixtures.h"
#include "kg/node_access.h"
#include "kg/node_store.h"
#include "kg/store_conventions.h"

namespace tembic {
namespace {

using namespace testing_kg;

// The low four bits of the hash pick one of 16 buckets, the number the save uses for graphs as
// small as these. The hash covers the path relative to the root, so "/r/" must not be part of it.
uint32_t bucket16(const std::string& rel) { return static_cast<uint32_t>(xxh3_64(rel) & 15); }

// A sealed graph of `count` files under root "/r", added in bucket-major order.
KnowledgeGraph canonical_graph(int count) {
  std::vector<std::string> rels;
  for (int i = 0; i < count; ++i) rels.push_back("src/f" + std::to_string(i) + ".py");
  // The sort is stable, so files that share a bucket stay in the order of their index and the
  // graph is the same on each run.
  std::stable_sort(rels.begin(), rels.end(), [](const auto& a, const auto& b) { return bucket16(a) < bucket16(b); });
  GraphWriter w;
  // Each file takes three rows, one for the file and one for each of the two names, so 40 files
  // give 120 nodes.
  for (const auto& rel : rels) add_file(w, "/r/" + rel, {"run", "name_" + rel});
  return std::move(*seal_graph(std::move(w)));
}

// Two paths with the same number on one filesystem are the same file. A file written anew under a
// temporary name and moved into place has a different number.
ino_t inode(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}

// Opens a bucketed store the way a reader does: every slab mapped, checked, assembled.
KnowledgeGraph open_bucketed(const std::string& gen) {
  auto map = read_bucket_map(gen);
  EXPECT_TRUE(map);
  std::vector<Segment> slabs;
  std::vector<SharedBytes> heaps;
  for (uint32_t b = 0; b < map->bucket_count(); ++b) {
    auto s = map_segment_file(path_join(gen, "nodes/" + slab_name(b, ".tseg")));
    EXPECT_TRUE(s);
    slabs.push_back(std::move(*s));
    auto h = MappedFile::open(path_join(gen, "nodes/" + slab_name(b, ".heap")));
    EXPECT_TRUE(h);
    heaps.push_back(SharedBytes::mapped(std::move(*h)));
  }
  // The slabs and heaps are matched by position with the slab numbers in the map's entries, so the
  // loop has to push them in bucket order, empty buckets included.
  auto g = assemble_graph_from_slabs(std::move(slabs), std::move(heaps), map->entries(), {}, {});
  EXPECT_TRUE(g);
  return std::move(*g);
}

TEST(NodeStore, BucketCountsAndNames) {
  // The cases fit at most 512 files to a bucket, doubling the count from 16 up to a ceiling of
  // 4096. 8192 files fill 16 buckets, one more file gives 32, and 2097152 files fill 4096. Ten
  // million still get 4096.
  struct Case {
    uint64_t files;
    uint32_t buckets;
  } cases[] = {{0, 16}, {1, 16}, {512, 16}, {513, 16}, {8192, 16}, {8193, 32}, {16385, 64}, {2097152, 4096}, {10000000, 4096}};
  for (auto c : cases) EXPECT_EQ(bucket_count_for_files(c.files), c.buckets) << c.files;
  EXPECT_EQ(slab_name(0, ".tseg"), "0000.tseg");
  EXPECT_EQ(slab_name(4095, ".bin"), "4095.bin");
  EXPECT_EQ(tree_relative_path("/r", "/r"), "");
  EXPECT_EQ(tree_relative_path("/r/a.py", "/r"), "a.py");
  // A path outside the root just loses its leading slash, so it still has a relative name to hash.
  EXPECT_EQ(tree_relative_path("/other/a.py", "/r"), "other/a.py");
}

TEST(NodeStore, EmptyGraphSavesSixteenEmptyBuckets) {
  auto g = *seal_graph(GraphWriter());
  auto map = bucket_map_for_save(g, BucketSaveRequest{"/r", 0});
  ASSERT_TRUE(map && *map);
  std::string gen = make_temp_dir();
  ASSERT_TRUE(save_nodes(g, gen, **map, std::nullopt));
  auto toc = read_file_no_follow(path_join(gen, "nodes/toc.bin"), 1ull << 30);
  ASSERT_TRUE(toc);
  // The size is a 20-byte header, 16 bucket entries of 36 bytes and an 8-byte file count: 20 + 576
  // + 8 = 604, with no file entry after it.
  EXPECT_EQ(toc->size(), 604u);
  auto parsed = read_node_toc(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(toc->data()), toc->size()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->bucket_count, 16u);
  EXPECT_EQ(read_file_no_follow(path_join(gen, "nodes/0015.heap"), 1ull << 30)->size(), 0u);
  auto slab = map_segment_file(path_join(gen, "nodes/0000.tseg"));
  ASSERT_TRUE(slab);
  EXPECT_EQ(slab->row_count(), 0u);
  ASSERT_TRUE(remove_tree_no_follow(gen));
}

TEST(NodeStore, CanonicalOrderIsRequired) {
  std::string five, three;
  // Tries names until it has one in bucket 5 and one in bucket 3. The file from bucket 5 is then
  // added first, which breaks the order that the save needs.
  for (int i = 0; five.empty() || three.empty(); ++i) {
    std::string rel = "p" + std::to_string(i) + ".py";
    if (bucket16(rel) == 5 && five.empty()) five = rel;
    if (bucket16(rel) == 3 && three.empty()) three = rel;
  }
  GraphWriter w;
  add_file(w, "/r/" + five, {"a"});
  add_file(w, "/r/" + three, {"b"});
  auto g = *seal_graph(std::move(w));
  auto plan = check_bucketed_save(g, "/r", 2);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message, "graph is not sealed in bucket-major canonical order — bucketed save refused");
}

TEST(NodeStore, SaveReadBackAndHeapSlabsHoldOnlyTheirBucket) {
  auto g = canonical_graph(40);
  auto map = *bucket_map_for_save(g, BucketSaveRequest{"/r", 40});
  std::string gen = make_temp_dir();
  ASSERT_TRUE(save_nodes(g, gen, *map, std::nullopt));
  auto loaded = open_bucketed(gen);
  ASSERT_EQ(loaded.node_count, g.node_count);
  // The saver's node digest is the hash of the slab files in bucket order.
  Xxh3Stream files;
  for (uint32_t b = 0; b < map->bucket_count(); ++b) files.text(*read_file_no_follow(path_join(gen, "nodes/" + slab_name(b, ".tseg")), 1ull << 30));
  // This save has its own directory as the previous one. Its digest must equal the hash of the
  // files even though the slabs are already there.
  EXPECT_EQ(*save_nodes(g, gen, *map, gen), files.digest());
  for (uint64_t id = 0; id < g.node_count; ++id) {
    auto a = node_row(g, id), b = node_row(loaded, id);
    ASSERT_TRUE(a && b) << id;
    EXPECT_EQ(a->name, b->name);
    EXPECT_EQ(a->path, b->path);
    EXPECT_EQ(a->signature, b->signature);
    EXPECT_EQ(a->external_id, b->external_id);
  }
  // Together the bucket heaps have as many bytes as the graph's single heap, so no bucket holds
  // another bucket's texts as well as its own.
  uint64_t heap_total = 0;
  for (const auto& h : loaded.heaps) heap_total += h.size();
  EXPECT_EQ(heap_total, g.heaps[0].size());
  // The file table maps every row back to its file.
  auto again = read_bucket_map(gen);
  EXPECT_EQ(again->files(), map->files());
  auto slot = bucket_map_lookup(*again, 4);
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->second, 1u);  // row 4 is the second row of the second file
  EXPECT_EQ(again->node_of(slot->first, slot->second), 4u);
  // Ids run from 0 to node_count - 1, so node_count is the first one that has no file.
  EXPECT_FALSE(bucket_map_lookup(*again, g.node_count));
  ASSERT_TRUE(remove_tree_no_follow(gen));
}

TEST(NodeStore, ReuseLinksOrKeepsUnchangedSlabs) {
  auto g = canonical_graph(20);
  auto map = *bucket_map_for_save(g, BucketSaveRequest{"/r", 20});
  std::string prev = make_temp_dir(), next = make_temp_dir();
  ASSERT_TRUE(save_nodes(g, prev, *map, std::nullopt));
  const std::string slab = "nodes/0007.tseg";
  const ino_t before = inode(path_join(prev, slab));
  const ino_t toc_before = inode(path_join(prev, "nodes/toc.bin"));

  // Same directory as its own previous: every slab kept, only the toc rewritten.
  ASSERT_TRUE(save_nodes(g, prev, *map, prev));
  EXPECT_EQ(inode(path_join(prev, slab)), before);
  // The new toc inode shows that the save did run, so the unchanged slab was kept by choice and
  // not because nothing happened.
  EXPECT_NE(inode(path_join(prev, "nodes/toc.bin")), toc_before);

  // Another directory: every slab hard-linked from the previous one.
  ASSERT_TRUE(save_nodes(g, next, *map, prev));
  for (uint32_t b = 0; b < 16; ++b)
    for (const char* sfx : {".tseg", ".heap"})
      EXPECT_EQ(inode(path_join(next, "nodes/" + slab_name(b, sfx))), inode(path_join(prev, "nodes/" + slab_name(b, sfx))));

  // A damaged previous slab is not carried.
  std::string third = make_temp_dir();
  // The save must compare the previous slab with what it is about to store. Linking by name alone
  // would carry the garbage into `third`, where the slab has to be a new file that opens.
  ASSERT_TRUE(write_file_atomic(path_join(prev, slab), std::string_view("garbage")));
  ASSERT_TRUE(save_nodes(g, third, *map, prev));
  EXPECT_NE(inode(path_join(third, slab)), inode(path_join(prev, slab)));
  EXPECT_TRUE(map_segment_file(path_join(third, slab)));
  for (const auto& d : {prev, next, third}) ASSERT_TRUE(remove_tree_no_follow(d));
}

TEST(NodeStore, StaleSlabsAndTemporariesAreRemoved) {
  auto g = canonical_graph(3);
  auto map = *bucket_map_for_save(g, BucketSaveRequest{"/r", 3});
  std::string gen = make_temp_dir();
  ASSERT_TRUE(make_dirs(path_join(gen, "nodes")));
  // The kept names do not give a bucket number: 4294967296 is one more than 32 bits hold, and
  // "x0016" does not start with a number. The save leaves such files alone.
  std::vector<std::string> stale, kept = {"notes.txt", "4294967296.tseg", "x0016.tseg"};
  // Three files give 16 buckets, so 0 to 15 are in use and the slabs numbered 16 to 31 are left
  // over from a larger store.
  for (uint32_t b = 16; b < 32; ++b)
    for (const char* sfx : {".tseg", ".heap"}) stale.push_back(slab_name(b, sfx));
  stale.push_back("0017.tseg.tmp");
  // A leading plus sign is accepted as part of a number, so this counts as bucket 20 and is
  // removed.
  stale.push_back("+20.heap");
  for (const auto& n : stale) ASSERT_TRUE(write_file_atomic(path_join(gen, "nodes/" + n), std::string_view("x")));
  for (const auto& n : kept) ASSERT_TRUE(write_file_atomic(path_join(gen, "nodes/" + n), std::string_view("x")));
  // The slab of a flat store lies beside the nodes directory. A bucketed save removes it so that
  // the directory does not hold both layouts.
  ASSERT_TRUE(write_file_atomic(path_join(gen, "nodes.tseg"), std::string_view("old flat")));
  ASSERT_TRUE(save_nodes(g, gen, *map, std::nullopt));
  for (const auto& n : stale) EXPECT_EQ(entry_type(path_join(gen, "nodes/" + n)), EntryType::Missing) << n;
  for (const auto& n : kept) EXPECT_EQ(entry_type(path_join(gen, "nodes/" + n)), EntryType::Regular) << n;
  EXPECT_EQ(entry_type(path_join(gen, "nodes.tseg")), EntryType::Missing);
  ASSERT_TRUE(remove_tree_no_follow(gen));
}

// The total is passed apart from the row counts, so a test can make the two disagree. The other
// four fields of each entry are zero.
std::vector<uint8_t> toc_bytes(uint32_t buckets, std::vector<uint32_t> rows, uint64_t total,
                               std::vector<FileTableEntry> files) {
  NodeToc t;
  t.bucket_count = buckets;
  t.total_rows = total;
  for (uint32_t r : rows) t.entries.push_back({r, 0, 0, 0, 0});
  t.files = std::move(files);
  return encode_node_toc(t);
}

TEST(NodeStore, MalformedTocIsUnreadable) {
  // The valid form that the next cases each break in one way: two buckets of 3 and 4 rows, and
  // files {key, first row, rows} covering rows 0 to 2 and 3 to 6.
  EXPECT_TRUE(read_node_toc(toc_bytes(2, {3, 4}, 7, {{1, 0, 3}, {2, 3, 4}})));
  EXPECT_FALSE(read_node_toc(toc_bytes(2, {3, 3}, 7, {})));                      // rows sum short
  EXPECT_FALSE(read_node_toc(toc_bytes(2, {3, 4}, 7, {{1, 3, 4}, {2, 0, 3}})));  // first rows decrease
  EXPECT_FALSE(read_node_toc(toc_bytes(2, {3, 4}, 7, {{1, 5, 3}})));             // block past the end
  auto zero = toc_bytes(1, {0}, 0, {});
  // The bucket count starts at byte 8. It was 1, so clearing its low byte makes it 0, and the
  // value 4097 used below is one above the greatest count.
  zero[8] = 0;
  EXPECT_FALSE(read_node_toc(zero));
  auto big = toc_bytes(1, {0}, 0, {});
  uint32_t b = 4097;
  std::memcpy(&big[8], &b, 4);
  EXPECT_FALSE(read_node_toc(big));
  auto lying_count = toc_bytes(1, {0}, 0, {});
  // The file count follows the 20-byte header and one 36-byte entry. Multiplied by an entry size
  // that is a multiple of 8, 2^61 wraps to 0 in 64 bits, which would agree with the empty table
  // that is really there.
  uint64_t f = 1ull << 61;
  std::memcpy(&lying_count[20 + 36], &f, 8);
  EXPECT_FALSE(read_node_toc(lying_count));
  auto cut = toc_bytes(2, {3, 4}, 7, {{1, 0, 3}});
  cut.pop_back();
  EXPECT_FALSE(read_node_toc(cut));
}

TEST(NodeStore, FileOfRowAndRowIndex) {
  // File 11 has rows 2 to 4 and file 22 has rows 10 and 11, leaving gaps before, between and after
  // them. Row 4 is therefore row 2 of file 11.
  std::vector<FileTableEntry> files = {{11, 2, 3}, {22, 10, 2}};
  EXPECT_FALSE(file_of_row({}, 0));
  EXPECT_FALSE(file_of_row(files, 1));  // before the first block
  EXPECT_EQ(file_of_row(files, 4), (std::pair<uint64_t, uint64_t>{11, 2}));
  EXPECT_FALSE(file_of_row(files, 7));  // a gap
  EXPECT_EQ(file_of_row(files, 11), (std::pair<uint64_t, uint64_t>{22, 1}));

  // The bases give bucket 0 the rows 0 to 4, bucket 1 none and bucket 2 the rows 5 to 11. The last
  // base, 12, is the end and not a row.
  auto m = build_bucket_map({0, 5, 5, 12}, files, 3);
  EXPECT_EQ(bucket_map_lookup(*m, 3), (std::pair<uint64_t, uint32_t>{11, 1}));
  EXPECT_FALSE(bucket_map_lookup(*m, 0));
  EXPECT_FALSE(bucket_map_lookup(*m, 12));
  EXPECT_EQ(m->node_of(22, 1), 11u);
  EXPECT_FALSE(m->node_of(22, 2));
  EXPECT_EQ(m->entries_by_base()[1].slab, 1u);  // the empty bucket stays before bucket 2
  auto none = build_bucket_map({0}, {}, 0);
  EXPECT_FALSE(bucket_map_lookup(*none, 0));
  // The block claims 9 rows from row 2 in a universe of 4. It is refused as a whole, so row 3 has
  // no file although it lies inside the claimed range, and the map records the refusal.
  auto damaged = build_bucket_map({0, 4}, {{1, 2, 9}}, 1);
  EXPECT_FALSE(bucket_map_lookup(*damaged, 3));
  EXPECT_TRUE(damaged->index_refused_entries());
}

TEST(NodeStore, FlatSaveMovesAStreamedHeap) {
  std::string gen = make_temp_dir();
  ASSERT_TRUE(make_dirs(path_join(gen, "nodes")));
  ASSERT_TRUE(write_file_atomic(path_join(gen, "nodes/0000.tseg"), std::string_view("old")));
  ASSERT_TRUE(write_file_atomic(path_join(gen, "nodes/toc.bin"), std::string_view("old")));
  ASSERT_TRUE(write_file_atomic(path_join(gen, "strings.heap"), std::string_view("old heap")));
  auto w = make_streaming_writer(path_join(gen, "strings.heap.tmp"));
  add_file(*w, "/r/a.py", {"f", "g"});
  // The streamed heap has to be finalized before the writer is moved into seal_graph. The save
  // then renames the finished temporary file over the old heap.
  ASSERT_TRUE(finalize_streamed_heap(*w));
  auto g = *seal_graph(std::move(*w));
  const ino_t streamed = inode(path_join(gen, "strings.heap.tmp"));
  ASSERT_TRUE(save_nodes_flat(g, gen));
  EXPECT_EQ(inode(path_join(gen, "strings.heap")), streamed);  // moved, not rewritten
  EXPECT_EQ(entry_type(path_join(gen, "strings.heap.tmp")), EntryType::Missing);
  EXPECT_EQ(entry_type(path_join(gen, "nodes")), EntryType::Missing);
  auto seg = map_segment_file(path_join(gen, "nodes.tseg"));
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->row_count(), 3u);

  // An in-memory heap is written; a bucketed-loaded graph is refused.
  GraphWriter mem;
  add_file(mem, "/r/b.py", {"h"});
  auto g2 = *seal_graph(std::move(mem));
  std::string other = make_temp_dir();
  ASSERT_TRUE(save_nodes_flat(g2, other));
  EXPECT_EQ(read_file_no_follow(path_join(other, "strings.heap"), 1ull << 30)->size(), g2.heaps[0].size());
  auto big = canonical_graph(5);
  auto map = *bucket_map_for_save(big, BucketSaveRequest{"/r", 5});
  ASSERT_TRUE(save_nodes(big, other, *map, std::nullopt));
  auto loaded = open_bucketed(other);
  std::string third = make_temp_dir();
  auto refused = save_nodes_flat(loaded, third);
  // The refusal comes before anything is written, as the empty directory checked below shows.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "flat save of a bucketed-loaded graph is unsupported; re-seal before persisting");
  EXPECT_TRUE(list_dir(third)->empty());
  for (const auto& d : {gen, other, third}) ASSERT_TRUE(remove_tree_no_follow(d));
}

}  // namespace
}  // namespace tembic
