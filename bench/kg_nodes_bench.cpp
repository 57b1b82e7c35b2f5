// Node store reads and the seal at one million nodes.
//
// The graph is made from a real source tree (TEMBIC_BENCH_TREE, by default
// /usr/include): every file becomes a File node and every identifier written
// right before "(" a Function node whose signature is its line, until the
// graph holds 1,000,000 nodes (the tree is walked again under a new prefix
// when it runs out). Reported: node_row ns/op over random ids, name lookups
// with and without names.idx, and seal time with the process's peak memory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/safe_fs.h"
#include "kg/graph_seal.h"
#include "kg/graph_writer.h"
#include "kg/name_index.h"
#include "kg/node_access.h"

namespace tembic {
namespace {

// Reads a source tree once per process and times work on the graph made from it. The shared
// fixture keeps the per-file outlines, feeds them to a GraphWriter until it holds kNodes nodes,
// seals that and writes a name index to a temporary directory. The read benchmarks query this one
// sealed graph, while the seal benchmark builds a new writer from the kept outlines for each
// iteration, because sealing consumes the writer.
constexpr uint64_t kNodes = 1000000;

struct SourceFile {
  std::string path;
  std::vector<OutlineItem> items;
};

std::vector<SourceFile> outline_of_tree() {
  namespace fs = std::filesystem;
  const char* env = std::getenv("TEMBIC_BENCH_TREE");
  fs::path root = env ? env : "/usr/include";
  std::vector<SourceFile> files;
  std::error_code ec;
  // The error_code overloads keep the walk from throwing; a root that cannot be opened gives the
  // end iterator at once and so an empty list.
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec || !it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string line;
    SourceFile f;
    f.path = it->path().string();
    uint64_t at = 0;
    // The limit is tested once per line, so the last line read can carry a file past 2000 items.
    while (std::getline(in, line) && f.items.size() < 2000) {
      // Scans left from each parenthesis: in "int foo(void)" the one at 7 moves b back to 4, which
      // gives "foo". Index 0 is skipped because nothing can stand before it.
      for (size_t i = 1; i < line.size(); ++i) {
        if (line[i] != '(') continue;
        size_t b = i;
        while (b > 0 && (std::isalnum(static_cast<unsigned char>(line[b - 1])) || line[b - 1] == '_')) --b;
        if (b == i || std::isdigit(static_cast<unsigned char>(line[b]))) continue;
        OutlineItem item;
        item.entry.name = line.substr(b, i - b);
        item.entry.signature = line.substr(0, 120);
        item.entry.symbol_type = SymbolKind::Function;
        item.entry.start_byte = at + b;
        item.entry.end_byte = at + line.size();
        f.items.push_back(std::move(item));
      }
      // getline drops the newline, so the extra 1 keeps the byte offsets of later lines in step
      // with the file.
      at += line.size() + 1;
    }
    files.push_back(std::move(f));
  }
  return files;
}

GraphWriter build_writer(const std::vector<SourceFile>& files, std::vector<std::string>& names) {
  GraphWriter w;
  for (int round = 0; w.node_count() < kNodes && !files.empty(); ++round) {
    for (const SourceFile& f : files) {
      if (w.node_count() >= kNodes) break;
      // One slot is held back for the File node: at 999,990 nodes room is 9, and 9 items plus the
      // file reach 1,000,000. The check above keeps the subtraction from wrapping.
      size_t room = kNodes - w.node_count() - 1;
      std::span<const OutlineItem> items(f.items.data(), std::min(room, f.items.size()));
      w.clear_identity_index();
      // The round number gives a file read again a path of its own, such as "0/usr/include/a.h"
      // and then "1/usr/include/a.h".
      std::string path = std::to_string(round);
      path.append(f.path);
      auto rows = compute_canonical_ids(w, path, items);
      if (!rows) std::abort();
      if (round == 0 && names.size() < 1000 && !items.empty()) names.push_back(items[0].entry.name);
      // A call from each definition to the next keeps the edge count realistic.
      for (size_t i = 2; i < rows->size(); ++i)
        writer_push_edge(w, static_cast<uint32_t>((*rows)[i - 1].node), static_cast<uint32_t>((*rows)[i].node), 1);
    }
  }
  return w;
}

// VmHWM is the high-water mark of the whole process, in kB, so it does not drop when memory is
// freed. Returns 0 if the line is not found.
uint64_t peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

struct Fixture {
  std::vector<SourceFile> files;
  std::vector<std::string> names;
  KnowledgeGraph graph;
  std::string dir;
  Fixture() {
    files = outline_of_tree();
    GraphWriter w = build_writer(files, names);
    graph = std::move(*seal_graph(std::move(w)));
    char tmpl[] = "/tmp/tembic-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    if (!build_names_index(graph, dir)) std::abort();
  }
  ~Fixture() { (void)remove_tree_no_follow(dir); }
};

// Built on the first call and shared by the benchmarks, which call it before their timed loops so
// that the setup is not measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_NodeRow(benchmark::State& state) {
  const KnowledgeGraph& g = fixture().graph;
  std::mt19937_64 rng(7);
  // Ids are drawn before timing so the generator's cost stays out, and the fixed seed repeats the
  // same sequence. The size must stay a power of two, since the loop wraps its index with a mask.
  std::vector<uint64_t> ids(1 << 16);
  for (auto& id : ids) id = rng() % g.node_count;
  size_t i = 0;
  for (auto _ : state) {
    auto r = node_row(g, ids[i++ & (ids.size() - 1)]);
    benchmark::DoNotOptimize(r);
  }
  state.counters["nodes"] = static_cast<double>(g.node_count);
}
BENCHMARK(BM_NodeRow);

