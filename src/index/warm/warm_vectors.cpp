#include "index/warm/warm_vectors.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cmath>
#include <deque>
#include <utility>

#include "ann/embed.h"
#include "ann/index.h"
#include "ann/kernels.h"
#include "ann/quant.h"
#include "base/buffered_writer.h"
#include "base/byte_io.h"
#include "base/xxh3.h"
#include "index/warm/warm_progress.h"
#include "kg/node_access.h"

namespace tembic {

static_assert(kLexicalHashingWidth <= 256, "surface buckets are stored as bytes");

namespace {

constexpr uint64_t kIdBlock = 16384;  // node ids or rows per task
constexpr int kTables = 8;           // orders of the rows by random projections
constexpr int kPlanes = 16;          // projections per order
constexpr uint64_t kWindow = 6;      // neighbours on each side in an order
constexpr size_t kPruneCandidates = 40;  // nearest candidates the pruning looks at
constexpr size_t kScored = 32;           // candidates scored exactly, the nearest by sketch
constexpr size_t kHubsPerComponent = 16; // rows per component and sign the entry point links to
static_assert(kTables * kPlanes == 128, "the sketch is the projection signs of every order");
constexpr size_t kNeighbourhood = 8;     // first neighbours whose own join the candidates
constexpr float kAlpha = 1.2f;
constexpr uint32_t kListCap = 2 * kGraphDegree;

uint64_t splitmix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

std::span<const int8_t> code_row(const WarmRows& rows, uint64_t r) {
  return {rows.codes.data() + r * rows.stride, rows.stride};
}

// The squared distance of rows a and b estimated from their codes, as a
// search estimates a row's distance to a quantised query; never negative.
float distance(const WarmRows& rows, uint64_t a, uint64_t b) {
  const auto dot = static_cast<float>(dot_i8(code_row(rows, a), code_row(rows, b)));
  return std::max(0.0f, (rows.norms[a] + rows.norms[b]) - dot * ((rows.scales[a] + rows.scales[a]) * rows.scales[b]));
}

// Per row the signs of all its projections, 128 bits: rows whose sketches
// differ in few bits point alike.
using Sketch = std::array<uint64_t, 2>;

int sketch_distance(const Sketch& a, const Sketch& b) {
  return __builtin_popcountll(a[0] ^ b[0]) + __builtin_popcountll(a[1] ^ b[1]);
}

// Fixed-capacity neighbour lists, row after row.
struct Lists {
  uint32_t cap = 0;
  std::vector<uint32_t> slots;
  std::vector<uint8_t> size;

