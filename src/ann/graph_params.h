// The parameters of the proximity graph the warm-up builds for the graph
// tier of "ann.bin" (graph_builder.h).
#pragma once

#include <cstdint>

namespace tembic {

struct GraphBuildParams {
  // Most neighbours a vector keeps after pruning; the entry point included.
  uint32_t degree = 40;
  // Most neighbours a list holds before it is pruned back to `degree`: the
  // reverse links of an insertion append while there is room, so most do
  // not cost a prune.
  uint32_t max_degree = 56;
  // Beam width of the walk that finds an inserted vector's candidates.
  uint32_t build_beam = 48;
  // Pruning: a candidate c is left out when a kept neighbour p has
  // alpha × d(p, c) ≤ d(row, c), squared distances. The last pass uses
  // `alpha`, the passes before it 1.
  float alpha = 1.5f;
  uint32_t passes = 1;
  // Links that may be added past `degree` to a vector, so that every vector
  // is reachable from the entry point.
  uint32_t reach_links = 4;
  // Whether the walk reads rows with few non-zero codes from a compact copy
  // (the same distances, so the same graph; off only to compare the two).
  bool compact_rows = true;
};

}  // namespace tembic
