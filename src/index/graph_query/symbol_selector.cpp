/*
 * Turns a selector into node ids by one of three routes: a direct look at one node id, a scan of
 * the whole graph for an external id, or a name lookup. Kind and external-id texts are parsed
 * first, so bad text fails even when a node id is given. The routes share one filter, and finding
 * nothing gives an empty list, not an error.
 */
#include "index/graph_query/symbol_selector.h"

#include "graph/node_kind.h"
#include "kg/name_index.h"

namespace tembic {

namespace {

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The filters a candidate node must pass besides its id or external id.
struct NodeFilter {
  std::optional<NodeKind> kind;
  std::string_view name;  // empty: any name
  // Points into the selector, as `name` does, so the filter must not outlive it. `passes`
  // dereferences this pointer unchecked, so it has to be set first.
  const std::optional<std::string>* path = nullptr;

  bool passes(const NodeRecord& row) const {
    if (!name.empty() && row.name != name) return false;
    if (kind && row.kind != *kind) return false;
    if (*path && !row.path.ends_with(**path)) return false;
    return true;
  }
};

// The external id of node `id` straight from its slab's eid columns.
std::optional<ExternalId> stored_external_id(const KnowledgeGraph& g, uint64_t id) {
  // Reads two columns instead of a whole node row, which keeps the full scan in resolve_selector
  // light.
  const std::optional<NodeLocation> at = locate_node(g, id);
  if (!at) return std::nullopt;
  const NodeColumnTable& t = g.tables[at->slab];
  if (!t.eid_lo || !t.eid_hi) return std::nullopt;
  const std::optional<uint64_t> lo = segment_read_u64(*t.eid_lo, at->row);
  const std::optional<uint64_t> hi = segment_read_u64(*t.eid_hi, at->row);
  if (!lo || !hi) return std::nullopt;
  return ExternalId{*hi, *lo};
}

}  // namespace

std::optional<ExternalId> parse_external_id_digits(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  ExternalId v;
  for (char c : digits) {
    const int d = hex_digit_value(c);
    if (d < 0) return std::nullopt;
    if (v.hi >> 60 != 0) return std::nullopt;  // a further digit would pass 2^128
    // Shifts the 128-bit value left by one digit, carrying the top four bits of `lo` into `hi`.
    // For "1f", `lo` goes from 1 to 16 + 15 = 31.
    v.hi = v.hi << 4 | v.lo >> 60;
    v.lo = v.lo << 4 | static_cast<uint64_t>(d);
  }
  return v;
}

Result<std::vector<uint64_t>> resolve_selector(const KnowledgeGraph& g, const SymbolSelector& sel) {
  NodeFilter filter;
  filter.path = &sel.path;
  if (sel.kind) {
    filter.kind = parse_node_kind(*sel.kind);
    if (!filter.kind) return fail_msg("unknown symbol kind '" + *sel.kind + "'");
  }
  std::optional<ExternalId> wanted;
  std::string_view name = sel.name;
  if (name.size() >= 4 && name.starts_with("eid:")) {
    const std::string_view digits = name.substr(4);
    wanted = parse_external_id_digits(digits);
    if (!wanted) return fail_msg("malformed external id '" + std::string(digits) + "'");
    // Cleared so that the "eid:" text is not also compared with node names.
    name = {};
  }
  if (sel.external_id) wanted = sel.external_id;
  filter.name = name;

  std::vector<uint64_t> out;
  if (sel.node_id) {
    const std::optional<NodeRecord> row = node_row(g, *sel.node_id);
    if (row && filter.passes(*row) && (!wanted || row->external_id == wanted)) out.push_back(*sel.node_id);
    return out;
  }
  if (wanted) {
    for (uint64_t id = 0; id < g.node_count; ++id) {
      // `wanted` holds a value here, so a node without a stored external id never equals it.
      if (stored_external_id(g, id) != wanted) continue;
      const std::optional<NodeRecord> row = node_row(g, id);
      if (row && filter.passes(*row)) out.push_back(id);
    }
    return out;
  }
  if (name.empty()) return out;
  for (uint64_t id : find_nodes_by_name(g, name)) {
    const std::optional<NodeRecord> row = node_row(g, id);
    if (row && filter.passes(*row)) out.push_back(id);
  }
  return out;
}

}  // namespace tembic
