// The "graph" channel: the name channel's list re-ordered by how often the
// rest of the graph uses each node.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tembic {

struct Searcher;

// The ids of `name_ids` ordered by their usage in-degree (incoming calls,
// references, imports, implements, of_type, overrides, requests and
// notifies) descending, then id ascending. A node without a row in the
// reverse adjacency counts 0. Never fails.
std::vector<uint64_t> graph_channel(const Searcher& searcher, std::span<const uint64_t> name_ids);

}  // namespace tembic
