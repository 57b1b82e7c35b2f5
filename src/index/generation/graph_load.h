// Loading the live generation of an index directory for reading.
#pragma once

#include <string>

#include "base/result.h"
#include "kg/knowledge_graph.h"

namespace tembic {

// The generation CURRENT names (the index directory itself when it names
// none), loaded with its node store and relation graph.
Result<KnowledgeGraph> load_graph(const std::string& index_dir);

}  // namespace tembic
