// The graph writer behind the link stage's `LinkGraph` seam: reads the
// writer's nodes and edges, appends the link's edges to its columns, and
// seals it into the build's knowledge graph, which the caller then takes.
#pragma once

#include <optional>

#include "index/build_common/stages/link_stage.h"
#include "kg/graph_seal.h"
#include "kg/graph_writer.h"

namespace tembic {

class WriterLinkGraph : public LinkGraph {
 public:
  // Takes the writer over; its heap must be readable (not streaming).
  explicit WriterLinkGraph(GraphWriter writer) : writer_(std::move(writer)) {}

  uint64_t node_count() const override { return writer_.node_count(); }
  std::span<const uint32_t> edge_sources() const override { return writer_.edge_src; }
  std::span<const uint32_t> edge_targets() const override { return writer_.edge_dst; }
  std::span<const uint16_t> edge_kinds() const override { return writer_.edge_kind; }
  uint8_t node_kind(uint64_t row) const override { return writer_.kind[row]; }
  std::optional<LinkNodeView> node_view(uint64_t row) const override;
  void append_edges(std::span<const ResolvedEdge> edges) override;
  Status<> seal() override;
  void drop_resident_texts() override { writer_.heap.drop_resident(); }

  // The sealed graph, once `seal` succeeded (moved out).
  std::optional<KnowledgeGraph> take_sealed() { return std::move(sealed_); }
  const GraphWriter& writer() const { return writer_; }

 private:
  GraphWriter writer_;
  std::optional<KnowledgeGraph> sealed_;
};

}  // namespace tembic
