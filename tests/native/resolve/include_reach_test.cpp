/*
 * Checks which files a file reaches through includes, and the binary form in which an include
 * graph is stored. Pairs of including and included file go into tarjan_scc, which groups cycles
 * into components and gives the files of a component one common reach set. The stored form holds
 * node texts and direct edges, with the edges grouped by source. Encoding and reading are tested
 * in memory first, then through a file on disk.
 */
#include "resolve/include_reach.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/byte_io.h"
#include "base/safe_fs.h"
#include "fs_fixture.h"

namespace tembic {
namespace {

// The comparison with a plain list is ordered, so the expected sets also require ascending ids.
std::vector<uint32_t> set_of(const IncludeReach& r, InternId f) {
  auto s = r.reach_set(f);
  return {s.begin(), s.end()};
}

TEST(TarjanScc, NoPairsReachNothing) {
  auto r = tarjan_scc({});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->spans.empty());
  // A file that occurs in no pair does not even reach itself, unlike a file at the end of a chain.
  EXPECT_FALSE(r->reaches(1, 1));
}

TEST(TarjanScc, ReachSetsOfChainsCyclesAndSelfEdges) {
  const uint32_t a = 10, b = 20, c = 30, d = 40;
  struct Case {
    std::vector<IncludePair> pairs;
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> expect;
    size_t components;
  };
  // A repeated pair and a self edge leave the sets of the plain chain unchanged. In the last case
  // b and c include one another and form one component, so four files give three components.
  const std::vector<Case> cases = {
      {{{a, b}, {b, c}}, {{a, {a, b, c}}, {b, {b, c}}, {c, {c}}}, 3},
      {{{a, b}, {b, a}}, {{a, {a, b}}, {b, {a, b}}}, 1},
      {{{a, b}, {a, b}, {a, a}, {b, c}}, {{a, {a, b, c}}, {b, {b, c}}, {c, {c}}}, 3},
      // A cycle below a diamond.
      {{{d, a}, {d, b}, {a, c}, {b, c}, {c, b}}, {{d, {a, b, c, d}}, {a, {a, b, c}}, {b, {b, c}}, {c, {b, c}}}, 3},
  };
  for (const auto& cs : cases) {
    auto r = tarjan_scc(cs.pairs);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->spans.size(), cs.components);
    for (const auto& [file, want] : cs.expect) EXPECT_EQ(set_of(*r, file), want) << file;
    EXPECT_FALSE(r->reaches(99, a));
  }
  // Completion order: c completes first (level 0), then b, then a.
  auto chain = tarjan_scc(std::vector<IncludePair>{{a, b}, {b, c}});
  // Numbers follow completion, so what a file includes outside its own cycle has a lower number
  // than the file itself.
  EXPECT_EQ(chain->component_of.at(c), 0u);
  EXPECT_EQ(chain->component_of.at(b), 1u);
  EXPECT_EQ(chain->component_of.at(a), 2u);
}

TEST(TarjanScc, DeepChainNeedsNoRecursionAndIsThreadCountIndependent) {
  std::vector<IncludePair> pairs;
  for (uint32_t i = 1; i < 1200; ++i) pairs.push_back({i, i + 1});
  // The back edges run 8 to 1, 58 to 51 and so on, each closing a cycle of eight files. File 1199
  // lies past the last cycle, 1151 to 1158, so it reaches only itself and 1200.
  for (uint32_t i = 1; i < 1200; i += 50) pairs.push_back({i + 7, i});  // some back edges
  auto one = tbb::task_arena(1).execute([&] { return tarjan_scc(pairs); });
  auto many = tbb::task_arena(4).execute([&] { return tarjan_scc(pairs); });
  ASSERT_TRUE(one && many);
  EXPECT_EQ(one->reach, many->reach);
  EXPECT_EQ(one->spans.size(), many->spans.size());
  EXPECT_EQ(set_of(*one, 1199).size(), 2u);
  EXPECT_EQ(set_of(*one, 1).size(), 1200u);
}

// Writes 4 bytes of magic, 4 of version, 4 of node count and 8 of edge count, 20 in all. The short
// header case below therefore stops one byte early, at 19.
std::vector<uint8_t> header(uint32_t n, uint64_t m) {
  ByteWriter w;
  w.bytes(std::string_view("TRCH"));
  w.u32(1);
  w.u32(n);
  w.u64(m);
  return w.take();
}

TEST(ReachFile, RoundTripsAGraph) {
  std::vector<std::string_view> nodes = {"a.h", "b.h", "src/c.c"};
  std::vector<std::pair<uint32_t, uint32_t>> edges = {{0, 1}, {2, 0}, {2, 1}};
  auto bytes = encode_reach_file(nodes, edges);
  auto g = read_reach_file(bytes);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->nodes, (std::vector<std::string>{"a.h", "b.h", "src/c.c"}));
  // Targets of node i lie from offsets[i] up to offsets[i + 1]: node 0 has one, node 1 has none
  // and node 2 has the last two.
  EXPECT_EQ(g->offsets, (std::vector<uint32_t>{0, 1, 1, 3}));
  EXPECT_EQ(g->targets, (std::vector<uint32_t>{1, 0, 1}));
}

TEST(ReachFile, MalformedFilesAreInvalid) {
  auto empty = encode_reach_file({}, {});
  EXPECT_EQ(empty.size(), 24u);
  auto g = read_reach_file(empty);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->nodes.empty());
  EXPECT_EQ(g->offsets, std::vector<uint32_t>{0});

  auto one_more = empty;
  one_more.push_back(0);
  auto good = encode_reach_file(std::vector<std::string_view>{"a", "b"}, std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}});
  auto bad_utf8 = encode_reach_file(std::vector<std::string_view>{"a", "\xff"}, {});
  auto wrong_magic = empty;
  wrong_magic[0] = 'X';
  auto wrong_version = empty;
  wrong_version[4] = 2;
  auto truncated_targets = good;
  truncated_targets.pop_back();
  auto huge_n = header(0xFFFFFFFFu, 0);
  huge_n.resize(64, 0);
  // At 4 bytes a target, 2^62 edges come to 2^64 bytes, which wraps to 0 in 64 bits. A size check
  // by plain multiplication would accept this count.
  auto huge_m = header(0, 1ull << 62);
  huge_m.resize(64, 0);
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> invalid = {
      {"24 + 1 bytes", one_more},
      {"non-utf8 text", bad_utf8},
      {"magic", wrong_magic},
      {"version", wrong_version},
      {"cut inside the targets", truncated_targets},
      {"more texts than bytes", huge_n},
      {"more edges than bytes", huge_m},
      {"short header", std::vector<uint8_t>(good.begin(), good.begin() + 19)},
  };
  for (const auto& [what, bytes] : invalid) EXPECT_FALSE(read_reach_file(bytes)) << what;
  // The unedited bytes still read, so the cut versions above are refused for what was cut.
  EXPECT_TRUE(read_reach_file(good));
}

TEST(ReachFile, PublishesAndLoadsFromDisk) {
  std::string dir = make_temp_dir();
  std::string path = dir + "/reach.bin";
  auto bytes = encode_reach_file(std::vector<std::string_view>{"x"}, {});
  ASSERT_TRUE(write_file_atomic(path, bytes));
  auto g = load_reach_file(path);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->nodes, std::vector<std::string>{"x"});
  EXPECT_FALSE(load_reach_file(dir + "/missing.bin"));
  ASSERT_TRUE(remove_tree_no_follow(dir));
}

}  // namespace
}  // namespace tembic
