// The vector index on the surface vectors of a real tree's nodes: recall@10
// of the graph tier (the warm-up's graph builder) against the exact tier on
// the same vectors, queries per second of both on one thread, and the
// graph's build time on every core.
//
// Rows and queries are disjoint samples of the nodes of `TEMBIC_BENCH_INDEX`
// (default /work/cache/v1-kernels/cargo-vendor-index, built by
// ann_kernels_bench) whose surface vectors are not all zero, drawn in a fixed
// pseudo-random order: `TEMBIC_BENCH_ANN_ROWS` rows (default 100,000) and
// `TEMBIC_BENCH_ANN_QUERIES` queries (default 1,000). Both "ann.bin" files
// (exact, and graph from build_vector_graph) are written once into
// `TEMBIC_BENCH_SCRATCH` (default /work/cache/v2-annindex/bench) with the raw
// vectors, the queries and each query's tenth exact distance, for
// bench/python/ann_compare.py to compare against another library.
//
// The beam factor is read once per process, so one run measures one factor:
//   TEMBIC_ANN_BEAM=8 build/bench/ann_index_bench
// A returned row counts towards recall when its exact distance is at most the
// query's tenth exact distance (equal vectors are common among nodes, so a
// tie may return another row than the exact tier's). The last line is JSON.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "ann/ann_index_writer.h"
#include "ann/embed.h"
#include "ann/graph_builder.h"
#include "ann/index.h"
#include "ann/kernels.h"
#include "ann/quant.h"
#include "ann/vamana.h"
#include "base/atomic_file.h"
#include "base/env.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"
#include "index/generation/generation.h"
#include "kg/generation_load.h"

