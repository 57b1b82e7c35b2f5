// Name resolution throughput (references resolved per second, on 1 and N
// threads) on a resolution table built from a large real Rust tree, and
// interner contention (hits and inserts per second as threads are added).
//
// The tree is TEMBIC_BENCH_TREE, by default a `cargo vendor` of a handful of
// large crates in /work/cache/bench-inputs/k1-rust/vendor. The per-file
// product records are not wired in yet, so definitions and references are
// read from the syntax trees here: items with their impl owner and
// visibility, calls (plain, path-qualified, method calls with receivers),
// macro uses, type uses and `use` imports.
#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/parse.h"
#include "rust_corpus.h"
#include "resolve/include_links.h"
#include "resolve/include_reach.h"
#include "resolve/link_rows.h"
#include "resolve/resolve_drivers.h"
#include "resolve/spill_threads.h"
#include "base/byte_io.h"

namespace tembic {
namespace {

using bench::Corpus;
using bench::corpus;

// Everything resolution reads, built as the link stage builds it.
struct Linked {
  ShardedInterner interner;
  ResolutionTable table;
  std::vector<ReferenceItem> refs;
  IncludeReach reach;
};

const Linked& linked() {
  static Linked* l = [] {
    const Corpus& c = corpus();
    auto* l = new Linked;
    auto id = [&](const std::string& t) -> InternId { return t.empty() ? 0 : *l->interner.intern_name(t); };
    std::vector<ReferenceItem> imports;
    l->refs.reserve(c.refs.size());
    for (const auto& r : c.refs) {
      ReferenceItem item;
      item.source = r.source_row;
      item.span_start = r.start;
      item.span_end = r.end;
      item.name_id = id(r.name);
      item.qualifier_id = id(r.qualifier);
      item.receiver_id = id(r.receiver);
      item.receiver_origin = r.origin;
      item.path_id = id(c.paths[c.nodes[r.source_row].path_index]);
      item.kind = r.kind;
      item.mode = r.mode;
      l->refs.push_back(item);
      if (r.kind == kRefImport) imports.push_back(item);
    }
    auto owners = owner_pass(c);
    l->table = std::move(*build_link_table(c, l->interner, owners));
    (void)learn_include_roots(l->interner, l->table, imports);
    (void)seed_import_bindings(l->interner, l->table, imports);
    auto pairs = resolve_include_edges(l->interner, l->table, imports);
    l->reach = std::move(*tarjan_scc(*pairs));
    return l;
  }();
  return *l;
}

void report_corpus(benchmark::State& state) {
  const Corpus& c = corpus();
  state.counters["files"] = static_cast<double>(c.paths.size());
  state.counters["nodes"] = static_cast<double>(c.nodes.size());
  state.counters["refs"] = static_cast<double>(c.refs.size());
  state.counters["MiB"] = static_cast<double>(c.bytes) / (1024.0 * 1024.0);
}

// The link-stage table build (owner pass, rows, finalise) over the tree.
void BM_BuildLinkTable(benchmark::State& state) {
  const Corpus& c = corpus();
  ShardedInterner interner;
  for (const auto& r : c.refs) (void)interner.intern_name(r.name);
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    arena.execute([&] {
      auto owners = owner_pass(c);
      auto t = build_link_table(c, interner, owners);
      benchmark::DoNotOptimize(t->candidates.size());
    });
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.nodes.size()));
  report_corpus(state);
}

