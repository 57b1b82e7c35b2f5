// The generation stamp: the one number that ties a warm-up file to the
// generation it was made for. Files that carry another stamp describe other
// node ids and are not used.
#pragma once

#include <cstdint>

#include "kg/knowledge_graph.h"

namespace tembic {

// XXH3-64 (seed 0, default secret) of the bytes of every node slab of `g`,
// in slab order, as one stream (the loader's `node_digest` when it took
// one). Any change to the node store changes it. A pure read of the graph;
// safe from many threads at once.
uint64_t generation_stamp(const KnowledgeGraph& g);

}  // namespace tembic
