#include "index/generation/graph_load.h"

#include "index/generation/generation.h"
#include "kg/generation_load.h"

namespace tembic {

Result<KnowledgeGraph> load_graph(const std::string& index_dir) {
  const std::string dir = current_generation_dir(index_dir);
  auto g = load_generation_graph(dir);
  // A CURRENT that names nothing loadable is the cause, not the flat files
  // the fallback looked for.
  if (!g && dir == index_dir)
    if (std::optional<std::string> why = current_load_failure(index_dir)) return fail_msg(std::move(*why));
  return g;
}

}  // namespace tembic
