// NodeView: one node as every query returns it, owning its texts, built from
// the node store by `load_node_view`; the band names of edge grades; and
// RelatedRow, a neighbour of a related query with its edge's grade.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/edge_kind.h"
#include "kg/knowledge_graph.h"

namespace tembic {

struct NodeView {
  // Edge counts; load_node_view leaves both absent.
  std::optional<uint64_t> in_degree;
  std::optional<uint64_t> out_degree;
  std::string name;
  std::string kind;       // the NodeKind's display name
  std::string path;       // the node's file, as stored
  std::string signature;  // as stored
  std::string class_;     // the file's role: "source", "test", "vendored" or "generated"
  // "eid:" and the 128-bit external id as 32 lower-case hex digits, high
  // half first; absent when the node has none.
  std::optional<std::string> external_id;
  uint64_t id = 0;
  uint32_t span_start = 0;
  uint32_t span_end = 0;
  bool exported = false;
  bool operator==(const NodeView&) const = default;
};

// The view of node `id`, or none when node_row cannot read it (callers that
// build lists skip such ids). A pure read; safe from many threads at once.
std::optional<NodeView> load_node_view(const KnowledgeGraph& g, uint64_t id);

// The band of an edge grade: 0 "structural", 1 to 84 "heuristic", 85 to 99
// "constrained", 100 and above "exact".
std::string_view grade_band_name(uint8_t grade);

struct RelatedRow {
  NodeView node;
  std::string grade;  // the band name of the edge's grade
  // The edge's grade for a `similar_to` query; absent for every other relation.
  std::optional<uint8_t> similarity;
  bool operator==(const RelatedRow&) const = default;
};

// One row per (node id, grade) pair, in order, for a query of `relation`;
// ids whose view cannot be loaded are skipped.
std::vector<RelatedRow> build_related_rows(const KnowledgeGraph& g,
                                           const std::vector<std::pair<uint64_t, uint8_t>>& neighbours,
                                           EdgeRelation relation);

}  // namespace tembic
