/*
 * Saves small call graphs as a node store, a name index and sixteen edge slabs, then inspects the
 * directory that results. Saving again with the first directory as the prior must reuse its slab
 * files, which shows as equal inode numbers. The second test covers a graph without edges, the
 * removal of leftover slab files, and bucket maps that do not fit the graph.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/atomic_file.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"
#include "kg/edge_store.h"
#include "kg/kg_fixtures.h"
#include "kg/node_store.h"
#include "kg/store_conventions.h"

namespace tembic {
namespace {

using namespace testing_kg;

// Equal inodes on one file system mean two names for the same file, so a rewritten copy with equal
// bytes would not pass. The lstat call looks at the entry itself and does not follow a symbolic
// link.
ino_t inode(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}

KnowledgeGraph graph_with_calls(int files, bool with_edges) {
  std::vector<std::string> rels;
  for (int i = 0; i < files; ++i) rels.push_back("e" + std::to_string(i) + ".py");
  // Files are grouped by the low four bits of their name's hash, a value from 0 to 15 matching the
  // sixteen slabs. The stable sort keeps files of one group in numeric order.
  std::stable_sort(rels.begin(), rels.end(), [](const auto& a, const auto& b) { return (xxh3_64(a) & 15) < (xxh3_64(b) & 15); });
  GraphWriter w;
  for (const auto& r : rels) add_file(w, "/r/" + r, {"f"});
  // Each odd node gets an edge to the next odd one. Writing the bound as i + 2 keeps the target
  // below the node count and avoids subtracting from a small unsigned count.
  if (with_edges)
    for (uint32_t i = 1; i + 2 < w.node_count(); i += 2) writer_push_edge(w, i, i + 2, make_edge_kind(EdgeRelation::Calls, 90));
  return std::move(*seal_graph(std::move(w)));
}

TEST(EdgeStore, SavesAllThreeAndCarriesOnResave) {
  auto g = graph_with_calls(12, true);
  auto map = *bucket_map_for_save(g, BucketSaveRequest{"/r", 12});
  std::string a = make_temp_dir(), b = make_temp_dir();
  auto first = save_edge_store(g, a, *map, std::nullopt);
  ASSERT_TRUE(first.nodes) << first.nodes.error().message;
  ASSERT_TRUE(first.names);
  ASSERT_TRUE(first.edges) << first.edges.error().message;
  EXPECT_EQ(entry_type(path_join(a, "names.idx")), EntryType::Regular);
  auto toc_bytes = *read_file_no_follow(path_join(a, "edges/toc.bin"), 1ull << 30);
  auto toc = read_edge_toc(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(toc_bytes.data()), toc_bytes.size()));
  ASSERT_TRUE(toc);
  // The per-bucket counts must add up to the graph's own edge count, so no edge is lost or counted
  // twice.
  uint64_t total = 0;
  for (const auto& e : *toc) total += e.edges;
  EXPECT_EQ(total, g.forward.targets.size());
  auto stamp = compute_graph_stamp(a, *first.nodes);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->node_digest, *first.nodes);

  // The directory of the first save is passed as the prior, which is what allows unchanged slabs
  // to be carried over.
  auto second = save_edge_store(g, b, *map, a);
  ASSERT_TRUE(second.edges);
  EXPECT_EQ(*second.nodes, *first.nodes);
  for (uint32_t i = 0; i < 16; ++i)
    EXPECT_EQ(inode(path_join(a, "edges/" + slab_name(i, ".bin"))), inode(path_join(b, "edges/" + slab_name(i, ".bin"))));
  // Equal stamps for two directories show that the stamp does not depend on where the store lies.
  EXPECT_EQ(compute_graph_stamp(b, *second.nodes), stamp);
  for (const auto& d : {a, b}) ASSERT_TRUE(remove_tree_no_follow(d));
}

TEST(EdgeStore, NoEdgesStaleFilesAndErrors) {
  auto g = graph_with_calls(3, false);
  auto map = *bucket_map_for_save(g, BucketSaveRequest{"/r", 3});
  std::string gen = make_temp_dir();
  ASSERT_TRUE(make_dirs(path_join(gen, "edges")));
  // Slabs are numbered 0 to 15, so 0016.bin and the temporary file are leftovers the save clears
  // away. The name abc.bin does not have a slab's form and must survive.
  for (const char* n : {"0016.bin", "0003.bin.tmp", "abc.bin"})
    ASSERT_TRUE(write_file_atomic(path_join(gen, std::string("edges/") + n), std::string_view("x")));
  auto r = save_edge_store(g, gen, *map, std::nullopt);
  ASSERT_TRUE(r.edges);
  EXPECT_EQ(read_file_no_follow(path_join(gen, "edges/0005.bin"), 1ull << 30)->size(), 20u);
  EXPECT_EQ(entry_type(path_join(gen, "edges/0016.bin")), EntryType::Missing);
  EXPECT_EQ(entry_type(path_join(gen, "edges/0003.bin.tmp")), EntryType::Missing);
  EXPECT_EQ(entry_type(path_join(gen, "edges/abc.bin")), EntryType::Regular);
  EXPECT_FALSE(compute_graph_stamp(gen + "/none", 0));

  // A node store that does not cover an edge's target.
  auto g2 = graph_with_calls(3, true);
  // The only file in this map covers rows 0 and 1, while the first edge runs from node 1 to node
  // 3, so its target has no key.
  auto small = build_bucket_map({0, 2, g2.node_count}, {{1, 0, 2}}, 2);
  auto bad = save_edge_store(g2, gen, *small, std::nullopt);
  ASSERT_FALSE(bad.edges);
  EXPECT_EQ(bad.edges.error().message, "edge endpoint outside the node universe");
  auto none = build_bucket_map({0}, {}, 0);
  auto no_bases = save_edge_store(g2, gen, *none, std::nullopt);
  EXPECT_EQ(no_bases.edges.error().message, "bucketed edge store requires node bases");
  ASSERT_TRUE(remove_tree_no_follow(gen));
}

}  // namespace
}  // namespace tembic
