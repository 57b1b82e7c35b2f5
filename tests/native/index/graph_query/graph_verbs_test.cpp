// The graph verbs and the symbol selector: the exact texts of every answer
// on a writer graph with chosen grades and external ids, the external-id
// digits, and the relation sets of a tree built in three languages.
#include "index/graph_query/graph_verbs.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "graph_query_fixtures.h"
#include "index/graph_query/symbol_selector.h"

namespace tembic {
namespace {

using testing_kg::item;

// Two functions named helper (in /r/a.py and /r/ba.py), callers reaching
// them by several grades, a near-duplicate pair, a reference, and two nodes
// sharing the external id 255 (walk and bare, which has no signature).
class GraphVerbs : public ::testing::Test {
 protected:
  // Builds the graph once for the suite; the tests read what was loaded back from disk, not the
  // writer. The expected answers depend on the order of the items and on the grades chosen here.
  static void SetUpTestSuite() {
    saved_ = new SavedGraph();
    GraphWriter w;
    // The file's own node is left out of the returned ids, so a[0] is the first item, helper.
    const auto a = add_items(w, "/r/a.py",
                             {item("helper", SymbolKind::Function, "def helper()"),
                              item("run", SymbolKind::Function, "def run()"),
                              item("walk", SymbolKind::Function, "def walk()")});
    const auto ba = add_items(w, "/r/ba.py",
                              {item("helper", SymbolKind::Function, "def helper()"),
                               item("main", SymbolKind::Function, "def main()"),
                               item("copy", SymbolKind::Function, "def copy()")});
    const auto c = add_items(w, "/r/c.py", {item("bare", SymbolKind::Variable)});
    // add_items returns an empty list when it fails, so this count must hold before the lists are
    // indexed below.
    ASSERT_EQ(a.size() + ba.size() + c.size(), 7u);
    const uint32_t helper_a = a[0], run = a[1], walk = a[2], helper_ba = ba[0], main = ba[1], copy = ba[2];
    // Two parallel calls from run to the same helper, graded 60 and 100: the answers must show run
    // once, with the better grade, "exact".
    writer_push_edge(w, run, helper_a, make_edge_kind(EdgeRelation::Calls, 60));
    writer_push_edge(w, run, helper_a, make_edge_kind(EdgeRelation::Calls, 100));
    // Makes run a caller of both helpers. Merged with --all it still gets one line, and its best
    // grade is 100 from the other helper, not this 70.
    writer_push_edge(w, run, helper_ba, make_edge_kind(EdgeRelation::Calls, 70));
    writer_push_edge(w, main, helper_ba, make_edge_kind(EdgeRelation::Calls, 90));
    // The edge runs from copy to walk, so asking for what is similar to walk finds copy at the
    // edge's source. Its 87 prints as "~87% similar", or as "constrained" when ids are shown.
    writer_push_edge(w, copy, walk, make_edge_kind(EdgeRelation::SimilarTo, 87));
    writer_push_edge(w, walk, helper_a, make_edge_kind(EdgeRelation::References, 40));
    // Both nodes get the 128-bit value 255, printed as 30 zeros and "ff". It must be set before
    // the writer is moved into the save below.
    for (uint32_t id : {walk, c[0]}) {
      w.eid_hi[id] = 0;
      w.eid_lo[id] = 255;
    }
    save_writer_graph(std::move(w), *saved_);
  }
  static void TearDownTestSuite() {
    delete saved_;
    saved_ = nullptr;
  }
  // dir is filled in by save_writer_graph, so it is still empty if the setup stopped before
  // reaching that call.
  void SetUp() override { ASSERT_FALSE(saved_->dir.empty()); }

