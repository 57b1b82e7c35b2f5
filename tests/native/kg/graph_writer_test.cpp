/*
 * Checks the writer columns that compute_canonical_ids fills from outline items, and the
 * operations on them: views, shard merging, heap finalizing and path lookup. The columns run
 * parallel, indexed by node id, and their texts are offsets and lengths into one shared heap. A
 * merge must therefore shift both node ids and heap offsets. A streaming heap refuses reads until
 * it is finalized, and a finalized heap refuses appends.
 */
#include <gtest/gtest.h>

#include "base/safe_fs.h"
#include "kg/graph_writer.h"
#include "kg/kg_fixtures.h"

namespace tembic {
namespace {

using namespace testing_kg;

// Within a file, name and signature together decide identity. The third item repeats run(a), so it
// makes no new node: its row points at id 1, and a second containment edge from 0 to 1 is still
// pushed.
TEST(GraphWriter, SameNameFunctionsAreKeyedBySignature) {
  GraphWriter w;
  std::vector<OutlineItem> items = {item("run", SymbolKind::Function, "(a)", 10, 20),
                                    item("run", SymbolKind::Function, "(b)", 30, 40),
                                    item("run", SymbolKind::Function, "(a)", 50, 60)};
  auto rows = compute_canonical_ids(w, "src/m.py", items);
  ASSERT_TRUE(rows);
  EXPECT_EQ(w.node_count(), 3u);  // the File node and two functions
  EXPECT_NE(w.eid_lo[1], w.eid_lo[2]);
  EXPECT_EQ(*rows, (std::vector<CanonicalRow>{{0, UINT64_MAX, 0}, {10, 20, 1}, {30, 40, 2}, {50, 60, 1}}));
  EXPECT_EQ(w.edge_src, (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_EQ(w.edge_dst, (std::vector<uint32_t>{1, 2, 1}));
  // The first row of a repeated identity keeps its span.
  EXPECT_EQ(w.span_start[1], 10u);
}

TEST(GraphWriter, FileNodeMembersAndKinds) {
  GraphWriter w;
  // The end offset is five past 2^32, so it cannot fit the 32-bit span column.
  OutlineItem cls = item("A", SymbolKind::Class, "class A", 0, 0x1'0000'0005ull);
  cls.members.push_back(member("go", SymbolKind::Method, "(self)"));
  cls.members.push_back(member("x", SymbolKind::Field, "int"));
  OutlineItem imp = item("os", SymbolKind::Class);
  imp.is_import = true;
  OutlineItem var = item("limit", SymbolKind::Variable, "int = 3");
  var.is_exported = false;
  std::vector<OutlineItem> items = {cls, imp, var, item("s", SymbolKind::String)};
  auto rows = compute_canonical_ids(w, "a.py", items);
  ASSERT_TRUE(rows);
  ASSERT_EQ(w.node_count(), 7u);
  // Ids follow the outline with members right after their owner: 0 the file, 1 A, 2 go, 3 x, 4 os,
  // 5 limit, 6 s. The import takes its own kind byte although its symbol kind is Class.
  EXPECT_EQ(w.kind, (std::vector<uint8_t>{0, 3, 9, 11, 15, 13, 255}));
  EXPECT_EQ(w.flags[0], 1);
  EXPECT_EQ(w.flags[5], 0);
  EXPECT_EQ(w.span_end[1], 0xFFFFFFFFu);  // clamped in the column
  EXPECT_EQ((*rows)[1].end, 0x1'0000'0005ull);  // unclamped in the row
  // Members hang from their class with their own edge kinds, 7 for the method and 8 for the field,
  // while top-level items hang from the File node with kind 0.
  EXPECT_EQ(w.edge_kind, (std::vector<uint16_t>{0, 7, 8, 0, 0, 0}));
  EXPECT_EQ(w.edge_src[1], 1u);
  // Identity and content hash follow the key rules.
  auto eid = external_id_of(canonical_id("a.py", std::string("A.go\x1f(self)")));
  // The identity of a member is qualified by its owner, and its signature follows a 0x1F
  // separator.
  EXPECT_EQ(w.eid_lo[2], eid.lo);
  EXPECT_EQ(w.eid_hi[2], eid.hi);
  // The content hash covers name and signature but not the path; a File node hashes its name only.
  EXPECT_EQ(w.content_hash[5], node_content_hash({"limit", "int = 3"}));
  EXPECT_EQ(w.content_hash[0], node_content_hash({"a.py"}));
  // Every node shares one copy of the path (and the File node's name is it).
  EXPECT_EQ(w.path_off, std::vector<uint32_t>(7, 0));
  EXPECT_EQ(w.name_off[0], 0u);
  std::string heap(reinterpret_cast<const char*>(w.heap.bytes()->data()), w.heap.length());
  EXPECT_EQ(heap, "a.pyAclass Ago(self)xintoslimitint = 3s");

  auto v = writer_node_view(w, 3);
  ASSERT_TRUE(v && v->has_value());
  EXPECT_EQ((*v)->name, "x");
  EXPECT_EQ((*v)->path, "a.py");
  // An id past the end is a success holding no value, unlike a heap that cannot be read, which is
  // an error.
  EXPECT_FALSE(writer_node_view(w, 7)->has_value());
  // A byte that matches no known kind reads as Other and does not fail.
  w.kind[6] = 30;
  EXPECT_EQ((*writer_node_view(w, 6))->kind, NodeKind::Other);
}

TEST(GraphWriter, MergeRebasesOffsetsAndEdges) {
  GraphWriter dest, a, b;
  add_file(a, "abcdefgh", {"fn"});      // heap: path 8 + name 2 + sig 4
  add_file(b, "xy", {"g"});
  writer_push_edge(b, 1, 0, 1);
  ASSERT_EQ(a.heap.length(), 14u);
  GraphWriter empty;
  // This shard has heap bytes but no nodes. Its 3 bytes are still copied, so they shift the
  // offsets of later shards.
  ASSERT_TRUE(empty.heap.append(std::string_view("zzz")));
  EXPECT_EQ(*merge_writer_shard(dest, empty), 0u);
  EXPECT_EQ(*merge_writer_shard(dest, a), 0u);
  // The result is the node id at which the shard now starts: b follows the two nodes of a.
  EXPECT_EQ(*merge_writer_shard(dest, b), 2u);
  EXPECT_EQ(dest.node_count(), 4u);
  EXPECT_EQ(dest.path_off[2], 17u);  // 3 + 14
  EXPECT_EQ(dest.name_off[3], b.name_off[1] + 17);
  // The edges of b, 0 to 1 and 1 to 0, become 2 to 3 and 3 to 2 after adding the base 2.
  EXPECT_EQ(dest.edge_src, (std::vector<uint32_t>{0, 2, 3}));
  EXPECT_EQ(dest.edge_dst, (std::vector<uint32_t>{1, 3, 2}));
  EXPECT_EQ((*writer_node_view(dest, 3))->name, "g");
  EXPECT_EQ(dest.next_node_id, 0u);  // merges do not move the id counter
}

TEST(GraphWriter, HeapLimitsAndStates) {
  // Heap offsets are 32-bit, so the total length may reach 0xFFFFFFFF but not pass it: 10 more
  // bytes fit at ten below the limit and fail at nine below.
  EXPECT_FALSE(heap_append_fits(0xFFFFFFFFull - 9, 10));
  EXPECT_TRUE(heap_append_fits(0xFFFFFFFFull - 10, 10));
  EXPECT_TRUE(heap_append_fits(0xFFFFFFFFull, 0));

  std::string dir = make_temp_dir();
  std::string spill = path_join(dir, "strings.heap.tmp");
  auto w = make_streaming_writer(spill);
  ASSERT_TRUE(w);
  add_file(*w, "p.py", {"f"});
  auto view = writer_node_view(*w, 0);
  // The view fails as an error, not as an absent node, because the row exists and only its text is
  // out of reach.
  ASSERT_FALSE(view);
  EXPECT_NE(view.error().message.find("read from a streaming writer heap before finalize_streamed_heap"),
            std::string::npos);
  std::map<std::string, uint64_t> out;
  EXPECT_FALSE(file_paths_in_set(*w, {"p.py"}, out));
  ASSERT_TRUE(finalize_streamed_heap(*w));
  ASSERT_TRUE(finalize_streamed_heap(*w));  // twice is fine
  EXPECT_EQ(w->heap.state(), WriterHeap::State::Finalized);
  EXPECT_EQ((*writer_node_view(*w, 1))->name, "f");
  w->heap.drop_resident();  // the mapped texts read back the same
  EXPECT_EQ((*writer_node_view(*w, 0))->name, "p.py");
  EXPECT_EQ((*writer_node_view(*w, 1))->name, "f");
  auto appended = w->heap.append(std::string_view("x"));
  ASSERT_FALSE(appended);
  EXPECT_NE(appended.error().message.find("append to a finalized writer heap"), std::string::npos);

  GraphWriter mem;
  ASSERT_TRUE(finalize_streamed_heap(mem));
  // Finalizing an in-memory writer succeeds and leaves its state alone, so callers need not ask
  // which sort of heap they hold.
  EXPECT_EQ(mem.heap.state(), WriterHeap::State::InMemory);
  mem.heap.drop_resident();  // nothing mapped: nothing to drop
  EXPECT_FALSE(make_streaming_writer(path_join(dir, "missing/dir/x")));
  ASSERT_TRUE(remove_tree_no_follow(dir));
}

TEST(GraphWriter, FilePathsInSet) {
  GraphWriter w;
  add_file(w, "a.py", {"f"});
  add_file(w, "b.py", {});
  add_file(w, "a.py", {"g"});
  std::map<std::string, uint64_t> out;
  ASSERT_TRUE(file_paths_in_set(w, {}, out));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(file_paths_in_set(w, {"a.py", "c.py"}, out));
  // The path a.py was added twice, as ids 0 and 3, and the later node wins. Paths the writer
  // lacks, such as c.py, are left out, as is b.py, which was not asked for.
  EXPECT_EQ(out, (std::map<std::string, uint64_t>{{"a.py", 3}}));
}

}  // namespace
}  // namespace tembic
