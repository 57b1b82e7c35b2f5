// The vector kernels per level and the hashing embedder of node surfaces.
//
// `dot_i8` and `l2_distance_sq` run one query row against 1,024 rows of 256
// and 768 elements at each level the machine has (the code rows of a vector
// index are stride bytes, its f32 rows dimension floats); after the runs a
// table gives each level's throughput as a ratio to the portable level.
// `embed_node_surface` embeds every node of a real built generation, with
// the tree's directory prefix cut from names, and reports ns per node.
//
// The generation: `TEMBIC_BENCH_INDEX` (default
// /work/cache/v1-kernels/cargo-vendor-index), built once from
// `TEMBIC_BENCH_TREE` (default /work/cache/trees/cargo-vendor) when it holds
// no generation yet.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ann/embed.h"
#include "ann/kernels.h"
#include "ann/test_hooks.h"
#include "base/safe_fs.h"
#include "index/driver/build_driver.h"
#include "index/generation/generation.h"
#include "kg/generation_load.h"

namespace tembic {
namespace {

constexpr int kRows = 1024;

const char* level_name(KernelLevel level) {
  switch (level) {
    case KernelLevel::Portable: return "portable";
    case KernelLevel::Sse41: return "sse4.1";
    case KernelLevel::Avx2: return "avx2";
  }
  return "?";
}

// Forces the benchmark's level, or skips it where the machine lacks it.
bool enter_level(benchmark::State& state) {
  const auto level = static_cast<KernelLevel>(state.range(0));
  if (!set_kernel_level_test_hook(level)) {
    state.SkipWithError("level not available on this machine");
    return false;
  }
  state.SetLabel(level_name(level));
  return true;
}

void BM_dot_i8(benchmark::State& state) {
  if (!enter_level(state)) return;
  const auto len = static_cast<std::size_t>(state.range(1));
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> code(-127, 127);
  std::vector<int8_t> rows(len * kRows), query(len);
  for (int8_t& c : rows) c = static_cast<int8_t>(code(rng));
  for (int8_t& c : query) c = static_cast<int8_t>(code(rng));
  for (auto _ : state) {
    int32_t sum = 0;
    for (int r = 0; r < kRows; ++r) sum += dot_i8(query, std::span<const int8_t>(rows.data() + r * len, len));
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRows * static_cast<int64_t>(len));
  set_kernel_level_test_hook(std::nullopt);
}

void BM_l2_distance_sq(benchmark::State& state) {
  if (!enter_level(state)) return;
  const auto len = static_cast<std::size_t>(state.range(1));
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> rows(len * kRows), query(len);
  for (float& v : rows) v = value(rng);
  for (float& v : query) v = value(rng);
  for (auto _ : state) {
    float sum = 0;
    for (int r = 0; r < kRows; ++r) sum += l2_distance_sq(query, std::span<const float>(rows.data() + r * len, len));
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRows * static_cast<int64_t>(len * sizeof(float)));
  set_kernel_level_test_hook(std::nullopt);
}

void kernel_args(benchmark::internal::Benchmark* b) {
  for (const int level : {0, 1, 2})
    for (const int len : {256, 768}) b->Args({level, len});
}

BENCHMARK(BM_dot_i8)->Apply(kernel_args);
BENCHMARK(BM_l2_distance_sq)->Apply(kernel_args);

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

struct Corpus {
  std::string tree;
  KnowledgeGraph graph;
};

// The generation of the bench tree, built on first use.
const Corpus* corpus() {
  static std::unique_ptr<Corpus> c = []() -> std::unique_ptr<Corpus> {
    auto out = std::make_unique<Corpus>();
    out->tree = env_or("TEMBIC_BENCH_TREE", "/work/cache/trees/cargo-vendor");
    const std::string index = env_or("TEMBIC_BENCH_INDEX", "/work/cache/v1-kernels/cargo-vendor-index");
    if (current_generation_dir(index) == index) {
      std::fprintf(stderr, "building %s into %s\n", out->tree.c_str(), index.c_str());
      if (auto built = run_build(out->tree, index); !built) {
        std::fprintf(stderr, "build failed: %s\n", built.error().message.c_str());
        return nullptr;
      }
    }
    auto graph = load_generation_graph(current_generation_dir(index));
    if (!graph) {
      std::fprintf(stderr, "load failed: %s\n", graph.error().message.c_str());
      return nullptr;
    }
    out->graph = std::move(*graph);
    return out;
  }();
  return c.get();
}

void BM_embed_node_surface(benchmark::State& state) {
  const Corpus* c = corpus();
  if (!c) {
    state.SkipWithError("no generation");
    return;
  }
  const std::string prefix = c->tree + "/";
  const StaticEmbedder embedder = LexicalHashing{};
  std::vector<float> row(256);
  const uint64_t n = c->graph.node_count;
  for (auto _ : state) {
    for (uint64_t id = 0; id < n; ++id) {
      embed_node_surface(c->graph, embedder, id, row, prefix);
      benchmark::DoNotOptimize(row.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["nodes"] = static_cast<double>(n);
}

BENCHMARK(BM_embed_node_surface)->Unit(benchmark::kMillisecond)->Iterations(3);

// The console output, then each kernel level's throughput as a ratio of the
// portable level's (above 1: faster than portable), and ns per embedded node.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (!r.error_occurred && r.iterations > 0) {
        seconds_[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
        if (const auto nodes = r.counters.find("nodes"); nodes != r.counters.end() && nodes->second.value > 0)
          ns_per_node_ = 1e9 * seconds_[r.benchmark_name()] / nodes->second.value;
      }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nthroughput relative to portable\n");
    for (const char* kernel : {"BM_dot_i8", "BM_l2_distance_sq"})
      for (const int len : {256, 768}) {
        const auto portable = seconds_.find(name(kernel, 0, len));
        if (portable == seconds_.end()) continue;
        std::printf("%-18s len %4d:", kernel + 3, len);
        for (const int level : {0, 1, 2}) {
          const auto it = seconds_.find(name(kernel, level, len));
          if (it != seconds_.end())
            std::printf("  %s %.2fx", level_name(static_cast<KernelLevel>(level)), portable->second / it->second);
        }
        std::printf("\n");
      }
    if (ns_per_node_ > 0) std::printf("embed_node_surface: %.1f ns per node\n", ns_per_node_);
  }

 private:
  static std::string name(const char* kernel, int level, int len) {
    return std::string(kernel) + "/" + std::to_string(level) + "/" + std::to_string(len);
  }
  std::map<std::string, double> seconds_;
  double ns_per_node_ = 0;
};

}  // namespace
}  // namespace tembic

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tembic::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
