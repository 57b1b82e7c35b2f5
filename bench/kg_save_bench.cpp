// Saving the knowledge-graph families of a one-million-node graph, and
// saving them again with the first generation as the prior one: time per
// family, and bytes written against hard links made on the re-save.
//
// The graph comes from a real source tree as in kg_nodes_bench
// (TEMBIC_BENCH_TREE, default /usr/include), its files in bucket-major order;
// one evidence row per call edge feeds the evidence and usage families.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/safe_fs.h"
#include "base/xxh3.h"
#include "kg/edge_store.h"
#include "kg/evidence.h"
#include "kg/graph_seal.h"
#include "kg/name_index.h"
#include "kg/node_access.h"
#include "kg/node_store.h"
#include "kg/store_conventions.h"

namespace tembic {
namespace {

// Builds one graph with matching evidence records, then times saving it family by family into an
// empty directory, either from nothing or with an earlier save as the prior generation. The
// fixture outlines the tree, sorts the files by bucket, pushes nodes, edges and evidence together,
// seals the graph and derives the bucket map that the savers share. Each iteration makes its own
// pair of directories, so no output carries over between iterations.
constexpr uint64_t kNodes = 1000000;

struct SourceFile {
  std::string path;
  std::vector<OutlineItem> items;
};

std::vector<SourceFile> outline_of_tree() {
  namespace fs = std::filesystem;
  const char* env = std::getenv("TEMBIC_BENCH_TREE");
  std::vector<SourceFile> files;
  std::error_code ec;
  uint64_t nodes = 0;
  // Walks the tree again under a new round number until there are enough nodes, at most 64 times.
  for (int round = 0; nodes < kNodes && round < 64; ++round) {
    size_t before = files.size();
    for (auto it = fs::recursive_directory_iterator(env ? env : "/usr/include",
                                                    fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator() && nodes < kNodes; it.increment(ec)) {
      if (ec || !it->is_regular_file(ec)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::string line;
      SourceFile f;
      // The "/src/" root must match the one the fixture strips for bucket keys and passes to the
      // bucket map; the round number keeps repeated files apart.
      f.path = "/src/" + std::to_string(round) + it->path().string();
      // The node budget counts this file's items plus 1 for the file itself. It is tested per
      // line, so a line with several matches can carry the total slightly past kNodes.
      while (std::getline(in, line) && f.items.size() < 2000 && nodes + f.items.size() + 1 < kNodes) {
        for (size_t i = 1; i < line.size(); ++i) {
          if (line[i] != '(') continue;
          size_t b = i;
          while (b > 0 && (std::isalnum(static_cast<unsigned char>(line[b - 1])) || line[b - 1] == '_')) --b;
          if (b == i || std::isdigit(static_cast<unsigned char>(line[b]))) continue;
          OutlineItem item;
          item.entry.name = line.substr(b, i - b);
          item.entry.signature = line.substr(0, 120);
          item.entry.symbol_type = SymbolKind::Function;
          f.items.push_back(std::move(item));
        }
      }
      nodes += 1 + f.items.size();
      files.push_back(std::move(f));
    }
    // A round that finds no files would find none the next time either, so an empty or unreadable
    // tree ends here.
    if (files.size() == before) break;
  }
  return files;
}

struct Fixture {
  KnowledgeGraph graph;
  std::shared_ptr<const BucketMap> map;
  // One record per pushed edge, in the order the edges were pushed.
  std::vector<EvidenceRecord> evidence;
  Fixture() {
    auto files = outline_of_tree();
    const uint32_t B = bucket_count_for_files(files.size());
    // Uses the path relative to "/src" and the bucket count for this number of files; the map made
    // below is asked for with the same root and count, so the two have to change together.
    auto bucket = [&](const SourceFile& f) { return bucket_of(file_key(tree_relative_path(f.path, "/src")), B); };
    // The stable sort keeps files of one bucket in the order the walk found them.
    std::stable_sort(files.begin(), files.end(), [&](const auto& a, const auto& b) { return bucket(a) < bucket(b); });
    GraphWriter w;
    for (const auto& f : files) {
      w.clear_identity_index();
      auto rows = compute_canonical_ids(w, f.path, f.items);
      // Starts at 2 so that row 0, the file's own, is never an end of a call; a file with fewer
      // than two definitions adds no edge.
      for (size_t i = 2; i < rows->size(); ++i) {
        auto s = static_cast<uint32_t>((*rows)[i - 1].node), t = static_cast<uint32_t>((*rows)[i].node);
        writer_push_edge(w, s, t, make_edge_kind(EdgeRelation::Calls, 90));
        EvidenceRecord e;
        e.from = s;
        e.to = t;
        e.relation = 1;
        e.grade = 90;
        // Rows run one ahead of items because of the file's row, so items[i - 1] is the definition
        // at row i, the target of the call. Only the low 32 bits of the hash are kept.
        e.name_hash = static_cast<uint32_t>(xxh3_64(f.items[i - 1].entry.name));
        evidence.push_back(e);
      }
    }
    graph = std::move(*seal_graph(std::move(w)));
    map = *bucket_map_for_save(graph, BucketSaveRequest{"/src", files.size()});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Bytes in files that are not shared with another generation, and the count of shared ones.
std::pair<uint64_t, uint64_t> written_and_linked(const std::string& dir) {
  uint64_t bytes = 0, links = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A file hard-linked from the prior generation has a link count of at least 2, while a newly
    // written one has 1. Only the latter adds its bytes.
    if (st.st_nlink > 1) ++links;
    else bytes += static_cast<uint64_t>(st.st_size);
  }
  return {bytes, links};
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_SaveFamilies(benchmark::State& state) {
  Fixture& f = fixture();
  const bool resave = state.range(0) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    char a[] = "/tmp/tembic-save-XXXXXX";
    char b[] = "/tmp/tembic-save-XXXXXX";
    std::string prior = ::mkdtemp(a), gen = ::mkdtemp(b);
    // Stays empty for a full save. For a re-save it names a directory that is filled with the same
    // graph and evidence while the timer is paused.
    std::optional<std::string> prev;
    if (resave) {
      auto first = save_edge_store(f.graph, prior, *f.map, std::nullopt);
      if (!first.edges || !first.nodes || !first.names) std::abort();
      if (!save_evidence(prior, f.evidence, f.map.get(), std::nullopt)) std::abort();
      prev = prior;
    }
    state.ResumeTiming();
    auto t = std::chrono::steady_clock::now();
    auto nodes = save_nodes(f.graph, gen, *f.map, prev);
    // Counters are assigned, not summed, so the report shows the last iteration's seconds, while
    // the benchmark's own time covers all four steps.
    state.counters["nodes_s"] = seconds_since(t);
    t = std::chrono::steady_clock::now();
    auto names = build_names_index(f.graph, gen);
    state.counters["names_s"] = seconds_since(t);
    t = std::chrono::steady_clock::now();
    auto all = save_edge_store(f.graph, gen, *f.map, prev);  // edges, with nodes and names again beside it
    state.counters["edges_with_savers_s"] = seconds_since(t);
    t = std::chrono::steady_clock::now();
    auto ev = save_evidence(gen, f.evidence, f.map.get(), prev);
    state.counters["evidence_usage_s"] = seconds_since(t);
    state.PauseTiming();
    if (!nodes || !names || !all.edges || !ev) state.SkipWithError("save failed");
    // Must come before the prior directory is removed: deleting it would lower the link counts to
    // 1, and shared files would then count as written.
    auto [bytes, links] = written_and_linked(gen);
    state.counters["MiB_written"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
    state.counters["links"] = static_cast<double>(links);
    (void)remove_tree_no_follow(prior);
    (void)remove_tree_no_follow(gen);
    state.ResumeTiming();
  }
  state.SetLabel(resave ? "re-save of unchanged content" : "full save");
  state.counters["nodes"] = static_cast<double>(f.graph.node_count);
}
// Argument 0 is the full save and 1 the re-save. The iteration count is fixed, which bounds the
// untimed work of preparing a prior generation for each pass.
BENCHMARK(BM_SaveFamilies)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace tembic

BENCHMARK_MAIN();
