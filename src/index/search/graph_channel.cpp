/*
 * Pairs each given id with its usage count, sorts the pairs and drops the counts; no id is added
 * or lost.
 */
#include "index/search/graph_channel.h"

#include <algorithm>
#include <utility>

#include "graph/adjacency.h"
#include "index/search/searcher.h"

namespace tembic {

std::vector<uint64_t> graph_channel(const Searcher& searcher, std::span<const uint64_t> name_ids) {
  std::vector<std::pair<uint64_t, uint64_t>> counted;  // (usage in-degree, id)
  counted.reserve(name_ids.size());
  for (const uint64_t id : name_ids) {
    const Result<uint64_t> degree = usage_in_degree(searcher.graph.reverse, id);
    // A failed lookup counts as 0, so the node sinks in the list instead of leaving it.
    counted.emplace_back(degree ? *degree : 0, id);
  }
  // Ids 7, 3 and 5 with counts 2, 2 and 9 come out as 5, 3, 7.
  std::sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<uint64_t> ids;
  ids.reserve(counted.size());
  for (const auto& [count, id] : counted) ids.push_back(id);
  return ids;
}

}  // namespace tembic
