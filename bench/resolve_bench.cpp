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
#include "resolve/include_links.h"
#include "resolve/include_reach.h"
#include "resolve/link_rows.h"
#include "resolve/resolve_drivers.h"
#include "resolve/spill_threads.h"
#include "base/byte_io.h"

namespace tembic {
namespace {

namespace fs = std::filesystem;

constexpr uint8_t kFile = 0, kClass = 3, kStruct = 4, kInterface = 5, kEnum = 6, kFunction = 8, kMethod = 9,
                  kConstant = 14, kTypeAlias = 21, kMacroKind = 19;

struct RawRef {
  std::string name, qualifier, receiver;
  uint32_t source_row;
  uint32_t start, end;
  uint8_t kind, mode, origin;
};

// The written graph and references of the whole tree, as texts.
struct Corpus : LinkGraphSource {
  struct Node {
    uint8_t kind;
    std::string name;
    uint32_t path_index;
    bool exported;
  };
  std::vector<std::string> paths;
  std::vector<Node> nodes;
  std::vector<uint32_t> src, dst;
  std::vector<uint16_t> rel;
  std::vector<RawRef> refs;
  uint64_t bytes = 0;

  uint64_t node_count() const override { return nodes.size(); }
  std::span<const uint32_t> edge_sources() const override { return src; }
  std::span<const uint32_t> edge_targets() const override { return dst; }
  std::span<const uint16_t> edge_kinds() const override { return rel; }
  uint8_t node_kind(uint64_t row) const override { return nodes[row].kind; }
  std::optional<LinkNodeView> node_view(uint64_t row) const override {
    if (row >= nodes.size()) return std::nullopt;
    const Node& n = nodes[row];
    const std::string& p = paths[n.path_index];
    return LinkNodeView{n.kind, n.name, p, n.path_index, static_cast<uint32_t>(p.size()), n.exported};
  }
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string_view text_of(const std::string& src, TSNode n) {
  uint32_t a = ts_node_start_byte(n), b = ts_node_end_byte(n);
  return std::string_view(src).substr(a, b - a);
}

std::string field_text(const std::string& src, TSNode n, const char* field) {
  TSNode c = ts_node_child_by_field_name(n, field, static_cast<uint32_t>(std::strlen(field)));
  return ts_node_is_null(c) ? std::string() : std::string(text_of(src, c));
}

// The first type identifier under a type node (drops generics and references).
std::string type_name(const std::string& src, TSNode n) {
  if (ts_node_is_null(n)) return {};
  if (std::string_view(ts_node_type(n)) == "type_identifier") return std::string(text_of(src, n));
  for (uint32_t i = 0; i < ts_node_named_child_count(n); ++i) {
    std::string t = type_name(src, ts_node_named_child(n, i));
    if (!t.empty()) return t;
  }
  return {};
}

bool has_visibility(TSNode n) {
  for (uint32_t i = 0; i < ts_node_named_child_count(n); ++i) {
    if (std::string_view(ts_node_type(ts_node_named_child(n, i))) == "visibility_modifier") return true;
  }
  return false;
}

void walk(Corpus& c, const std::string& src, TSNode n, uint32_t file_row, uint32_t owner_row, std::string owner,
          uint32_t scope_row, int depth) {
  if (depth > 400) return;
  const std::string_view type = ts_node_type(n);
  const uint32_t path_index = c.nodes[file_row].path_index;
  auto add_def = [&](uint8_t kind, std::string name) {
    c.nodes.push_back({kind, std::move(name), path_index, has_visibility(n)});
    const uint32_t row = static_cast<uint32_t>(c.nodes.size() - 1);
    c.src.push_back(owner_row);
    c.dst.push_back(row);
    c.rel.push_back(owner_row == file_row ? 0 : (kind == kMethod ? 7 : 0));
    return row;
  };
  auto add_ref = [&](std::string name, uint8_t kind, uint8_t mode, std::string qualifier = {},
                     std::string receiver = {}, uint8_t origin = kNoReceiverOrigin) {
    if (name.empty()) return;
    c.refs.push_back({std::move(name), std::move(qualifier), std::move(receiver), scope_row, ts_node_start_byte(n),
                      ts_node_end_byte(n), kind, mode, origin});
  };

  if (type == "impl_item" || type == "trait_item") {
    std::string t = type == "impl_item" ? type_name(src, ts_node_child_by_field_name(n, "type", 4))
                                        : field_text(src, n, "name");
    uint32_t row = owner_row;
    if (!t.empty()) {
      row = add_def(type == "impl_item" ? kClass : kInterface, t);
      owner = t;
    }
    for (uint32_t i = 0; i < ts_node_named_child_count(n); ++i) {
      walk(c, src, ts_node_named_child(n, i), file_row, row, owner, row, depth + 1);
    }
    return;
  }
  uint32_t next_scope = scope_row;
  if (type == "function_item" || type == "function_signature_item") {
    next_scope = add_def(owner.empty() ? kFunction : kMethod, field_text(src, n, "name"));
  } else if (type == "struct_item" || type == "union_item") {
    add_def(kStruct, field_text(src, n, "name"));
  } else if (type == "enum_item") {
    add_def(kEnum, field_text(src, n, "name"));
  } else if (type == "type_item") {
    add_def(kTypeAlias, field_text(src, n, "name"));
  } else if (type == "const_item" || type == "static_item") {
    add_def(kConstant, field_text(src, n, "name"));
  } else if (type == "macro_definition") {
    add_def(kMacroKind, field_text(src, n, "name"));
  } else if (type == "call_expression") {
    TSNode f = ts_node_child_by_field_name(n, "function", 8);
    if (!ts_node_is_null(f)) {
      const std::string_view ft = ts_node_type(f);
      if (ft == "identifier") {
        add_ref(std::string(text_of(src, f)), kRefCall, 0);
      } else if (ft == "scoped_identifier") {
        std::string path = field_text(src, f, "path");
        size_t cut = path.rfind("::");
        add_ref(field_text(src, f, "name"), kRefCall, 1, cut == std::string::npos ? path : path.substr(cut + 2));
      } else if (ft == "field_expression") {
        TSNode v = ts_node_child_by_field_name(f, "value", 5);
        std::string recv = !ts_node_is_null(v) && std::string_view(ts_node_type(v)) == "identifier"
                               ? std::string(text_of(src, v))
                               : std::string();
        add_ref(field_text(src, f, "field"), kRefCall, 3, {}, recv, 2);
      }
    }
  } else if (type == "macro_invocation") {
    add_ref(field_text(src, n, "macro"), kRefCall, 0);
  } else if (type == "type_identifier") {
    add_ref(std::string(text_of(src, n)), kRefOfType, 0);
  } else if (type == "use_declaration") {
    std::string arg = field_text(src, n, "argument");
    std::string token;
    for (size_t i = 0; i <= arg.size(); ++i) {
      const char ch = i < arg.size() ? arg[i] : ' ';
      if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_') {
        token.push_back(ch);
        continue;
      }
      if (!token.empty() && token != "crate" && token != "self" && token != "super" && token != "as") {
        add_ref(token, kRefImport, 0);
      }
      token.clear();
    }
    return;
  } else if (type == "mod_item" && ts_node_named_child_count(n) == 1) {
    // `mod foo;` names a file beside this one.
    add_ref("./" + field_text(src, n, "name"), kRefImport, 0);
  }
  for (uint32_t i = 0; i < ts_node_named_child_count(n); ++i) {
    walk(c, src, ts_node_named_child(n, i), file_row, owner_row, owner, next_scope, depth + 1);
  }
}

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    const char* env = std::getenv("TEMBIC_BENCH_TREE");
    fs::path root = env ? env : "/work/cache/bench-inputs/k1-rust/vendor";
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // Generated bindings of several MiB say little about real code.
      if (it->is_regular_file() && it->path().extension() == ".rs" && it->file_size() <= 512 * 1024) {
        files.push_back(it->path());
      }
    }
    std::sort(files.begin(), files.end());
    const QzLang rust = QzLang::builtin(SupportLang::Rust);
    for (const auto& f : files) {
      std::string src = read_file(f);
      auto parsed = parse_source(src, rust);
      if (!parsed.ok()) continue;
      c.bytes += src.size();
      c.paths.push_back(fs::relative(f, root).string());
      c.nodes.push_back({kFile, {}, static_cast<uint32_t>(c.paths.size() - 1), false});
      const uint32_t file_row = static_cast<uint32_t>(c.nodes.size() - 1);
      walk(c, parsed->source, parsed->root_node(), file_row, file_row, {}, file_row, 0);
    }
    return c;
  }();
  return c;
}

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
