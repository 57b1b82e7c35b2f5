// Per-file extraction throughput and the two ways of saving work:
//   BM_Extract/<language>   extract_file on a large real file (MB/s)
//   BM_ReExtractC/<MiB>     re-extraction of a C file after a one-line edit,
//                           with walk reuse (the previous walk in the tree
//                           cache) against a full walk of the same text
//   BM_Streamed / BM_ExtractThenEncode   streamed extraction against
//                           extract_file followed by encode_product
//
// Inputs (see bench/README.md for fetching them):
//   C       TEMBIC_BENCH_C_FILE, default the sqlite3.c amalgamation vendored
//           under /work/cache/bench-inputs/o1-sqlite
//   Go      TEMBIC_BENCH_GO_FILE, default $GOROOT/src/cmd/compile/internal/ssa/rewriteAMD64.go
//   Python  TEMBIC_BENCH_PY_FILE, default the interpreter's _pydecimal.py
//   JS      TEMBIC_BENCH_JS_FILE, default lodash.js from the npm package
//   Rust    TEMBIC_BENCH_RS_FILE, default gimli's src/write/unit.rs
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "ingest/pipeline/extract_file.h"
#include "ingest/pipeline/streamed_extract.h"
#include "ingest/products/product_writer.h"
#include "outline/builtin_rules.h"

namespace tembic {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string input(const char* env, const char* fallback) {
  const char* v = std::getenv(env);
  return read_file(v != nullptr ? v : fallback);
}

const std::string& c_text() {
  static const std::string s =
      input("TEMBIC_BENCH_C_FILE", "/work/cache/bench-inputs/o1-sqlite/vendor/libsqlite3-sys-0.30.1/sqlite3/sqlite3.c");
  return s;
}

const CompiledRules& rules() {
  static const CompiledRules r = *builtin_outline_rules();
  return r;
}

struct Sample {
  const char* path;
  std::string text;
};

const std::map<std::string, Sample>& samples() {
  static const std::map<std::string, Sample> m = {
      {"c", {"bench/sqlite3.c", c_text()}},
      {"go", {"bench/rewriteAMD64.go",
              input("TEMBIC_BENCH_GO_FILE", "/usr/local/go/src/cmd/compile/internal/ssa/rewriteAMD64.go")}},
      {"python", {"bench/_pydecimal.py",
                  input("TEMBIC_BENCH_PY_FILE", "/root/.pyenv/versions/3.11.7/lib/python3.11/_pydecimal.py")}},
      {"javascript", {"bench/lodash.js", input("TEMBIC_BENCH_JS_FILE", "/work/cache/bench-inputs/x2-js/package/lodash.js")}},
      {"rust", {"bench/unit.rs", input("TEMBIC_BENCH_RS_FILE",
                                       "/work/cache/bench-inputs/k1-rust/vendor/gimli-0.34.1/src/write/unit.rs")}},
  };
  return m;
}

// Distinct paths, so the tree cache never holds the file: a plain full walk.
std::string fresh_path(const char* ext) {
  static int n = 0;
  return "bench/fresh-" + std::to_string(n++) + ext;
}

void BM_Extract(benchmark::State& state, const std::string& lang) {
  const Sample& s = samples().at(lang);
  if (s.text.empty()) return state.SkipWithError("input missing");
  std::string ext = std::string(s.path).substr(std::string(s.path).rfind('.'));
  size_t items = 0;
  for (auto _ : state) {
    auto p = extract_file(rules(), fresh_path(ext.c_str()), s.text);
    items = p ? p->items.size() + p->rows.size() : 0;
    benchmark::DoNotOptimize(p);
  }
  state.counters["items+rows"] = static_cast<double>(items);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text.size()));
}

// The C input repeated or cut (at a line that closes a top-level block) to
// about `mib` MiB, and a copy with one line changed in the middle.
std::pair<std::string, std::string> c_of_size(int64_t mib) {
  std::string base = c_text();
  std::string s;
  while (s.size() < static_cast<size_t>(mib) << 20) s += base;
  size_t cut = s.find("\n}\n", static_cast<size_t>(mib) << 20);
  if (cut != std::string::npos) s.resize(cut + 3);
  size_t mid = s.find("\n  return ", s.size() / 2);
  std::string edited = s;
  edited.insert(mid + 1, "  (void)0;\n");
  return {s, edited};
}

void BM_ReExtractC(benchmark::State& state, bool reuse) {
  if (c_text().empty()) return state.SkipWithError("input missing");
  auto [a, b] = c_of_size(state.range(0));
  std::string path = "bench/edited-" + std::to_string(state.range(0)) + ".c";
  if (reuse) {
    // Two parses put the path in the cache with a captured walk.
    (void)extract_file(rules(), path, a);
    (void)extract_file(rules(), path, a);
  }
  bool flip = false;
  for (auto _ : state) {
    const std::string& text = flip ? a : b;
    flip = !flip;
    auto p = extract_file(rules(), reuse ? path : fresh_path(".c"), text);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * a.size()));
}

void BM_Streamed(benchmark::State& state, const std::string& lang) {
  const Sample& s = samples().at(lang);
  std::string ext = std::string(s.path).substr(std::string(s.path).rfind('.'));
  std::vector<uint8_t> out;
  uint64_t size = s.text.size(), modified = 0;
  for (auto _ : state) {
    out.clear();
    auto r = extract_file_streamed(rules(), fresh_path(ext.c_str()), s.text, ProductSink{size, modified, out});
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text.size()));
}

void BM_ExtractThenEncode(benchmark::State& state, const std::string& lang) {
  const Sample& s = samples().at(lang);
  std::string ext = std::string(s.path).substr(std::string(s.path).rfind('.'));
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    auto p = extract_file(rules(), fresh_path(ext.c_str()), s.text);
    p->file_size = s.text.size();
    benchmark::DoNotOptimize(encode_product(*p, out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text.size()));
}

BENCHMARK_CAPTURE(BM_Extract, c, std::string("c"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Extract, go, std::string("go"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Extract, python, std::string("python"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Extract, javascript, std::string("javascript"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Extract, rust, std::string("rust"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReExtractC, reuse, true)->Arg(1)->Arg(4)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReExtractC, full, false)->Arg(1)->Arg(4)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Streamed, python, std::string("python"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExtractThenEncode, python, std::string("python"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Streamed, go, std::string("go"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExtractThenEncode, go, std::string("go"))->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tembic

BENCHMARK_MAIN();
