// The encoder's matrix products y = x · Wᵀ on the shapes of its projections:
// 768 × 3072 and 3072 × 768 (k × n) at m = 1, 16 and 128 rows, in GFLOPS
// (2 · m · n · k per product). Each path the machine has runs on the
// data-parallel pool: the fixed-order product in its scalar and vector
// forms, the x86 f32 kernels of each level, and the int8 kernels of each
// level with the activation quantisation and on activations quantised
// beforehand. After the runs a table gives every path's GFLOPS and its ratio
// to the vector fixed-order product. `python/encoder_gemm_compare.py` puts
// numpy's f32 product on the same shapes beside it.
#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ann/encoder/fixed_order.h"
#include "ann/encoder/gemm_f32_x86.h"
#include "ann/encoder/int8_gemm.h"
#include "base/cpu_features.h"

namespace tembic {
namespace {

struct Shape {
  uint64_t k, n;
};
constexpr Shape kShapes[] = {{768, 3072}, {3072, 768}};
constexpr uint64_t kRows[] = {1, 16, 128};

struct Operands {
  std::vector<float> x, w;
  QuantizedWeights q;
  std::vector<int8_t> codes;
  std::vector<float> scales;
};

const Operands& operands(Shape s) {
  static std::map<uint64_t, Operands> cache;
  Operands& o = cache[s.k * 100000 + s.n];
  if (!o.x.empty()) return o;
  std::mt19937 rng(static_cast<uint32_t>(s.k * 7 + s.n));
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  const uint64_t m = kRows[std::size(kRows) - 1];
  o.x.resize(m * s.k);
  o.w.resize(s.n * s.k);
  for (float& v : o.x) v = dist(rng);
  for (float& v : o.w) v = dist(rng);
  o.q.n = s.n;
  o.q.k = s.k;
  o.q.codes.assign(s.n * s.k, 0);
  o.q.scales.assign(s.n, 0.0f);
  quantize_rows_int8(o.q.codes, o.q.scales, o.w, s.k);
  o.q.row_sums.assign(s.n, 0);
  for (uint64_t j = 0; j < s.n; ++j)
    for (uint64_t t = 0; t < s.k; ++t) o.q.row_sums[j] += o.q.codes[j * s.k + t];
  o.codes.assign(m * s.k, 0);
  o.scales.assign(m, 0.0f);
  quantize_rows_int8(o.codes, o.scales, o.x, s.k);
  return o;
}

// The fixed-order rows in one form, one row per task as the product runs them.
void fixed_order_in_form(FixedOrderForm form, const Operands& o, Shape s, uint64_t m, std::vector<float>& y) {
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, m), [&](const tbb::blocked_range<uint64_t>& r) {
    for (uint64_t i = r.begin(); i != r.end(); ++i)
      fixed_order_row(form, o.x.data() + i * s.k, o.w.data(), s.k, s.n, y.data() + i * s.n);
  });
}

void set_flops(benchmark::State& state, Shape s, uint64_t m) {
  state.counters["GFLOPS"] = benchmark::Counter(2e-9 * double(m * s.n * s.k) * double(state.iterations()),
                                                benchmark::Counter::kIsRate);
}

using PathRun = std::function<bool(const Operands&, Shape, uint64_t, std::vector<float>&)>;

struct Path {
  std::string name;
  PathRun run;
};

// "k768_n3072/m16".
std::string case_name(Shape s, uint64_t m) {
  std::string out = "k";
  out.append(std::to_string(s.k)).append("_n").append(std::to_string(s.n));
  out.append("/m").append(std::to_string(m));
  return out;
}

