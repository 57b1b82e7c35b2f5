// CsrAdjacency: the relation graph in compressed sparse rows over the node
// universe, one per direction. The forward adjacency is keyed by edge source
// (targets are destinations), the reverse one by edge target (targets are
// sources). Arrays are owned (built in memory) or views into a shared mapping.
// Immutable once built; shared freely between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/result.h"
#include "graph/edge_kind.h"
#include "segment/shared_bytes.h"

namespace tembic {

using NodeId = uint32_t;

struct CsrAdjacency {
  ColumnArray<uint64_t> offsets;  // N + 1 values, offsets[0] = 0, offsets[N] = E
  ColumnArray<uint32_t> targets;  // E
  ColumnArray<uint16_t> kinds;    // E, EdgeKind per target

  // The node count N (0 for an adjacency with no offsets at all).
  uint64_t node_count() const { return offsets.size() == 0 ? 0 : offsets.size() - 1; }
};

// A stable counting sort of the edges by key; within one key the edges keep
// their input order. A key of n or more, or value/kind lists shorter than the
// keys, is an invariant failure.
Result<CsrAdjacency> build_csr(uint64_t n, std::span<const uint32_t> keys, std::span<const uint32_t> values,
                               std::span<const uint16_t> kinds);

// The node's positions [begin, end) in the arrays; an error (invariant) for a
// node out of range or a malformed range, never a read outside the arrays.
Result<std::pair<uint64_t, uint64_t>> csr_range(const CsrAdjacency& a, uint64_t node);
Result<std::span<const uint32_t>> csr_targets(const CsrAdjacency& a, uint64_t node);
Result<std::span<const uint16_t>> csr_kinds(const CsrAdjacency& a, uint64_t node);

// Queries on the reverse adjacency.
// In-edges of one relation as (source, grade), by source ascending, with
// repeats of the same (source, grade) removed (equal sources keep their
// adjacency order).
Result<std::vector<std::pair<uint64_t, uint8_t>>> edges_of_relation(const CsrAdjacency& reverse, uint64_t node,
                                                                    uint8_t relation);
// The source of the first in-edge whose relation is defines, has_method or has_field.
Result<std::optional<NodeId>> container_of(const CsrAdjacency& reverse, uint64_t node);
// In-edges of the usage relations (calls ... overrides, requests, notifies).
Result<uint64_t> usage_in_degree(const CsrAdjacency& reverse, uint64_t node);

}  // namespace tembic
