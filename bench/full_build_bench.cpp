// A full build of a large real tree beside `ctags -R` on the same tree (wall
// time, peak RSS, files/s), and an unchanged rebuild beside `git status`.
//
// The tree is TEMBIC_BENCH_TREE, by default /work/cache/bench-inputs/b1-tree
// (a `cargo vendor` of a few big crates: Rust, C, JSON, TOML, Markdown, YAML
// and shell files, made a git repository with `git init && git add -A`).
// Index directories go to TEMBIC_BENCH_SCRATCH (default /tmp).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "git_child.h"
#include "base/safe_fs.h"
#include "index/driver/build_driver.h"

extern char** environ;

namespace tembic {
namespace {

std::string bench_tree() {
  if (const char* p = std::getenv("TEMBIC_BENCH_TREE")) return p;
  return "/work/cache/bench-inputs/b1-tree";
}

std::string scratch(const std::string& name) {
  const char* base = std::getenv("TEMBIC_BENCH_SCRATCH");
  return path_join(base ? base : "/tmp", name);
}

double peak_rss_mib(int who) {
  struct rusage u {};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // KiB on Linux
}

void BM_CtagsR(benchmark::State& state) {
  const std::string tags = scratch("tembic-bench-tags");
  const std::string tree = bench_tree();
  for (auto _ : state) {
    const char* argv[] = {"ctags", "-R", "-f", tags.c_str(), tree.c_str(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "ctags", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("ctags could not be started (apt-get install universal-ctags)");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("ctags -R failed");
      return;
    }
  }
  (void)remove_file_no_follow(tags);
  // Runs before any build: a spawned child starts out sharing this process's
  // memory, so its high-water mark is only its own while this one is small.
  state.counters["peak_rss_MiB"] = peak_rss_mib(RUSAGE_CHILDREN);
}
BENCHMARK(BM_CtagsR)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FullBuild(benchmark::State& state) {
  const std::string out = scratch("tembic-bench-full");
  uint64_t files = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)remove_tree_no_follow(out);
    state.ResumeTiming();
    auto r = run_build(bench_tree(), out);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    files = r->indexed + r->skipped;
    state.counters["nodes"] = static_cast<double>(r->nodes);
  }
  (void)remove_tree_no_follow(out);
  state.counters["files"] = static_cast<double>(files);
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_MiB"] = peak_rss_mib(RUSAGE_SELF);
}
BENCHMARK(BM_FullBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_UnchangedRebuild(benchmark::State& state) {
  const std::string out = scratch("tembic-bench-unchanged");
  (void)remove_tree_no_follow(out);
  auto first = run_build(bench_tree(), out);
  if (!first) {
    state.SkipWithError(first.error().message.c_str());
    return;
  }
  ::sleep(2);  // out of the racy window of the manifest just written
  for (auto _ : state) {
    auto r = run_build(bench_tree(), out);
    if (!r || !r->reused) {
      state.SkipWithError(r ? "the rebuild did not reuse the index" : r.error().message.c_str());
      return;
    }
  }
  (void)remove_tree_no_follow(out);
}
BENCHMARK(BM_UnchangedRebuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_GitStatus(benchmark::State& state) {
  const char* home = std::getenv("HOME");
  for (auto _ : state) {
    auto out = run_git({"-C", bench_tree(), "status", "--porcelain"}, home ? home : "/root");
    if (!out || out->exit_code != 0) {
      state.SkipWithError("git status failed (is the tree a git repository?)");
      return;
    }
  }
}
BENCHMARK(BM_GitStatus)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
}  // namespace tembic

BENCHMARK_MAIN();
