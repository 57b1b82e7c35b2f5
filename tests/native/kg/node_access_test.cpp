/*
 * Checks how node rows, names, kinds and name lookups are read from sealed graphs, including
 * column layouts and bucket tables that a writer does not produce. Such graphs start as a
 * SlabPlan, which slab_of turns into a segment and graph_of, or assemble_graph_from_slabs for
 * several slabs, joins with a string heap. An id is first located through the buckets as a slab
 * and a row, and only then are the columns and heap texts read. The name index tests use
 * writer-built graphs and expect lookups to give the same ids with names.idx and without it.
 */
#include <gtest/gtest.h>

#include "base/safe_fs.h"
#include "kg/kg_fixtures.h"
#include "kg/name_index.h"
#include "kg/node_access.h"
#include "base/xxh3.h"
#include "segment/segment.h"

#include <algorithm>

namespace tembic {
namespace {

using namespace testing_kg;

// A one-slab graph built column by column, for the cases a writer never makes.
struct SlabPlan {
  std::vector<uint8_t> kind = {8};
  // Offsets and lengths point into the heap below: the name is its first 3 bytes, run, and the
  // path the 4 bytes after them, a.py.
  std::vector<uint32_t> name_off = {0}, name_len = {3}, path_off = {3}, path_len = {4}, sig_off = {0}, sig_len = {0};
  std::vector<uint64_t> hash = {77};
  std::vector<uint8_t> flags = {3};
  // Each switch leaves out one column; spans drops span_start only, so span_end is then present
  // without its partner.
  bool spans = true, eid_lo = true, eid_hi = true;
  std::vector<uint8_t> heap = {'r', 'u', 'n', 'a', '.', 'p', 'y'};
};

// The kind column sets the row count, so the other vectors of the plan must have the same length.
// Each span is filled with 9 and each external id with 0, values the tests can tell from a missing
// column.
Segment slab_of(const SlabPlan& s) {
  SegmentBuilder b;
  std::vector<uint32_t> span(s.kind.size(), 9);
  std::vector<uint64_t> eid(s.kind.size(), 0);
  (void)segment_add_u8_column(b, "kind", s.kind);
  (void)segment_add_u32_column(b, "name_off", s.name_off);
  (void)segment_add_u32_column(b, "name_len", s.name_len);
  (void)segment_add_u32_column(b, "path_off", s.path_off);
  (void)segment_add_u32_column(b, "path_len", s.path_len);
  (void)segment_add_u32_column(b, "sig_off", s.sig_off);
  (void)segment_add_u32_column(b, "sig_len", s.sig_len);
  (void)segment_add_u64_column(b, "content_hash", s.hash);
  (void)segment_add_u8_column(b, "flags", s.flags);
  if (s.spans) (void)segment_add_u32_column(b, "span_start", span);
  (void)segment_add_u32_column(b, "span_end", span);
  if (s.eid_lo) (void)segment_add_u64_column(b, "eid_lo", eid);
  if (s.eid_hi) (void)segment_add_u64_column(b, "eid_hi", eid);
  return *read_segment_directory(*build_segment(b));
}

KnowledgeGraph graph_of(const SlabPlan& s) {
  return *graph_from_sealed_segment(slab_of(s), SharedBytes::owned(s.heap), {}, {});
}

TEST(NodeAccess, OptionalColumnsAndFlags) {
  SlabPlan s;
  auto g = graph_of(s);
  auto r = node_row(g, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "run");
  EXPECT_EQ(r->path, "a.py");
  EXPECT_EQ(r->span_start, 9u);
  // Bit 0 of the flags marks an exported node: 3 has it set, while the 2 used further down does
  // not.
  EXPECT_TRUE(r->exported);
  ASSERT_TRUE(r->external_id);
  EXPECT_EQ(*r->external_id, (ExternalId{0, 0}));  // a stored pair of zeros is the id 0
  EXPECT_FALSE(node_row(g, 1));
  EXPECT_FALSE(node_name(g, 1));
  EXPECT_FALSE(node_path(g, 1));

  s.spans = false;  // only span_end left
  // One half of the external id is not enough, so the row reports no id even though eid_lo is
  // still stored.
  s.eid_hi = false;
  s.flags = {2};
  s.kind = {22};
  auto g2 = graph_of(s);
  auto r2 = node_row(g2, 0);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->span_start, 0u);
  // The stored span_end is 9, but without span_start the pair is treated as absent and both ends
  // read as 0.
  EXPECT_EQ(r2->span_end, 0u);
  EXPECT_FALSE(r2->external_id);
  EXPECT_FALSE(r2->exported);
  EXPECT_EQ(r2->kind, NodeKind::Other);
}

TEST(NodeAccess, UnreadableTexts) {
  SlabPlan s;
  s.heap[0] = 0xFF;  // the name is not UTF-8
  auto g = graph_of(s);
  EXPECT_FALSE(node_row(g, 0));
  // The failure text names the column at fault, and once the graph has a generation directory it
  // names that too.
  EXPECT_EQ(node_row_failure(g, 0), "node 0: its name is not valid UTF-8 (damaged string heap)");
  EXPECT_EQ(node_row_failure(g, 1), "no node with id 1");
  g.generation_dir = "/idx/gen/x";
  EXPECT_EQ(node_row_failure(g, 0), "node 0 of /idx/gen/x: its name is not valid UTF-8 (damaged string heap)");
  EXPECT_FALSE(node_name(g, 0));
  // Damage to one text does not spread: the path of the same node still reads.
  EXPECT_EQ(*node_path(g, 0), "a.py");

  SlabPlan e;
  e.name_off = {7};
  e.name_len = {0};  // empty at the very end: still inside
  EXPECT_EQ(*node_name(graph_of(e), 0), "");
  e.name_off = {8};  // empty but past the end
  EXPECT_FALSE(node_name(graph_of(e), 0));
  e.name_off = {5};
  // In 32 bits 5 + 0xFFFFFFFF would wrap to 4, which lies inside the 7-byte heap and would pass a
  // bounds check.
  e.name_len = {UINT32_MAX};  // offset + length computed without wrapping
  EXPECT_FALSE(node_name(graph_of(e), 0));
}

TEST(NodeAccess, EmptyBucketsDoNotHideTheNextSlab) {
  std::vector<Segment> slabs;
  std::vector<SharedBytes> heaps;
  std::vector<BucketEntry> buckets;
  for (uint32_t b = 0; b < 5; ++b) {
    SlabPlan s;
    // Slab 0 holds 500 rows, slabs 1 to 3 none and slab 4 two.
    size_t rows = b == 0 ? 500 : (b == 4 ? 2 : 0);
    s.kind.assign(rows, 8);
    s.name_off.assign(rows, 0);
    s.name_len.assign(rows, 3);
    s.path_off.assign(rows, 3);
    s.path_len.assign(rows, 4);
    s.sig_off.assign(rows, 0);
    s.sig_len.assign(rows, 0);
    // The content hash carries the slab number, so a row shows which slab it was read from.
    s.hash.assign(rows, b);
    s.flags.assign(rows, 1);
    slabs.push_back(slab_of(s));
    heaps.push_back(SharedBytes::owned(s.heap));
    // The empty buckets share base 500 with the last one, so a search that stopped at the first of
    // them would find no row for id 500.
    buckets.push_back(BucketEntry{b == 0 ? 0u : 500u, rows, b});
  }
  auto g = assemble_graph_from_slabs(std::move(slabs), std::move(heaps), buckets, {}, {});
  ASSERT_TRUE(g);
  EXPECT_EQ(node_row(*g, 500)->content_hash, 4u);
  EXPECT_EQ(node_row(*g, 499)->content_hash, 0u);
  EXPECT_FALSE(node_row(*g, 502));
  auto raw = raw_node_columns(*g);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().message, "raw rows require a single-segment graph");
}