  Lists(uint64_t n, uint32_t capacity) : cap(capacity), slots(n * capacity), size(n, 0) {}
  std::span<const uint32_t> of(uint64_t r) const { return {slots.data() + r * cap, size[r]}; }
  bool push(uint64_t r, uint32_t v) {
    if (size[r] >= cap) return false;
    slots[r * cap + size[r]++] = v;
    return true;
  }
};

// Keeps, of `cand` (distance, row) sorted ascending, the nearest rows that
// no kept row covers, at most kGraphDegree.
void prune_into(const WarmRows& rows, uint64_t r, const std::vector<std::pair<float, uint32_t>>& cand, Lists& out) {
  const size_t look = std::min(cand.size(), kPruneCandidates);
  for (size_t i = 0; i < look && out.size[r] < kGraphDegree; ++i) {
    const auto [d, c] = cand[i];
    bool covered = false;
    for (const uint32_t p : out.of(r))
      if (kAlpha * distance(rows, p, c) <= d) {
        covered = true;
        break;
      }
    if (!covered) out.push(r, c);
  }
}

// Scores `cand` (rows, any order, possibly repeated, possibly r) from row r
// and keeps them sorted by (distance, row): of many, only the kScored
// nearest by sketch (ties by row) are scored.
void score_candidates(const WarmRows& rows, const std::vector<Sketch>& sketches, uint64_t r,
                      std::vector<uint32_t>& cand, std::vector<std::pair<float, uint32_t>>& scored) {
  std::sort(cand.begin(), cand.end());
  cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
  cand.erase(std::remove(cand.begin(), cand.end(), static_cast<uint32_t>(r)), cand.end());
  if (cand.size() > kScored) {
    std::vector<std::pair<int, uint32_t>> near;
    near.reserve(cand.size());
    for (const uint32_t c : cand) near.push_back({sketch_distance(sketches[r], sketches[c]), c});
    std::nth_element(near.begin(), near.begin() + kScored, near.end());
    cand.clear();
    for (size_t i = 0; i < kScored; ++i) cand.push_back(near[i].second);
  }
  scored.clear();
  // Code rows of candidates a few ahead are fetched while one is scored.
  constexpr size_t kAhead = 8;
  auto fetch = [&](size_t i) {
    if (i >= cand.size()) return;
    const int8_t* row = rows.codes.data() + uint64_t{cand[i]} * rows.stride;
    for (uint32_t at = 0; at < rows.stride; at += 64) __builtin_prefetch(row + at);
  };
  for (size_t i = 0; i < kAhead; ++i) fetch(i);
  for (size_t i = 0; i < cand.size(); ++i) {
    fetch(i + kAhead);
    scored.push_back({distance(rows, r, cand[i]), cand[i]});
  }
  std::sort(scored.begin(), scored.end());
}

// The row nearest to the mean of all rows (the smallest row on a tie), the
// mean quantised as a query is.
uint32_t entry_row(const WarmRows& rows) {
  const uint64_t n = rows.count();
  const uint64_t blocks = (n + kIdBlock - 1) / kIdBlock;
  std::vector<std::vector<double>> part(blocks, std::vector<double>(rows.dim, 0.0));
  tbb::parallel_for(uint64_t{0}, blocks, [&](uint64_t b) {
    for (uint64_t r = b * kIdBlock; r < std::min(n, (b + 1) * kIdBlock); ++r) {
      const std::span<const int8_t> c = code_row(rows, r);
      for (uint32_t j = 0; j < rows.dim; ++j) part[b][j] += static_cast<double>(rows.scales[r]) * c[j];
    }
  });
  std::vector<float> mean(rows.dim, 0.0f);
  for (uint32_t j = 0; j < rows.dim; ++j) {
    double sum = 0.0;
    for (const auto& p : part) sum += p[j];
    mean[j] = static_cast<float>(sum / static_cast<double>(n));
  }
  const QuantizedQuery q = quantize_query_int8(rows.dim, rows.stride, mean);
  std::vector<std::pair<float, uint64_t>> best(blocks, {INFINITY, 0});
  tbb::parallel_for(uint64_t{0}, blocks, [&](uint64_t b) {
    for (uint64_t r = b * kIdBlock; r < std::min(n, (b + 1) * kIdBlock); ++r) {
      const auto dot = static_cast<float>(dot_i8(code_row(rows, r), q.codes));
      const std::pair<float, uint64_t> here{(rows.norms[r] + q.sq_norm) - dot * ((rows.scales[r] + rows.scales[r]) * q.scale),
                                            r};
      if (here < best[b]) best[b] = here;
    }
  });
  return static_cast<uint32_t>(std::min_element(best.begin(), best.end())->second);
}

// Each order of the rows by the signs of kPlanes random projections, ties
// by row; and each row's position in it.
struct Orders {
  std::vector<std::vector<uint32_t>> order;
  std::vector<std::vector<uint32_t>> position;
};

// The orders of `tables` tables; with `sketches`, each row's sketch too.
Orders projection_orders(const WarmRows& rows, int tables, std::vector<Sketch>* sketches) {
  const uint64_t n = rows.count();
  Orders o;
  o.order.resize(tables);
  o.position.resize(tables);
  if (sketches) sketches->assign(n, {0, 0});
  for (int t = 0; t < tables; ++t) {
    // kPlanes rows of signs, as code rows of the index's stride.
    std::vector<int8_t> planes(static_cast<size_t>(kPlanes) * rows.stride, 0);
    for (int p = 0; p < kPlanes; ++p)
      for (uint32_t j = 0; j < rows.dim; ++j)
        planes[static_cast<size_t>(p) * rows.stride + j] =
            (splitmix64((static_cast<uint64_t>(t) * kPlanes + p) * rows.dim + j) & 1) ? 1 : -1;
    std::vector<uint64_t> keyed(n);
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, 4096), [&](const tbb::blocked_range<uint64_t>& range) {
      for (uint64_t r = range.begin(); r != range.end(); ++r) {
        uint64_t code = 0;
        for (int p = 0; p < kPlanes; ++p) {
          const std::span<const int8_t> plane(planes.data() + static_cast<size_t>(p) * rows.stride, rows.stride);
          code = code << 1 | (dot_i8(code_row(rows, r), plane) >= 0 ? 1u : 0u);
        }
        keyed[r] = code << 32 | r;
        if (sketches) (*sketches)[r][t / 4] |= code << (16 * (t % 4));
      }
    });
    tbb::parallel_sort(keyed.begin(), keyed.end());
    o.order[t].resize(n);
    o.position[t].resize(n);
    for (uint64_t i = 0; i < n; ++i) {
      const auto r = static_cast<uint32_t>(keyed[i]);
      o.order[t][i] = r;
      o.position[t][r] = static_cast<uint32_t>(i);
    }
  }
  return o;
}

}  // namespace

