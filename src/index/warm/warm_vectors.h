// The vector index a warm-up writes for the vector channel: every node's
// static surface vector (the token-hashing embedder the search side uses),
// the proximity graph over them, built on the data-parallel pool, and the
// crossover between the index and a row scan that "ann.calib" records.
// Every step gives the same result on any number of threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ann/graph_builder.h"
#include "base/default_init_allocator.h"
#include "base/result.h"
#include "index/search/ann_remap.h"
#include "kg/knowledge_graph.h"

namespace tembic {

class BufferedFileWriter;
class WarmProgress;

// The surface vectors of the index's rows as "ann.bin" stores them: row r
// is node ids[r], its vector quantised as a query is (codes of `stride`
// bytes at r × stride, zero past the dimension; scale; squared norm of the
// dequantised codes). Rows are the nodes whose rows read and whose kind is
// not Import (those the exhaustive scan considers), in id order. Distances
// between rows are estimated from the codes as a search estimates them.
// The codes are sized without being cleared: every byte is written as its
// row is made.
struct WarmRows {
  uint32_t dim = 0;
  uint32_t stride = 0;
  std::vector<uint64_t> ids;
  std::vector<int8_t, DefaultInitAllocator<int8_t>> codes;
  std::vector<float> scales;
  std::vector<float> norms;

  uint64_t count() const { return ids.size(); }
};

// The rows of `g`, each node's surface embedded by embed_node_record with the
// hashing embedder and the name prefix `prefix`.
WarmRows surface_rows(const KnowledgeGraph& g, const std::string& prefix, WarmProgress& progress);

// The graph the beam search walks over `rows`: build_vector_graph
// (ann/graph_builder.h) with the default parameters, its progress shown as
// the step "vector graph".
VectorGraph build_warm_graph(const WarmRows& rows, WarmProgress& progress);

// The crossover from which the vector channel scans rows instead of
// searching the index: a search of a pool of P walks about 2P rows and
// scores each one's neighbours on int8 codes, then embeds its P candidates
// again; the scan embeds every row once. With an int8 estimate costing
// about 1/kEstimatesPerEmbedding of a surface embedding, the scan is cheaper
// from P = rows / (1 + 2 × mean degree / kEstimatesPerEmbedding), at least 1.
inline constexpr uint64_t kEstimatesPerEmbedding = 16;
uint64_t warm_crossover(uint64_t rows, uint64_t edges);

}  // namespace tembic