void register_all() {
  const CpuFeatures& f = detected_cpu_features();
  std::vector<Path> paths;
  paths.reserve(16);
  paths.push_back(Path{"fixed-order-scalar", [](const Operands& o, Shape s, uint64_t m, std::vector<float>& y) {
    fixed_order_in_form(FixedOrderForm::Scalar, o, s, m, y);
    return true;
  }});
  if (fixed_order_form() == FixedOrderForm::Fma256)
    paths.push_back(Path{"fixed-order-vector", [](const Operands& o, Shape s, uint64_t m, std::vector<float>& y) {
      fixed_order_in_form(FixedOrderForm::Fma256, o, s, m, y);
      return true;
    }});
  std::vector<SgemmLevel> sgemm;
  if (f.avx512f) sgemm.push_back(SgemmLevel::Avx512f);
  if (f.avx2 && f.fma) sgemm.push_back(SgemmLevel::Avx2Fma);
  for (SgemmLevel level : sgemm)
    paths.push_back(Path{std::string(sgemm_level_name(level)),
                       [level](const Operands& o, Shape s, uint64_t m, std::vector<float>& y) {
                         return gemm_f32_x86(level, std::span(o.x).first(m * s.k), s.k, o.w, s.n, y, m).ok();
                       }});
  for (Int8Level level : {Int8Level::Avx512Vnni, Int8Level::AvxVnni, Int8Level::Avx2Madd, Int8Level::Portable}) {
    if (!present_int8_kernel_set(level).ok()) continue;
    const std::string name(int8_level_name(level));
    paths.push_back(Path{name, [level](const Operands& o, Shape s, uint64_t m, std::vector<float>& y) {
      return gemm_int8_at_level(level, std::span(o.x).first(m * s.k), o.q, y).ok();
    }});
    paths.push_back(Path{std::string(name).append("-prequantised"), [level](const Operands& o, Shape s, uint64_t m, std::vector<float>& y) {
      gemm_int8_quantized(int8_kernel_set(level), std::span(o.codes).first(m * s.k), std::span(o.scales).first(m),
                          o.q, y);
      return true;
    }});
  }
  for (const Path& path : paths)
    for (Shape s : kShapes)
      for (uint64_t m : kRows) {
        const std::string full = std::string(path.name).append("/").append(case_name(s, m));
        benchmark::RegisterBenchmark(full.c_str(), [run = path.run, s, m](benchmark::State& state) {
          const Operands& o = operands(s);
          std::vector<float> y(m * s.n);
          for (auto _ : state) {
            if (!run(o, s, m, y)) {
              state.SkipWithError("the path refused the product");
              return;
            }
            benchmark::DoNotOptimize(y.data());
            benchmark::ClobberMemory();
          }
          set_flops(state, s, m);
        })->UseRealTime()->Unit(benchmark::kMicrosecond);
      }
}

// The console output, then GFLOPS per path and shape with the ratio to the
// vector fixed-order product (the scalar one where there is no vector form).
class GflopsReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const auto g = r.counters.find("GFLOPS");
      if (g == r.counters.end()) continue;
      // "<path>/<case>/real_time".
      std::string name = r.benchmark_name();
      name = name.substr(0, name.rfind('/'));
      const auto slash = name.find('/');
      const std::string path = name.substr(0, slash);
      if (gflops_.find(path) == gflops_.end()) order_.push_back(path);
      gflops_[path][name.substr(slash + 1)] = g->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const std::string base = gflops_.count("fixed-order-vector") ? "fixed-order-vector" : "fixed-order-scalar";
    std::printf("\nGFLOPS (ratio to %s)\n%-30s", base.c_str(), "path");
    for (Shape s : kShapes)
      for (uint64_t m : kRows) std::printf(" %18s", case_name(s, m).c_str());
    std::printf("\n");
    for (const std::string& path : order_) {
      std::printf("%-30s", path.c_str());
      for (Shape s : kShapes)
        for (uint64_t m : kRows) {
          const std::string c = case_name(s, m);
          const auto it = gflops_[path].find(c);
          const auto b = gflops_[base].find(c);
          if (it == gflops_[path].end() || b == gflops_[base].end() || b->second <= 0) {
            std::printf(" %18s", "-");
            continue;
          }
          std::printf(" %9.1f (%5.2fx)", it->second, it->second / b->second);
        }
      std::printf("\n");
    }
  }

 private:
  std::vector<std::string> order_;
  std::map<std::string, std::map<std::string, double>> gflops_;
};

}  // namespace
}  // namespace tembic

int main(int argc, char** argv) {
  tembic::register_all();
  benchmark::Initialize(&argc, argv);
  tembic::GflopsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
