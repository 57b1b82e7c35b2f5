#include "index/full_build/writer_link_graph.h"

namespace tembic {

std::optional<LinkNodeView> WriterLinkGraph::node_view(uint64_t row) const {
  auto view = writer_node_view(writer_, row);
  // A heap that cannot be read is an invariant failure the link reports as a
  // row without a view.
  if (!view || !*view) return std::nullopt;
  const WriterNodeView& v = **view;
  return LinkNodeView{static_cast<uint8_t>(v.kind), v.name, v.path, writer_.path_off[row], writer_.path_len[row],
                      v.exported, v.signature};
}

// Appended batch by batch with the columns' own growth (an exact reserve per
// batch would copy the columns for every batch).
void WriterLinkGraph::append_edges(std::span<const ResolvedEdge> edges) {
  for (const ResolvedEdge& e : edges) writer_push_edge(writer_, e.source, e.target, e.kind);
}

Status<> WriterLinkGraph::seal() {
  auto kg = seal_graph(std::move(writer_));
  writer_ = GraphWriter{};
  if (!kg) return fail(kg.error());
  sealed_ = std::move(*kg);
  return Unit{};
}

}  // namespace tembic
