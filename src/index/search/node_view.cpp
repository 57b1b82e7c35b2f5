/*
 * Copies node rows into views that own their texts, and turns edge grades into band names. The
 * related-row builder joins the two for a list of neighbours, reading each node's row afresh.
 */
#include "index/search/node_view.h"

#include "base/hex_text.h"
#include "graph/node_kind.h"
#include "ingest/pipeline/path_role.h"
#include "kg/node_access.h"

namespace tembic {

namespace {

// For example, hi 1 and lo 255 give "eid:", fifteen zeros, "1", fourteen zeros and "ff".
std::string external_id_text(const ExternalId& eid) {
  std::string out = "eid:";
  append_hex64(out, eid.hi);
  append_hex64(out, eid.lo);
  return out;
}

}  // namespace

std::optional<NodeView> load_node_view(const KnowledgeGraph& g, uint64_t id) {
  const std::optional<NodeRecord> row = node_row(g, id);
  if (!row) return std::nullopt;
  NodeView v;
  v.name = std::string(row->name);
  v.kind = std::string(node_kind_name(row->kind));
  v.path = std::string(row->path);
  v.signature = std::string(row->signature);
  // The role is worked out from the path on each load, not read from the row.
  v.class_ = std::string(path_role_name(test_path_role(row->path)));
  if (row->external_id) v.external_id = external_id_text(*row->external_id);
  v.id = id;
  v.span_start = row->span_start;
  v.span_end = row->span_end;
  v.exported = row->exported;
  return v;
}

// Tests run upwards, so each needs only its upper bound: 84 is "heuristic", 85 "constrained".
std::string_view grade_band_name(uint8_t grade) {
  if (grade == 0) return "structural";
  if (grade < 85) return "heuristic";
  if (grade < 100) return "constrained";
  return "exact";
}

std::vector<RelatedRow> build_related_rows(const KnowledgeGraph& g,
                                           const std::vector<std::pair<uint64_t, uint8_t>>& neighbours,
                                           EdgeRelation relation) {
  std::vector<RelatedRow> rows;
  rows.reserve(neighbours.size());
  for (const auto& [id, grade] : neighbours) {
    std::optional<NodeView> view = load_node_view(g, id);
    // Skipping makes the result shorter than the input, so callers must not match the two by
    // index.
    if (!view) continue;
    RelatedRow row{std::move(*view), std::string(grade_band_name(grade)), std::nullopt};
    if (relation == EdgeRelation::SimilarTo) row.similarity = grade;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tembic
