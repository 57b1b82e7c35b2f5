// Loading the live generation of an index directory for reading.
#pragma once

#include <string>

#include "base/result.h"
#include "kg/knowledge_graph.h"

namespace tembic {

// The generation CURRENT names (the index directory itself when it names
// none), loaded with its node store and relation graph. When a CURRENT is
// there but names no generation and the index directory does not load as a
// flat index either, the error is current_load_failure's.
Result<KnowledgeGraph> load_graph(const std::string& index_dir);

}  // namespace tembic