WarmRows surface_rows(const KnowledgeGraph& g, const std::string& prefix, WarmProgress& progress) {
  struct Part {
    std::vector<uint64_t> ids;
    std::vector<int8_t> codes;
    std::vector<float> scales, norms;
  };
  WarmRows out;
  out.dim = kLexicalHashingWidth;
  out.stride = static_cast<uint32_t>(ann_stride(out.dim));
  const uint64_t n = g.node_count;
  const uint64_t blocks = (n + kIdBlock - 1) / kIdBlock;
  std::vector<Part> parts(blocks);
  progress.step("surface vectors", n, "nodes");
  tbb::parallel_for(uint64_t{0}, blocks, [&](uint64_t b) {
    Part& part = parts[b];
    std::array<float, kLexicalHashingWidth> row;
    const uint64_t end = std::min(n, (b + 1) * kIdBlock);
    for (uint64_t id = b * kIdBlock; id < end; ++id) {
      const std::optional<NodeRecord> node = node_row(g, id);
      if (!node || node->kind == NodeKind::Import) continue;
      embed_node_record(*node, LexicalHashing{}, row, prefix);
      const QuantizedQuery q = quantize_query_int8(out.dim, out.stride, row);
      part.ids.push_back(id);
      part.codes.insert(part.codes.end(), q.codes.begin(), q.codes.end());
      part.scales.push_back(q.scale);
      part.norms.push_back(q.sq_norm);
    }
    progress.advance(end - b * kIdBlock);
  });
  for (Part& part : parts) {
    out.ids.insert(out.ids.end(), part.ids.begin(), part.ids.end());
    out.codes.insert(out.codes.end(), part.codes.begin(), part.codes.end());
    out.scales.insert(out.scales.end(), part.scales.begin(), part.scales.end());
    out.norms.insert(out.norms.end(), part.norms.begin(), part.norms.end());
    part = Part();
  }
  return out;
}

