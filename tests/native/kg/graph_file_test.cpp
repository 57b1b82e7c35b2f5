/*
 * Checks the on-disk adjacency cache: a forward and a reverse CSR built from one edge list go to
 * graph.bin with graph.stamp beside it, then are read back, compared or refused. The reverse side
 * comes from swapping the source and target lists while the kinds keep their order. read_graph_bin
 * judges the structure of graph.bin alone, read_stamped_graph_bin also ties it to a stamp and
 * expected counts, and graph_file_holds compares it with adjacency already in memory. Damage cases
 * write a good cache first and then replace graph.bin, leaving the stamp as it was.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "base/atomic_file.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "kg/graph_file.h"
#include "fs_fixture.h"
#include "kg/kg_fixtures.h"

namespace tembic {
namespace {


TEST(GraphFile, EmptyGraphIsFortyBytesAndReadsBack) {
  std::string gen = make_temp_dir();
  auto fwd = *build_csr(0, {}, {}, {});
  auto rev = *build_csr(0, {}, {}, {});
  ASSERT_TRUE(write_graph_bin(gen, fwd, rev, 0, {1, 2}));
  // Even with no nodes each direction stores one 8-byte offset, so 16 bytes follow the 24-byte
  // header.
  EXPECT_EQ(read_file_no_follow(path_join(gen, "graph.bin"), 1ull << 30)->size(), 40u);
  EXPECT_EQ(list_dir(gen)->size(), 2u);  // no temporary left behind
  auto back = read_graph_bin(gen);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->node_count, 0u);
  EXPECT_EQ(back->forward.offsets.size(), 1u);
  EXPECT_TRUE(back->reverse.targets.size() == 0);
  EXPECT_TRUE(graph_stamp_matches(gen, {1, 2}));
  EXPECT_FALSE(graph_stamp_matches(gen, {2, 1}));  // swapped digests
  ASSERT_TRUE(remove_tree_no_follow(gen));
}

// A stamp names the bytes of the cache it was written for, whether the
// cache was written with it or carried in from another generation.
TEST(GraphFile, StampHoldsTheCachesDigest) {
  TempTree from, to;
  // Two edges over three nodes, 0 to 1 and 1 to 2; the counts 3 and 2 are what the stamped reads
  // below must be given.
  std::vector<uint32_t> src = {0, 1}, dst = {1, 2};
  std::vector<uint16_t> k = {1, 1};
  auto fwd = *build_csr(3, src, dst, k), rev = *build_csr(3, dst, src, k);
  const GraphStamp stamp{7, 8};
  ASSERT_TRUE(write_graph_bin(from.root(), fwd, rev, 3, stamp));
  EXPECT_EQ(read_file_no_follow(from / "graph.stamp", 64)->size(), 32u);
  EXPECT_TRUE(read_stamped_graph_bin(from.root(), stamp, 3, 2));

  EXPECT_FALSE(write_graph_stamp(to.root(), stamp));  // no cache to describe
  ASSERT_TRUE(hard_link_or_copy(from / "graph.bin", to / "graph.bin"));
  ASSERT_TRUE(write_graph_stamp(to.root(), stamp));
  // The stamp bytes depend on the stamp values and the cache content, not on the directory, so a
  // carried cache gets an identical stamp file.
  EXPECT_EQ(*read_file_no_follow(to / "graph.stamp", 64), *read_file_no_follow(from / "graph.stamp", 64));
  auto carried = read_stamped_graph_bin(to.root(), stamp, 3, 2);
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->forward.targets.size(), 2u);

  // Another graph's cache is refused by its edge count before it is hashed.
  EXPECT_FALSE(read_stamped_graph_bin(to.root(), stamp, 3, 3));
  // Another cache of the same shape under that stamp is not the one it names.
  std::vector<uint32_t> loops = {0, 0};
  // Two self loops on node 0 keep the shape at 3 nodes and 2 edges, so the count check passes and
  // only the digest can tell the caches apart. A loop reversed is itself, hence one CSR serves
  // both directions.
  auto other = *build_csr(3, loops, loops, k);
  auto w = AtomicFileWriter::create(to / "graph.bin");
  ASSERT_TRUE(w);
  // Writes graph.bin only; the stamp from the earlier cache stays in place and now describes other
  // bytes.
  ASSERT_TRUE(write_graph_contents(other, other, 3, *w));
  ASSERT_TRUE(w->finish());
  // The plain read succeeds because the new cache is well formed and this reader does not consult
  // the stamp.
  EXPECT_TRUE(read_graph_bin(to.root()));
  EXPECT_FALSE(read_stamped_graph_bin(to.root(), stamp, 3, 2));
  EXPECT_FALSE(graph_stamp_matches(to.root(), stamp));
}

TEST(GraphFile, RoundTripIsZeroCopyAndDamageIsRefused) {
  std::string gen = make_temp_dir();
  std::vector<uint32_t> src = {2, 0, 2}, dst = {5, 1, 3};
  std::vector<uint16_t> k = {1, 2, 3};
  auto fwd = *build_csr(6, src, dst, k), rev = *build_csr(6, dst, src, k);
  ASSERT_TRUE(write_graph_bin(gen, fwd, rev, 6, {0, 0}));
  auto back = read_graph_bin(gen);
  ASSERT_TRUE(back);
  auto t = *csr_targets(back->forward, 2);
  // Targets keep the order in which the edges were given: node 2 has 5 before 3, not sorted.
  EXPECT_EQ(std::vector<uint32_t>(t.begin(), t.end()), (std::vector<uint32_t>{5, 3}));
  EXPECT_EQ((*csr_targets(back->reverse, 5))[0], 2u);
  // Kinds travel with their edges: 0 to 1 is the second edge given, so its kind is 2.
  EXPECT_EQ((*csr_kinds(back->forward, 0))[0], 2u);

  const std::string path = path_join(gen, "graph.bin");
  const std::string good = *read_file_no_follow(path, 1ull << 30);
  // The messages fix the order of the checks. Four wrong bytes already fail on the magic, and an
  // 8-byte prefix with version 2 fails on the version although the rest of the header is absent. A
  // cut at 6 or 23 bytes is a truncated header, while losing the last byte leaves the header whole
  // and fails on a column.
  struct Case {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"HPG", "truncated graph file"},
      {"XXXX", "bad graph file magic"},
      {good.substr(0, 6), "truncated graph file"},
      {good.substr(0, 4) + std::string("\x02\0\0\0", 4), "unsupported graph file version"},
      {good.substr(0, 23), "truncated graph file"},
      {good.substr(0, good.size() - 1), "column section out of bounds"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file_atomic(path, c.bytes));
    auto r = read_graph_bin(gen);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  std::string lying = good;
  // The edge count sits at byte 16. Multiplied by the 4 bytes of a target, this value wraps in 64
  // bits, so the bounds check must not rely on a plain product.
  uint64_t e = UINT64_MAX / 2;
  std::memcpy(&lying[16], &e, 8);
  ASSERT_TRUE(write_file_atomic(path, lying));
  EXPECT_EQ(read_graph_bin(gen).error().message(), "column section out of bounds");
  // The edge digest depends on order, not just on the set of values.
  EXPECT_NE(edge_digest_of(std::vector<uint64_t>{1, 2}), edge_digest_of(std::vector<uint64_t>{2, 1}));
  ASSERT_TRUE(remove_tree_no_follow(gen));
}

// A file holds an adjacency pair only byte for byte: another node count, a
// kind swapped in one list, a trailing byte, a cut file or a link to the same
// bytes do not.
TEST(GraphFile, HoldsOnlyTheExactBytesOfARegularFile) {
  std::string gen = make_temp_dir();
  std::vector<uint32_t> src = {2, 0, 2}, dst = {5, 1, 3};
  std::vector<uint16_t> k = {1, 2, 3}, k_other = {1, 2, 4};
  auto fwd = *build_csr(6, src, dst, k), rev = *build_csr(6, dst, src, k);
  // Only the reverse list differs, in one kind (4 for 3), so a comparison of the forward half
  // alone would miss it.
  auto rev_other = *build_csr(6, dst, src, k_other);
  ASSERT_TRUE(write_graph_bin(gen, fwd, rev, 6, {0, 0}));
  EXPECT_TRUE(graph_file_holds(gen, fwd, rev, 6));
  EXPECT_FALSE(graph_file_holds(gen, fwd, rev_other, 6));
  EXPECT_FALSE(graph_file_holds(gen, fwd, rev, 7));

  const std::string path = path_join(gen, "graph.bin");
  const std::string good = *read_file_no_follow(path, 1ull << 30);
  for (const std::string& bytes : {good + std::string(1, '\0'), good.substr(0, good.size() - 1), std::string()}) {
    ASSERT_TRUE(write_file_atomic(path, bytes));
    EXPECT_FALSE(graph_file_holds(gen, fwd, rev, 6)) << bytes.size();
  }
  const std::string elsewhere = path_join(gen, "elsewhere.bin");
  ASSERT_TRUE(write_file_atomic(elsewhere, good));
  ASSERT_TRUE(remove_file_no_follow(path));
  // The link leads to exactly the right bytes, so the refusal comes from the file type and not
  // from the content.
  ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
  EXPECT_FALSE(graph_file_holds(gen, fwd, rev, 6));
  EXPECT_FALSE(graph_file_holds(path_join(gen, "no such generation"), fwd, rev, 6));
  ASSERT_TRUE(remove_tree_no_follow(gen));
}

}  // namespace
}  // namespace tembic
