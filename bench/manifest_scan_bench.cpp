// Manifest scan speed on a large real tree (files listed per second) beside
// `git ls-files` on the same tree, plus the walk alone at several thread
// counts.
//
// The tree is TEMBIC_BENCH_TREE, by default /work/cache/bench-inputs/b1-tree
// (a `cargo vendor` of a few big crates, made a git repository with
// `git init && git add -A` so that git has something to list).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "git_child.h"
#include "ingest/pipeline/manifest_scan.h"
#include "walk/parallel_walk.h"

namespace tembic {
namespace {

std::string bench_tree() {
  if (const char* p = std::getenv("TEMBIC_BENCH_TREE")) return p;
  return "/work/cache/bench-inputs/b1-tree";
}

void BM_ScanManifest(benchmark::State& state) {
  std::string root = bench_tree();
  uint64_t files = 0;
  for (auto _ : state) {
    auto m = scan_manifest_parallel(root, [](QzLang) { return false; });
    if (!m) {
      state.SkipWithError(m.error().message.c_str());
      return;
    }
    files = m->entries.size();
    benchmark::DoNotOptimize(m->entries.data());
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ScanManifest)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every file the walk reports (no language filter, no metadata), by thread count.
class CountVisitor final : public WalkVisitor {
 public:
  explicit CountVisitor(std::atomic<uint64_t>& total) : total_(total) {}
  ~CountVisitor() override { total_ += local_; }
  WalkStep visit(const WalkEntry& e) override {
    local_ += e.kind() == WalkKind::File;
    return WalkStep::Continue;
  }
  WalkStep error(const Error&) override { return WalkStep::Quit; }

 private:
  std::atomic<uint64_t>& total_;
  uint64_t local_ = 0;
};

void BM_WalkOnly(benchmark::State& state) {
  std::string root = bench_tree();
  WalkOptions o;
  o.threads = static_cast<unsigned>(state.range(0));
  uint64_t files = 0;
  for (auto _ : state) {
    std::atomic<uint64_t> total{0};
    walk_parallel(root, o, [&] { return std::make_unique<CountVisitor>(total); });
    files = total.load();
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WalkOnly)->Arg(1)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitLsFiles(benchmark::State& state) {
  std::string root = bench_tree();
  const char* home = std::getenv("HOME");
  uint64_t files = 0;
  for (auto _ : state) {
    auto out = run_git({"-C", root, "ls-files"}, home ? home : "/root");
    if (!out || out->exit_code != 0) {
      state.SkipWithError("git ls-files failed (is the tree a git repository?)");
      return;
    }
    files = 0;
    for (char c : out->out) files += c == '\n';
  }
  state.counters["files"] = static_cast<double>(files);
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_GitLsFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tembic

BENCHMARK_MAIN();
