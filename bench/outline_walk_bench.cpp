// Outline walk throughput (MB/s of source and items/s) on large real files
// of three languages, on one thread and on several threads sharing one
// extractor; and the walk of two 50,000-line C files that lost a closing
// brace (below, at lost_brace_raw_input).
//
// Inputs (parsed once, outside the timing):
//   C       TEMBIC_BENCH_C_FILE, default the sqlite3.c amalgamation vendored
//           under /work/cache/bench-inputs (see bench/README.md)
//   Go      TEMBIC_BENCH_GO_FILE, default $(go env GOROOT)/src/cmd/compile/
//           internal/ssa/rewriteAMD64.go
//   Python  TEMBIC_BENCH_PY_FILE, default the interpreter's _pydecimal.py
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include "config/utility_maps.h"
#include "core/node_ref.h"
#include "core/parse.h"
#include "language/qz_lang.h"
#include "outline/combined_extractor.h"
#include "outline/outline_rule.h"
#include "outline/outline_walk.h"

namespace tembic {
namespace {

// Times the outline walk over parsed C, Go and Python sources, using extractors compiled from the
// YAML rule sets below. For each input, load compiles the rules and parses the text into an Input,
// and walk then runs the extractor over that tree inside the timed loop. A failed load leaves the
// root null and an error text, which walk reports by skipping the benchmark. Inputs are
// function-local statics, built on first use and shared by the benchmark threads, while each
// thread walks its own copy of the tree. One of the two damaged C inputs is cut from the raw text,
// and the other is assembled from functions of the already parsed C input.
constexpr const char* kCRules = R"(
id: c-include
role: item
language: C
symbolType: module
name: $PATH
isImport: true
isExported: false
rule: {kind: preproc_include, has: {field: path, pattern: $PATH}}
---
id: c-function
role: item
language: C
symbolType: function
name: $NAME
swallowRecovery: true
isExported: {not: {has: {kind: storage_class_specifier, regex: "^static$"}}}
rule:
  kind: function_definition
  has:
    field: declarator
    any:
      - kind: function_declarator
        has: {field: declarator, any: [{kind: identifier, pattern: $NAME}, {has: {kind: identifier, pattern: $NAME, stopBy: end}}]}
      - has:
          stopBy: end
          kind: function_declarator
          has: {field: declarator, any: [{kind: identifier, pattern: $NAME}, {has: {kind: identifier, pattern: $NAME, stopBy: end}}]}
---
id: c-struct
role: item
language: C
symbolType: struct
name: $NAME
rule: {kind: struct_specifier, has: {field: name, pattern: $NAME}, all: [{has: {field: body, kind: field_declaration_list}}]}
---
id: c-enum
role: item
language: C
symbolType: enum
name: $NAME
rule: {kind: enum_specifier, has: {field: name, pattern: $NAME}, all: [{has: {field: body, kind: enumerator_list}}]}
---
id: c-global-variable
role: item
language: C
symbolType: variable
name: $NAME
isExported: {not: {has: {kind: storage_class_specifier, regex: "^static$"}}}
rule:
  kind: declaration
  has: {field: declarator, any: [{kind: identifier, pattern: $NAME}, {has: {kind: identifier, pattern: $NAME, stopBy: end}}]}
  not:
    any:
      - has: {field: declarator, any: [{kind: function_declarator}, {has: {kind: function_declarator, stopBy: end}}]}
      - inside: {kind: compound_statement, stopBy: end}
---
id: c-recovered-variable
role: item
language: C
symbolType: variable
name: $NAME
recoveryOnly: true
rule:
  kind: declaration
  has: {field: declarator, any: [{kind: identifier, pattern: $NAME}, {has: {kind: identifier, pattern: $NAME, stopBy: end}}]}
  not: {has: {field: declarator, any: [{kind: function_declarator}, {has: {kind: function_declarator, stopBy: end}}]}}
---
id: c-struct-field
role: member
parentRuleIds: [c-struct]
language: C
symbolType: field
name: $NAME
rule: {kind: field_declaration, has: {field: declarator, any: [{kind: field_identifier, pattern: $NAME}, {has: {kind: field_identifier, pattern: $NAME, stopBy: end}}]}}
---
id: c-enum-member
role: member
parentRuleIds: [c-enum]
language: C
symbolType: enumMember
name: $NAME
rule: {kind: enumerator, has: {field: name, pattern: $NAME}}
---
id: c-macro
role: item
language: C
symbolType: macro
name: $NAME
rule: {kind: preproc_def, has: {field: name, pattern: $NAME}}
---
id: c-macro-function
role: item
language: C
symbolType: macro
name: $NAME
rule: {kind: preproc_function_def, has: {field: name, pattern: $NAME}}
---
id: c-typedef
role: item
language: C
symbolType: typeAlias
name: $NAME
rule: {kind: type_definition, has: {field: declarator, any: [{kind: type_identifier, pattern: $NAME}, {has: {kind: type_identifier, pattern: $NAME, stopBy: end}}]}}
)";

// The function signature is made in two steps: BODYLESS drops everything from the first opening
// brace, then SIG keeps only the first line. For "func F(a int) bool {" followed by a body, the
// result is "func F(a int) bool". A method finds its owner by searching the whole receiver for a
// type identifier, so a pointer receiver such as (v *Value) still gives Value. Constants and
// variables inside any block are left out, which keeps locals away from the outline.
constexpr const char* kGoRules = R"(
id: go-import
role: item
language: Go
symbolType: module
name: $PATH
isImport: true
isExported: false
rule: {kind: import_spec, has: {field: path, pattern: $PATH}}
---
id: go-function
role: item
language: Go
symbolType: function
name: $NAME
isExported: {has: {field: name, regex: "^[A-Z]"}}
transform:
  BODYLESS: {replace: {source: $DECL, replace: '\s*\{[\s\S]*$', by: ''}}
  SIG: {replace: {source: $BODYLESS, replace: '\n[\s\S]*$', by: ''}}
signature: $SIG
rule: {kind: function_declaration, pattern: $DECL, has: {field: name, pattern: $NAME}}
---
id: go-method
role: item
language: Go
symbolType: method
name: $NAME
memberOf: $RECV
isExported: {has: {field: name, regex: "^[A-Z]"}}
rule:
  kind: method_declaration
  has: {field: name, pattern: $NAME}
  all: [{has: {field: receiver, has: {kind: type_identifier, pattern: $RECV, stopBy: end}}}]
---
id: go-struct-type
role: item
language: Go
symbolType: struct
name: $NAME
rule: {kind: type_declaration, has: {kind: type_spec, has: {field: name, pattern: $NAME}, all: [{has: {kind: struct_type}}]}}
---
id: go-struct-field
role: member
parentRuleIds: [go-struct-type]
language: Go
symbolType: field
name: $NAME
isPublic: {has: {field: name, regex: "^[A-Z]"}}
rule: {kind: field_declaration, has: {field: name, pattern: $NAME}}
---
id: go-const
role: item
language: Go
symbolType: constant
name: $NAME
rule: {kind: const_spec, has: {field: name, pattern: $NAME}, not: {inside: {kind: block, stopBy: end}}}
---
id: go-var
role: item
language: Go
symbolType: variable
name: $NAME
rule: {kind: var_spec, has: {field: name, pattern: $NAME}, not: {inside: {kind: block, stopBy: end}}}
)";

