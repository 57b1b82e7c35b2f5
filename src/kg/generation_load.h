// Loading a generation directory of the flat layout for reading, and the
// node count of a generation without loading it.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "kg/knowledge_graph.h"

namespace tembic {

// The flat node store ("nodes.tseg", "strings.heap") with "graph.bin"; a
// generation whose node count disagrees with its graph file is refused.
Result<KnowledgeGraph> load_generation_graph(const std::string& gen_dir);

// The total rows of "nodes/toc.bin", else the row count of "nodes.tseg".
Result<uint64_t> current_node_count(const std::string& gen_dir);

}  // namespace tembic