// Bucket tables a writer never makes (gaps between bases, entries sharing a
// base, an entry longer than its slab, an entry naming no slab): the ids
// found by kind byte are exactly those whose row the locate-and-read path
// gives that byte, for any window of ids.
TEST(NodeAccess, IdsWithKindByteAreThoseTheRowsGive) {
  std::vector<Segment> slabs;
  std::vector<SharedBytes> heaps;
  const std::vector<std::vector<uint8_t>> kinds = {{0, 8, 0, 0, 3}, {8, 0}, {0, 0, 0}, {}, {7, 0, 8, 0}};
  for (const std::vector<uint8_t>& k : kinds) {
    SlabPlan s;
    const size_t rows = k.size();
    s.kind = k;
    s.name_off.assign(rows, 0);
    s.name_len.assign(rows, 3);
    s.path_off.assign(rows, 3);
    s.path_len.assign(rows, 4);
    s.sig_off.assign(rows, 0);
    s.sig_len.assign(rows, 0);
    s.hash.assign(rows, 1);
    s.flags.assign(rows, 1);
    slabs.push_back(slab_of(s));
    heaps.push_back(SharedBytes::owned(s.heap));
  }
  const std::vector<BucketEntry> buckets = {
      {0, 5, 0},     // ids 0-4
      {8, 2, 1},     // a gap at 5-7
      {10, 9, 2},    // longer than its 3 rows
      {14, 3, 4},    // ends the entry before at 14; shares its base with the next
      {14, 4, 4},    // the later of two equal bases is the one located
      {20, 2, 9},    // no such slab
      {25, 0, 3},    // no rows
  };
  auto g = assemble_graph_from_slabs(std::move(slabs), std::move(heaps), buckets, {}, {});
  ASSERT_TRUE(g);
  // The reference answer: locate each id on its own and read its kind byte. An id with no
  // location, or with a row its slab does not have, matches no byte.
  auto by_rows = [&](uint64_t begin, uint64_t end, uint8_t byte) {
    std::vector<uint64_t> out;
    for (uint64_t id = begin; id < end; ++id) {
      const std::optional<NodeLocation> at = locate_node(*g, id);
      if (at && segment_read_u8(g->tables[at->slab].kind, at->row) == byte) out.push_back(id);
    }
    return out;
  };
  // A fixed list keeps the comparison below from passing when both ways agree on a wrong answer.
  // Id 13 is missing because slab 2 has only 3 rows, and 17 is present because the longer of the
  // two entries at 14 is used.
  EXPECT_EQ(ids_with_kind_byte(*g, 0, 30, 0), (std::vector<uint64_t>{0, 2, 3, 9, 10, 11, 12, 15, 17}));
  // Byte 9 occurs in no slab, so its result must be empty. The windows include empty ones and run
  // past the last bucket, so they start and end inside gaps and entries alike.
  for (const uint8_t byte : {0, 3, 7, 8, 9})
    for (uint64_t begin = 0; begin < 30; ++begin)
      for (uint64_t end = begin; end <= 30; ++end) {
        SCOPED_TRACE(testing::Message() << int{byte} << " in [" << begin << ", " << end << ")");
        ASSERT_EQ(ids_with_kind_byte(*g, begin, end, byte), by_rows(begin, end, byte));
      }
  EXPECT_TRUE(ids_with_kind_byte(KnowledgeGraph{}, 0, 10, 0).empty());
}

