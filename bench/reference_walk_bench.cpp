// Reference-walk throughput (MB/s of source and rows/s) on large real files
// of six languages, on one thread and on four threads walking the same
// parsed tree with one shared compiled reference table. Every function-like
// node is given a definition span, so the token sketches run in the walk as
// they do in extraction.
//
// Inputs (parsed once, outside the timing); each can be replaced by setting
// the variable named:
//   Rust    TEMBIC_BENCH_RS_FILE, default gimli's read/cfi.rs from the
//           vendored crates under /work/cache/bench-inputs/k1-rust
//   C       TEMBIC_BENCH_C_FILE, default the sqlite3.c amalgamation
//           under /work/cache/bench-inputs/o1-sqlite
//   Go      TEMBIC_BENCH_GO_FILE, default $(go env GOROOT)/src/cmd/compile/
//           internal/ssa/rewriteAMD64.go (GOROOT /usr/local/go)
//   Python  TEMBIC_BENCH_PY_FILE, default the interpreter's _pydecimal.py
//   JS      TEMBIC_BENCH_JS_FILE, default lodash.js of the npm package
//           lodash@4.17.21 under /work/cache/bench-inputs/x2-js
//   Java    TEMBIC_BENCH_JAVA_FILE, no default (skipped when unset)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/node_ref.h"
#include "core/parse.h"
#include "ingest/refs/builtin_reference_tables.h"
#include "ingest/refs/reference_walk.h"
#include "ingest/refs/span_lookup.h"
#include "language/qz_lang.h"

namespace tembic {
namespace {

struct Input {
  const char* label;
  SupportLang lang;
  const char* env;
  const char* fallback;
};

constexpr std::array<Input, 6> kInputs = {{
    {"rust", SupportLang::Rust, "TEMBIC_BENCH_RS_FILE",
     "/work/cache/bench-inputs/k1-rust/vendor/gimli-0.34.1/src/read/cfi.rs"},
    {"c", SupportLang::C, "TEMBIC_BENCH_C_FILE",
     "/work/cache/bench-inputs/o1-sqlite/vendor/libsqlite3-sys-0.30.1/sqlite3/sqlite3.c"},
    {"go", SupportLang::Go, "TEMBIC_BENCH_GO_FILE", "/usr/local/go/src/cmd/compile/internal/ssa/rewriteAMD64.go"},
    {"python", SupportLang::Python, "TEMBIC_BENCH_PY_FILE",
     "/root/.pyenv/versions/3.11.7/lib/python3.11/_pydecimal.py"},
    {"javascript", SupportLang::JavaScript, "TEMBIC_BENCH_JS_FILE",
     "/work/cache/bench-inputs/x2-js/package/lodash.js"},
    {"java", SupportLang::Java, "TEMBIC_BENCH_JAVA_FILE", ""},
}};

// Node kinds that stand for a function of some grammar (a stand-in for the
// outline, which the walk only sees as sorted spans).
constexpr std::array<std::string_view, 8> kFunctionKinds = {
    "function_item",   "function_definition", "function_declaration", "method_declaration",
    "method_definition", "function_expression", "arrow_function",       "constructor_declaration"};

struct Prepared {
  ParsedRoot root;
  std::vector<DefinitionSpan> spans;
  std::vector<DefinitionSpan> function_spans;
  std::vector<DefinitionRecord> records;
};

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const Prepared* prepared(const Input& in) {
  static std::array<std::unique_ptr<Prepared>, kInputs.size()> cache;
  const std::size_t i = static_cast<std::size_t>(&in - kInputs.data());
  if (cache[i]) return cache[i].get();
  const char* env = std::getenv(in.env);
  const std::string path = env != nullptr ? env : in.fallback;
  if (path.empty()) return nullptr;
  auto text = read_file(path);
  if (!text) return nullptr;
  auto parsed = parse_source(*text, QzLang::builtin(in.lang));
  if (!parsed.ok()) return nullptr;
  auto p = std::make_unique<Prepared>(Prepared{std::move(parsed).value(), {}, {}, {}});
  p->spans.push_back(DefinitionSpan{0, std::numeric_limits<uint64_t>::max(), 0});
  p->records.emplace_back();
  walk_pre_order(NodeRef{&p->root, p->root.root_node()}, [&](const NodeRef& n) {
    const std::string_view kind = node_kind_name(n);
    if (std::find(kFunctionKinds.begin(), kFunctionKinds.end(), kind) != kFunctionKinds.end()) {
      DefinitionSpan s{n.start_byte(), n.end_byte(), p->records.size()};
      p->spans.push_back(s);
      p->function_spans.push_back(s);
      p->records.push_back(DefinitionRecord{std::string(kind), "", std::nullopt});
    }
    return false;
  });
  cache[i] = std::move(p);
  return cache[i].get();
}

void BM_ReferenceWalk(benchmark::State& state, const Input* in, bool with_sketches) {
  const Prepared* p = prepared(*in);
  if (p == nullptr) {
    state.SkipWithError("input file missing (see the header of bench/reference_walk_bench.cpp)");
    return;
  }
  const QzLang lang = QzLang::builtin(in->lang);
  const CompiledRefSpec* ref_table = ref_spec_for_language(lang);
  const DeclKindTable* decls = decl_kinds_for_language(lang);
  const NodeRef root{&p->root, p->root.root_node()};
  uint64_t rows = 0;
  for (auto _ : state) {
    WalkRows out;
    std::vector<DeclFact> facts;
    std::vector<RequestRow> requests;
    std::optional<SketchSet> sketches;
    if (with_sketches) sketches = new_token_sketches(p->function_spans, 0x5eed);
    extract_references(root, std::nullopt, *ref_table, decls, p->spans, p->records, out, facts, requests,
                       sketches ? &*sketches : nullptr);
    std::vector<ReferenceRow> merged;
    append_unique_rows(std::move(out.pending), std::move(out.locals), merged);
    if (sketches) benchmark::DoNotOptimize(finish_token_sketches(std::move(*sketches)));
    rows += merged.size();
    benchmark::DoNotOptimize(merged.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p->root.source.size()));
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["rows"] = benchmark::Counter(static_cast<double>(state.iterations() > 0 ? rows / state.iterations() : 0), benchmark::Counter::kAvgThreads);
  state.counters["MiB"] = benchmark::Counter(static_cast<double>(p->root.source.size()) / (1024.0 * 1024.0), benchmark::Counter::kAvgThreads);
}

int register_all() {
  for (const Input& in : kInputs) {
    for (bool sketches : {true, false}) {
      const std::string name = std::string("reference_walk/") + in.label + (sketches ? "" : "/no_sketches");
      auto* b = benchmark::RegisterBenchmark(name.c_str(), BM_ReferenceWalk, &in, sketches);
      b->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(4);
    }
  }
  return 0;
}
const int registered = register_all();

}  // namespace
}  // namespace tembic

BENCHMARK_MAIN();