// The same reads in id order: the cost without cache misses.
void BM_NodeRowSequential(benchmark::State& state) {
  const KnowledgeGraph& g = fixture().graph;
  uint64_t id = 0;
  for (auto _ : state) {
    auto r = node_row(g, id);
    benchmark::DoNotOptimize(r);
    if (++id == g.node_count) id = 0;
  }
}
BENCHMARK(BM_NodeRowSequential);

void BM_FindByName(benchmark::State& state) {
  Fixture& f = fixture();
  KnowledgeGraph& g = f.graph;
  const bool indexed = state.range(0) == 1;
  // The argument picks the lookup path: 1 loads the index from the fixture's directory, 0 leaves
  // the graph without one so that the lookup scans.
  g.names = indexed ? read_names_index(f.dir, g.node_count) : std::nullopt;
  if (indexed && !g.names) state.SkipWithError("names.idx did not load");
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    auto ids = find_nodes_by_name(g, f.names[i++ % f.names.size()]);
    hits += ids.size();
    benchmark::DoNotOptimize(ids);
  }
  state.SetLabel(indexed ? "names.idx" : "scan");
  state.counters["hits/op"] = benchmark::Counter(static_cast<double>(hits), benchmark::Counter::kAvgIterations);
  // The graph is shared, so the index is dropped again for whichever benchmark runs next.
  g.names.reset();
}
BENCHMARK(BM_FindByName)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_Seal(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> unused;
    GraphWriter w = build_writer(f.files, unused);
    // Taken after the writer is built, so a rise from this value to the later peak is memory that
    // sealing needed beyond all earlier use.
    uint64_t before = peak_rss_kib();
    state.ResumeTiming();
    auto g = seal_graph(std::move(w));
    benchmark::DoNotOptimize(g);
    state.PauseTiming();
    state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
    state.counters["rss_before_MiB"] = static_cast<double>(before) / 1024.0;
    // Adds the first slab and heap to twice the forward edge arrays, at 8 bytes per offset and 6
    // per target; 1,000,000 edges thus add 12,000,000 bytes for targets.
    uint64_t bytes = g->slabs[0].backing.size() + g->heaps[0].size() +
                     2 * (g->forward.offsets.size() * 8 + g->forward.targets.size() * 6);
    state.counters["graph_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
    state.counters["edges"] = static_cast<double>(g->forward.targets.size());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Seal)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tembic

BENCHMARK_MAIN();
