// Co-change mining at 2,000 commits: the whole miner (git queries, the log
// command on its reader thread, counting, selection, cache write) without a
// cache, the same with a matching cache (no log command), and the counting
// of the history text alone.
//
// The repository is made once in TEMBIC_BENCH_SCRATCH (default
// /work/cache/bench-inputs/b2-cochange): its files are the real paths of
// TEMBIC_BENCH_TREE (default /work/cache/bench-inputs/b1-tree, a `cargo
// vendor` of a few big crates), and its 2,000 commits each change 1 to 12
// files of one crate directory, picked by a fixed pseudo-random sequence,
// written with `git fast-import`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/child_process.h"
#include "index/cochange/cochange.h"

// Times co-change mining against one prepared git repository, made on first use from the paths of
// a source tree and found on disk by later runs. The fresh benchmark deletes the cache before each
// pass, the cached one fills it first and stops if a pass would not use it, and the last feeds
// captured log text straight to the counter. A set-up failure is kept as text in the shared
// repository record, and each benchmark checks it and skips instead of measuring.
extern char** environ;

namespace tembic {
namespace {

namespace fs = std::filesystem;

constexpr int kCommits = 2000;

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Runs git with `args`, its standard input from `stdin_path` (or the null
// device); true on exit status 0.
bool git_with_input(const std::vector<std::string>& args, const std::string& stdin_path) {
  auto git = find_program_on_path("git");
  if (!git) return false;
  // The strings are all in place before pointers to them are taken, since a growing vector would
  // move them and leave argv dangling.
  std::vector<std::string> store{"git"};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, git->c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  // A signal can interrupt the wait with EINTR, so it is retried; otherwise the status would be
  // read before the child has ended.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct BenchRepo {
  std::string root;
  std::string cache;
  std::vector<ManifestEntry> entries;
  std::string error;
};

// The real paths of the tree, grouped by crate directory.
std::map<std::string, std::vector<std::string>> crate_files(const std::string& tree) {
  std::map<std::string, std::vector<std::string>> by_crate;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(tree, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec)) continue;
    std::string rel = fs::relative(it->path(), tree, ec).generic_string();
    // A path with a newline would break the import stream, where each file command ends with its
    // line.
    if (ec || rel.empty() || rel.starts_with(".git/") || rel.find('\n') != std::string::npos) continue;
    // The search starts at 7, just past "vendor/": vendor/abc/src/x.rs is cut at 10 and grouped
    // under vendor/abc, while src/main.rs goes under src. Without a further slash the cut is npos,
    // so the whole path becomes its own group.
    size_t cut = rel.starts_with("vendor/") ? rel.find('/', 7) : rel.find('/');
    by_crate[rel.substr(0, cut)].push_back(rel);
  }
  // Directory iteration has no set order and the commits pick files by index, so sorting is what
  // lets the same seed give the same history.
  for (auto& [_, files] : by_crate) std::sort(files.begin(), files.end());
  return by_crate;
}

const BenchRepo& bench_repo() {
  static BenchRepo repo = [] {
    BenchRepo r;
    std::string scratch = env_or("TEMBIC_BENCH_SCRATCH", "/work/cache/bench-inputs/b2-cochange");
    r.root = scratch + "/repo";
    r.cache = scratch + "/cochange.cache";
    auto by_crate = crate_files(env_or("TEMBIC_BENCH_TREE", "/work/cache/bench-inputs/b1-tree"));
    if (by_crate.empty()) {
      r.error = "no files in TEMBIC_BENCH_TREE";
      return r;
    }
    std::vector<std::string> all;
    for (auto& [_, files] : by_crate) all.insert(all.end(), files.begin(), files.end());
    std::sort(all.begin(), all.end());
    for (auto& p : all) r.entries.push_back(ManifestEntry{r.root + "/" + p, 1, 1});

    if (!fs::exists(r.root + "/.git")) {
      fs::create_directories(r.root);
      if (!git_with_input({"init", "-q", r.root}, "")) {
        r.error = "git init failed";
        return r;
      }
      std::vector<const std::vector<std::string>*> crates;
      for (auto& [_, files] : by_crate) crates.push_back(&files);
      std::mt19937_64 rng(29);
      std::string stream_path = scratch + "/history.fi";
      std::ofstream fi(stream_path, std::ios::binary);
      for (int c = 0; c < kCommits; ++c) {
        const auto& files = *crates[rng() % crates.size()];
        size_t n = 1 + rng() % 12;
        size_t start = rng() % files.size();
        // No parent is named: fast-import takes the branch's current tip, so the commits form one
        // line, a minute apart.
        fi << "commit refs/heads/main\ncommitter b <b@example.invalid> " << 1700000000 + c * 60 << " +0000\n";
        std::string msg = "change " + std::to_string(c);
        fi << "data " << msg.size() << "\n" << msg << "\n";
        for (size_t k = 0; k < n; ++k) {
          // Steps of three wrap round the group: with 5 files, start 4 and n 3 the picks are 4, 2
          // and 0. Picks can repeat, so a group of 6 files never has more than two distinct files
          // changed in one commit, however large n is.
          const std::string& path = files[(start + k * 3) % files.size()];
          // The commit number makes the content new each time; unchanged content would leave the
          // file out of the commit's list of names.
          std::string body = path + " at " + std::to_string(c) + "\n";
          fi << "M 100644 inline " << path << "\ndata " << body.size() << "\n" << body << "\n";
        }
      }
      // Closing flushes the buffered tail before git opens the file.
      fi.close();
      // fast-import fills only the object store and the branch, so the checkout is what puts the
      // files in the work tree.
      if (!git_with_input({"-C", r.root, "fast-import", "--quiet"}, stream_path) ||
          !git_with_input({"-C", r.root, "checkout", "-q", "-f", "main"}, "")) {
        r.error = "git fast-import failed";
        return r;
      }
    }
    return r;
  }();
  return repo;
}

void BM_CochangeFresh(benchmark::State& state) {
  const BenchRepo& repo = bench_repo();
  if (!repo.error.empty()) {
    state.SkipWithError(repo.error.c_str());
    return;
  }
  size_t pairs = 0;
  for (auto _ : state) {
    std::remove(repo.cache.c_str());
    auto outcome = mine_cochange(read_git_log(repo.root, repo.cache), repo.root, repo.entries);
    if (outcome.note) {
      state.SkipWithError(outcome.note->c_str());
      return;
    }
    pairs = outcome.pairs.size();
  }
  state.counters["pairs"] = static_cast<double>(pairs);
}
// Wall time, because part of the work is in git processes and a reader thread, which the benchmark
// thread's processor time leaves out.
BENCHMARK(BM_CochangeFresh)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CochangeCached(benchmark::State& state) {
  const BenchRepo& repo = bench_repo();
  if (!repo.error.empty()) {
    state.SkipWithError(repo.error.c_str());
    return;
  }
  (void)mine_cochange(read_git_log(repo.root, repo.cache), repo.root, repo.entries);  // writes the cache
  size_t pairs = 0;
  for (auto _ : state) {
    auto job = read_git_log(repo.root, repo.cache);
    if (job.form() != CochangeJob::Form::Cached) {
      state.SkipWithError("the cache was not used");
      return;
    }
    pairs = mine_cochange(std::move(job), repo.root, repo.entries).pairs.size();
  }
  state.counters["pairs"] = static_cast<double>(pairs);
}
BENCHMARK(BM_CochangeCached)->Unit(benchmark::kMillisecond)->UseRealTime();

// Counting alone, on the history text the log command prints.
void BM_CountLogPairs(benchmark::State& state) {
  const BenchRepo& repo = bench_repo();
  if (!repo.error.empty()) {
    state.SkipWithError(repo.error.c_str());
    return;
  }
  // Run once, outside the timed loop. The %x01 format prints a byte of value 1 ahead of each
  // commit's names, which marks where a commit begins.
  auto log = run_child("git", {"-C", repo.root, "log", "--name-only", "--no-merges", "--format=%x01", "-n", "2000"});
  if (!log || log->status != 0) {
    state.SkipWithError("git log failed");
    return;
  }
  for (auto _ : state) {
    auto counted = count_log_pairs(log->out, 2000);
    benchmark::DoNotOptimize(counted);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log->out.size()));
}
BENCHMARK(BM_CountLogPairs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tembic

BENCHMARK_MAIN();
