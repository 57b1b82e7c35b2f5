// Walks up and sideways: ancestors of the deepest leaf of a tree nested 10,000
// deep, sibling positions of every child of a 20,000-wide list, and a parse
// that the budget abandons; plus the YAML reader's alias-expansion cap, the
// timing its test no longer asserts.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "config/yaml/yaml_document.h"
#include "config/yaml/yaml_reader.h"
#include "core/node_position.h"
#include "core/parse.h"

namespace tembic {
namespace {

// Measures tree navigation and two refusals, each benchmark making its own input text. The
// navigation benchmarks parse through this helper, which aborts on a failed parse, and keep the
// root in a static, since the library may call a benchmark function several times to settle the
// iteration count. The other two expect failure: they abort if the awkward text parses or if the
// YAML expansion is accepted.
ParsedRoot parse_or_die(const std::string& text, SupportLang lang) {
  auto r = parse_source(text, QzLang::builtin(lang));
  if (!r.ok()) std::abort();
  return std::move(r).value();
}

void BM_AncestorsOfDeepestLeaf(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += "<div>";
  static const ParsedRoot root = parse_or_die(text, SupportLang::Erlang);
  NodeRef leaf{&root, root.root_node()};
  while (ts_node_child_count(leaf.node) > 0) leaf = leaf.with(ts_node_child(leaf.node, 0));
  size_t depth = 0;
  for (auto _ : state) {
    depth = node_ancestors(leaf, root.root_node()).size();
    benchmark::DoNotOptimize(depth);
  }
  state.counters["depth"] = static_cast<double>(depth);
}
BENCHMARK(BM_AncestorsOfDeepestLeaf)->Unit(benchmark::kMillisecond);

void BM_SiblingPositionsOfAWideList(benchmark::State& state) {
  std::string text = "x = [";
  for (int i = 0; i < 20000; ++i) text += i ? ",1" : "1";
  text += "]\n";
  static const ParsedRoot root = parse_or_die(text, SupportLang::Python);
  // The loop below takes the last named child at each level, which leads to the list because it is
  // the right side of the assignment.
  TSNode list = root.root_node();
  while (std::string(ts_node_type(list)) != "list") list = ts_node_named_child(list, ts_node_named_child_count(list) - 1);
  std::vector<TSNode> kids;
  for (NodeChildren c(NodeRef{&root, list}); c.has_current(); c.advance()) kids.push_back(c.current().node);
  for (auto _ : state)
    for (TSNode k : kids) benchmark::DoNotOptimize(node_sibling_position(NodeRef{&root, k}));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kids.size()));
}
BENCHMARK(BM_SiblingPositionsOfAWideList)->Unit(benchmark::kMillisecond);

void BM_StallingParseAbandoned(benchmark::State& state) {
  for (auto _ : state) {
    auto r = parse_source_checked("<me\">{(1}p<{> ", QzLang::builtin(SupportLang::Tsx));
    if (r.ok()) std::abort();
  }
}
BENCHMARK(BM_StallingParseAbandoned)->Unit(benchmark::kMillisecond);

// Nested aliases make a short text stand for a huge one: a holds 1,000 zeros, b repeats a 100
// times for 100,000, and c repeats b 100 times for 10,000,000. Stream and reader are made anew in
// each pass, so parsing the text is timed too.
void BM_AliasExpansionCap(benchmark::State& state) {
  std::string text = "a: &a [0";
  for (int i = 1; i < 1000; ++i) text += ",0";
  text += "]\nb: &b [*a";
  for (int i = 1; i < 100; ++i) text += ",*a";
  text += "]\nc: [*b";
  for (int i = 1; i < 100; ++i) text += ",*b";
  text += "]\n";
  for (auto _ : state) {
    YamlDocumentStream stream(text);
    auto doc = stream.next();
    if (!doc.ok() || !*doc) std::abort();
    YamlReader reader(**doc);
    // Reading from the root must be refused; success would mean that the cap did not act.
    if (reader.buffer(reader.root()).ok()) std::abort();
  }
}
BENCHMARK(BM_AliasExpansionCap)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tembic

BENCHMARK_MAIN();
