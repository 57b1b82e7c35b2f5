// Node views as queries return them, grade band names, and related rows.
#include "index/search/node_view.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "index/search/search_fixtures.h"
#include "kg/node_access.h"
#include "segment/segment.h"
#include "segment/shared_bytes.h"

namespace tembic {
namespace {

// Builds small graphs row by row and checks the views, band names and related rows read back from
// them. Rows go through graph_of, which packs them into one sealed segment plus a text heap and
// loads that as a KnowledgeGraph; load_node_view and build_related_rows then read it, and a node's
// id is its row's position. The last test repeats the check on a generation built from real source
// files, with node_row as the second opinion.
struct Row {
  std::string name, path, signature;
  uint8_t kind = 8;
  uint8_t flags = 0;
  uint32_t span_start = 0, span_end = 0;
  uint64_t eid_hi = 0, eid_lo = 0;
};

// A one-slab graph of `rows`, with or without the external id columns.
KnowledgeGraph graph_of(const std::vector<Row>& rows, bool external_ids) {
  // Every column gets one entry per row, so entry i of each belongs to node i. Text lives only in
  // the heap; the columns hold offsets and lengths into it.
  std::vector<uint8_t> kind, flags, heap;
  std::vector<uint32_t> name_off, name_len, path_off, path_len, sig_off, sig_len, span_start, span_end;
  std::vector<uint64_t> hash, eid_lo, eid_hi;
  // The offset is taken before the text is appended, so it is the text's first byte. For the first
  // row of kRows, "run" gets offset 0 and length 3, the path offset 3 and length 10, the signature
  // offset 13 and length 9, and the next row starts at 22.
  auto put = [&](const std::string& text, std::vector<uint32_t>& off, std::vector<uint32_t>& len) {
    off.push_back(static_cast<uint32_t>(heap.size()));
    len.push_back(static_cast<uint32_t>(text.size()));
    heap.insert(heap.end(), text.begin(), text.end());
  };
  for (const Row& r : rows) {
    put(r.name, name_off, name_len);
    put(r.path, path_off, path_len);
    put(r.signature, sig_off, sig_len);
    kind.push_back(r.kind);
    flags.push_back(r.flags);
    span_start.push_back(r.span_start);
    span_end.push_back(r.span_end);
    // Hashes run 1, 2, 3 and so on, so no two rows share one and none is zero.
    hash.push_back(hash.size() + 1);
    eid_lo.push_back(r.eid_lo);
    eid_hi.push_back(r.eid_hi);
  }
  SegmentBuilder b;
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void and this one
  // returns the graph.
  EXPECT_TRUE(segment_add_u8_column(b, "kind", kind));
  EXPECT_TRUE(segment_add_u32_column(b, "name_off", name_off));
  EXPECT_TRUE(segment_add_u32_column(b, "name_len", name_len));
  EXPECT_TRUE(segment_add_u32_column(b, "path_off", path_off));
  EXPECT_TRUE(segment_add_u32_column(b, "path_len", path_len));
  EXPECT_TRUE(segment_add_u32_column(b, "sig_off", sig_off));
  EXPECT_TRUE(segment_add_u32_column(b, "sig_len", sig_len));
  EXPECT_TRUE(segment_add_u64_column(b, "content_hash", hash));
  EXPECT_TRUE(segment_add_u8_column(b, "flags", flags));
  EXPECT_TRUE(segment_add_u32_column(b, "span_start", span_start));
  EXPECT_TRUE(segment_add_u32_column(b, "span_end", span_end));
  // Leaving the columns out differs from storing zeros: a zero id still prints as 32 zeros, a
  // missing column gives no id.
  if (external_ids) {
    EXPECT_TRUE(segment_add_u64_column(b, "eid_lo", eid_lo));
    EXPECT_TRUE(segment_add_u64_column(b, "eid_hi", eid_hi));
  }
  auto slab = read_segment_directory(*build_segment(b));
  EXPECT_TRUE(slab);
  auto g = graph_from_sealed_segment(std::move(*slab), SharedBytes::owned(heap), {}, {});
  EXPECT_TRUE(g) << g.error().message;
  return std::move(*g);
}

constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();

// Row order matters, since tests use positions as node ids. The last two fields are the high and
// low half of the external id. Flags value 2 in the third row sets a bit other than the exported
// one.
const std::vector<Row> kRows = {
    {"run", "src/app.py", "def run()", 8, 1, 3, 9, 0, 255},
    {"Helper", "tests/app.py", "class Helper", 3, 0, 10, 20, 1, 0},
    {"x", "vendor/lib/x.go", "", 40, 2, 0, 0, kAllOnes, kAllOnes},
    {"y", "web/view.generated.ts", "", 21, 0, 0, 0, 0, 0},
};

TEST(NodeView, CopiesTheRecordAndNamesItsKindRoleAndExternalId) {
  const KnowledgeGraph g = graph_of(kRows, true);
  struct Expected {
    std::string kind, class_, external_id;
  };
  // An external id prints the high half first, each half padded to 16 hex digits: high 0 and low
  // 255 end in "ff", high 1 and low 0 put the 1 at digit 16. The class follows from the path, here
  // by a tests or vendor directory or a "generated" part of the file name.
  const Expected expected[] = {
      {"Function", "source", "eid:" + std::string(30, '0') + "ff"},
      {"Class", "test", "eid:0000000000000001" + std::string(16, '0')},
      {"Other", "vendored", "eid:" + std::string(32, 'f')},
      {"TypeAlias", "generated", "eid:" + std::string(32, '0')},
  };
  for (uint64_t id = 0; id < kRows.size(); ++id) {
    SCOPED_TRACE(id);
    auto v = load_node_view(g, id);
    ASSERT_TRUE(v);
    const Row& r = kRows[id];
    EXPECT_EQ(v->id, id);
    EXPECT_EQ(v->name, r.name);
    EXPECT_EQ(v->path, r.path);
    EXPECT_EQ(v->signature, r.signature);
    EXPECT_EQ(v->kind, expected[id].kind);
    EXPECT_EQ(v->class_, expected[id].class_);
    EXPECT_EQ(v->external_id, expected[id].external_id);
    EXPECT_EQ(v->span_start, r.span_start);
    EXPECT_EQ(v->span_end, r.span_end);
    EXPECT_EQ(v->exported, (r.flags & 1) != 0);  // bit 0 only
    // A single view load leaves both degrees unset, which is not the same as a degree of zero.
    EXPECT_FALSE(v->in_degree);
    EXPECT_FALSE(v->out_degree);
  }
  // The row count is the first id past the end, and the largest 64-bit value catches a bounds
  // check that would wrap around.
  EXPECT_FALSE(load_node_view(g, kRows.size()));
  EXPECT_FALSE(load_node_view(g, kAllOnes));
}

TEST(NodeView, NodeWithoutExternalIdHasNone) {
  const KnowledgeGraph g = graph_of(kRows, false);
  auto v = load_node_view(g, 0);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->external_id);
}

TEST(NodeView, GradeBandNames) {
  // The values sit on both sides of each border: 0 stands alone, 1 to 84, 85 to 99, and 100
  // upwards.
  const std::pair<uint8_t, const char*> cases[] = {
      {0, "structural"}, {1, "heuristic"},   {84, "heuristic"}, {85, "constrained"},
      {99, "constrained"}, {100, "exact"}, {255, "exact"},
  };
  // The cast to int makes a failure print the number; a uint8_t would be streamed as a character.
  for (const auto& [grade, band] : cases) EXPECT_EQ(grade_band_name(grade), band) << int(grade);
}

TEST(NodeView, RelatedRowsKeepOrderSkipUnreadableIdsAndCarrySimilarityOnlyForSimilarTo) {
  const KnowledgeGraph g = graph_of(kRows, true);
  // Node 9 does not exist in a graph of four rows, so its pair must vanish. Node 0 comes twice
  // with different grades, and both rows must stay.
  const std::vector<std::pair<uint64_t, uint8_t>> pairs = {{2, 100}, {9, 90}, {0, 0}, {1, 84}, {0, 85}};
  struct Case {
    EdgeRelation relation;
    bool similarity;
  };
  for (const Case& c : {Case{EdgeRelation::SimilarTo, true}, Case{EdgeRelation::Calls, false},
                        Case{EdgeRelation::ChangesWith, false}}) {
    SCOPED_TRACE(static_cast<int>(c.relation));
    const std::vector<RelatedRow> rows = build_related_rows(g, pairs, c.relation);
    const std::vector<std::pair<uint64_t, const char*>> expected = {
        {2, "exact"}, {0, "structural"}, {1, "heuristic"}, {0, "constrained"}};
    // Stops here on a wrong size, because the loop indexes `expected` by the row's position.
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].node, *load_node_view(g, expected[i].first));
      EXPECT_EQ(rows[i].grade, expected[i].second);
      // The grades are spelled out by output position: the dropped pair shifts the later ones, so
      // pairs[i] would no longer match rows[i].
      const uint8_t grade = i == 0 ? 100 : i == 1 ? 0 : i == 2 ? 84 : 85;
      EXPECT_EQ(rows[i].similarity, c.similarity ? std::optional<uint8_t>(grade) : std::nullopt);
    }
  }
}

