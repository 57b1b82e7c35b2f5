// Pattern matching throughput: candidate nodes tested per second on a large
// real C source file, and a two-ellipsis pattern over 10,000 siblings.
//
// The source file is TEMBIC_BENCH_SOURCE, or by default the tree-sitter
// runtime's query.c from the dependency cache.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/parse.h"
#include "core/pattern.h"

namespace tembic {
namespace {

// A path from the environment is returned as it stands, without a check that it exists. Otherwise
// the first cache entry whose name starts with the crate prefix wins, and directory order is
// unspecified, so with several such entries the choice can differ between machines. With no match
// the path is empty, which run_over_file ends up reporting as a missing source.
std::string bench_source_path() {
  if (const char* p = std::getenv("TEMBIC_BENCH_SOURCE")) return p;
  namespace fs = std::filesystem;
  const char* home = std::getenv("HOME");
  fs::path cache = fs::path(home ? home : "/root") / ".cache/tembic-deps/src";
  std::error_code ec;
  // The error_code form makes an absent cache directory an empty range instead of an exception.
  for (const auto& e : fs::directory_iterator(cache, ec))
    if (e.path().filename().string().rfind("crate-tree-sitter-0", 0) == 0) return (e.path() / "src/query.c").string();
  return {};
}

// A file that cannot be opened gives an empty string, the same result as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lists the nodes in preorder, punctuation and other anonymous nodes included. The nodes point
// into the tree, so r must outlive the vector.
std::vector<TSNode> all_nodes(const ParsedRoot& r) {
  std::vector<TSNode> out;
  TSTreeCursor c = ts_tree_cursor_new(r.root_node());
  for (;;) {
    out.push_back(ts_tree_cursor_current_node(&c));
    if (ts_tree_cursor_goto_first_child(&c)) continue;
    bool moved = false;
    // Climbs until an ancestor has a next sibling. In root(a(b), c) the cursor goes from b up to
    // a, then across to c. When no parent is left, moved stays false and the walk ends.
    while (!(moved = ts_tree_cursor_goto_next_sibling(&c)))
      if (!ts_tree_cursor_goto_parent(&c)) break;
    if (!moved) break;
  }
  ts_tree_cursor_delete(&c);
  return out;
}

Pattern must_compile(QzLang lang, std::string_view text) {
  std::string storage;
  auto p = parse_pattern(lang, pre_process_pattern(lang, text, storage));
  if (!p.ok()) std::abort();
  return std::move(p).value();
}

// Parsing, listing the nodes and compiling the pattern all come before the loop, so only matching
// is timed.
void run_over_file(benchmark::State& state, std::string_view pattern_text) {
  const QzLang c = QzLang::builtin(SupportLang::C);
  std::string path = bench_source_path();
  std::string source = read_file(path);
  if (source.empty()) {
    state.SkipWithError("no source file (set TEMBIC_BENCH_SOURCE)");
    return;
  }
  auto root = parse_source(source, c);
  if (!root.ok()) std::abort();
  std::vector<TSNode> nodes = all_nodes(*root);
  Pattern p = must_compile(c, pattern_text);
  size_t found = 0;
  for (auto _ : state) {
    // Reset on each pass, so the matches counter holds one pass's count however many iterations
    // run.
    found = 0;
    for (TSNode n : nodes) {
      // A new slot for each candidate keeps the bindings of one attempt out of the next.
      EnvSlot slot;
      if (pattern_matches(p, NodeRef{&*root, n}, slot)) ++found;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(nodes.size()));
  state.counters["nodes"] = static_cast<double>(nodes.size());
  state.counters["matches"] = static_cast<double>(found);
}

void BM_FileCallPattern(benchmark::State& state) { run_over_file(state, "$F($$$ARGS)"); }
void BM_FileIfPattern(benchmark::State& state) { run_over_file(state, "if ($C) { $$$BODY }"); }
void BM_FileAssignCallPattern(benchmark::State& state) { run_over_file(state, "$X = $F($A, $$$REST)"); }

void BM_TwoEllipsesOverWideCall(benchmark::State& state) {
  const QzLang js = QzLang::builtin(SupportLang::JavaScript);
  const int args = 10000;
  std::string code = "f(";
  // Builds f(a0, a1, ..., a9999).
  for (int i = 0; i < args; ++i) code += (i ? ", a" : "a") + std::to_string(i);
  code += ")";
  auto root = parse_source(code, js);
  if (!root.ok()) std::abort();
  // Goes from the program through its expression statement to the call itself.
  TSNode call = ts_node_child(ts_node_child(root->root_node(), 0), 0);
  // The literal argument is a5000, so the first ellipsis has to cover a0 to a4999 and the second
  // a5001 to a9999.
  Pattern p = must_compile(js, "f($$$A, a" + std::to_string(args / 2) + ", $$$B)");
  for (auto _ : state) {
    EnvSlot slot;
    bool ok = pattern_matches(p, NodeRef{&*root, call}, slot);
    if (!ok) std::abort();
    benchmark::DoNotOptimize(slot.env().multis().size());
  }
  // Sibling candidates examined per second (arguments and commas).
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ts_node_child_count(ts_node_child(call, 1))));
}

BENCHMARK(BM_FileCallPattern)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileIfPattern)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileAssignCallPattern)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoEllipsesOverWideCall)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tembic

BENCHMARK_MAIN();