// All references resolved in chunks of 32,768 (the spill chunk size), each
// chunk by `resolve_sequential` on one of `threads` workers.
void BM_ResolveReferences(benchmark::State& state) {
  const Linked& l = linked();
  const size_t chunk = 32768;
  const size_t chunks = (l.refs.size() + chunk - 1) / chunk;
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  ResolveTallies tallies;
  for (auto _ : state) {
    std::vector<ResolveTallies> per(chunks);
    arena.execute([&] {
      tbb::parallel_for(size_t{0}, chunks, [&](size_t i) {
        auto part = std::span<const ReferenceItem>(l.refs).subspan(i * chunk, std::min(chunk, l.refs.size() - i * chunk));
        auto r = resolve_sequential(l.interner, l.table, part, nullptr, &l.reach);
        per[i] = r->tallies;
      });
    });
    tallies = {};
    for (const auto& t : per) {
      tallies.resolved_confident += t.resolved_confident;
      tallies.resolved_tie += t.resolved_tie;
      tallies.external += t.external;
      tallies.masked += t.masked;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(l.refs.size()));
  report_corpus(state);
  state.counters["confident"] = static_cast<double>(tallies.resolved_confident);
  state.counters["ties"] = static_cast<double>(tallies.resolved_tie);
  state.counters["external"] = static_cast<double>(tallies.external);
  state.counters["masked"] = static_cast<double>(tallies.masked);
}

// The link's spill threads end to end (spill read back in chunks, resolved on
// `workers` threads, applied in chunk order): references per second.
struct CountingSink final : LinkEdgeSink {
  uint64_t edges = 0;
  void append_edges(std::span<const ResolvedEdge> e) override { edges += e.size(); }
};

const std::string& reference_spill() {
  static const std::string path = [] {
    const Linked& l = linked();
    const char* scratch = std::getenv("TEMBIC_BENCH_SCRATCH");
    std::string p = std::string(scratch && *scratch ? scratch : "/tmp") + "/resolve-bench.refs.spill";
    ByteWriter w;
    for (const ReferenceItem& r : l.refs) {
      w.u64(r.source);
      w.u32(r.name_id);
      w.u32(r.path_id);
      w.u32(r.qualifier_id);
      w.u32(r.span_start);
      w.u32(r.span_end);
      w.u8(r.kind);
      w.u8(r.mode);
      w.u32(r.alias_id);
      w.u32(r.receiver_id);
      w.u8(r.receiver_origin);
      w.u16(r.arguments);
    }
    std::vector<uint8_t> bytes = w.take();
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    return p;
  }();
  return path;
}

void BM_LinkSpillThreads(benchmark::State& state) {
  const Linked& l = linked();
  const std::string& spill_path = reference_spill();
  SpillResolution resolution{l.interner, l.table, nullptr, &l.reach, {}, {}, {}};
  ResolveTallies totals;
  for (auto _ : state) {
    auto spill = BufferedFileReader::open(spill_path);
    if (!spill) {
      state.SkipWithError(spill.error().message.c_str());
      return;
    }
    CountingSink sink;
    std::vector<EvidenceRecord> evidence;
    std::vector<ArgumentBinding> flows;
    totals = {};
    std::optional<Error> spill_error;
    auto st = start_spill_threads(SpillThreadsContext{std::move(*spill), l.refs.size(),
                                                      static_cast<size_t>(state.range(0)), resolution, sink,
                                                      evidence, flows, totals, spill_error});
    if (!st || spill_error) {
      state.SkipWithError(st ? spill_error->message.c_str() : st.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(sink.edges);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(l.refs.size()));
  report_corpus(state);
  state.counters["confident"] = static_cast<double>(totals.resolved_confident);
}

// Interner hits: every thread interns the tree's reference names, all present.
void BM_InternerHits(benchmark::State& state) {
  static ShardedInterner* shared = [] {
    auto* in = new ShardedInterner;
    for (const auto& r : corpus().refs) (void)in->intern_name(r.name);
    return in;
  }();
  const auto& refs = corpus().refs;
  const size_t per = 200000;
  const size_t offset = static_cast<size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    for (size_t i = 0; i < per; ++i) benchmark::DoNotOptimize(*shared->intern_name(refs[(offset + i) % refs.size()].name));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(per));
}

// Interner inserts under contention: `threads` threads intern the same
// 100,000 new texts into one fresh interner, each in its own rotation, so
// every text is raced for; items are intern calls.
void BM_InternerInserts(benchmark::State& state) {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    for (int i = 0; i < 100000; ++i) t.push_back("module::path::symbol_" + std::to_string(i));
    return t;
  }();
  const size_t threads = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    ShardedInterner fresh;
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        const size_t start = t * texts.size() / threads;
        for (size_t i = 0; i < texts.size(); ++i) {
          benchmark::DoNotOptimize(*fresh.intern_name(texts[(start + i) % texts.size()]));
        }
      });
    }
    for (auto& th : pool) th.join();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size() * threads));
}

const int kMaxThreads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

BENCHMARK(BM_BuildLinkTable)->Arg(1)->Arg(kMaxThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResolveReferences)->Arg(1)->Arg(2)->Arg(4)->Arg(kMaxThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LinkSpillThreads)->Arg(1)->Arg(2)->Arg(4)->Arg(kMaxThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InternerHits)->ThreadRange(1, kMaxThreads)->UseRealTime();
BENCHMARK(BM_InternerInserts)->Arg(1)->Arg(2)->Arg(4)->Arg(kMaxThreads)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tembic

BENCHMARK_MAIN();