// A suite name of its own is needed, as googletest does not let TEST and TEST_F share one, and
// NodeView already uses TEST.
class NodeViewOfBuiltTree : public BuiltTreeSuite {};

TEST_F(NodeViewOfBuiltTree, EveryNodeOfARealGenerationHasItsView) {
  const KnowledgeGraph& g = built().graph;
  // Without this flag the checks on test_slug would pass silently if the tree held no such node.
  bool saw_test_function = false;
  for (uint64_t id = 0; id < g.node_count; ++id) {
    auto row = node_row(g, id);
    auto v = load_node_view(g, id);
    // The view and the raw row must agree on whether a node is readable; a node that neither can
    // read is skipped, not failed.
    ASSERT_EQ(v.has_value(), row.has_value()) << id;
    if (!v) continue;
    EXPECT_EQ(v->name, row->name);
    EXPECT_EQ(v->path, row->path);
    if (v->name == "test_slug") {
      saw_test_function = true;
      EXPECT_EQ(v->kind, "Function");
      EXPECT_EQ(v->class_, "test");
    }
    if (v->name == "slug") {
      EXPECT_EQ(v->class_, "source");
    }
  }
  EXPECT_TRUE(saw_test_function);
  EXPECT_FALSE(load_node_view(g, g.node_count));
}

}  // namespace
}  // namespace tembic
