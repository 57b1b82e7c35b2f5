#include "index/warm/warm_vectors.h"

#include <algorithm>
#include <array>

#include "ann/embed.h"
#include "ann/index.h"
#include "ann/quant.h"
#include "base/parallel.h"
#include "index/warm/warm_progress.h"
#include "kg/node_access.h"

namespace tembic {

static_assert(kLexicalHashingWidth <= 256, "surface buckets are stored as bytes");

namespace {

constexpr uint64_t kIdBlock = 16384;  // node ids per task

}  // namespace

WarmRows surface_rows(const KnowledgeGraph& g, const std::string& prefix, WarmProgress& progress) {
  struct Part {
    std::vector<uint64_t> ids;
    std::vector<int8_t> codes;
    std::vector<float> scales, norms;
  };
  WarmRows out;
  out.dim = kLexicalHashingWidth;
  out.stride = static_cast<uint32_t>(ann_stride(out.dim));
  const uint64_t n = g.node_count;
  const uint64_t blocks = (n + kIdBlock - 1) / kIdBlock;
  std::vector<Part> parts(blocks);
  progress.step("surface vectors", n, "nodes");
  par::parallel_for(uint64_t{0}, blocks, [&](uint64_t b) {
    Part& part = parts[b];
    std::array<float, kLexicalHashingWidth> row;
    const uint64_t end = std::min(n, (b + 1) * kIdBlock);
    for (uint64_t id = b * kIdBlock; id < end; ++id) {
      const std::optional<NodeRecord> node = node_row(g, id);
      if (!node || node->kind == NodeKind::Import) continue;
      embed_node_record(*node, LexicalHashing{}, row, prefix);
      const QuantizedQuery q = quantize_query_int8(out.dim, out.stride, row);
      part.ids.push_back(id);
      part.codes.insert(part.codes.end(), q.codes.begin(), q.codes.end());
      part.scales.push_back(q.scale);
      part.norms.push_back(q.sq_norm);
    }
    progress.advance(end - b * kIdBlock);
  });
  for (Part& part : parts) {
    out.ids.insert(out.ids.end(), part.ids.begin(), part.ids.end());
    out.codes.insert(out.codes.end(), part.codes.begin(), part.codes.end());
    out.scales.insert(out.scales.end(), part.scales.begin(), part.scales.end());
    out.norms.insert(out.norms.end(), part.norms.begin(), part.norms.end());
    part = Part();
  }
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
