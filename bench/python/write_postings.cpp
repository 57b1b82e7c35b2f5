// Bench helper: gives the live generation of an index the warm-up files a
// search reads, made by the test fixtures' writers: "postings.bin" with one
// document per node (the terms of its name, signature and file name),
// stamped for the generation; with --bm25 the tier record that switches the
// BM25 channel on; with --ann a graph-tier "ann.bin" of every non-Import
// node's surface vector, its "ann.files", the lexical tier record and
// "ann.stamp", so the index opens with the generation; with --carried the
// same index stamped for no generation and without "ann.stamp", so every
// query opens it through its file table, as after a rebuild.
//
//     write_postings INDEX_DIR [--bm25] [--ann [--carried]]
//     write_postings INDEX_DIR --recall N
//
// --recall writes nothing: it opens the index for search and, for N name
// queries taken from nodes at evenly spaced ids, compares the vector
// channel's list of a k = 10 search (pool 50) with the exhaustive scan's,
// printing the mean overlap and the mean time of each per query.
//
// The proximity graph here is an approximate one that scales to millions of
// rows (the test writer's exact builder is quadratic): each row's
// candidates are its neighbours in several orders of the rows by
// random-hyperplane sign codes, of which the nearest are kept, with reverse
// edges where room allows and a chain through the first order so every row
// is reachable.
//
// search_bench.py compiles and runs it; it is not part of the build.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "ann/ann_files_writer.h"
#include "ann/ann_fixtures.h"
#include "ann/ann_index_writer.h"
#include "ann/embed.h"
#include "index/search/candidate_pool.h"
#include "index/search/searcher.h"
#include "index/search/vector_channel.h"

namespace tembic {
namespace {

constexpr uint64_t kCarriedStamp = 0x6361727269656400;  // stamped for no generation

struct SurfaceMatrix {
  AnnVectors vectors{kLexicalHashingWidth, {}};
  std::vector<uint64_t> ids;
};

SurfaceMatrix surface_matrix(const KnowledgeGraph& g) {
  std::vector<uint64_t> ids;
  for (uint64_t id = 0; id < g.node_count; ++id)
    if (auto row = node_row(g, id); row && row->kind != NodeKind::Import) ids.push_back(id);
  SurfaceMatrix m;
  m.ids = ids;
  m.vectors.values.assign(ids.size() * kLexicalHashingWidth, 0.0f);
  const std::string prefix = common_directory_prefix(g);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, ids.size()), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i)
      embed_node_surface(g, LexicalHashing{}, ids[i],
                         std::span<float>(m.vectors.values.data() + i * kLexicalHashingWidth, kLexicalHashingWidth),
                         prefix);
  });
  return m;
}

ProximityGraph approximate_graph(const AnnVectors& v, uint32_t degree = 16, int tables = 6, int planes = 14,
                                 uint64_t window = 8) {
  const uint64_t n = v.count();
  ProximityGraph g;
  g.neighbours.resize(n);
  if (n == 0) return g;
  std::mt19937 rng(1234);
  std::normal_distribution<float> normal;
  std::vector<std::vector<uint32_t>> orders(tables);
  for (int t = 0; t < tables; ++t) {
    std::vector<float> hyper(static_cast<size_t>(planes) * v.dim);
    for (float& x : hyper) x = normal(rng);
    std::vector<std::pair<uint32_t, uint32_t>> keyed(n);
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n), [&](const tbb::blocked_range<uint64_t>& r) {
      for (uint64_t row = r.begin(); row != r.end(); ++row) {
        uint32_t code = 0;
        for (int p = 0; p < planes; ++p) {
          float dot = 0;
          for (uint32_t j = 0; j < v.dim; ++j) dot += hyper[p * v.dim + j] * v.row(row)[j];
          code = code << 1 | (dot >= 0 ? 1u : 0u);
        }
        keyed[row] = {code, static_cast<uint32_t>(row)};
      }
    });
    tbb::parallel_sort(keyed.begin(), keyed.end());
    orders[t].resize(n);
    for (uint64_t i = 0; i < n; ++i) orders[t][i] = keyed[i].second;
  }
  std::vector<std::vector<uint64_t>> position(tables, std::vector<uint64_t>(n));
  for (int t = 0; t < tables; ++t)
    for (uint64_t i = 0; i < n; ++i) position[t][orders[t][i]] = i;
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n), [&](const tbb::blocked_range<uint64_t>& r) {
    std::vector<std::pair<float, uint32_t>> cand;
    for (uint64_t row = r.begin(); row != r.end(); ++row) {
      cand.clear();
      for (int t = 0; t < tables; ++t) {
        const uint64_t at = position[t][row];
        for (uint64_t i = at > window ? at - window : 0; i < std::min(n, at + window + 1); ++i)
          if (orders[t][i] != row) cand.push_back({0.0f, orders[t][i]});
      }
      std::sort(cand.begin(), cand.end(), [](auto a, auto b) { return a.second < b.second; });
      cand.erase(std::unique(cand.begin(), cand.end(), [](auto a, auto b) { return a.second == b.second; }),
                 cand.end());
      for (auto& c : cand) c.first = l2_distance_sq(v.row(row), v.row(c.second));
      std::sort(cand.begin(), cand.end());
      for (size_t i = 0; i < cand.size() && g.neighbours[row].size() < degree; ++i)
        g.neighbours[row].push_back(cand[i].second);
    }
  });
  const std::vector<std::vector<uint32_t>> forward = g.neighbours;
  for (uint64_t row = 0; row < n; ++row)
    for (const uint32_t u : forward[row])
      if (g.neighbours[u].size() < 2 * degree &&
          std::find(g.neighbours[u].begin(), g.neighbours[u].end(), row) == g.neighbours[u].end())
        g.neighbours[u].push_back(static_cast<uint32_t>(row));
  for (uint64_t i = 0; i + 1 < n; ++i) {
    auto& list = g.neighbours[orders[0][i]];
    if (std::find(list.begin(), list.end(), orders[0][i + 1]) == list.end()) list.push_back(orders[0][i + 1]);
  }
  g.entry_point = orders[0][0];
  return g;
}