namespace tembic {
namespace {

constexpr uint64_t kK = 10;

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool write_raw(const std::string& path, const std::vector<float>& values) {
  return write_file_atomic(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(values.data()),
                                                          values.size() * sizeof(float)))
      .ok();
}

// Queries per second of `search` over every query, the best of three passes.
template <class Search>
double queries_per_second(const std::vector<std::vector<float>>& queries, Search search) {
  double best = 0;
  for (int pass = 0; pass < 3; ++pass) {
    const auto t0 = std::chrono::steady_clock::now();
    uint64_t sink = 0;
    for (const auto& q : queries) sink += search(q).size();
    const double s = seconds_since(t0);
    if (sink == 0) return 0;
    best = std::max(best, static_cast<double>(queries.size()) / s);
  }
  return best;
}

int run() {
  const std::string tree = env_or("TEMBIC_BENCH_TREE", "/work/cache/trees/cargo-vendor");
  const std::string index_dir = env_or("TEMBIC_BENCH_INDEX", "/work/cache/v1-kernels/cargo-vendor-index");
  const std::string scratch = env_or("TEMBIC_BENCH_SCRATCH", "/work/cache/v2-annindex/bench");
  const uint64_t want_rows = env_u64_or_default("TEMBIC_BENCH_ANN_ROWS", 100000);
  const uint64_t want_queries = env_u64_or_default("TEMBIC_BENCH_ANN_QUERIES", 1000);
  if (!make_dirs(scratch)) return std::fprintf(stderr, "cannot make %s\n", scratch.c_str()), 1;

  auto graph = load_generation_graph(current_generation_dir(index_dir));
  if (!graph) return std::fprintf(stderr, "load failed: %s\n", graph.error().message.c_str()), 1;
  const uint64_t nodes = graph->node_count;

  // Surface vectors of sampled nodes, rows first, then queries.
  std::vector<uint64_t> order(nodes);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937_64(1));
  const StaticEmbedder embedder = LexicalHashing{};
  const std::string prefix = tree + "/";
  AnnVectors rows{kLexicalHashingWidth, {}};
  std::vector<uint64_t> ids;
  std::vector<std::vector<float>> queries;
  std::vector<float> v(kLexicalHashingWidth);
  for (const uint64_t id : order) {
    if (queries.size() == want_queries) break;
    embed_node_surface(*graph, embedder, id, v, prefix);
    if (std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; })) continue;
    if (ids.size() < want_rows) {
      ids.push_back(id);
      rows.values.insert(rows.values.end(), v.begin(), v.end());
    } else {
      queries.push_back(v);
    }
  }
  std::fprintf(stderr, "%llu rows, %zu queries of dim %u from %llu nodes\n",
               static_cast<unsigned long long>(ids.size()), queries.size(), rows.dim,
               static_cast<unsigned long long>(nodes));

  // The builder's parameters, each replaceable for a sweep.
  GraphBuildParams params;
  params.degree = static_cast<uint32_t>(env_u64_or_default("TEMBIC_BENCH_GRAPH_DEGREE", params.degree));
  params.max_degree = static_cast<uint32_t>(env_u64_or_default("TEMBIC_BENCH_GRAPH_MAX_DEGREE", params.max_degree));
  params.build_beam = static_cast<uint32_t>(env_u64_or_default("TEMBIC_BENCH_GRAPH_BEAM", params.build_beam));
  params.passes = static_cast<uint32_t>(env_u64_or_default("TEMBIC_BENCH_GRAPH_PASSES", params.passes));
  const std::string tag = std::to_string(ids.size()) + "-w" + std::to_string(params.degree);
  const std::string exact_path = path_join(scratch, "ann-exact-" + tag + ".bin");
  const std::string graph_path = path_join(scratch, "ann-vamana-" + tag + ".bin");
  if (!regular_file_size(exact_path)) (void)write_file_atomic(exact_path, exact_ann_bytes(rows, AnnTier::Exact, 0, ids));
  // The rows quantised as the warm-up and vamana_ann_bytes store them.
  const uint32_t stride = static_cast<uint32_t>(ann_stride(rows.dim));
  std::vector<int8_t> codes;
  std::vector<float> scales, norms;
  for (uint64_t r = 0; r < rows.count(); ++r) {
    const QuantizedQuery q = quantize_query_int8(rows.dim, stride, rows.row(r));
    codes.insert(codes.end(), q.codes.begin(), q.codes.end());
    scales.push_back(q.scale);
    norms.push_back(q.sq_norm);
  }
  const auto t0 = std::chrono::steady_clock::now();
  const std::clock_t c0 = std::clock();
  const VectorGraph built = build_vector_graph({rows.count(), stride, codes.data(), scales.data(), norms.data()}, params);
  const double build_seconds = seconds_since(t0);
  const double build_cpu_seconds = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
  uint64_t widest = 0;
  ProximityGraph g;
  g.entry_point = built.entry_point;
  for (uint64_t r = 0; r < rows.count(); ++r) {
    g.neighbours.emplace_back(built.neighbours.begin() + static_cast<std::ptrdiff_t>(built.offsets[r]),
                              built.neighbours.begin() + static_cast<std::ptrdiff_t>(built.offsets[r + 1]));
    widest = std::max<uint64_t>(widest, g.neighbours.back().size());
  }
  const uint64_t entry_degree = g.neighbours[g.entry_point].size();
  std::fprintf(stderr, "graph built in %.1f s (%.1f s processor): %zu edges, entry degree %llu, widest list %llu, "
               "xxh3 %016llx\n", build_seconds, build_cpu_seconds,
               built.neighbours.size(), static_cast<unsigned long long>(entry_degree),
               static_cast<unsigned long long>(widest),
               static_cast<unsigned long long>(
                   xxh3_64(std::string_view(reinterpret_cast<const char*>(built.neighbours.data()),
                                            built.neighbours.size() * sizeof(uint32_t))) ^
                   built.entry_point));
  (void)write_file_atomic(graph_path, vamana_ann_bytes(rows, g, ids));
  auto exact = open_ann_index(exact_path);
  auto vamana = open_ann_index(graph_path);
  if (!exact || !vamana) return std::fprintf(stderr, "cannot open the indexes\n"), 1;

  // The exact tier's answers and each query's tenth distance.
  std::vector<float> tenth;
  std::vector<float> flat_queries;
  for (const auto& q : queries) {
    const std::vector<AnnHit> truth = ann_search(*exact, q, kK);
    tenth.push_back(truth.back().distance);
    flat_queries.insert(flat_queries.end(), q.begin(), q.end());
  }
  (void)write_raw(path_join(scratch, "rows-" + tag + ".f32"), rows.values);
  (void)write_raw(path_join(scratch, "queries-" + tag + ".f32"), flat_queries);
  (void)write_raw(path_join(scratch, "tenth-" + tag + ".f32"), tenth);

  // Recall of the graph tier: exact distances of the rows it returns.
  std::vector<uint64_t> row_of_id;  // ids are node ids: map back to rows
  uint64_t max_id = *std::max_element(ids.begin(), ids.end());
  row_of_id.assign(max_id + 1, 0);
  for (uint64_t r = 0; r < ids.size(); ++r) row_of_id[ids[r]] = r;
  uint64_t hits = 0, same_ids = 0;
  for (size_t i = 0; i < queries.size(); ++i) {
    const std::vector<AnnHit> truth = ann_search(*exact, queries[i], kK);
    const std::vector<AnnHit> got = ann_search(*vamana, queries[i], kK);
    for (const AnnHit& h : got) {
      const float d = l2_distance_sq(rows.row(row_of_id[h.id]), queries[i]);
      if (d <= tenth[i] * (1.0f + 1e-6f)) ++hits;
      same_ids += std::any_of(truth.begin(), truth.end(), [&](const AnnHit& t) { return t.id == h.id; });
    }
  }
  const double recall = static_cast<double>(hits) / static_cast<double>(kK * queries.size());
  const double id_recall = static_cast<double>(same_ids) / static_cast<double>(kK * queries.size());

  const double qps_vamana = queries_per_second(queries, [&](const auto& q) { return ann_search(*vamana, q, kK); });
  const double qps_exact = queries_per_second(queries, [&](const auto& q) { return ann_search(*exact, q, kK); });
  std::printf("beam factor %llu: recall@10 %.4f (same ids %.4f), graph %.0f q/s, exact %.1f q/s, speed-up %.1fx\n",
              static_cast<unsigned long long>(read_ann_beam()), recall, id_recall, qps_vamana, qps_exact,
              qps_vamana / qps_exact);
  std::printf("{\"factor\": %llu, \"rows\": %zu, \"queries\": %zu, \"dim\": %u, \"tag\": \"%s\", \"recall\": %.6f, "
              "\"id_recall\": %.6f, \"qps_vamana\": %.1f, \"qps_exact\": %.2f, \"build_seconds\": %.2f, "
              "\"build_cpu_seconds\": %.2f, "
              "\"edges\": %zu, \"entry_degree\": %llu, \"widest\": %llu}\n",
              static_cast<unsigned long long>(read_ann_beam()), ids.size(), queries.size(), rows.dim, tag.c_str(),
              recall, id_recall, qps_vamana, qps_exact, build_seconds, build_cpu_seconds, built.neighbours.size(),
              static_cast<unsigned long long>(entry_degree), static_cast<unsigned long long>(widest));
  return 0;
}

}  // namespace
}  // namespace tembic

int main() { return tembic::run(); }