  static const KnowledgeGraph& g() { return saved_->graph; }
  static const std::string& dir() { return saved_->dir; }
  // The path is matched as a suffix and must leave exactly one node. "a.py" would fit both
  // helpers, so the tests pass the whole path.
  static uint64_t id(std::string_view name, std::string_view path) { return node_named(g(), name, path); }
  static std::string ids(std::string_view name, std::string_view path) { return std::to_string(id(name, path)); }
  // The node listing line of a function of this graph.
  static std::string listing(std::string_view name, std::string_view path) {
    const uint64_t n = id(name, path);
    // Fits functions whose signature is "def name()", as every function of this graph has. Two
    // spaces separate the id, the named part, the signature and the external id.
    return "id " + std::to_string(n) + "  " + std::string(name) + " [Function] " + std::string(path) + "  def " +
           std::string(name) + "()  " + eid_text(g(), n) + "\n";
  }

 private:
  static inline SavedGraph* saved_ = nullptr;
};

// Leaves the other filters unset. A name that starts with "eid:" is read as an external id, which
// many cases below rely on.
SymbolSelector named(std::string name) {
  SymbolSelector s;
  s.name = std::move(name);
  return s;
}

// Runs each selector from the directory on disk to the finished text. Node ids and most external
// ids are looked up in the graph, so the expected texts do not depend on how ids were assigned.
TEST_F(GraphVerbs, AnswerTexts) {
  const std::string zeros30(30, '0');
  // Takes the selector by value and edits the copy, so a shared one such as helper_a stays as it
  // was for the next case.
  auto with = [](SymbolSelector s, auto&& edit) {
    edit(s);
    return s;
  };
  // The slash matters: "/a.py" ends /r/a.py but not /r/ba.py, while "a.py" ends both and would
  // make the name ambiguous.
  const SymbolSelector helper_a = with(named("helper"), [](SymbolSelector& s) { s.path = "/a.py"; });
  const std::string walk_eid = eid_text(g(), id("walk", "/r/a.py"));
  struct Case {
    const char* what;
    std::string verb;
    SymbolSelector sel;
    std::string text;
  };
  // Filters combine, so an id with a name or external id it does not carry matches nothing. The
  // selector is resolved before the verb is looked at, which is why "nope" with an unmatched name
  // gives an answer and not an error. An external_id field beats the digits in the name: with {0,
  // 255} set, "eid:1" still finds walk. In the padded case substr(4) drops "eid:" and keeps the 32
  // digits, so four more zeros make 36 digits of the same value.
  const std::vector<Case> cases = {
      {"a name defined twice", "callers", named("helper"),
       "ambiguous: 'helper' matches 2 definitions \u2014 refine with --path/--kind/--id, or --all to merge:\n" +
           listing("helper", "/r/a.py") + listing("helper", "/r/ba.py")},
      {"the path filter is a byte-wise suffix", "callers", with(named("helper"), [](auto& s) { s.path = "a.py"; }),
       "ambiguous: 'helper' matches 2 definitions \u2014 refine with --path/--kind/--id, or --all to merge:\n" +
           listing("helper", "/r/a.py") + listing("helper", "/r/ba.py")},
      {"all merges the callers, each once, in id order", "callers",
       with(named("helper"), [](auto& s) { s.all = true; }), "run [Function] /r/a.py\nmain [Function] /r/ba.py\n"},
      {"all with ids shows each caller's best grade", "callers",
       with(named("helper"), [](auto& s) { s.all = s.ids = true; }),
       "run [Function] /r/a.py (id " + ids("run", "/r/a.py") + "; exact)\nmain [Function] /r/ba.py (id " +
           ids("main", "/r/ba.py") + "; constrained)\n"},
      {"calls of grade 60 and 100 give one exact line", "callers", with(helper_a, [](auto& s) { s.ids = true; }),
       "run [Function] /r/a.py (id " + ids("run", "/r/a.py") + "; exact)\n"},
      {"similar shows the grade as a percentage", "similar", named("walk"),
       "copy [Function] /r/ba.py (~87% similar)\n"},
      {"similar with ids shows the grade name", "similar", with(named("walk"), [](auto& s) { s.ids = true; }),
       "copy [Function] /r/ba.py (id " + ids("copy", "/r/ba.py") + "; constrained)\n"},
      {"refs", "refs", helper_a, "walk [Function] /r/a.py\n"},
      {"references", "references", helper_a, "walk [Function] /r/a.py\n"},
      {"a relation without edges", "importers", helper_a, "(no results for 'helper')\n"},
      {"no match wins over an unknown verb", "nope", named("x"),
       "(no results for 'x' \u2014 no symbol matches that selector)\n"},
      {"an id matching nothing", "callers", with(SymbolSelector{}, [](auto& s) { s.node_id = 9999; }),
       "(no results for '' \u2014 no symbol matches that selector)\n"},
      {"node lists every match without an ambiguity check", "node", named("helper"),
       listing("helper", "/r/a.py") + listing("helper", "/r/ba.py")},
      {"kinds are named in any case", "node", with(helper_a, [](auto& s) { s.kind = "FUNCTION"; }),
       listing("helper", "/r/a.py")},
      {"a kind the node does not have", "node", with(named("helper"), [](auto& s) { s.kind = "Variable"; }),
       "(no results for 'helper' \u2014 no symbol matches that selector)\n"},
      {"a node without signature", "node", named("bare"),
       "id " + ids("bare", "/r/c.py") + "  bare [Variable] /r/c.py  eid:" + zeros30 + "ff\n"},
      {"an external id with leading zeros", "node", named("eid:00ff"),
       listing("walk", "/r/a.py") + "id " + ids("bare", "/r/c.py") + "  bare [Variable] /r/c.py  eid:" + zeros30 +
           "ff\n"},
      {"an external id led by + and narrowed by kind", "node",
       with(named("eid:+FF"), [](auto& s) { s.kind = "variable"; }),
       "id " + ids("bare", "/r/c.py") + "  bare [Variable] /r/c.py  eid:" + zeros30 + "ff\n"},
      {"a real external id padded with zeros", "node", named("eid:0000" + eid_text(g(), id("run", "/r/a.py")).substr(4)),
       listing("run", "/r/a.py")},
      {"a real external id led by +", "node", named("eid:+" + eid_text(g(), id("main", "/r/ba.py")).substr(4)),
       listing("main", "/r/ba.py")},
      {"an id narrowed by a name it does not have", "node",
       with(named("run"), [&](auto& s) { s.node_id = id("helper", "/r/a.py"); }),
       "(no results for 'run' \u2014 no symbol matches that selector)\n"},
      {"an id with its external id", "node",
       with(named("eid:ff"), [&](auto& s) { s.node_id = id("walk", "/r/a.py"); }), listing("walk", "/r/a.py")},
      {"an id with another external id", "node",
       with(named("eid:ff"), [&](auto& s) { s.node_id = id("run", "/r/a.py"); }),
       "(no results for 'eid:ff' \u2014 no symbol matches that selector)\n"},
      {"the external id field over an eid name", "node",
       with(named("eid:1"), [](auto& s) { s.external_id = ExternalId{0, 255}; s.kind = "Function"; }),
       listing("walk", "/r/a.py")},
      {"the external id field with a plain name", "node",
       with(named("bare"), [](auto& s) { s.external_id = ExternalId{0, 255}; }),
       "id " + ids("bare", "/r/c.py") + "  bare [Variable] /r/c.py  eid:" + zeros30 + "ff\n"},
      {"an external id nobody carries", "node", named("eid:ffff"),
       "(no results for 'eid:ffff' \u2014 no symbol matches that selector)\n"},
      {"no selector at all", "node", SymbolSelector{},
       "(no results for '' \u2014 no symbol matches that selector)\n"},
  };
  // The cases spell this id out as zeros and "ff", so the fixture's value is checked before them.
  ASSERT_EQ(walk_eid, "eid:" + zeros30 + "ff");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto text = run_index_graph(dir(), c.verb, c.sel);
    // "No results" and "ambiguous" are ordinary answers here; the call fails only for the kind of
    // input in the Errors test.
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, c.text);
  }
}

