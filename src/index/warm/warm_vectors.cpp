#include "index/warm/warm_vectors.h"

#include <algorithm>
#include <array>
#include <optional>

#include "ann/embed.h"
#include "ann/index.h"
#include "ann/quant.h"
#include "base/parallel.h"
#include "index/warm/warm_progress.h"
#include "kg/node_access.h"

namespace tembic {

static_assert(kLexicalHashingWidth <= 256, "surface buckets are stored as bytes");

namespace {

// Node ids per task: about a 128th of the nodes, so a small tree still
// spreads over every thread. The rows do not depend on where blocks end.
constexpr uint64_t kMinIdBlock = 256;
constexpr uint64_t kMaxIdBlock = 16384;
constexpr uint64_t kIdBlocksWanted = 128;

// The node of `id` when it has a row: its record reads and it is not an Import.
std::optional<NodeRecord> row_node(const KnowledgeGraph& g, uint64_t id) {
  std::optional<NodeRecord> node = node_row(g, id);
  if (node && node->kind == NodeKind::Import) node.reset();
  return node;
}

}  // namespace

WarmRows surface_rows(const KnowledgeGraph& g, const std::string& prefix, WarmProgress& progress) {
  WarmRows out;
  out.dim = kLexicalHashingWidth;
  out.stride = static_cast<uint32_t>(ann_stride(out.dim));
  const uint64_t n = g.node_count;
  const uint64_t block = std::clamp(n / kIdBlocksWanted, kMinIdBlock, kMaxIdBlock);
  const uint64_t blocks = (n + block - 1) / block;
  // The rows of each block counted first, so every array is allocated once
  // at its final size and each block writes its rows in place: no block's
  // rows are held twice.
  std::vector<uint64_t> first(blocks + 1, 0);
  par::parallel_for(uint64_t{0}, blocks, [&](uint64_t b) {
    const uint64_t end = std::min(n, (b + 1) * block);
    for (uint64_t id = b * block; id < end; ++id) first[b + 1] += row_node(g, id).has_value();
  });
  for (uint64_t b = 0; b < blocks; ++b) first[b + 1] += first[b];
  const uint64_t rows = first[blocks];
  out.ids.resize(rows);
  out.codes.resize(rows * out.stride);
  out.scales.resize(rows);
  out.norms.resize(rows);
  progress.step("surface vectors", n, "nodes");
  par::parallel_for(uint64_t{0}, blocks, [&](uint64_t b) {
    std::array<float, kLexicalHashingWidth> row;
    uint64_t at = first[b];
    const uint64_t end = std::min(n, (b + 1) * block);
    for (uint64_t id = b * block; id < end; ++id) {
      const std::optional<NodeRecord> node = row_node(g, id);
      if (!node) continue;
      embed_node_record(*node, LexicalHashing{}, row, prefix);
      const QuantizedQuery q = quantize_query_int8(out.dim, out.stride, row);
      out.ids[at] = id;
      std::copy(q.codes.begin(), q.codes.end(), out.codes.begin() + static_cast<std::ptrdiff_t>(at * out.stride));
      out.scales[at] = q.scale;
      out.norms[at] = q.sq_norm;
      ++at;
    }
    progress.advance(end - b * block);
  });
  return out;
}

VectorGraph build_warm_graph(const WarmRows& rows, WarmProgress& progress) {
  const GraphBuildParams params;
  progress.step("vector graph", rows.count() * params.passes, "vectors");
  const CodeRows view{rows.count(), rows.stride, rows.codes.data(), rows.scales.data(), rows.norms.data()};
  return build_vector_graph(view, params, [&](uint64_t n) { progress.advance(n); });
}

uint64_t warm_crossover(uint64_t rows, uint64_t edges) {
  if (rows == 0) return 1;
  // rows / (1 + 2 × (edges / rows) / k) = rows² × k / (rows × k + 2 × edges)
  const unsigned __int128 num = static_cast<unsigned __int128>(rows) * rows * kEstimatesPerEmbedding;
  const unsigned __int128 den = static_cast<unsigned __int128>(rows) * kEstimatesPerEmbedding + 2 * static_cast<unsigned __int128>(edges);
  return std::max<uint64_t>(1, static_cast<uint64_t>(num / den));
}

}  // namespace tembic