int fail_with(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

int report_recall(const std::string& index_dir, uint64_t count) {
  const std::string gen = current_generation_dir(index_dir);
  auto opened = load_search_index(gen, index_dir);
  if (!opened) return fail_with(opened.error().message);
  const Searcher& s = **opened;
  const uint64_t pool = candidate_pool(10);
  std::vector<std::string> queries;
  for (uint64_t id = 1; id < s.graph.node_count && queries.size() < count;
       id += std::max<uint64_t>(1, s.graph.node_count / (count * 4))) {
    const auto row = node_row(s.graph, id);
    if (row && row->name.size() >= 4 && row->kind != NodeKind::Import) queries.emplace_back(row->name);
  }
  using Clock = std::chrono::steady_clock;
  double overlap = 0, channel_us = 0, scan_us = 0;
  const std::string prefix = common_directory_prefix(s.graph);
  for (const std::string& q : queries) {
    const auto t0 = Clock::now();
    auto listed = vector_channel(s, q, pool, ResolvedFilter{}, std::nullopt);
    const auto t1 = Clock::now();
    std::vector<VectorHit> exact = exhaustive_vector_scan(s, static_query_vector(s, q),
                                                          vector_candidate_pool(pool, false), ResolvedFilter{}, prefix);
    const auto t2 = Clock::now();
    if (!listed) return fail_with(listed.error().message);
    if (exact.size() > pool) exact.resize(pool);
    uint64_t common = 0;
    for (const VectorHit& h : *listed)
      common += std::any_of(exact.begin(), exact.end(), [&](const VectorHit& e) { return e.id == h.id; });
    overlap += exact.empty() ? 1.0 : static_cast<double>(common) / static_cast<double>(exact.size());
    channel_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
    scan_us += std::chrono::duration<double, std::micro>(t2 - t1).count();
  }
  const double n = static_cast<double>(std::max<size_t>(1, queries.size()));
  std::printf("%s: %zu queries, vector index %s, overlap with the exhaustive scan %.3f, channel %.0f us, "
              "exhaustive scan %.0f us per query\n",
              index_dir.c_str(), queries.size(), s.dense.ann_index ? "open" : "not open", overlap / n,
              channel_us / n, scan_us / n);
  return 0;
}

}  // namespace
}  // namespace tembic

int main(int argc, char** argv) {
  using namespace tembic;
  if (argc < 2) {
    std::fprintf(stderr, "usage: write_postings INDEX_DIR [--bm25] [--ann [--carried]]\n");
    return 2;
  }
  if (argc == 4 && std::strcmp(argv[2], "--recall") == 0) return report_recall(argv[1], std::strtoull(argv[3], nullptr, 10));
  bool bm25 = false, ann = false, carried = false;
  for (int i = 2; i < argc; ++i) {
    bm25 |= std::strcmp(argv[i], "--bm25") == 0;
    ann |= std::strcmp(argv[i], "--ann") == 0;
    carried |= std::strcmp(argv[i], "--carried") == 0;
  }
  const std::string gen = current_generation_dir(argv[1]);
  auto graph = load_generation_graph(gen);
  if (!graph) return fail_with(graph.error().message);
  const uint64_t stamp = generation_stamp(*graph);
  const PostingsImage img = postings_of_documents(stamp, graph->node_count, documents_of_graph(*graph));
  if (auto written = write_file_atomic(path_join(gen, "postings.bin"), img.bytes()); !written)
    return fail_with(written.error().message);
  if (bm25 || ann) {
    const std::optional<Bm25Verdict> verdict = bm25 ? std::optional<Bm25Verdict>(Bm25Verdict{true, ""}) : std::nullopt;
    if (auto written = write_ann_model_json(gen, lexical_tier_record(), verdict); !written)
      return fail_with(written.error().message);
  }
  if (ann) {
    const uint64_t ann_stamp = carried ? kCarriedStamp : stamp;
    const SurfaceMatrix m = surface_matrix(*graph);
    const ProximityGraph proximity = approximate_graph(m.vectors);
    if (auto w = write_file_atomic(path_join(gen, "ann.bin"), vamana_ann_bytes(m.vectors, proximity, m.ids, ann_stamp));
        !w)
      return fail_with(w.error().message);
    if (auto w = write_file_atomic(path_join(gen, "ann.files"), ann_files_of_graph(*graph, ann_stamp).bytes()); !w)
      return fail_with(w.error().message);
    if (!carried) {
      if (auto w = write_file_atomic(path_join(gen, "ann.stamp"), ann_stamp_bytes(stamp)); !w)
        return fail_with(w.error().message);
    }
    std::printf("%s: ann.bin of %zu rows%s\n", gen.c_str(), m.ids.size(), carried ? " (carried)" : "");
  }
  std::printf("%s: %zu terms over %llu nodes\n", gen.c_str(), img.entries.size(),
              static_cast<unsigned long long>(graph->node_count));
  return 0;
}
