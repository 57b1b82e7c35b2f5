// How far the vector channel of a warmed index agrees with the exhaustive
// scan: for N name queries taken from nodes at evenly spaced ids, the share
// of the exhaustive scan's list of a k = 10 search (pool 50) that the
// channel lists (mean and worst query), the same for the first ten of both
// lists, and the mean time of each per query. The index is whatever
// the live generation holds: warmed (the index opened with the generation),
// or carried after a rebuild (opened per query through its file table).
//
//   vector_recall INDEX_DIR [N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "index/generation/generation.h"
#include "index/search/candidate_pool.h"
#include "index/search/searcher.h"
#include "index/search/vector_channel.h"
#include "kg/node_access.h"

using namespace tembic;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vector_recall INDEX_DIR [N]\n");
    return 2;
  }
  const std::string index_dir = argv[1];
  const uint64_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 40;
  auto opened = load_search_index(current_generation_dir(index_dir), index_dir);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message.c_str());
    return 1;
  }
  const Searcher& s = **opened;
  const uint64_t pool = candidate_pool(10);
  std::vector<std::string> queries;
  for (uint64_t id = 1; id < s.graph.node_count && queries.size() < count;
       id += std::max<uint64_t>(1, s.graph.node_count / (count * 4))) {
    const auto row = node_row(s.graph, id);
    if (row && row->name.size() >= 4 && row->kind != NodeKind::Import) queries.emplace_back(row->name);
  }
  using Clock = std::chrono::steady_clock;
  double overlap = 0, worst = 1, top10 = 0, worst10 = 1, channel_us = 0, scan_us = 0;
  for (const std::string& q : queries) {
    const auto t0 = Clock::now();
    auto listed = vector_channel(s, q, pool, ResolvedFilter{}, std::nullopt);
    const auto t1 = Clock::now();
    std::vector<VectorHit> exact = exhaustive_vector_scan(s, static_query_vector(s, q),
                                                          vector_candidate_pool(pool, false), ResolvedFilter{},
                                                          s.surface_prefix);
    const auto t2 = Clock::now();
    if (!listed) {
      std::fprintf(stderr, "%s\n", listed.error().message.c_str());
      return 1;
    }
    if (exact.size() > pool) exact.resize(pool);
    uint64_t common = 0;
    for (const VectorHit& h : *listed)
      common += std::any_of(exact.begin(), exact.end(), [&](const VectorHit& e) { return e.id == h.id; });
    const double share = exact.empty() ? 1.0 : static_cast<double>(common) / static_cast<double>(exact.size());
    overlap += share;
    worst = std::min(worst, share);
    // The first ten: a listed hit counts when it is no farther than the
    // exhaustive tenth (equal distances may list another row of a tie).
    const size_t ten = std::min<size_t>(10, exact.size());
    uint64_t near = 0;
    for (size_t i = 0; i < std::min<size_t>(ten, listed->size()); ++i) near += (*listed)[i].distance <= exact[ten - 1].distance;
    const double share10 = ten == 0 ? 1.0 : static_cast<double>(near) / static_cast<double>(ten);
    top10 += share10;
    worst10 = std::min(worst10, share10);
    channel_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
    scan_us += std::chrono::duration<double, std::micro>(t2 - t1).count();
  }
  const double n = static_cast<double>(std::max<size_t>(1, queries.size()));
  std::printf("%s: %zu queries, vector index %s, overlap with the exhaustive scan %.3f (worst %.2f), first ten "
              "%.3f (worst %.2f), channel %.0f us, exhaustive scan %.0f us per query\n",
              index_dir.c_str(), queries.size(), s.dense.ann_index ? "open" : "not open", overlap / n, worst,
              top10 / n, worst10, channel_us / n, scan_us / n);
  return 0;
}
