/*
 * Builds compressed adjacency arrays from flat edge lists and answers per-node queries on them.
 * build_csr groups edges by key; every reader then goes through csr_range, which validates the
 * node and its range before targets or kinds are touched. Errors from that check are passed on
 * unchanged, so an empty answer means a valid node without matching edges.
 */
#include "graph/adjacency.h"

#include <algorithm>
#include <string>

namespace tembic {

Result<CsrAdjacency> build_csr(uint64_t n, std::span<const uint32_t> keys, std::span<const uint32_t> values,
                               std::span<const uint16_t> kinds) {
  // Longer value or kind lists are accepted; entries past the last key are ignored.
  if (values.size() < keys.size() || kinds.size() < keys.size())
    return fail_msg("adjacency input lists differ in length (invariant)");
  const size_t e = keys.size();
  std::vector<uint64_t> offsets(n + 1, 0);
  for (uint32_t k : keys) {
    if (k >= n) return fail_msg("edge end " + std::to_string(k) + " names a missing node (invariant)");
    // Counts are stored one slot late so that the running sum yields start positions. With n = 3
    // and keys 2, 0, 2 the counts are [0, 1, 0, 2] and the sums [0, 1, 1, 3], so node 2 owns
    // positions 1 and 2.
    ++offsets[k + 1];
  }
  for (uint64_t i = 1; i <= n; ++i) offsets[i] += offsets[i - 1];
  std::vector<uint32_t> targets(e);
  std::vector<uint16_t> out_kinds(e);
  // A separate copy of the starts advances during placement, leaving offsets intact. Walking the
  // edges in input order is what keeps the order within a key.
  std::vector<uint64_t> cursor(offsets.begin(), offsets.end() - 1);
  for (size_t j = 0; j < e; ++j) {
    uint64_t pos = cursor[keys[j]]++;
    targets[pos] = values[j];
    out_kinds[pos] = kinds[j];
  }
  CsrAdjacency a;
  a.offsets = ColumnArray<uint64_t>(std::move(offsets));
  a.targets = ColumnArray<uint32_t>(std::move(targets));
  a.kinds = ColumnArray<uint16_t>(std::move(out_kinds));
  return a;
}

Result<std::pair<uint64_t, uint64_t>> csr_range(const CsrAdjacency& a, uint64_t node) {
  if (node >= a.node_count()) return fail_msg("adjacency node " + std::to_string(node) + " out of range (invariant)");
  uint64_t b = a.offsets[node], e = a.offsets[node + 1];
  // The end is compared with both arrays, since their lengths may disagree with the offsets. As b
  // is not above e, the start is then bounded too.
  if (e < b || e > a.targets.size() || e > a.kinds.size())
    return fail_msg("adjacency range of node " + std::to_string(node) + " is malformed (invariant)");
  return std::pair{b, e};
}

// The span points into the adjacency's own storage, so it must not outlive the arrays behind it.
Result<std::span<const uint32_t>> csr_targets(const CsrAdjacency& a, uint64_t node) {
  auto r = csr_range(a, node);
  if (!r) return fail(std::move(r).error());
  return a.targets.span().subspan(r->first, r->second - r->first);
}

Result<std::span<const uint16_t>> csr_kinds(const CsrAdjacency& a, uint64_t node) {
  auto r = csr_range(a, node);
  if (!r) return fail(std::move(r).error());
  return a.kinds.span().subspan(r->first, r->second - r->first);
}

Result<std::vector<std::pair<uint64_t, uint8_t>>> edges_of_relation(const CsrAdjacency& reverse, uint64_t node,
                                                                    uint8_t relation) {
  auto r = csr_range(reverse, node);
  if (!r) return fail(std::move(r).error());
  std::vector<std::pair<uint64_t, uint8_t>> out;
  for (uint64_t i = r->first; i < r->second; ++i) {
    EdgeKind k = reverse.kinds[i];
    if (edge_relation_code(k) == relation) out.emplace_back(reverse.targets[i], edge_grade(k));
  }
  // Stable, so duplicates of one (source, grade) end up adjacent whenever
  // they are adjacent among that source's entries.
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<std::optional<NodeId>> container_of(const CsrAdjacency& reverse, uint64_t node) {
  auto r = csr_range(reverse, node);
  if (!r) return fail(std::move(r).error());
  for (uint64_t i = r->first; i < r->second; ++i) {
    uint8_t rel = edge_relation_code(reverse.kinds[i]);
    if (rel == 0 || rel == 7 || rel == 8) return std::optional<NodeId>(reverse.targets[i]);
  }
  // A node without a container is a success holding an empty optional, distinct from the error for
  // a bad node.
  return std::optional<NodeId>();
}

Result<uint64_t> usage_in_degree(const CsrAdjacency& reverse, uint64_t node) {
  auto r = csr_range(reverse, node);
  if (!r) return fail(std::move(r).error());
  uint64_t n = 0;
  for (uint64_t i = r->first; i < r->second; ++i) {
    uint8_t rel = edge_relation_code(reverse.kinds[i]);
    if ((rel >= 1 && rel <= 6) || rel == 13 || rel == 14) ++n;
  }
  return n;
}

}  // namespace tembic
