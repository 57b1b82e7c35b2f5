// The proximity graph of the graph tier of "ann.bin": for every row the rows
// a beam search (vamana.h) goes on to, and the row it starts from.
//
// Rows of equal vectors (equal codes, scale and norm) are one vector of the
// graph, held by the group's first row; that row also links to the group's
// second row, each further row to the next, so a walk that reaches the
// vector reaches every equal row, in row order, one estimate per row.
//
// The graph over the distinct vectors is built by incremental insertion
// with robust pruning: each vector, in a fixed pseudo-random order, is
// searched for from the entry point (the vector nearest to the mean) with a
// beam of `build_beam`; the vectors that walk expanded are pruned to at most
// `degree` neighbours (graph_params.h), and each kept neighbour links back,
// pruned again to `degree` when its list would pass `max_degree`. Vectors are inserted in batches that
// search the graph as it stood before the batch, and their reverse links are
// merged in vector order, so the graph is the same on any number of threads.
// A last pass links every vector the entry point cannot reach from a reached
// one, at most `reach_links` more per vector. No list, the entry point's
// included, holds more than max(degree, max_degree) + reach_links + 1 rows.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ann/code_rows.h"
#include "ann/graph_params.h"

namespace tembic {

// Row r's neighbours are neighbours[offsets[r] .. offsets[r + 1]]; rows are
// those of the CodeRows the graph was built from.
struct VectorGraph {
  std::vector<uint64_t> offsets;  // count + 1
  std::vector<uint32_t> neighbours;
  uint32_t entry_point = 0;
};

// The graph of `rows` (fewer than 2^32). `advance`, when set, is called with
// a count of vectors each time that many were inserted, from any thread.
// No rows give offsets {0} and no neighbours.
VectorGraph build_vector_graph(const CodeRows& rows, const GraphBuildParams& params,
                               const std::function<void(uint64_t)>& advance = {});

}  // namespace tembic
