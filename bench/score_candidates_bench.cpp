// Channel scoring on real trees of about 10k, 100k and 1M nodes, with and
// without postings: each channel alone (name, graph, vector, BM25), the
// common directory prefix, and the whole `score_candidates` call, for a few
// queries at the pool of k = 10 (50). The vector channel has no vector index
// here, so it embeds every node on each query: after the runs a table gives
// the exhaustive scan's ns per node and its share of a whole query.
//
// Trees (built once into `TEMBIC_BENCH_SCRATCH`, default /work/cache/q3-fusion,
// when no index is there yet): the `ssl` folder of the OpenSSL sources vendored
// in /work/cache/trees/c-vendor, all of c-vendor, and cargo-vendor, whose index
// `TEMBIC_BENCH_INDEX` (default /work/cache/v1-kernels/cargo-vendor-index) is
// read only. Postings are made in memory from every node's name, signature
// and file name.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/identifier_tokens.h"
#include "index/driver/build_driver.h"
#include "index/generation/generation.h"
#include "index/search/bm25_channel.h"
#include "index/search/candidate_pool.h"
#include "index/search/graph_channel.h"
#include "index/search/name_channel.h"
#include "index/search/score_candidates.h"
#include "index/search/searcher.h"
#include "index/search/vector_channel.h"
#include "kg/directory_prefix.h"
#include "kg/node_access.h"

namespace tembic {
namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

struct BenchTree {
  const char* label;
  std::string tree;
  std::string index;
};

std::vector<BenchTree> bench_trees() {
  const std::string scratch = env_or("TEMBIC_BENCH_SCRATCH", "/work/cache/q3-fusion");
  return {
      {"ssl", "/work/cache/trees/c-vendor/vendor/openssl-src/openssl/ssl", scratch + "/ssl-index"},
      {"c-vendor", "/work/cache/trees/c-vendor", scratch + "/c-vendor-index"},
      {"cargo-vendor", "/work/cache/trees/cargo-vendor",
       env_or("TEMBIC_BENCH_INDEX", "/work/cache/v1-kernels/cargo-vendor-index")},
  };
}

// The postings the warm-up step would write: per node the identifier tokens
// of its name, signature and file name.
Postings postings_of(const KnowledgeGraph& g) {
  std::map<std::string, std::vector<std::pair<uint32_t, uint8_t>>> lists;
  Postings p;
  std::vector<uint8_t> doc_lengths(g.node_count, 0), records;
  uint64_t total = 0;
  for (uint64_t id = 0; id < g.node_count; ++id) {
    const auto row = node_row(g, id);
    if (!row) continue;
    std::map<std::string, uint64_t> tf;
    uint64_t length = 0;
    const std::string_view file = row->path.substr(row->path.rfind('/') + 1);
    for (const std::string_view text : {row->name, row->signature, file})
      for (std::string& t : identifier_tokens(text)) {
        ++tf[std::move(t)];
        ++length;
      }
    if (length == 0) continue;
    doc_lengths[id] = static_cast<uint8_t>(std::min<uint64_t>(length, 255));
    total += doc_lengths[id];
    ++p.doc_count;
    for (const auto& [term, n] : tf)
      lists[term].emplace_back(static_cast<uint32_t>(id), static_cast<uint8_t>(std::min<uint64_t>(n, 255)));
  }
  p.avg_doc_len = p.doc_count == 0 ? 0.0f : static_cast<float>(static_cast<double>(total) / p.doc_count);
  uint64_t next = 0;
  for (const auto& [term, list] : lists) {
    p.terms[term] = TermRange{next, list.size()};
    for (const auto& [node, n] : list) {
      for (int b = 0; b < 4; ++b) records.push_back(static_cast<uint8_t>(node >> (8 * b)));
      records.push_back(n);
    }
    next += list.size();
  }
  // One buffer holds both tables, as a mapped file would.
  const size_t table_len = doc_lengths.size();
  doc_lengths.insert(doc_lengths.end(), records.begin(), records.end());
  p.file = SharedBytes::owned(std::move(doc_lengths));
  p.doc_lengths = p.file.bytes().first(table_len);
  p.records = p.file.bytes().subspan(table_len);
  return p;
}

struct Corpus {
  std::shared_ptr<const Searcher> plain;  // as opened: no postings
  std::shared_ptr<Searcher> with_postings;
  std::string prefix;
};

const Corpus* corpus(size_t which) {
  static std::map<size_t, std::unique_ptr<Corpus>> cache;
  auto& slot = cache[which];
  if (slot) return slot.get();
  const BenchTree t = bench_trees().at(which);
  if (current_generation_dir(t.index) == t.index) {
    std::fprintf(stderr, "building %s into %s\n", t.tree.c_str(), t.index.c_str());
    if (auto built = run_build(t.tree, t.index); !built) {
      std::fprintf(stderr, "build failed: %s\n", built.error().message.c_str());
      return nullptr;
    }
  }
  const std::string gen = current_generation_dir(t.index);
  auto plain = load_search_index(gen, t.index);
  auto other = load_search_index(gen, t.index);
  if (!plain || !other) return nullptr;
  auto c = std::make_unique<Corpus>();
  c->plain = std::move(*plain);
  // A second opening of the same generation that gets postings: the
  // Searcher is not shared with anything else yet.
  c->with_postings = std::const_pointer_cast<Searcher>(std::move(*other));
  c->with_postings->postings = postings_of(c->with_postings->graph);
  c->prefix = common_directory_prefix(c->plain->graph);
  std::fprintf(stderr, "%s: %llu nodes\n", t.label, static_cast<unsigned long long>(c->plain->graph.node_count));
  slot = std::move(c);
  return slot.get();
}

const std::vector<std::string>& queries() {
  static const std::vector<std::string> q = {"parse config", "read file", "new", "hash map", "write_all"};
  return q;
}

constexpr uint64_t kPool = candidate_pool(10);

enum Step { kName, kGraph, kVector, kBm25, kPrefix, kWhole };

void BM_score(benchmark::State& state) {
  const size_t tree = static_cast<size_t>(state.range(0));
  const bool postings = state.range(1) != 0;
  const Step step = static_cast<Step>(state.range(2));
  const Corpus* c = corpus(tree);
  if (!c) {
    state.SkipWithError("no generation");
    return;
  }
  const Searcher& s = postings ? *c->with_postings : *c->plain;
  const ResolvedFilter none;
  std::vector<std::vector<std::string>> tokens;
  std::vector<std::vector<uint64_t>> names;
  for (const std::string& q : queries()) {
    tokens.push_back(identifier_tokens(q));
    names.push_back(name_channel(s, q, tokens.back(), kPool, none));
  }
  uint64_t listed = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < queries().size(); ++i) {
      const std::string& q = queries()[i];
      switch (step) {
        case kName: listed += name_channel(s, q, tokens[i], kPool, none).size(); break;
        case kGraph: listed += graph_channel(s, names[i]).size(); break;
        case kVector: {
          auto hits = vector_channel(s, q, kPool, none, std::nullopt);
          listed += hits ? hits->size() : 0;
          break;
        }
        case kBm25: listed += bm25_channel(s, tokens[i], kPool, none).size(); break;
        case kPrefix: listed += common_directory_prefix(s.graph).size(); break;
        case kWhole: {
          auto lists = score_candidates(s, q, kPool, SearchFilter{}, true, std::nullopt, std::nullopt);
          listed += lists ? lists->vector_ids.size() : 0;
          break;
        }
      }
    }
  }
  benchmark::DoNotOptimize(listed);
  state.counters["nodes"] = static_cast<double>(s.graph.node_count);
  state.counters["queries"] = static_cast<double>(queries().size());
}

