/*
 * Turns a filled writer into a finished graph in one pass that consumes the writer. Components are
 * computed from the raw edges first, then the node columns become a segment image, then the edges
 * become two adjacencies, and last the heap is taken over and everything is assembled. Each group
 * of vectors is released once the stage that reads it is done, so the order of the stages matters.
 */
#include "kg/graph_seal.h"

#include "base/parallel.h"
#include "base/phase_trace.h"
#include "graph/components.h"
#include "kg/store_conventions.h"
#include "segment/segment.h"

namespace tembic {

Result<KnowledgeGraph> seal_graph(GraphWriter w) {
  phase_trace("seal: scc");
  const uint64_t n64 = w.node_count();
  // Checked before the cast, as the component and adjacency builders below work with the 32-bit
  // count.
  if (n64 > 0xFFFFFFFFull) return fail_msg(node_limit_message(n64));
  const auto n = static_cast<uint32_t>(n64);
  // Has to run before the edge columns are moved out of the writer further down.
  std::vector<uint32_t> scc = compute_scc(n, w.edge_src, w.edge_dst, w.edge_kind);

  phase_trace("seal: columns");
  // No later step looks a node up by identity, so the index goes before the segment image is
  // built.
  w.clear_identity_index();
  SegmentBuilder b;
  Status<SegmentError> adds[] = {
      segment_add_u8_column(b, "kind", w.kind),
      segment_add_u32_column(b, "name_off", w.name_off),
      segment_add_u32_column(b, "name_len", w.name_len),
      segment_add_u32_column(b, "path_off", w.path_off),
      segment_add_u32_column(b, "path_len", w.path_len),
      segment_add_u32_column(b, "sig_off", w.sig_off),
      segment_add_u32_column(b, "sig_len", w.sig_len),
      segment_add_u64_column(b, "content_hash", w.content_hash),
      segment_add_u64_column(b, "eid_lo", w.eid_lo),
      segment_add_u64_column(b, "eid_hi", w.eid_hi),
      segment_add_u8_column(b, "flags", w.flags),
      segment_add_u32_column(b, "span_start", w.span_start),
      segment_add_u32_column(b, "span_end", w.span_end),
      segment_add_u32_column(b, "scc_size", scc),
  };
  for (auto& a : adds)
    if (!a) return fail_msg("sealed node columns: " + a.error().message() + " (invariant)");
  auto image = build_segment(b);
  if (!image) return fail_msg("sealed node segment: " + image.error().message() + " (invariant)");
  auto segment = read_segment_directory(std::move(*image));
  if (!segment) return fail_msg("sealed node segment: " + segment.error().message() + " (invariant)");
  // Swapping with an empty vector gives the storage back, where clear() would keep the capacity.
  // This waits until the image is built, so the columns stay alive while the builder may need
  // them.
  for (auto* v : {&w.name_off, &w.name_len, &w.path_off, &w.path_len, &w.sig_off, &w.sig_len, &w.span_start,
                  &w.span_end, &scc})
    std::vector<uint32_t>().swap(*v);
  std::vector<uint8_t>().swap(w.kind);
  std::vector<uint8_t>().swap(w.flags);
  std::vector<uint64_t>().swap(w.content_hash);
  std::vector<uint64_t>().swap(w.eid_lo);
  std::vector<uint64_t>().swap(w.eid_hi);

  phase_trace("seal: compact");
  std::vector<uint32_t> src = std::move(w.edge_src), dst = std::move(w.edge_dst);
  std::vector<uint16_t> kinds = std::move(w.edge_kind);
  // Placeholder failures that the two tasks overwrite; each task assigns its own result and shares
  // only inputs that it reads.
  Result<CsrAdjacency> forward = fail_msg(""), reverse = fail_msg("");
  // The reverse adjacency is the same build with the ends swapped: an edge 3 -> 7 is listed under
  // 3 in `forward` and under 7 in `reverse`.
  par::parallel_invoke([&] { forward = build_csr(n, src, dst, kinds); },
                       [&] { reverse = build_csr(n, dst, src, kinds); });
  if (!forward) return fail(std::move(forward).error());
  if (!reverse) return fail(std::move(reverse).error());
  std::vector<uint32_t>().swap(src);
  std::vector<uint32_t>().swap(dst);
  std::vector<uint16_t>().swap(kinds);

  phase_trace("seal: kg assemble");
  // Only a finalized heap is backed by its spill file; an in-memory heap leaves the name empty.
  std::string heap_file = w.heap.state() == WriterHeap::State::Finalized ? w.heap.spill_path() : std::string();
  auto heap = w.heap.take_sealed();
  if (!heap) return fail(std::move(heap).error());
  auto g = graph_from_sealed_segment(std::move(*segment), std::move(*heap), std::move(*forward), std::move(*reverse));
  if (!g) return fail_msg("sealed segment carries every column the builder just wrote (invariant)");
  g->heap_files[0] = std::move(heap_file);
  return g;
}

}  // namespace tembic
