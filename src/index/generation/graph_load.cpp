#include "index/generation/graph_load.h"

#include "index/generation/generation.h"
#include "kg/generation_load.h"

namespace tembic {

Result<KnowledgeGraph> load_graph(const std::string& index_dir) {
  return load_generation_graph(current_generation_dir(index_dir));
}

}  // namespace tembic
