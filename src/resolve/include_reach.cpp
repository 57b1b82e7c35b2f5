// Tarjan components over the include pairs, level-by-level reach sets, and the
// `reach.bin` reader and writer.
#include "resolve/include_reach.h"

#include <algorithm>

#include "base/byte_io.h"
#include "base/mapped_file.h"
#include "base/parallel.h"
#include "base/utf8.h"

namespace tembic {
namespace {

// Marks a node that has no visit number yet, or no component yet.
constexpr uint32_t kUnset = 0xFFFFFFFFu;

void sort_unique(std::vector<uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

// A file that is in no pair gives an empty set, as does a span that leaves the array. The sum is
// taken in 64 bits so that it cannot wrap.
std::span<const uint32_t> IncludeReach::reach_set(InternId file) const {
  auto it = component_of.find(file);
  if (it == component_of.end() || it->second >= spans.size()) return {};
  const ReachSpan s = spans[it->second];
  if (static_cast<uint64_t>(s.offset) + s.length > reach.size()) return {};
  return std::span<const uint32_t>(reach).subspan(s.offset, s.length);
}

// The binary search needs the stored sets sorted, which component_reach_set ensures. A file that
// occurs in a pair reaches itself, since its component's members are in its own set.
bool IncludeReach::reaches(InternId file, InternId other) const {
  auto set = reach_set(file);
  return std::binary_search(set.begin(), set.end(), other);
}

// Members are file ids, successors are component numbers. A successor's set already holds all that
// lies beyond it, so direct successors are enough, but their spans must be filled before this is
// called.
std::vector<uint32_t> component_reach_set(std::span<const uint32_t> members, std::span<const uint32_t> successors,
                                          std::span<const ReachSpan> spans, std::span<const uint32_t> reach) {
  std::vector<uint32_t> out(members.begin(), members.end());
  for (uint32_t succ : successors) {
    const ReachSpan s = spans[succ];
    out.insert(out.end(), reach.begin() + s.offset, reach.begin() + s.offset + s.length);
  }
  sort_unique(out);
  return out;
}

Result<IncludeReach> tarjan_scc(std::span<const IncludePair> pairs) {
  IncludeReach out;
  // 1-2: dense node indexes over both ends of every pair.
  std::vector<uint32_t> ids;
  ids.reserve(pairs.size() * 2);
  for (const auto& p : pairs) {
    ids.push_back(p.source);
    ids.push_back(p.target);
  }
  // Sorted ids, together with the sorted adjacency lists, make the component numbers independent
  // of the order of the pairs.
  sort_unique(ids);
  const uint32_t n = static_cast<uint32_t>(ids.size());
  if (n == 0) return out;
  std::unordered_map<uint32_t, uint32_t> index;
  index.reserve(n);
  for (uint32_t i = 0; i < n; ++i) index.emplace(ids[i], i);

  // 3: adjacency lists, sorted and unique.
  std::vector<std::vector<uint32_t>> adj(n);
  for (const auto& p : pairs) {
    auto s = index.find(p.source);
    auto t = index.find(p.target);
    if (s == index.end() || t == index.end()) return fail_msg("include pair end missing from the node index (invariant)");
    adj[s->second].push_back(t->second);
  }
  for (auto& l : adj) sort_unique(l);

  // 4: Tarjan with an explicit stack of (node, next edge) frames.
  std::vector<uint32_t> disc(n, kUnset), low(n, 0), comp(n, kUnset);
  std::vector<uint8_t> on_stack(n, 0);
  std::vector<uint32_t> stack;
  // Stands in for recursion, so a long include chain grows this vector and not the call stack.
  std::vector<std::pair<uint32_t, uint32_t>> frames;
  uint32_t counter = 0;
  uint32_t components = 0;
  for (uint32_t root = 0; root < n; ++root) {
    if (disc[root] != kUnset) continue;
    auto enter = [&](uint32_t v) {
      disc[v] = low[v] = counter++;
      stack.push_back(v);
      on_stack[v] = 1;
      frames.push_back({v, 0});
    };
    enter(root);
    while (!frames.empty()) {
      // Both names refer into `frames`, which enter() may reallocate. The edge counter is
      // therefore advanced before enter(w), and neither name is used after it in that round.
      auto& [v, next] = frames.back();
      if (next < adj[v].size()) {
        uint32_t w = adj[v][next++];
        if (disc[w] == kUnset) {
          enter(w);
        } else if (on_stack[w]) {
          // A visited node that is off the stack belongs to a finished component and must not
          // lower `low`.
          low[v] = std::min(low[v], disc[w]);
        }
        continue;
      }
      // Copied because pop_back below destroys the frame that v refers to.
      const uint32_t done = v;
      // No path leads back to an earlier node, so this one was the first visited of its component,
      // and all nodes above it on the stack belong to it.
      if (low[done] == disc[done]) {
        for (;;) {
          if (stack.empty()) return fail_msg("tarjan stack underflow (invariant)");
          uint32_t w = stack.back();
          stack.pop_back();
          on_stack[w] = 0;
          comp[w] = components;
          if (w == done) break;
        }
        ++components;
      }
      frames.pop_back();
      if (!frames.empty()) {
        uint32_t parent = frames.back().first;
        // Does what would follow the return of a recursive call: the parent takes over how far
        // back its child got.
        low[parent] = std::min(low[parent], low[done]);
      }
    }
  }

  // 5-6: members and successor components.
  std::vector<std::vector<uint32_t>> members(components), succs(components);
  for (uint32_t v = 0; v < n; ++v) members[comp[v]].push_back(ids[v]);
  for (uint32_t v = 0; v < n; ++v) {
    for (uint32_t w : adj[v]) {
      // Edges inside a component add nothing to its reach and would make it its own successor,
      // which the levels below cannot order.
      if (comp[w] != comp[v]) succs[comp[v]].push_back(comp[w]);
    }
  }
  for (auto& l : succs) sort_unique(l);

  // 7: levels; successors always carry smaller numbers.
  std::vector<uint32_t> level(components, 0);
  uint32_t max_level = 0;
  // One ascending pass is enough, because a component is closed only after those it leads to. In a
  // chain where a includes b and b includes c, c gets level 0, b level 1 and a level 2.
  for (uint32_t c = 0; c < components; ++c) {
    for (uint32_t s : succs[c]) level[c] = std::max(level[c], level[s] + 1);
    max_level = std::max(max_level, level[c]);
  }
  std::vector<std::vector<uint32_t>> by_level(max_level + 1);
  for (uint32_t c = 0; c < components; ++c) by_level[level[c]].push_back(c);

  // 8: each level in parallel, appended in the group's order.
  out.spans.assign(components, ReachSpan{});
  for (const auto& group : by_level) {
    std::vector<std::vector<uint32_t>> sets(group.size());
    // Workers read the shared spans and reach array but write only their own slot. Appending waits
    // until the loop is over, so the array does not move under a reader.
    par::parallel_for(size_t{0}, group.size(), [&](size_t i) {
      const uint32_t c = group[i];
      sets[i] = component_reach_set(members[c], succs[c], out.spans, out.reach);
    });
    for (size_t i = 0; i < group.size(); ++i) {
      const uint64_t offset = out.reach.size();
      // Spans hold 32-bit offsets and lengths, so the total is checked before it is narrowed.
      if (offset + sets[i].size() > 0xFFFFFFFFull) return fail_msg("include reach exceeds 4294967295 entries");
      out.spans[group[i]] = {static_cast<uint32_t>(offset), static_cast<uint32_t>(sets[i].size())};
      out.reach.insert(out.reach.end(), sets[i].begin(), sets[i].end());
    }
  }

  // 9: component of every file.
  out.component_of.reserve(n);
  for (uint32_t v = 0; v < n; ++v) out.component_of.emplace(ids[v], comp[v]);
  return out;
}

// The edges must be sorted by source: only targets are written, and the offsets alone tell which
// source they belong to.
std::vector<uint8_t> encode_reach_file(std::span<const std::string_view> nodes,
                                       std::span<const std::pair<uint32_t, uint32_t>> edges) {
  ByteWriter w;
  uint64_t text_bytes = 0;
  for (auto t : nodes) text_bytes += 4 + t.size();
  // The fixed 20 bytes are magic, version and node count at 4 each and the edge count at 8.
  w.reserve(20 + text_bytes + 4 * (nodes.size() + 1) + 4 * edges.size());
  w.bytes(std::string_view("TRCH"));
  w.u32(kReachVersion);
  w.u32(static_cast<uint32_t>(nodes.size()));
  w.u64(edges.size());
  for (auto t : nodes) {
    w.u32(static_cast<uint32_t>(t.size()));
    w.bytes(t);
  }
  // offsets[i] = number of edges whose source is below i.
  size_t e = 0;
  // One offset more than there are nodes, so node i's targets run from offset i to offset i + 1.
  // Three nodes with edges (0,1), (0,2), (2,1) give 0, 2, 2, 3.
  for (uint32_t i = 0; i <= nodes.size(); ++i) {
    while (e < edges.size() && edges[e].first < i) ++e;
    w.u32(static_cast<uint32_t>(e));
  }
  for (const auto& [s, t] : edges) w.u32(t);
  return w.take();
}

std::optional<ReachGraph> read_reach_file(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  std::string_view magic;
  uint32_t version = 0, n = 0;
  uint64_t m = 0;
  if (!r.text(4, magic) || magic != "TRCH" || !r.u32(version) || version != kReachVersion) return std::nullopt;
  if (!r.u32(n) || !r.u64(m)) return std::nullopt;
  ReachGraph g;
  // Every text needs at least its 4-byte length, so n cannot exceed what the
  // bytes can hold; reserve only what they permit.
  g.nodes.reserve(std::min<uint64_t>(n, r.remaining() / 4));
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t len = 0;
    std::string_view text;
    if (!r.u32(len) || !r.text(len, text) || !is_valid_utf8(text)) return std::nullopt;
    g.nodes.emplace_back(text);
  }
  const uint64_t offsets_bytes = 4ull * (static_cast<uint64_t>(n) + 1);
  // Tested before the resize, so a node count the bytes cannot back does not cause a large
  // allocation.
  if (offsets_bytes > r.remaining()) return std::nullopt;
  g.offsets.resize(static_cast<size_t>(n) + 1);
  for (auto& o : g.offsets) r.u32(o);
  auto targets_bytes = checked_mul(m, 4);
  // The targets must fill the rest exactly; missing or trailing bytes reject the file. The product
  // is checked because a huge count could wrap to a matching size.
  if (!targets_bytes || *targets_bytes != r.remaining()) return std::nullopt;
  g.targets.resize(m);
  for (auto& t : g.targets) r.u32(t);
  return g;
}

// A file that cannot be opened and one that does not parse give the same empty result, so callers
// cannot tell them apart.
std::optional<ReachGraph> load_reach_file(const std::string& path) {
  auto mapped = MappedFile::open(path);
  if (!mapped) return std::nullopt;
  return read_reach_file(mapped->bytes());
}

}  // namespace tembic
