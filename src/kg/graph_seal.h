// Sealing: a filled GraphWriter becomes a KnowledgeGraph with one owned node
// segment (the writer's thirteen columns plus scc_size), the writer's heap
// (moved, never copied), one bucket (0, node count, 0) and both adjacencies
// built as one fork-join pair. Errors are invariant failures only.
#pragma once

#include "base/result.h"
#include "kg/graph_writer.h"
#include "kg/knowledge_graph.h"

namespace tembic {

Result<KnowledgeGraph> seal_graph(GraphWriter writer);

}  // namespace tembic
