/*
 * Computes the size of each node's call cycle group. Edges that qualify are packed into a local
 * adjacency, then a depth-first walk with an explicit stack assigns visit numbers and closes a
 * component whenever a node cannot reach an earlier open one. Calls 0 to 1, 1 to 0 and 1 to 2 give
 * sizes 2, 2 and 1.
 */
#include "graph/components.h"

#include <algorithm>

#include "graph/edge_kind.h"

namespace tembic {

std::vector<uint32_t> compute_scc(uint32_t n, std::span<const uint32_t> sources, std::span<const uint32_t> targets,
                                  std::span<const uint16_t> kinds) {
  const size_t e = std::min({sources.size(), targets.size(), kinds.size()});
  // Used by both the counting and the filling pass; they must agree, or the slots in adj would not
  // match the offsets.
  auto kept = [&](size_t j) {
    return edge_relation_code(kinds[j]) == static_cast<uint8_t>(EdgeRelation::Calls) && sources[j] < n &&
           targets[j] < n;
  };
  std::vector<uint32_t> offsets(size_t{n} + 1, 0);
  for (size_t j = 0; j < e; ++j)
    if (kept(j)) ++offsets[sources[j] + 1];
  for (size_t i = 1; i <= n; ++i) offsets[i] += offsets[i - 1];
  std::vector<uint32_t> adj(offsets[n]);
  {
    std::vector<uint32_t> cursor(offsets.begin(), offsets.end() - 1);
    for (size_t j = 0; j < e; ++j)
      if (kept(j)) adj[cursor[sources[j]]++] = targets[j];
  }

  constexpr uint32_t kUnvisited = 0xFFFFFFFF;
  std::vector<uint32_t> index(n, kUnvisited), low(n, 0), size(n, 1);
  std::vector<uint8_t> on_stack(n, 0);
  std::vector<uint32_t> comp;
  std::vector<std::pair<uint32_t, uint32_t>> stack;  // (node, next edge position relative to its range)
  uint32_t counter = 0;
  for (uint32_t start = 0; start < n; ++start) {
    if (index[start] != kUnvisited) continue;
    stack.emplace_back(start, 0);
    while (!stack.empty()) {
      // References into the stack top, so advancing p saves where this node resumes after a child
      // is finished.
      auto& [v, p] = stack.back();
      if (p == 0 && index[v] == kUnvisited) {
        index[v] = low[v] = counter++;
        comp.push_back(v);
        on_stack[v] = 1;
      }
      const uint32_t begin = offsets[v], end = offsets[v + 1];
      bool descended = false;
      while (begin + p < end) {
        uint32_t w = adj[begin + p];
        ++p;
        if (index[w] == kUnvisited) {
          stack.emplace_back(w, 0);  // invalidates v and p
          descended = true;
          break;
        }
        // A visited node no longer on the component stack belongs to a closed component and must
        // not lower this value.
        if (on_stack[w]) low[v] = std::min(low[v], index[w]);
      }
      if (descended) continue;
      // Copied because popping the stack ends the life of v.
      uint32_t done = v;
      stack.pop_back();
      if (!stack.empty()) {
        uint32_t u = stack.back().first;
        // The parent's edge to this node has already been passed, so the child's result is merged
        // here.
        low[u] = std::min(low[u], low[done]);
      }
      // No earlier open node is reachable, so this node and everything above it in comp form one
      // component.
      if (low[done] == index[done]) {
        size_t at = comp.size();
        do {
          --at;
        } while (comp[at] != done);
        auto count = static_cast<uint32_t>(comp.size() - at);
        for (size_t i = at; i < comp.size(); ++i) {
          on_stack[comp[i]] = 0;
          size[comp[i]] = count;
        }
        comp.resize(at);
      }
    }
  }
  return size;
}

}  // namespace tembic