// Functions and methods match the same node kind; the method rule differs in being a member rule
// under py-class. A field must be an assignment to a plain identifier standing directly in the
// class block, so self.x = 1 in a method does not count. A global needs the same shape directly
// under the module. The route rule compares the whole callee text, so route(...) matches and
// app.route(...) does not.
constexpr const char* kPythonRules = R"(
id: py-import
role: item
language: Python
symbolType: module
name: $NAME
isImport: true
isExported: false
rule: {kind: import_from_statement, has: {field: module_name, pattern: $NAME}}
---
id: py-class
role: item
language: Python
symbolType: class
name: $NAME
rule: {kind: class_definition, has: {field: name, pattern: $NAME}}
---
id: py-function
role: item
language: Python
symbolType: function
name: $NAME
isExported: {not: {has: {field: name, regex: "^_"}}}
rule: {kind: function_definition, has: {field: name, pattern: $NAME}}
---
id: py-method
role: member
parentRuleIds: [py-class]
language: Python
symbolType: method
name: $NAME
isPublic: {not: {has: {field: name, regex: "^_"}}}
rule: {kind: function_definition, has: {field: name, pattern: $NAME}}
---
id: py-class-field
role: member
parentRuleIds: [py-class]
language: Python
symbolType: field
name: $NAME
rule: {kind: assignment, has: {field: left, kind: identifier, pattern: $NAME}, inside: {kind: expression_statement, inside: {kind: block, inside: {kind: class_definition}}}}
---
id: py-global
role: item
language: Python
symbolType: variable
name: $NAME
rule: {kind: assignment, has: {field: left, kind: identifier, pattern: $NAME}, inside: {kind: expression_statement, inside: {kind: module}}}
---
id: py-route
role: item
language: Python
symbolType: route
name: ROUTE $PATH
nested: true
rule: {kind: call, has: {field: function, regex: "^route$"}, all: [{has: {field: arguments, has: {kind: string, pattern: $PATH}}}]}
)";

