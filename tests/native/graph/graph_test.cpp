/*
 * Exercises kind parsing, adjacency building, call cycles and id remapping on inputs small enough
 * to work out by hand. An adjacency comes from three parallel arrays (source, target, kind), where
 * entry i of each describes one edge. Passing source and target swapped gives the reverse
 * adjacency that the in-edge queries read. A node out of range is an error there, while component
 * sizing skips edges that name one.
 */
#include <gtest/gtest.h>

#include "graph/adjacency.h"
#include "graph/components.h"
#include "graph/edge_kind.h"
#include "graph/id_ranges.h"
#include "graph/node_kind.h"

namespace tembic {
namespace {

template <class T>
std::vector<T> vec(std::span<const T> s) {
  return {s.begin(), s.end()};
}

TEST(NodeKind, ParseAndDisplay) {
  for (const char* t : {"function", "FUNCTION", "Function"}) EXPECT_EQ(parse_node_kind(t), NodeKind::Function) << t;
  EXPECT_EQ(parse_node_kind("typeparameter"), NodeKind::TypeParameter);
  EXPECT_EQ(parse_node_kind("other"), NodeKind::Other);
  for (const char* t : {"Func", " Function", ""}) EXPECT_FALSE(parse_node_kind(t)) << t;
  EXPECT_EQ(node_kind_from_byte(22), NodeKind::Other);
  EXPECT_EQ(node_kind_from_byte(200), NodeKind::Other);
  EXPECT_EQ(node_kind_name(node_kind_from_byte(22)), "Other");
  EXPECT_EQ(node_kind_name(NodeKind::TypeAlias), "TypeAlias");
}

TEST(EdgeRelation, Parse) {
  EXPECT_EQ(parse_edge_relation("Similar_To"), EdgeRelation::SimilarTo);
  EXPECT_FALSE(parse_edge_relation("similar-to"));
  EXPECT_FALSE(parse_edge_relation("unknown"));
  EXPECT_FALSE(parse_edge_relation(""));
  EXPECT_EQ(parse_edge_relation("HAS_METHOD"), EdgeRelation::HasMethod);
  // The relation (Calls is 1) sits in the low byte, the second argument in the high one: 90 * 256
  // + 1 = 23041.
  EXPECT_EQ(make_edge_kind(EdgeRelation::Calls, 90), 90 * 256 + 1);
}

TEST(Csr, CountingPlacementKeepsInputOrder) {
  std::vector<uint32_t> src = {2, 0, 2}, dst = {5, 1, 3};
  std::vector<uint16_t> k = {1, 2, 3};
  auto fwd = build_csr(6, src, dst, k);
  ASSERT_TRUE(fwd);
  // Nodes 0, 1 and 2 have 1, 0 and 2 edges, so the running sums go 0, 1, 1, 3 and stay at 3; six
  // nodes need seven offsets.
  EXPECT_EQ(vec(fwd->offsets.span()), (std::vector<uint64_t>{0, 1, 1, 3, 3, 3, 3}));
  // Node 2's targets stay in input order, 5 before 3, and its kinds must follow the same order.
  EXPECT_EQ(vec(fwd->targets.span()), (std::vector<uint32_t>{1, 5, 3}));
  EXPECT_EQ(vec(*csr_kinds(*fwd, 2)), (std::vector<uint16_t>{1, 3}));
  auto rev = build_csr(6, dst, src, k);
  EXPECT_EQ(vec(*csr_targets(*rev, 5)), (std::vector<uint32_t>{2}));
  EXPECT_TRUE(csr_targets(*rev, 4)->empty());
  EXPECT_FALSE(csr_targets(*rev, 6));  // out of range: an error, no read

  auto empty = build_csr(0, {}, {}, {});
  EXPECT_EQ(vec(empty->offsets.span()), (std::vector<uint64_t>{0}));
  EXPECT_FALSE(build_csr(2, std::vector<uint32_t>{2}, std::vector<uint32_t>{0}, std::vector<uint16_t>{1}));
}

TEST(Csr, ReverseQueries) {
  // In-edges of node 4: from 3 (calls 90), 1 (calls 90), 3 (calls 90 again),
  // 3 (calls 40), 2 (references), 0 (has_method), 5 (defines).
  std::vector<uint32_t> src = {3, 1, 3, 3, 2, 0, 5}, dst = {4, 4, 4, 4, 4, 4, 4};
  std::vector<uint16_t> k = {make_edge_kind(EdgeRelation::Calls, 90), make_edge_kind(EdgeRelation::Calls, 90),
                             make_edge_kind(EdgeRelation::Calls, 90), make_edge_kind(EdgeRelation::Calls, 40),
                             make_edge_kind(EdgeRelation::References, 100), make_edge_kind(EdgeRelation::HasMethod, 0),
                             make_edge_kind(EdgeRelation::Defines, 0)};
  auto rev = *build_csr(6, dst, src, k);
  auto calls = *edges_of_relation(rev, 4, 1);
  // Callers arrive as 3, 1, 3, 3; the result goes by caller, then by falling second value, with
  // the repeated (3, 90) listed once.
  EXPECT_EQ(calls, (std::vector<std::pair<uint64_t, uint8_t>>{{1, 90}, {3, 90}, {3, 40}}));
  EXPECT_EQ(**container_of(rev, 4), 0u);  // the first containing edge in adjacency order
  // Four calls and one reference: the repeated call counts again, has_method and defines do not.
  EXPECT_EQ(*usage_in_degree(rev, 4), 5u);
  EXPECT_FALSE(container_of(rev, 3)->has_value());
  EXPECT_EQ(*usage_in_degree(rev, 3), 0u);
}

TEST(Components, CallCyclesOnly) {
  using E = std::vector<std::tuple<uint32_t, uint32_t, EdgeRelation>>;
  struct Case {
    const char* what;
    uint32_t n;
    E edges;
    // Entry i is the size of the component holding node i; a node outside a call cycle, or one
    // that only calls itself, has 1.
    std::vector<uint32_t> want;
  } cases[] = {
      {"empty", 0, {}, {}},
      {"ring of three", 4, {{0, 1, EdgeRelation::Calls}, {1, 2, EdgeRelation::Calls}, {2, 0, EdgeRelation::Calls}},
       {3, 3, 3, 1}},
      {"self call", 2, {{1, 1, EdgeRelation::Calls}}, {1, 1}},
      {"pair plus callee", 3, {{0, 1, EdgeRelation::Calls}, {1, 0, EdgeRelation::Calls}, {1, 2, EdgeRelation::Calls}},
       {2, 2, 1}},
      {"other relations never join", 2,
       {{0, 1, EdgeRelation::References}, {1, 0, EdgeRelation::Calls}}, {1, 1}},
      {"out of range ignored", 2, {{0, 1, EdgeRelation::Calls}, {1, 2, EdgeRelation::Calls}, {2, 0, EdgeRelation::Calls}},
       {1, 1}},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> s, t;
    std::vector<uint16_t> k;
    for (auto [a, b, r] : c.edges) {
      s.push_back(a);
      t.push_back(b);
      k.push_back(make_edge_kind(r, 90));
    }
    EXPECT_EQ(compute_scc(c.n, s, t, k), c.want) << c.what;
    // Sizes must not depend on edge order; all three arrays turn together so that each edge keeps
    // its kind.
    std::reverse(s.begin(), s.end());
    std::reverse(t.begin(), t.end());
    std::reverse(k.begin(), k.end());
    EXPECT_EQ(compute_scc(c.n, s, t, k), c.want) << c.what << " (edges reversed)";
  }
}

TEST(Components, DeepChainDoesNotRecurse) {
  const uint32_t n = 200000;
  std::vector<uint32_t> s, t;
  for (uint32_t i = 0; i + 1 < n; ++i) {
    s.push_back(i);
    t.push_back(i + 1);
  }
  // This closing edge makes the chain one cycle of 200000 nodes; without it each size would be 1.
  // A recursive walk would need a stack that deep.
  s.push_back(n - 1);
  t.push_back(0);
  std::vector<uint16_t> k(s.size(), 1);
  auto sizes = compute_scc(n, s, t, k);
  EXPECT_EQ(sizes.front(), n);
  EXPECT_EQ(sizes.back(), n);
}

// Lays out flat pairs of an id and a filler. 0xDEAD appears in no expected result, so the
// remapping must ignore each second word.
std::vector<uint64_t> hits(std::initializer_list<uint64_t> ids) {
  std::vector<uint64_t> h;
  for (uint64_t id : ids) {
    h.push_back(id);
    h.push_back(0xDEAD);
  }
  return h;
}

TEST(IdRanges, RemapTable) {
  // The range starts at 100, spans 5 ids and maps onto 40: 104 becomes 40 + 4 = 44, while 99 and
  // 105 lie just outside and are dropped.
  std::vector<IdRange> one = {{100, 5, 1, 40}};
  EXPECT_EQ(remap_ids_through_ranges(hits({100, 104, 99, 105}), one), (std::vector<uint64_t>{40, 44}));
  std::vector<IdRange> two = {{0, 10, 1, 0}, {20, 10, 1, 5}};
  EXPECT_EQ(remap_ids_through_ranges(hits({15, 20, 29, 30, 1000}), two), (std::vector<uint64_t>{5, 14}));
  // A third field of 0 drops hits even inside the range.
  std::vector<IdRange> dropped = {{0, 10, 0, 77}};
  EXPECT_TRUE(remap_ids_through_ranges(hits({3}), dropped).empty());
  std::vector<IdRange> kept = {{0, 10, 1, 50}};
  // Hit order and duplicates survive the remapping.
  EXPECT_EQ(remap_ids_through_ranges(hits({3, 1, 3}), kept), (std::vector<uint64_t>{53, 51, 53}));
  EXPECT_TRUE(remap_ids_through_ranges(hits({}), kept).empty());
  EXPECT_TRUE(remap_ids_through_ranges(hits({1, 2}), {}).empty());
}

}  // namespace
}  // namespace tembic