TEST(NodeAccess, AssemblyErrorsAndRawColumns) {
  SlabPlan s;
  std::vector<Segment> one;
  // One slab with no heap: the two lists must pair up one to one.
  one.push_back(slab_of(s));
  EXPECT_EQ(assemble_graph_from_slabs(std::move(one), {}, {}, {}, {}).error().message,
            "node slabs and heap slabs disagree");
  SegmentBuilder b;
  const std::vector<uint8_t> kind_only = {1};
  (void)segment_add_u8_column(b, "kind", kind_only);
  // One heap for one slab lets assembly get past the count check and reach the missing columns.
  std::vector<SharedBytes> heaps(1);
  std::vector<Segment> bad;
  bad.push_back(*read_segment_directory(*build_segment(b)));
  EXPECT_EQ(assemble_graph_from_slabs(std::move(bad), heaps, {}, {}, {}).error().message,
            "node segment missing a required column");

  GraphWriter w;
  add_file(w, "a.py", {"f"});
  auto g = *seal_graph(std::move(w));
  auto raw = raw_node_columns(g);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->kind, (std::vector<uint8_t>{0, 8}));
  EXPECT_EQ(raw->heap.size(), g.heaps[0].size());
  SlabPlan no_eid;
  // Raw columns need both halves of the external id, whereas node_row accepts a slab without one
  // and reports no id.
  no_eid.eid_lo = false;
  EXPECT_EQ(raw_node_columns(graph_of(no_eid)).error().message, "segment missing eid_lo");
}