// Returns an empty string when the file can't be opened. load treats empty source as a missing
// input, so the failure surfaces there.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a shell command and returns its standard output without trailing line ends. The result is
// empty if the command can't be started or prints nothing, and callers use that as the failure
// signal.
std::string command_line(const char* cmd) {
  std::string out;
  if (FILE* p = popen(cmd, "r")) {
    // Longer output arrives in pieces of at most 511 characters, which the loop joins.
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string input_path(SupportLang lang) {
  const char* env = lang == SupportLang::C    ? "TEMBIC_BENCH_C_FILE"
                    : lang == SupportLang::Go ? "TEMBIC_BENCH_GO_FILE"
                                              : "TEMBIC_BENCH_PY_FILE";
  // A variable that is set but empty counts as unset, so the default path applies.
  if (const char* v = std::getenv(env); v && *v) return v;
  switch (lang) {
    case SupportLang::C:
      return "/work/cache/bench-inputs/o1-sqlite/vendor/libsqlite3-sys-0.30.1/sqlite3/sqlite3.c";
    case SupportLang::Go: {
      std::string root = command_line("go env GOROOT 2>/dev/null");
      // Falls back to the usual install directory when the go command gives no answer.
      return (root.empty() ? std::string("/usr/local/go") : root) + "/src/cmd/compile/internal/ssa/rewriteAMD64.go";
    }
    default:
      // Without a working python3 this path is empty, so read_file returns nothing and load
      // records an error.
      return command_line("python3 -c 'import _pydecimal; print(_pydecimal.__file__)' 2>/dev/null");
  }
}

// A non-null root means that loading succeeded and the extractor is set too; otherwise error holds
// the reason. The tree sits behind a pointer, so its address survives moves of the Input, which
// matters because a NodeRef stores that address.
struct Input {
  std::unique_ptr<ParsedRoot> root;
  std::unique_ptr<CombinedExtractor> extractor;
  std::string error;
};

// Parses the YAML documents, then compiles them with a filter that keeps all rules and with empty
// utility maps. Failure in either step returns null and puts the message into error.
std::unique_ptr<CombinedExtractor> compile(const char* yaml, std::string& error) {
  auto rules = parse_outline_rule_documents(yaml);
  if (!rules.ok()) {
    error = rules.error().display();
    return nullptr;
  }
  auto ex = compile_outline_rules(std::move(rules).value(), keep_everything_filter(), std::make_shared<GlobalUtilMap>(),
                                  std::make_shared<ParameterizedUtilMap>());
  if (!ex.ok()) {
    error = fmt_rule_doc_error(ex.error());
    return nullptr;
  }
  return std::make_unique<CombinedExtractor>(std::move(ex).value());
}

// Checks run in the order source, rules, parse, and the first failure returns early. The root is
// assigned last, so walk needs to test only that field.
Input load(SupportLang lang, const char* rules, std::string source) {
  Input in;
  if (source.empty()) {
    in.error = "input file not found (see bench/README.md)";
    return in;
  }
  in.extractor = compile(rules, in.error);
  if (!in.extractor) return in;
  auto parsed = parse_source(source, QzLang::builtin(lang));
  if (!parsed.ok()) {
    in.error = "parse failed";
    return in;
  }
  in.root = std::make_unique<ParsedRoot>(std::move(parsed).value());
  return in;
}

// All three inputs are loaded on the first call, whichever language is asked for, so a run limited
// to C also reads the Go and Python files. Static initialization makes other benchmark threads
// wait until loading is done.
const Input& input(SupportLang lang) {
  static const Input c = load(SupportLang::C, kCRules, read_file(input_path(SupportLang::C)));
  static const Input go = load(SupportLang::Go, kGoRules, read_file(input_path(SupportLang::Go)));
  static const Input py = load(SupportLang::Python, kPythonRules, read_file(input_path(SupportLang::Python)));
  return lang == SupportLang::C ? c : lang == SupportLang::Go ? go : py;
}

// Two 50,000-line C files that lost a closing brace:
// - raw: the C input's first 50,000 lines (up to the end of the definition
//   running there) with the closing brace of the first function after line
//   47,100 removed; the parser repairs that locally, so no recovery fires;
// - swallowed: the C input's error-free top-level function definitions,
//   one after another, with a function early in the file whose statement
//   macro and lost brace make its body swallow every later definition, so
//   the walk's swallow recovery lifts them all.
std::vector<std::string_view> lines_of(std::string_view text, std::size_t max_lines) {
  std::vector<std::string_view> out;
  // Each line keeps its newline, and a last line without one is kept as it is: "a\nb" gives "a\n"
  // and "b". The views point into text, which must outlive them.
  for (std::size_t pos = 0; pos < text.size() && out.size() < max_lines;) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

const Input& lost_brace_raw_input() {
  static const Input in = [] {
    const std::string src = read_file(input_path(SupportLang::C));
    std::vector<std::string_view> lines = lines_of(src, SIZE_MAX);
    // last is a count, so lines[last - 1] is the final line kept. The loop below extends it until
    // that line is a closing brace in the first column, so that the text does not stop in the
    // middle of a definition.
    std::size_t last = std::min<std::size_t>(50000, lines.size());
    while (last < lines.size() && lines[last - 1] != "}\n") ++last;
    std::string out;
    bool removed = false;
    for (std::size_t i = 0; i < last; ++i) {
      // Looks at the character just before the previous line's newline. A backslash there means
      // that this line continues a macro, so its brace closes no ordinary function and must not be
      // the one removed.
      const bool continued = i > 0 && lines[i - 1].size() >= 2 && lines[i - 1][lines[i - 1].size() - 2] == '\\';
      if (!removed && i > 47100 && lines[i] == "}\n" && !continued) {
        removed = true;
        // An empty line takes the place of the brace, so the line count and later line numbers
        // stay the same.
        out += "\n";
        continue;
      }
      out += lines[i];
    }
    // If no brace was removed, the empty string makes load fail, so an intact file is never
    // measured under this name.
    return load(SupportLang::C, kCRules, removed ? out : std::string());
  }();
  return in;
}

const Input& lost_brace_swallowed_input() {
  static const Input in = [] {
    const Input& whole = input(SupportLang::C);
    // There are no functions to collect without a parsed C input, so its error is passed on and
    // this benchmark is skipped for the same reason.
    if (!whole.root) {
      Input none;
      none.error = whole.error;
      return none;
    }
    std::string out;
    std::size_t lines = 0, functions = 0;
    NodeChildren children(NodeRef{whole.root.get(), whole.root->root_node()});
    // Visits only the direct children of the root. The limit is tested before each child, so the
    // last function added may carry the total past 50,000 lines.
    for (; children.has_current() && lines < 50000; children.advance()) {
      const NodeRef c = children.current();
      // Keeps only function definitions that parsed without errors, so the single damage in the
      // result is the one inserted below.
      if (ts_node_symbol(c.node) != kind_id_for_name(whole.root->language, "function_definition") ||
          ts_node_has_error(c.node))
        continue;
      std::string_view text = c.text();
      out.append(text);
      out += "\n\n";
      // Accounts for the two newlines just appended, and the loop below adds those inside the
      // function. A three-line function has 2 of its own, so it adds 4 lines, counting the blank
      // separator.
      lines += 2;
      for (char ch : text) lines += ch == '\n';
      // The counter passes 100 once, so the damaged function is inserted a single time, after the
      // hundredth good one. Definitions appended later fall after its unclosed body.
      if (++functions == 100) {
        out += "static void wrecked_scope(sqlite3 *db){\n  int rc = 0;\n  DB_LOCK_SCOPE(db)\n  sqlite3_mutex_leave(db->mutex);\n\n";
        // The inserted text contains five newlines, including its blank last line.
        lines += 5;
      }
    }
    return load(SupportLang::C, kCRules, out);
  }();
  return in;
}

// Counts the items and their direct members: 10 items with 3 members each give 40.
std::size_t count_entries(const std::vector<OutlineItem>& items) {
  std::size_t n = items.size();
  for (const OutlineItem& i : items) n += i.members.size();
  return n;
}

void walk(benchmark::State& state, const Input& in) {
  if (!in.root) {
    state.SkipWithError(in.error.c_str());
    return;
  }
  // Each thread reads its own shallow copy of the tree; the extractor is shared.
  ParsedRoot local{in.root->source, in.root->language, TreePtr(ts_tree_copy(in.root->tree.get()))};
  // start points at local, so local must stay alive and in place for the whole loop.
  const NodeRef start{&local, local.root_node()};
  std::size_t entries = 0, events = 0;
  for (auto _ : state) {
    // A new event list for each iteration keeps the count from adding up over iterations.
    std::vector<RecoveryEvent> ev;
    std::vector<OutlineItem> items = run_outline_extractor(*in.extractor, start, ev);
    entries = count_entries(items);
    events = ev.size();
    // Makes the result count as used, so the compiler can't drop the walk.
    benchmark::DoNotOptimize(items.data());
  }
  // Every iteration walks the whole source. The library sums this value over the threads, so the
  // reported rate is the combined throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * local.source.size()));
  // The total is divided by the elapsed time: 1,000 entries over 50 iterations in 2 seconds give
  // 25,000 per second.
  state.counters["items/s"] =
      benchmark::Counter(static_cast<double>(entries) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  // Counters from all threads are summed, so averaging is needed for plain sizes. Four threads
  // that each find 1,000 entries then report 1,000 and not 4,000.
  state.counters["items"] = benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kAvgThreads);
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgThreads);
  state.counters["MB"] =
      benchmark::Counter(static_cast<double>(local.source.size()) / 1e6, benchmark::Counter::kAvgThreads);
}

// The input is loaded while the argument is evaluated, before walk enters its timed loop. The same
// holds for the wrappers below.
void BM_OutlineWalkC(benchmark::State& s) { walk(s, input(SupportLang::C)); }
void BM_OutlineWalkGo(benchmark::State& s) { walk(s, input(SupportLang::Go)); }
void BM_OutlineWalkPython(benchmark::State& s) { walk(s, input(SupportLang::Python)); }
void BM_OutlineWalkCLostBraceRaw(benchmark::State& s) { walk(s, lost_brace_raw_input()); }
void BM_OutlineWalkCLostBraceSwallowed(benchmark::State& s) { walk(s, lost_brace_swallowed_input()); }

// One and four threads run the same input. Rates use wall-clock time, so comparing the two shows
// how well walks sharing one extractor scale.
BENCHMARK(BM_OutlineWalkC)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_OutlineWalkGo)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_OutlineWalkPython)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_OutlineWalkCLostBraceRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_OutlineWalkCLostBraceSwallowed)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace
}  // namespace tembic

BENCHMARK_MAIN();