namespace {

// Rows of equal vectors (codes, scale and norm), each group's rows
// ascending, groups by their first row; a row's group is `group_of[row]`.
struct EqualRows {
  std::vector<uint32_t> first;  // per group, its first row (the one in the graph)
  std::vector<uint32_t> next;   // per row, the next row of its group, or itself at the end
  std::vector<uint32_t> group_of;
};

EqualRows equal_rows(const WarmRows& rows) {
  const uint64_t n = rows.count();
  std::vector<uint64_t> hash(n);
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, 4096), [&](const tbb::blocked_range<uint64_t>& range) {
    for (uint64_t r = range.begin(); r != range.end(); ++r) {
      const std::span<const int8_t> c = code_row(rows, r);
      hash[r] = xxh3_64(std::string_view(reinterpret_cast<const char*>(c.data()), c.size()));
    }
  });
  auto same = [&](uint32_t a, uint32_t b) {
    return rows.scales[a] == rows.scales[b] && rows.norms[a] == rows.norms[b] &&
           std::memcmp(code_row(rows, a).data(), code_row(rows, b).data(), rows.stride) == 0;
  };
  std::vector<uint32_t> order(n);
  for (uint64_t r = 0; r < n; ++r) order[r] = static_cast<uint32_t>(r);
  // Equal vectors end up side by side, rows ascending within them.
  tbb::parallel_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (hash[a] != hash[b]) return hash[a] < hash[b];
    const int c = std::memcmp(code_row(rows, a).data(), code_row(rows, b).data(), rows.stride);
    if (c != 0) return c < 0;
    if (rows.scales[a] != rows.scales[b]) return rows.scales[a] < rows.scales[b];
    if (rows.norms[a] != rows.norms[b]) return rows.norms[a] < rows.norms[b];
    return a < b;
  });
  EqualRows out;
  out.next.resize(n);
  out.group_of.resize(n);
  std::vector<uint32_t> head(n);  // per row: the first row of its run in `order`
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t r = order[i];
    const bool starts = i == 0 || !same(order[i - 1], r);
    head[r] = starts ? r : head[order[i - 1]];
    out.next[r] = r;
    if (!starts) out.next[order[i - 1]] = r;
  }
  // Groups numbered by their first row, so the graph's rows keep row order.
  std::vector<uint32_t> group_of_first(n, UINT32_MAX);
  for (uint64_t r = 0; r < n; ++r)
    if (head[r] == r) {
      group_of_first[r] = static_cast<uint32_t>(out.first.size());
      out.first.push_back(static_cast<uint32_t>(r));
    }
  for (uint64_t r = 0; r < n; ++r) out.group_of[r] = group_of_first[head[r]];
  return out;
}

// The vectors of the given rows, copied side by side.
WarmRows rows_of(const WarmRows& rows, std::span<const uint32_t> which) {
  WarmRows out;
  out.dim = rows.dim;
  out.stride = rows.stride;
  out.ids.resize(which.size());
  out.scales.resize(which.size());
  out.norms.resize(which.size());
  out.codes.resize(which.size() * rows.stride);
  tbb::parallel_for(size_t{0}, which.size(), [&](size_t i) {
    out.ids[i] = which[i];
    out.scales[i] = rows.scales[which[i]];
    out.norms[i] = rows.norms[which[i]];
    std::memcpy(out.codes.data() + i * rows.stride, code_row(rows, which[i]).data(), rows.stride);
  });
  return out;
}

