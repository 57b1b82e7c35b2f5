// Strongly connected components of the call graph: for every node, the size
// of its component among the `calls` edges (1 for a node on no call cycle).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tembic {

// Keeps the edges whose relation byte is calls and whose two ends are below
// n, and runs an iterative Tarjan (no recursion, however deep the chains).
// Linear in n plus the edge count; never fails.
std::vector<uint32_t> compute_scc(uint32_t n, std::span<const uint32_t> sources, std::span<const uint32_t> targets,
                                  std::span<const uint16_t> kinds);

}  // namespace tembic
