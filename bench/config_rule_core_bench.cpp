// Rule-core matching throughput: nodes offered to rule_core_match per second
// over a JavaScript tree of about a million nodes, and the share of nodes the
// kind pre-filter rejects before any rule logic runs.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "config/rule_analysis.h"
#include "config/rule_core.h"
#include "config/rule_match.h"
#include "config/selector.h"
#include "core/parse.h"

namespace tembic {
namespace {

// Builds one large JavaScript tree, collects its nodes in a flat list, and offers that list to
// three rules: a call pattern, a call inside an if statement, and a selector. Tree and list are
// made once and shared, so neither parsing nor walking is timed. Each rule runs with the kind
// filter (argument 1) and without it (argument 0), which shows what the filter saves.
const QzLang kJs = QzLang::builtin(SupportLang::JavaScript);

struct Corpus {
  ParsedRoot root;
  std::vector<TSNode> nodes;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    std::string src;
    for (int i = 0; i < 16000; ++i) {
      src += "function f" + std::to_string(i) +
             "(a, b) { if (a > b) { return foo(a, b + 1); } else { bar(x.y, [1, 2, 3]); } }\n";
    }
    auto r = parse_source(src, kJs);
    if (!r.ok()) std::abort();
    // The root is moved to its place before the walk and kept beside the nodes, because a TSNode
    // points into its tree and is valid only while that tree lives.
    Corpus out{std::move(r).value(), {}};
    TSTreeCursor cur = ts_tree_cursor_new(out.root.root_node());
    for (;;) {
      out.nodes.push_back(ts_tree_cursor_current_node(&cur));
      if (ts_tree_cursor_goto_first_child(&cur)) continue;
      bool moved = false;
      // With no child to enter, climb until some ancestor has a next sibling. When the climb runs
      // out of parents, moved stays false and the preorder walk is complete.
      while (!(moved = ts_tree_cursor_goto_next_sibling(&cur)))
        if (!ts_tree_cursor_goto_parent(&cur)) break;
      if (!moved) break;
    }
    ts_tree_cursor_delete(&cur);
    return out;
  }();
  return c;
}

Rule pattern_rule(std::string_view text) {
  std::string storage;
  auto p = parse_pattern(kJs, pre_process_pattern(kJs, text, storage));
  if (!p.ok()) std::abort();
  return Rule(std::move(p).value());
}

Rule kind_rule(std::string_view name) { return Rule(KindRule{kind_id_for_name(kJs, name)}); }

void run(benchmark::State& state, Rule rule, bool prefilter) {
  const Corpus& c = corpus();
  // The kinds are read here because the next line moves the rule away; nullopt leaves the core
  // without a filter.
  std::optional<KindSet> kinds = prefilter ? potential_kinds(rule) : std::nullopt;
  RuleCore core{std::move(rule), kinds, {}, nullptr, RuleRegistration::create()};
  size_t matches = 0, rejected = 0;
  for (auto _ : state) {
    matches = 0;
    for (TSNode n : c.nodes) {
      // A new environment for each node keeps captures of one attempt from reaching the next.
      EnvSlot env;
      if (rule_core_match(core, NodeRef{&c.root, n}, env)) ++matches;
    }
    benchmark::DoNotOptimize(matches);
  }
  // Rejections are counted after the timed loop, so the count costs the measurement nothing.
  if (core.kinds)
    for (TSNode n : c.nodes) rejected += core.kinds->contains(ts_node_symbol(n)) ? 0 : 1;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.nodes.size()));
  state.counters["nodes"] = static_cast<double>(c.nodes.size());
  state.counters["matches"] = static_cast<double>(matches);
  state.counters["prefilter_rejects"] = static_cast<double>(rejected) / static_cast<double>(c.nodes.size());
}

void BM_PatternCall(benchmark::State& s) { run(s, pattern_rule("foo($A, $$$)"), s.range(0) != 0); }

void BM_CallInsideIf(benchmark::State& s) {
  run(s,
      make_all_rule([] {
        std::vector<Rule> v;
        v.push_back(kind_rule("call_expression"));
        v.push_back(make_relation_rule_inside(kind_rule("if_statement"), CompiledStopBy::end()));
        return v;
      }()),
      s.range(0) != 0);
}

void BM_Selector(benchmark::State& s) {
  auto r = parse_selector("if_statement > statement_block return_statement", kJs);
  if (!r.ok()) std::abort();
  run(s, std::move(r).value(), s.range(0) != 0);
}

BENCHMARK(BM_PatternCall)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallInsideIf)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Selector)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tembic

BENCHMARK_MAIN();