// The pruned graph over `rows` (distinct vectors): round one from the
// projection orders, round two from the neighbours of the nearest first
// neighbours, reverse edges, then links that make every row reachable from
// `entry`, appended to `links` (from, to).
Lists distinct_graph(const WarmRows& rows, uint32_t entry, std::vector<std::pair<uint32_t, uint32_t>>& links,
                     WarmProgress& progress) {
  const uint64_t n = rows.count();
  progress.step("vector graph", 2 * n, "rows");
  Lists first(n, kGraphDegree);
  std::vector<Sketch> sketches;
  {
    const Orders orders = projection_orders(rows, kTables, &sketches);
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, 1024), [&](const tbb::blocked_range<uint64_t>& range) {
      std::vector<uint32_t> cand;
      std::vector<std::pair<float, uint32_t>> scored;
      for (uint64_t r = range.begin(); r != range.end(); ++r) {
        cand.clear();
        for (int t = 0; t < kTables; ++t) {
          const uint64_t at = orders.position[t][r];
          for (uint64_t i = at > kWindow ? at - kWindow : 0; i < std::min(n, at + kWindow + 1); ++i)
            cand.push_back(orders.order[t][i]);
        }
        score_candidates(rows, sketches, r, cand, scored);
        for (size_t i = 0; i < scored.size() && first.size[r] < kGraphDegree; ++i) first.push(r, scored[i].second);
      }
      progress.advance(range.size());
    });
  }

  Lists lists(n, kListCap);
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, 1024), [&](const tbb::blocked_range<uint64_t>& range) {
    std::vector<uint32_t> cand;
    std::vector<std::pair<float, uint32_t>> scored;
    for (uint64_t r = range.begin(); r != range.end(); ++r) {
      const std::span<const uint32_t> near = first.of(r);
      cand.assign(near.begin(), near.end());
      for (size_t i = 0; i < std::min(near.size(), kNeighbourhood); ++i)
        cand.insert(cand.end(), first.of(near[i]).begin(), first.of(near[i]).end());
      score_candidates(rows, sketches, r, cand, scored);
      prune_into(rows, r, scored, lists);
    }
    progress.advance(range.size());
  });
  first = Lists(0, 0);

  // Reverse edges, row by row, while the target has room.
  const std::vector<uint8_t> forward(lists.size);
  for (uint64_t r = 0; r < n; ++r)
    for (uint8_t i = 0; i < forward[r]; ++i) {
      const uint32_t u = lists.slots[r * lists.cap + i];
      const std::span<const uint32_t> back = lists.of(u);
      if (std::find(back.begin(), back.end(), static_cast<uint32_t>(r)) == back.end())
        lists.push(u, static_cast<uint32_t>(r));
    }

  // An unreached row is linked from the first of its own neighbours that is
  // reached, else from the entry, and the walk goes on from it.
  std::vector<uint8_t> reached(n, 0);
  std::deque<uint32_t> queue{entry};
  reached[entry] = 1;
  auto walk = [&] {
    while (!queue.empty()) {
      const uint32_t r = queue.front();
      queue.pop_front();
      for (const uint32_t u : lists.of(r))
        if (!reached[u]) reached[u] = 1, queue.push_back(u);
    }
  };
  walk();
  for (uint64_t r = 0; r < n; ++r) {
    if (reached[r]) continue;
    uint32_t from = entry;
    for (const uint32_t p : lists.of(r))
      if (reached[p]) {
        from = p;
        break;
      }
    links.push_back({from, static_cast<uint32_t>(r)});
    reached[r] = 1;
    queue.push_back(static_cast<uint32_t>(r));
    walk();
  }
  return lists;
}

