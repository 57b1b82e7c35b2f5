/*
 * Seals writers into in-memory graphs and checks what sealing derives from the pushed rows and
 * edges: component sizes, both adjacency directions, containers and readable node rows. Graphs are
 * mostly filled through add_file, which gives the File node the first id and the functions the ids
 * after it, so edges can be pushed by number. Sealing consumes the writer, and a streaming writer
 * must have its heap finalized before that step.
 */
#include <gtest/gtest.h>

#include "base/safe_fs.h"
#include "kg/evidence.h"
#include "kg/graph_seal.h"
#include "kg/kg_fixtures.h"
#include "kg/node_access.h"

namespace tembic {
namespace {

using namespace testing_kg;

// Copies the neighbour list of one node so that it can be compared as a vector. The result is
// dereferenced unchecked, so n must be a node of the graph.
std::vector<uint32_t> targets(const CsrAdjacency& a, uint64_t n) {
  auto t = csr_targets(a, n);
  return {t->begin(), t->end()};
}

// Reads slab 0 directly, using the id as the row number, which holds only for a graph with a
// single slab.
uint32_t scc_of(const KnowledgeGraph& g, uint64_t id) {
  return *segment_read_u32(*g.tables[0].scc_size, id);
}

TEST(GraphSeal, EmptyWriter) {
  auto g = seal_graph(GraphWriter());
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_EQ(g->node_count, 0u);
  // An empty graph still has one bucket and one slab with its full set of columns, so readers need
  // no special case for missing tables.
  ASSERT_EQ(g->buckets.size(), 1u);
  EXPECT_EQ(g->buckets[0].rows, 0u);
  EXPECT_EQ(g->forward.offsets.size(), 1u);
  EXPECT_EQ(g->slabs[0].dir.size(), 14u);
}

TEST(GraphSeal, SealedGraphHasNoGenerationAndTheNoneEvidence) {
  GraphWriter w;
  add_file(w, "a.py", {"f"});
  auto g = seal_graph(std::move(w));
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_TRUE(g->generation_dir.empty());
  EXPECT_FALSE(g->names);
  ASSERT_NE(g->evidence, nullptr);
  EXPECT_EQ(g->evidence->kind, EvidenceBacking::Kind::None);
  EXPECT_TRUE(evidence_for_node(*g->evidence, 1).empty());
  // A default-constructed graph also carries an evidence object, so the pointer can be followed
  // without a null check.
  ASSERT_NE(KnowledgeGraph().evidence, nullptr);
}

TEST(GraphSeal, ComponentsAndAdjacencyOrder) {
  GraphWriter w;
  add_file(w, "ring.py", {"a", "b", "c", "d"});  // ids 1..4
  const uint16_t calls = make_edge_kind(EdgeRelation::Calls, 100);
  // The calls 1 to 2, 2 to 3 and 3 to 1 close a ring of three. The references 4 to 1 and 1 to 4
  // would draw node 4 in and make it four if they counted.
  writer_push_edges(w, std::vector<std::tuple<uint32_t, uint32_t, uint16_t>>{
                           {1, 3, calls}, {1, 2, calls}, {2, 3, calls}, {3, 1, calls}, {4, 4, calls},
                           {4, 1, make_edge_kind(EdgeRelation::References, 90)}, {1, 4, make_edge_kind(EdgeRelation::References, 90)}});
  auto g = seal_graph(std::move(w));
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_EQ(scc_of(*g, 1), 3u);
  EXPECT_EQ(scc_of(*g, 2), 3u);
  EXPECT_EQ(scc_of(*g, 3), 3u);
  EXPECT_EQ(scc_of(*g, 4), 1u);  // self call, and references never join
  EXPECT_EQ(scc_of(*g, 0), 1u);
  // Neighbours come in push order, 3 before 2, because sealing does not sort them.
  EXPECT_EQ(targets(g->forward, 1), (std::vector<uint32_t>{3, 2, 4}));
  // Source 0 is the File node: add_file pushed its containment edge before the call from node 1.
  EXPECT_EQ(targets(g->reverse, 2), (std::vector<uint32_t>{0, 1}));
  // The outer dereference takes the result and the inner one the optional container, which is the
  // File node here.
  EXPECT_EQ(**container_of(*g, 2), 0u);
  auto rec = node_row(*g, 2);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->name, "b");
  EXPECT_EQ(rec->signature, "(b)");
  EXPECT_EQ(rec->path, "ring.py");
  EXPECT_EQ(rec->kind, NodeKind::Function);
}

TEST(GraphSeal, StreamedHeapIsMappedNotCopied) {
  std::string dir = make_temp_dir();
  auto w = make_streaming_writer(path_join(dir, "strings.heap.tmp"));
  ASSERT_TRUE(w);
  add_file(*w, "s.py", {"f"});
  GraphWriter unfinished = std::move(*w);
  // Sealing before the heap is finalized is refused.
  auto refused = seal_graph(std::move(unfinished));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("finalize_streamed_heap runs before seal on the streaming path"),
            std::string::npos);

  auto w2 = make_streaming_writer(path_join(dir, "strings.heap.tmp"));
  add_file(*w2, "s.py", {"f"});
  writer_push_edge(*w2, 1, 1, 1);
  ASSERT_TRUE(finalize_streamed_heap(*w2));
  auto g = seal_graph(std::move(*w2));
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_TRUE(g->heaps[0].is_mapped());
  // The graph keeps using the spill file under its temporary name, so that file has to stay until
  // the graph is done with it or has mapped it.
  EXPECT_EQ(g->heap_files[0], path_join(dir, "strings.heap.tmp"));
  EXPECT_EQ(node_row(*g, 1)->name, "f");
  ASSERT_TRUE(remove_tree_no_follow(dir));
}

TEST(GraphSeal, EdgeToMissingNodeIsAnInvariantFailure) {
  GraphWriter w;
  add_file(w, "a.py", {});
  // Only the File node exists, with id 0, so target 5 is out of range; the push accepts it and
  // sealing is what reports it.
  writer_push_edge(w, 0, 5, 1);
  auto g = seal_graph(std::move(w));
  ASSERT_FALSE(g);
  EXPECT_NE(g.error().message.find("(invariant)"), std::string::npos);
}

}  // namespace
}  // namespace tembic
