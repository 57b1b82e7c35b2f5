// "graph.bin": the two adjacencies of a generation's relation graph as six
// flat arrays ("HPGT", version 1, node count, edge count, forward and reverse
// offsets, targets and kinds), the only store of the relation graph in the
// flat layout. Also the flat generation loader and the node count of a
// generation, which the build driver reads without loading the graph.
#pragma once

#include <cstdint>
#include <string>

#include "base/buffered_writer.h"
#include "base/result.h"
#include "graph/adjacency.h"
#include "kg/knowledge_graph.h"

namespace tembic {

inline constexpr uint32_t kGraphBinMagic = 0x54475048;  // "HPGT"

// Header and the six arrays of `g` into `out`.
Status<> write_graph_contents(const KnowledgeGraph& g, BufferedFileWriter& out);

// Writes dir/graph.bin through a temporary and a rename.
Status<> write_graph_file(const std::string& gen_dir, const KnowledgeGraph& g);

struct GraphFile {
  CsrAdjacency forward;
  CsrAdjacency reverse;
  uint64_t node_count = 0;
};

// Maps dir/graph.bin and returns views into it. Errors: "truncated graph
// file", "bad graph file magic", "unsupported graph file version" and the
// column section errors.
Result<GraphFile> read_graph_bin(const std::string& gen_dir);

// Loads a generation directory: the flat node store ("nodes.tseg",
// "strings.heap") with "graph.bin". A generation whose node count disagrees
// with its graph file is refused.
Result<KnowledgeGraph> load_generation_graph(const std::string& gen_dir);

// The node count of a generation: the total rows of "nodes/toc.bin", else the
// row count of "nodes.tseg".
Result<uint64_t> current_node_count(const std::string& gen_dir);

}  // namespace tembic
