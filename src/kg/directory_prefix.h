// The directory every file of a graph lies under, read from its File rows.
#pragma once

#include <string>

#include "kg/knowledge_graph.h"

namespace tembic {

// The longest common byte prefix of the non-empty paths of every File node,
// cut after its last "/" (empty without one, or without File nodes). Node
// surfaces are embedded with it removed, so directories every file shares
// carry no weight. The same on any number of threads.
std::string common_directory_prefix(const KnowledgeGraph& g);

}  // namespace tembic
