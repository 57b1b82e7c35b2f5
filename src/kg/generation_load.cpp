#include "kg/generation_load.h"

#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "kg/graph_file.h"
#include "kg/node_store.h"
#include "segment/segment.h"
#include "segment/shared_bytes.h"

namespace tembic {

Result<KnowledgeGraph> load_generation_graph(const std::string& gen_dir) {
  if (entry_type(path_join(gen_dir, "nodes/toc.bin")) == EntryType::Regular)
    return fail_msg("loading a bucketed node store is not supported by this build: " + gen_dir);
  auto seg = map_segment_file(path_join(gen_dir, "nodes.tseg"));
  if (!seg) return fail_msg(seg.error().message());
  auto heap = MappedFile::open(path_join(gen_dir, "strings.heap"));
  if (!heap) return fail(std::move(heap).error());
  SharedBytes heap_bytes = SharedBytes::mapped(std::move(*heap));
  auto graph = read_graph_bin(gen_dir);
  if (!graph) return fail_msg(graph.error().message());
  if (graph->node_count != seg->row_count())
    return fail_msg("graph.bin holds " + std::to_string(graph->node_count) + " nodes, the node store " +
                    std::to_string(seg->row_count()) + " (mixed generation)");
  auto g = graph_from_sealed_segment(std::move(*seg), std::move(heap_bytes), std::move(graph->forward),
                                     std::move(graph->reverse));
  if (!g) return fail(std::move(g).error());
  g->generation_dir = gen_dir;
  return g;
}

Result<uint64_t> current_node_count(const std::string& gen_dir) {
  const std::string toc = path_join(gen_dir, "nodes/toc.bin");
  if (entry_type(toc) == EntryType::Regular) {
    auto bytes = read_file_no_follow(toc);
    if (!bytes) return fail(std::move(bytes).error());
    auto parsed = read_node_toc(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
    if (!parsed) return fail_msg("unreadable node table of contents: " + toc);
    return parsed->total_rows;
  }
  auto seg = map_segment_file(path_join(gen_dir, "nodes.tseg"));
  if (!seg) return fail_msg(seg.error().message());
  return seg->row_count();
}

}  // namespace tembic
