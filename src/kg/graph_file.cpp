#include "kg/graph_file.h"

#include <cstring>

#include "base/byte_io.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "kg/node_store.h"
#include "segment/segment.h"
#include "segment/shared_bytes.h"

namespace tembic {

namespace {

template <class T>
Status<> write_array(BufferedFileWriter& out, const ColumnArray<T>& a) {
  std::span<const T> s = a.span();
  return out.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size_bytes()));
}

// Offsets of an adjacency, N + 1 values even for one that was never built.
Status<> write_offsets(BufferedFileWriter& out, const CsrAdjacency& a, uint64_t n) {
  if (a.offsets.size() == n + 1) return write_array(out, a.offsets);
  if (a.offsets.size() != 0 || a.targets.size() != 0) return fail_msg("adjacency does not cover the node count (invariant)");
  for (uint64_t i = 0; i <= n; ++i)
    if (auto st = out.u64(0); !st) return st;
  return Unit{};
}

}  // namespace

Status<> write_graph_contents(const KnowledgeGraph& g, BufferedFileWriter& out) {
  const uint64_t n = g.node_count;
  if (n > 0xFFFFFFFFull) return fail_msg("graph node count exceeds the u32 id space (invariant)");
  const uint64_t e = g.forward.targets.size();
  if (g.reverse.targets.size() != e || g.forward.kinds.size() != e || g.reverse.kinds.size() != e)
    return fail_msg("forward and reverse adjacency disagree (invariant)");
  if (auto st = out.u32(kGraphBinMagic); !st) return st;
  if (auto st = out.u32(1); !st) return st;
  if (auto st = out.u32(static_cast<uint32_t>(n)); !st) return st;
  if (auto st = out.u32(0); !st) return st;
  if (auto st = out.u64(e); !st) return st;
  if (auto st = write_offsets(out, g.forward, n); !st) return st;
  if (auto st = write_offsets(out, g.reverse, n); !st) return st;
  if (auto st = write_array(out, g.forward.targets); !st) return st;
  if (auto st = write_array(out, g.reverse.targets); !st) return st;
  if (auto st = write_array(out, g.forward.kinds); !st) return st;
  return write_array(out, g.reverse.kinds);
}

Status<> write_graph_file(const std::string& gen_dir, const KnowledgeGraph& g) {
  auto out = BufferedFileWriter::create(path_join(gen_dir, "graph.bin"));
  if (!out) return fail(std::move(out).error());
  if (auto st = write_graph_contents(g, *out); !st) return st;
  return out->finish();
}

Result<GraphFile> read_graph_bin(const std::string& gen_dir) {
  auto mapped = MappedFile::open(path_join(gen_dir, "graph.bin"));
  if (!mapped) return fail(std::move(mapped).error());
  SharedBytes bytes = SharedBytes::mapped(std::move(*mapped));
  ByteReader r(bytes.bytes());
  uint32_t magic = 0, version = 0, n = 0, reserved = 0;
  uint64_t e = 0;
  if (!r.u32(magic)) return fail_msg("truncated graph file");
  if (magic != kGraphBinMagic) return fail_msg("bad graph file magic");
  if (!r.u32(version)) return fail_msg("truncated graph file");
  if (version != 1) return fail_msg("unsupported graph file version");
  if (!r.u32(n) || !r.u32(reserved) || !r.u64(e)) return fail_msg("truncated graph file");
  // Sizes in 128-bit arithmetic: a hostile E cannot wrap an offset.
  const unsigned __int128 N = n, E = e;
  const unsigned __int128 off_len = 8 * (N + 1);
  const unsigned __int128 starts[6] = {24, 24 + off_len, 24 + 2 * off_len, 24 + 2 * off_len + 4 * E,
                                       24 + 2 * off_len + 8 * E, 24 + 2 * off_len + 10 * E};
  if (starts[5] + 2 * E > bytes.size()) return fail_msg("column section out of bounds");
  GraphFile out;
  out.node_count = n;
  auto at = [&](int i) { return static_cast<uint64_t>(starts[i]); };
  auto fo = column_section<uint64_t>(bytes, at(0), static_cast<uint64_t>(off_len));
  auto ro = column_section<uint64_t>(bytes, at(1), static_cast<uint64_t>(off_len));
  auto ft = column_section<uint32_t>(bytes, at(2), 4 * e);
  auto rt = column_section<uint32_t>(bytes, at(3), 4 * e);
  auto fk = column_section<uint16_t>(bytes, at(4), 2 * e);
  auto rk = column_section<uint16_t>(bytes, at(5), 2 * e);
  if (!fo) return fail(std::move(fo).error());
  if (!ro) return fail(std::move(ro).error());
  if (!ft) return fail(std::move(ft).error());
  if (!rt) return fail(std::move(rt).error());
  if (!fk) return fail(std::move(fk).error());
  if (!rk) return fail(std::move(rk).error());
  out.forward = CsrAdjacency{std::move(*fo), std::move(*ft), std::move(*fk)};
  out.reverse = CsrAdjacency{std::move(*ro), std::move(*rt), std::move(*rk)};
  return out;
}

Result<KnowledgeGraph> load_generation_graph(const std::string& gen_dir) {
  if (entry_type(path_join(gen_dir, "nodes/toc.bin")) == EntryType::Regular)
    return fail_msg("loading a bucketed node store is not supported by this build: " + gen_dir);
  auto seg = map_segment_file(path_join(gen_dir, "nodes.tseg"));
  if (!seg) return fail_msg(seg.error().message());
  auto heap = MappedFile::open(path_join(gen_dir, "strings.heap"));
  if (!heap) return fail(std::move(heap).error());
  SharedBytes heap_bytes = SharedBytes::mapped(std::move(*heap));
  auto graph = read_graph_bin(gen_dir);
  if (!graph) return fail(std::move(graph).error());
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