TEST(NameIndex, LookupsWithAndWithoutTheFile) {
  GraphWriter w;
  add_file(w, "a.py", {"x", "y", "run"});  // ids 0..3, run = 3
  add_file(w, "b.py", {"Run", "z", "run"});  // ids 4..7, run = 7
  auto g = *seal_graph(std::move(w));
  std::string gen = make_temp_dir();
  ASSERT_TRUE(build_names_index(g, gen));
  auto file = read_file_no_follow(path_join(gen, "names.idx"), 1ull << 30);
  // An 8-byte header, then a hash and an id of 8 bytes each per node: 8 + 16 * 8 = 136 bytes here.
  ASSERT_EQ(file->size(), 8 + 16 * g.node_count);

  g.names = read_names_index(gen, g.node_count);
  ASSERT_TRUE(g.names);
  // Rows: ascending by hash, equal hashes by id.
  for (size_t i = 1; i < g.names->hashes.size(); ++i) {
    auto a = std::pair(g.names->hashes[i - 1], g.names->ids[i - 1]);
    auto b = std::pair(g.names->hashes[i], g.names->ids[i]);
    // The strict comparison also rules out a repeated pair of hash and id.
    EXPECT_LT(a, b);
  }
  // Matches are exact and case-sensitive, come in ascending id order and include File nodes under
  // their path.
  struct Case {
    const char* name;
    std::vector<uint64_t> want;
  } cases[] = {{"run", {3, 7}}, {"Run", {5}}, {"a.py", {0}}, {"nothing", {}}, {"", {}}};
  for (const auto& c : cases) {
    EXPECT_EQ(find_nodes_by_name(g, c.name), c.want) << c.name << " (index)";
  }
  ASSERT_TRUE(remove_file_no_follow(path_join(gen, "names.idx")));
  g.names = read_names_index(gen, g.node_count);
  EXPECT_FALSE(g.names);
  // Without the index the lookup still answers, by scanning the names, and must give the same ids.
  for (const auto& c : cases) EXPECT_EQ(find_nodes_by_name(g, c.name), c.want) << c.name << " (scan)";

  // A file that does not fit this graph is not used.
  ASSERT_TRUE(write_names_index(gen, std::vector<NameRow>{{1, 0}}));
  // The file holds one row while the graph has 8 nodes, so the reader refuses it.
  EXPECT_FALSE(read_names_index(gen, g.node_count));
  ASSERT_TRUE(remove_tree_no_follow(gen));
}

TEST(NameIndex, SharedHashKeepsOnlyTrueMatchesAndEmptyGraph) {
  GraphWriter w;
  add_file(w, "a.py", {"run", "walk"});
  auto g = *seal_graph(std::move(w));
  // A forged index that files "walk" (id 2) under the hash of "run".
  uint64_t h = xxh3_64("run");
  std::string gen = make_temp_dir();
  // There is one row for each of the 3 nodes, as the reader checks the count; the sort then
  // restores the order by hash and id.
  std::vector<NameRow> rows = {{0, 0}, {h, 1}, {h, 2}};
  std::sort(rows.begin(), rows.end());
  ASSERT_TRUE(write_names_index(gen, rows));
  g.names = read_names_index(gen, g.node_count);
  ASSERT_TRUE(g.names);
  // Node 2 shares the hash but is dropped, because the lookup compares the actual name of each
  // candidate.
  EXPECT_EQ(find_nodes_by_name(g, "run"), (std::vector<uint64_t>{1}));

  auto empty = *seal_graph(GraphWriter());
  ASSERT_TRUE(build_names_index(empty, gen));
  EXPECT_EQ(read_file_no_follow(path_join(gen, "names.idx"), 1ull << 30)->size(), 8u);
  empty.names = read_names_index(gen, 0);
  // An index with no rows still counts as loaded, which differs from having no index.
  ASSERT_TRUE(empty.names);
  EXPECT_TRUE(find_nodes_by_name(empty, "run").empty());
  ASSERT_TRUE(remove_tree_no_follow(gen));
}

}  // namespace
}  // namespace tembic