void score_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"tree", "postings", "step"});
  for (const int tree : {0, 1, 2})
    for (const int postings : {0, 1})
      for (const int step : {kName, kGraph, kVector, kBm25, kPrefix, kWhole}) b->Args({tree, postings, step});
}

BENCHMARK(BM_score)->Apply(score_args)->Unit(benchmark::kMillisecond)->Iterations(2);

const char* step_name(int step) {
  static const char* const names[] = {"name", "graph", "vector", "bm25", "prefix", "whole"};
  return names[step];
}

// The console output, then per tree and postings: ms per query of each step,
// the vector channel's ns per node, and its share of the whole query.
class ShareReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      const auto& args = r.run_name.args;  // "tree:T/postings:P/step:S"
      int tree = 0, postings = 0, step = 0;
      if (std::sscanf(args.c_str(), "tree:%d/postings:%d/step:%d", &tree, &postings, &step) != 3) continue;
      const double queries = r.counters.at("queries").value;
      Cell& cell = cells_[{tree, postings}];
      cell.nodes = r.counters.at("nodes").value;
      cell.ms[step] = 1e3 * r.real_accumulated_time / static_cast<double>(r.iterations) / queries;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nms per query (pool 50)\n%-14s %-8s %9s", "tree", "postings", "nodes");
    for (int s = kName; s <= kWhole; ++s) std::printf(" %8s", step_name(s));
    std::printf(" %12s %7s\n", "vector ns/node", "share");
    for (const auto& [key, cell] : cells_) {
      std::printf("%-14s %-8s %9.0f", bench_trees()[static_cast<size_t>(key.first)].label, key.second ? "yes" : "no",
                  cell.nodes);
      for (int s = kName; s <= kWhole; ++s) std::printf(" %8.2f", cell.ms[s]);
      const double ns_per_node = cell.nodes > 0 ? 1e6 * cell.ms[kVector] / cell.nodes : 0;
      const double share = cell.ms[kWhole] > 0 ? cell.ms[kVector] / cell.ms[kWhole] : 0;
      std::printf(" %14.1f %6.0f%%\n", ns_per_node, 100 * share);
    }
  }

 private:
  struct Cell {
    double nodes = 0;
    double ms[kWhole + 1] = {};
  };
  std::map<std::pair<int, int>, Cell> cells_;
};

}  // namespace
}  // namespace tembic

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tembic::ShareReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