// Per component and sign, the kHubsPerComponent distinct vectors that hold
// it most strongly (the largest value of that sign, ties by index): the
// rows whose surfaces are mostly one token. The entry point links to all of
// them, so the first step of a walk lands among the rows that share a token
// with the query, which a sparse query's distance to most rows, all about
// equal, would not lead to.
std::vector<uint32_t> component_hubs(const WarmRows& rows) {
  const uint64_t n = rows.count();
  const uint64_t blocks = (n + kIdBlock - 1) / kIdBlock;
  const size_t slots = size_t{2} * rows.dim;
  using Best = std::vector<std::pair<float, uint32_t>>;  // (-value, index) ascending, kHubsPerComponent at most
  auto offer = [](Best& best, float v, uint32_t r) {
    const std::pair<float, uint32_t> e{-v, r};
    if (best.size() == kHubsPerComponent && !(e < best.back())) return;
    best.insert(std::upper_bound(best.begin(), best.end(), e), e);
    if (best.size() > kHubsPerComponent) best.pop_back();
  };
  std::vector<std::vector<Best>> part(blocks, std::vector<Best>(slots));
  tbb::parallel_for(uint64_t{0}, blocks, [&](uint64_t b) {
    for (uint64_t r = b * kIdBlock; r < std::min(n, (b + 1) * kIdBlock); ++r) {
      const std::span<const int8_t> c = code_row(rows, r);
      for (uint32_t j = 0; j < rows.dim; ++j)
        if (c[j] != 0) offer(part[b][2 * j + (c[j] < 0)], rows.scales[r] * std::abs(static_cast<float>(c[j])),
                             static_cast<uint32_t>(r));
    }
  });
  std::vector<uint32_t> out;
  for (size_t slot = 0; slot < slots; ++slot) {
    Best best;
    for (const auto& p : part)
      for (const auto& [v, r] : p[slot]) offer(best, -v, r);
    for (const auto& e : best) out.push_back(e.second);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

WarmGraph build_warm_graph(const WarmRows& rows, WarmProgress& progress) {
  const uint64_t n = rows.count();
  WarmGraph out;
  out.offsets.assign(n + 1, 0);
  if (n == 0) return out;
  // The graph joins distinct vectors; a vector's first row also links to its
  // next kEqualLinks rows, which link nowhere. A walk that reaches the
  // vector then lists those rows too, and a large group of equal rows cannot
  // fill the beam and stop the walk from going on past them.
  const EqualRows equal = equal_rows(rows);
  // The distinct vectors laid out in the order of their first projection
  // codes: rows that meet as candidates mostly lie near each other in memory.
  std::vector<uint32_t> layout(equal.first.size());
  {
    const Orders o = projection_orders(rows_of(rows, equal.first), 1, nullptr);
    for (size_t i = 0; i < layout.size(); ++i) layout[i] = equal.first[o.order[0][i]];
  }
  const WarmRows distinct = rows_of(rows, layout);
  std::vector<uint32_t> place(layout.size());  // group -> its place in the layout
  for (size_t j = 0; j < layout.size(); ++j) place[equal.group_of[layout[j]]] = static_cast<uint32_t>(j);
  const uint32_t entry = entry_row(distinct);
  out.entry_point = layout[entry];
  std::vector<std::pair<uint32_t, uint32_t>> links;
  const Lists lists = distinct_graph(distinct, entry, links, progress);
  for (const uint32_t hub : component_hubs(distinct))
    if (hub != entry) links.push_back({entry, hub});
  std::sort(links.begin(), links.end());
  links.erase(std::unique(links.begin(), links.end()), links.end());

  for (uint64_t r = 0; r < n; ++r) {
    const uint32_t group = equal.group_of[r];
    const uint32_t first_row = equal.first[group];
    if (first_row == r) {
      const uint32_t j = place[group];
      for (const uint32_t u : lists.of(j)) out.neighbours.push_back(layout[u]);
      for (auto it = std::lower_bound(links.begin(), links.end(), std::pair<uint32_t, uint32_t>{j, 0});
           it != links.end() && it->first == j; ++it)
        out.neighbours.push_back(layout[it->second]);
      uint32_t at = static_cast<uint32_t>(r);
      for (uint32_t k = 0; k < kEqualLinks && equal.next[at] != at; ++k) {
        at = equal.next[at];
        out.neighbours.push_back(at);
      }
    }
    out.offsets[r + 1] = out.neighbours.size();
  }
  return out;
}

uint64_t warm_crossover(uint64_t rows, uint64_t edges) {
  if (rows == 0) return 1;
  // rows / (1 + 2 × (edges / rows) / k) = rows² × k / (rows × k + 2 × edges)
  const unsigned __int128 num = static_cast<unsigned __int128>(rows) * rows * kEstimatesPerEmbedding;
  const unsigned __int128 den = static_cast<unsigned __int128>(rows) * kEstimatesPerEmbedding + 2 * static_cast<unsigned __int128>(edges);
  return std::max<uint64_t>(1, static_cast<uint64_t>(num / den));
}

}  // namespace tembic