// Covers the selectors and verbs that give an error in place of an answer, with the exact message.
TEST_F(GraphVerbs, Errors) {
  auto with = [](SymbolSelector s, auto&& edit) {
    edit(s);
    return s;
  };
  struct Case {
    std::string verb;
    SymbolSelector sel;
    std::string message;
  };
  // Verbs are matched with their case, unlike kinds. The kind is checked before the digits, so
  // "eid:xyz" with kind "fn" reports the kind, and an empty kind is an unknown one, not a missing
  // filter. Malformed digits are reported even when an external_id or node_id is set as well. "1"
  // and 32 zeros is 2^128, one more than 128 bits can hold.
  const std::vector<Case> cases = {
      {"Callers", named("run"), "unknown graph verb 'Callers'"},
      {"", named("run"), "unknown graph verb ''"},
      {"callers", with(named("x"), [](auto& s) { s.kind = "fn"; }), "unknown symbol kind 'fn'"},
      {"callers", with(named("eid:xyz"), [](auto& s) { s.kind = "fn"; }), "unknown symbol kind 'fn'"},
      {"callers", with(named("run"), [](auto& s) { s.kind = ""; }), "unknown symbol kind ''"},
      {"node", named("eid:"), "malformed external id ''"},
      {"node", named("eid:+"), "malformed external id '+'"},
      {"node", named("eid:-1"), "malformed external id '-1'"},
      {"node", named("eid:xyz"), "malformed external id 'xyz'"},
      {"node", named("eid:1" + std::string(32, '0')), "malformed external id '1" + std::string(32, '0') + "'"},
      {"node", with(named("eid:+-1"), [](auto& s) { s.external_id = ExternalId{0, 255}; }),
       "malformed external id '+-1'"},
      {"node", with(named("eid:g"), [](auto& s) { s.node_id = 1; }), "malformed external id 'g'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto text = run_index_graph(dir(), c.verb, c.sel);
    // The text is printed if the call unexpectedly succeeds, which is when there is one to read.
    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error().message, c.message);
  }
  // An index directory that does not exist is an error too; its message is not pinned here.
  auto missing = run_index_graph(dir() + "/absent", "node", named("run"));
  EXPECT_FALSE(missing);
}

