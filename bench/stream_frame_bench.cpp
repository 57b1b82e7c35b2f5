// Streaming pipeline frame throughput (files/s, MB/s) by worker count, with
// per-file work that reads and hashes each file of a large real tree (the
// tree of manifest_scan_bench: TEMBIC_BENCH_TREE). It measures admission,
// routing, committers and the absorber around real file reads; extraction
// itself is not part of it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/xxh3.h"
#include "ingest/pipeline/manifest_scan.h"
#include "ingest/pipeline/stream_frame.h"

namespace tembic {
namespace {

// An unset variable takes the default path; one set to the empty string is returned as it is.
std::string bench_tree() {
  if (const char* p = std::getenv("TEMBIC_BENCH_TREE")) return p;
  return "/work/cache/bench-inputs/b1-tree";
}

// Keeps one hash per file in a writer's `nodes`, and for each hash a row holding its index there.
// Indices are local to their writer until merge and append_rows shift them.
struct HashPolicy {
  struct Writer {
    std::vector<uint64_t> nodes;
  };
  using Rows = std::vector<uint64_t>;
  struct Scratch {
    std::string buf;
  };
  Writer new_file_writer() { return {}; }
  Result<Writer> new_main_writer(bool) { return Writer{}; }
  Result<FileOutcome> process_file(const ManifestEntry& e, Scratch& s, Writer& w, Rows& rows) {
    int fd = open(e.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FileOutcome::Nothing;
    s.buf.resize(e.size);
    size_t got = 0;
    // read may return fewer bytes than asked, so this repeats until e.size bytes are in; end of
    // file or an error stops it early, and just the `got` bytes are hashed.
    while (got < e.size) {
      ssize_t n = read(fd, s.buf.data() + got, e.size - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(fd);
    rows.push_back(w.nodes.size());
    w.nodes.push_back(xxh3_64({s.buf.data(), got}));
    return FileOutcome::Fresh;
  }
  // Returns the size before the append: merging 2 nodes into 5 gives base 5, and append_rows then
  // turns rows 0 and 1 into 5 and 6.
  uint64_t merge(Writer& into, Writer& from) {
    uint64_t base = into.nodes.size();
    into.nodes.insert(into.nodes.end(), from.nodes.begin(), from.nodes.end());
    return base;
  }
  void recycle(Writer& w) { w.nodes.clear(); }
  void append_rows(Rows& into, Rows&& from, uint64_t base) {
    for (uint64_t r : from) into.push_back(r + base);
  }
  Status<> write_rows(Rows&& rows, uint64_t) {
    written += rows.size();
    return Unit{};
  }
  Status<> finish_main(Writer&) { return Unit{}; }
  uint64_t written = 0;
};

// Scanned once, on the first call and outside the timed loop; a failed scan gives an empty
// manifest, which makes BM_StreamFrame skip.
const Manifest& tree_manifest() {
  static Manifest m = [] {
    auto r = scan_manifest_parallel(bench_tree(), [](QzLang) { return false; });
    return r ? std::move(*r) : Manifest{};
  }();
  return m;
}

void BM_StreamFrame(benchmark::State& state) {
  const Manifest& m = tree_manifest();
  if (m.entries.empty()) {
    state.SkipWithError("no files in the bench tree");
    return;
  }
  uint64_t bytes = 0;
  for (const auto& e : m.entries) bytes += e.size;
  StreamConfig config{static_cast<uint64_t>(state.range(0)), 64, 256ull << 20};
  uint64_t peak = 0;
  for (auto _ : state) {
    HashPolicy p;
    auto out = run_stream_frame(p, std::span<const ManifestEntry>(m.entries), config);
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      return;
    }
    peak = out->peak_budget;
    benchmark::DoNotOptimize(out->main.nodes.data());
  }
  // Multiplied by the iteration count and divided by the elapsed time: 1000 files over 10
  // iterations in 2 s give 5000 files/s.
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(m.entries.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["peak_budget_MiB"] = static_cast<double>(peak) / (1 << 20);
}
// Wall time is used because the calling thread's CPU time would miss what other threads do.
BENCHMARK(BM_StreamFrame)->Arg(1)->Arg(2)->Arg(4)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tembic

BENCHMARK_MAIN();
