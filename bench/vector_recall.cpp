// How far the vector channel of a warmed index agrees with the exhaustive
// scan: for N name queries taken from nodes at evenly spaced ids, the share
// of the exhaustive scan's list of a k = 10 search (pool 50) that the
// channel lists (mean and worst query), the same for the first ten of both
// lists, and the mean time of each per query. The index is whatever
// the live generation holds: warmed (the index opened with the generation),
// or carried after a rebuild (opened per query through its file table).
// Queries given after N replace the sampled names, and each prints its own
// line.
//
//   vector_recall INDEX_DIR [N [QUERY...]]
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
  std::vector<std::string> queries(argv + std::min(argc, 3), argv + argc);
  const bool listed_queries = !queries.empty();
  for (uint64_t id = 1; !listed_queries && id < s.graph.node_count && queries.size() < count;
       id += std::max<uint64_t>(1, s.graph.node_count / (count * 4))) {
    const auto row = node_row(s.graph, id);
    if (row && row->name.size() >= 4 && row->kind != NodeKind::Import) queries.emplace_back(row->name);
  }
  using Clock = std::chrono::steady_clock;
  double overlap = 0, worst = 1, top10 = 0, worst10 = 1, channel_us = 0, scan_us = 0;
  std::string worst10_query;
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
    // The first ten: a row of the exhaustive first ten nearer than its tenth
    // counts when the channel's first ten list it; a row as far as the tenth
    // counts when the channel lists as many rows of that distance (equal
    // distances may list another row of a tie).
    const size_t ten = std::min<size_t>(10, exact.size());
    uint64_t near = 0;
    if (ten > 0) {
      const float tenth = exact[ten - 1].distance;
      const size_t listed_ten = std::min<size_t>(ten, listed->size());
      uint64_t ties_exact = 0, ties_listed = 0;
      for (size_t i = 0; i < ten; ++i) {
        if (exact[i].distance == tenth) {
          ++ties_exact;
          continue;
        }
        near += std::any_of(listed->begin(), listed->begin() + static_cast<std::ptrdiff_t>(listed_ten),
                            [&](const VectorHit& h) { return h.id == exact[i].id; });
      }
      for (size_t i = 0; i < listed_ten; ++i) ties_listed += (*listed)[i].distance == tenth;
      near += std::min(ties_exact, ties_listed);
    }
    const double share10 = ten == 0 ? 1.0 : static_cast<double>(near) / static_cast<double>(ten);
    if (listed_queries) {
      std::printf("%s: overlap %.3f, first ten %.3f, channel %.0f us\n", q.c_str(), share, share10,
                  std::chrono::duration<double, std::micro>(t1 - t0).count());
      for (size_t i = 0; i < 12 && i < exact.size(); ++i)
        std::printf("  %2zu  exhaustive %8llu %.6f   channel %8llu %.6f\n", i + 1,
                    static_cast<unsigned long long>(exact[i].id), exact[i].distance,
                    static_cast<unsigned long long>(i < listed->size() ? (*listed)[i].id : 0),
                    i < listed->size() ? (*listed)[i].distance : 0.0f);
    }
    top10 += share10;
    if (share10 < worst10 || worst10_query.empty()) worst10_query = q;
    worst10 = std::min(worst10, share10);
    channel_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
    scan_us += std::chrono::duration<double, std::micro>(t2 - t1).count();
  }
  const double n = static_cast<double>(std::max<size_t>(1, queries.size()));
  std::printf("%s: %zu queries, vector index %s, overlap with the exhaustive scan %.3f (worst %.2f), first ten "
              "%.3f (worst %.2f: \"%s\"), channel %.0f us, exhaustive scan %.0f us per query\n",
              index_dir.c_str(), queries.size(), s.dense.ann_index ? "open" : "not open", overlap / n, worst,
              top10 / n, worst10, worst10_query.c_str(), channel_us / n, scan_us / n);
  return 0;
}