TEST(ExternalIdDigits, Values) {
  struct Case {
    std::string digits;
    std::optional<ExternalId> value;
  };
  // The limit is on the value, not the number of digits: 33 digits led by a zero fit, while 33 led
  // by 1 do not. The last 16 digits fill the low half, so "1" and 16 zeros is 2^64, or {1, 0}. One
  // leading "+" is accepted; a second one, a minus, "0x" or a space is not.
  const std::vector<Case> cases = {
      {"00ff", ExternalId{0, 255}},
      {"+ff", ExternalId{0, 255}},
      {"FF", ExternalId{0, 255}},
      {std::string(40, '0') + "1", ExternalId{0, 1}},
      {"1" + std::string(16, '0'), ExternalId{1, 0}},
      {std::string(32, 'f'), ExternalId{UINT64_MAX, UINT64_MAX}},
      {"0" + std::string(32, 'f'), ExternalId{UINT64_MAX, UINT64_MAX}},
      {"1" + std::string(32, '0'), std::nullopt},  // 2^128
      {std::string(33, 'f'), std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"0x1", std::nullopt},
      {"1 ", std::nullopt},
      {"xyz", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_external_id_digits(c.digits), c.value) << c.digits;
}

TEST(NodeListingLine, SignatureAndExternalIdOnlyWhenPresent) {
  NodeView v;
  v.id = 7;
  v.name = "run";
  v.kind = "Function";
  v.path = "src/app.py";
  std::string out;
  append_node_listing_line(out, v);
  // An absent signature or external id takes its two-space separator with it, so the line ends
  // right after the path.
  EXPECT_EQ(out, "id 7  run [Function] src/app.py\n");
  v.signature = "def run()";
  v.external_id = "eid:" + std::string(31, '0') + "1";
  // The function appends, so without this the first line would still stand in front of the second.
  out.clear();
  append_node_listing_line(out, v);
  EXPECT_EQ(out, "id 7  run [Function] src/app.py  def run()  eid:" + std::string(31, '0') + "1\n");
  // Line breaks of the texts stay off the line.
  v.name = "use {\n  a,\n}";
  // CR LF counts as one break and becomes a single space.
  v.path = "src/x\r\ny.rs";
  v.signature = "use {\n";
  v.external_id.reset();
  out.clear();
  append_node_listing_line(out, v);
  // Each break turns into one space and the indentation stays, so a newline and two spaces give
  // three spaces after the first brace. The signature's final newline leaves a space before the
  // line's own end.
  EXPECT_EQ(out, "id 7  use {   a, } [Function] src/x y.rs  use { \n");
}

TEST_F(GraphVerbs, SelectorOrder) {
  // The external-id scan keeps id order; names keep find_nodes_by_name's.
  SymbolSelector eid = named("eid:ff");
  auto by_eid = resolve_selector(g(), eid);
  ASSERT_TRUE(by_eid);
  // walk was added with the first file and bare with the last, so walk has the lower id.
  EXPECT_EQ(*by_eid, (std::vector<uint64_t>{id("walk", "/r/a.py"), id("bare", "/r/c.py")}));
  auto by_name = resolve_selector(g(), named("helper"));
  ASSERT_TRUE(by_name);
  // Compared with the lookup itself, so the test holds the selector to that order without fixing
  // what the order is.
  EXPECT_EQ(*by_name, find_nodes_by_name(g(), "helper"));
}

// Each line of an answer, once.
std::multiset<std::string> lines_of(const std::string& text) {
  // A multiset keeps repeated lines, so a caller printed twice does not compare equal to the same
  // caller listed once.
  std::multiset<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

// Compares the answers as sets of lines, since the order in which the builder stores edges is not
// what is tested here.
TEST_F(MultiLanguageTreeSuite, RelationSetsOfTheBuiltTree) {
  const std::string& src = built().src;
  // Puts the source root before the path, after the first "] ": "side [Function] py/square.py"
  // becomes "side [Function] " followed by src and "/py/square.py". A File node's name is itself a
  // full path, so those cases write src into the name as well.
  auto at = [&](const std::string& line_tail) {
    const size_t bracket = line_tail.find("] ");
    return line_tail.substr(0, bracket + 2) + src + "/" + line_tail.substr(bracket + 2);
  };
  struct Case {
    std::string verb;
    std::string name;
    std::optional<std::string> path;
    std::optional<std::string> kind;
    std::vector<std::string> lines;  // "name [Kind] relative path"
  };
  // area calls side twice but appears once among its callers. Python imports lead to the imported
  // definition, whereas the TypeScript import leads to the file: greeter.ts has an importer and
  // welcome has none. The call g.greet counts for the interface's greet, not for the one in Hello.
  // Extending or implementing a type is not a type use, so Square is missing from the users of
  // Shape and Hello from those of Greeter.
  const std::vector<Case> cases = {
      {"callers", "side", {}, {},
       {"report [Function] py/report.py", "area_of [Function] py/report.py", "area [Method] py/square.py"}},
      {"callers", "unit", {}, {}, {"side [Function] py/square.py"}},
      {"callers", "Shape", {}, {}, {"unit [Function] py/shapes.py"}},
      {"callers", "area_of", {}, {}, {"report [Function] py/report.py"}},
      {"callers", "limit", {}, {}, {"start [Function] rs/src/lib.rs"}},
      {"callers", "welcome", {}, {}, {"main [Function] web/hello.ts"}},
      {"callers", "greet", "greeter.ts", {}, {"welcome [Function] web/greeter.ts"}},
      {"callers", "greet", "hello.ts", {}, {}},
      {"callers", "main", {}, {}, {}},
      {"importers", "side", {}, {}, {"" + src + "/py/report.py [File] py/report.py"}},
      {"importers", "LIMIT", {}, {}, {"" + src + "/py/report.py [File] py/report.py"}},
      {"importers", "Shape", {}, {}, {"" + src + "/py/square.py [File] py/square.py"}},
      {"importers", "unit", {}, {}, {"" + src + "/py/square.py [File] py/square.py"}},
      {"importers", "Config", {}, {}, {"" + src + "/rs/src/lib.rs [File] rs/src/lib.rs"}},
      {"importers", src + "/web/greeter.ts", {}, "File", {"" + src + "/web/hello.ts [File] web/hello.ts"}},
      {"importers", "welcome", {}, {}, {}},
      {"implementors", "Shape", {}, {}, {"Square [Class] py/square.py"}},
      {"implementors", "Greeter", {}, {}, {"Hello [Class] web/hello.ts"}},
      {"implementors", "Config", {}, {}, {}},
      {"typeusers", "Config", {}, {}, {"limit [Function] rs/src/config.rs", "start [Function] rs/src/lib.rs"}},
      {"typeusers", "Greeter", {}, {}, {"welcome [Function] web/greeter.ts"}},
      {"typeusers", "Shape", {}, {}, {}},
      // The walk records uses of a name as calls, type uses, imports and
      // implementations; no plain-reference edge is stored for a constant.
      {"refs", "LIMIT", {}, {}, {}},
      {"refs", "MAX", {}, {}, {}},
      {"refs", "PREFIX", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb + " " + c.name);
    SymbolSelector sel = named(c.name);
    // An unset path or kind means no filter. An empty kind would not do in its place, as it is
    // refused as unknown.
    sel.path = c.path;
    sel.kind = c.kind;
    auto text = run_index_graph(built().index_dir, c.verb, sel);
    ASSERT_TRUE(text) << text.error().message;
    std::multiset<std::string> want;
    for (const std::string& l : c.lines) want.insert(at(l));
    // An empty relation still answers with one line of text, so it cannot be compared with an
    // empty set.
    if (want.empty()) {
      EXPECT_EQ(*text, "(no results for '" + c.name + "')\n");
    } else {
      EXPECT_EQ(lines_of(*text), want);
    }
  }
  // Without a path both definitions of greet match, the interface's and the class's, so the answer
  // is a heading and two listing lines.
  auto two = run_index_graph(built().index_dir, "callers", named("greet"));
  ASSERT_TRUE(two);
  EXPECT_TRUE(two->starts_with("ambiguous: 'greet' matches 2 definitions")) << *two;
  EXPECT_EQ(lines_of(*two).size(), 3u);
}

// Builds twice through the same b and asks the same question after each build; a graph kept from
// the first call would miss the new caller.
TEST(GraphVerbsLoad, EveryCallReadsTheLiveGeneration) {
  BuiltGeneration b;
  // An ASSERT inside build_generation leaves only that function, so the wrapper is needed to stop
  // the test when a build fails.
  ASSERT_NO_FATAL_FAILURE(build_generation({{"a.py", "def target():\n    return 1\n"}}, b));
  auto before = run_index_graph(b.index_dir, "callers", named("target"));
  ASSERT_TRUE(before) << before.error().message;
  // The text lacks the "no symbol matches" part: target was found and simply has no callers yet.
  EXPECT_EQ(*before, "(no results for 'target')\n");
  ASSERT_NO_FATAL_FAILURE(build_generation(
      {{"a.py", "def target():\n    return 1\n\n\ndef user():\n    return target()\n"}}, b));
  auto after = run_index_graph(b.index_dir, "callers", named("target"));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(*after, "user [Function] " + b.src + "/a.py\n");
}

}  // namespace
}  // namespace tembic
