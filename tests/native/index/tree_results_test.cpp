// Small built trees whose results real trees showed wrong: the types of a
// grouped Go declaration, hits whose name holds line breaks, and the
// near-clone pairs after an edit that deletes definitions. Each case builds
// its tree and checks what a caller reads from the index.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "fs_fixture.h"
#include "graph/adjacency.h"
#include "graph/edge_kind.h"
#include "index/driver/build_driver.h"
#include "index/generation/generation.h"
#include "index/generation/graph_load.h"
#include "index/graph_query/graph_verbs.h"
#include "index/rebuild_harness.h"
#include "index/search/search_results.h"
#include "kg/node_access.h"
#include "watchdog.h"

namespace tembic {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

struct TreeCase {
  const char* name;
  Files files;
  // Runs on the built tree: its source root and index directory.
  void (*check)(const TempTree& src, const std::string& index);
};

void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

// The ids of the nodes named `name`.
std::vector<uint64_t> nodes_named(const KnowledgeGraph& g, std::string_view name) {
  std::vector<uint64_t> out;
  for (uint64_t n = 0; n < g.node_count; ++n)
    if (auto row = node_row(g, n); row && row->name == name) out.push_back(n);
  return out;
}

bool has_edge(const KnowledgeGraph& g, uint64_t from, uint64_t to, EdgeRelation relation) {
  auto targets = csr_targets(g.forward, from);
  auto kinds = csr_kinds(g.forward, from);
  if (!targets || !kinds) return false;
  for (size_t i = 0; i < targets->size(); ++i)
    if ((*targets)[i] == to && ((*kinds)[i] & 0xFF) == static_cast<uint8_t>(relation)) return true;
  return false;
}

constexpr std::string_view kGroupedGo =
    "package shop\n\n"
    "type (\n"
    "\tOrder struct {\n"
    "\t\tID int\n"
    "\t}\n"
    "\tStatus int\n"
    "\tStore interface {\n"
    "\t\tSave(o Order) error\n"
    "\t}\n"
    ")\n\n"
    "func (s Status) Done() bool {\n"
    "\treturn s == 2\n"
    "}\n";

// Each spec of the group is a node over its own text with its own first
// line, and the method of a later spec is that type's member.
void check_grouped_go(const TempTree&, const std::string& index) {
  auto g = load_graph(index);
  ASSERT_TRUE(g) << g.error().message;
  const std::string_view text = kGroupedGo;
  struct Spec {
    const char* name;
    std::string_view spec;  // its text
    const char* signature;
  } specs[] = {
      {"Order", "Order struct {\n\t\tID int\n\t}", "Order struct {"},
      {"Status", "Status int", "Status int"},
      {"Store", "Store interface {\n\t\tSave(o Order) error\n\t}", "Store interface {"},
  };
  for (const Spec& s : specs) {
    SCOPED_TRACE(s.name);
    const std::vector<uint64_t> ids = nodes_named(*g, s.name);
    ASSERT_EQ(ids.size(), 1u);
    auto row = node_row(*g, ids[0]);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->span_start, text.find(s.spec));
    EXPECT_EQ(row->span_end, text.find(s.spec) + s.spec.size());
    EXPECT_EQ(row->signature, s.signature);
  }
  const std::vector<uint64_t> status = nodes_named(*g, "Status"), done = nodes_named(*g, "Done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(has_edge(*g, status[0], done[0], EdgeRelation::HasMethod));
}

// A multi-line import is one hit on one line of the search text and of the
// graph's listing, while the node keeps its name as written.
void check_one_line_per_hit(const TempTree&, const std::string& index) {
  auto g = load_graph(index);
  ASSERT_TRUE(g) << g.error().message;
  std::string stored;
  for (uint64_t n = 0; n < g->node_count; ++n)
    if (auto row = node_row(*g, n); row && row->name.starts_with("std::{")) stored = std::string(row->name);
  ASSERT_NE(stored.find('\n'), std::string::npos) << "the import's name holds its line breaks";
  const std::regex hit(R"(\d+\.\d{4}  [^\n]* \[[A-Za-z ]+\] [^\n]*lib\.rs(  \(id [^\n]*\))?)");
  for (bool explain : {false, true}) {
    auto text = run_index_search(index, "std fmt io", 10, explain);
    ASSERT_TRUE(text) << text.error().message;
    ASSERT_FALSE(text->empty());
    EXPECT_NE(text->find("std::{     fmt,     io, }"), std::string::npos) << *text;
    size_t at = 0;
    for (size_t nl; (nl = text->find('\n', at)) != std::string::npos; at = nl + 1)
      EXPECT_TRUE(std::regex_match(text->substr(at, nl - at), hit)) << text->substr(at, nl - at);
    EXPECT_EQ(at, text->size());
  }
  SymbolSelector sel;
  sel.name = stored;
  auto listing = run_index_graph(index, "node", sel);
  ASSERT_TRUE(listing) << listing.error().message;
  EXPECT_EQ(std::count(listing->begin(), listing->end(), '\n'), 1) << *listing;
  EXPECT_TRUE(listing->starts_with("id ")) << *listing;
  EXPECT_NE(listing->find("std::{     fmt,     io, }"), std::string::npos) << *listing;
}

// Deleting each file's last definition in turn, each over the build before:
// the near-clone pairs of every rebuild equal a fresh full build's, and the
// deletions do let other pairs in (a callback keeps only its best partners).
void check_pairs_after_deletions(const TempTree& src, const std::string& index) {
  TempTree fresh_dirs;
  int changed = 0, fast = 0;
  for (const auto& [rel, original] : rebuild::near_clone_sources()) {
    SCOPED_TRACE(rel);
    const std::string path = src.path(rel);
    auto text = read_file_no_follow(path, 1 << 20);
    ASSERT_TRUE(text);
    // The last definition follows the file's last blank line.
    const size_t last = text->rfind("\n\n", text->find_last_not_of('\n'));
    ASSERT_NE(last, std::string::npos);
    const std::vector<std::string> prior = rebuild::named_similar_pairs(current_generation_dir(index), src.root());
    ASSERT_TRUE(write_file_atomic(path, text->substr(0, last + 1)));
    auto ours = run_build(src.root(), index);
    ASSERT_TRUE(ours) << ours.error().message;
    const std::string fresh = fresh_dirs.path(rel.substr(rel.rfind('/') + 1));
    ASSERT_TRUE(run_build(src.root(), fresh));
    const std::vector<std::string> pairs = rebuild::named_similar_pairs(current_generation_dir(index), src.root());
    EXPECT_EQ(pairs, rebuild::named_similar_pairs(current_generation_dir(fresh), src.root()));
    changed += pairs != prior;
    fast += rebuild::ending_of(*ours) == rebuild::Ending::DefsChanged;
  }
  EXPECT_GT(changed, 0);
  EXPECT_GT(fast, 0);
}

Files near_clone_tree() {
  Files files = rebuild::near_clone_sources();
  files.push_back({"client/client.h", "struct conn;\nvoid conn_log(struct conn *c, const char *msg);\n"});
  return files;
}

const TreeCase kCases[] = {
    {"GroupedGoTypesAreItemsOfTheirOwn", {{"shop/types.go", std::string(kGroupedGo)}}, check_grouped_go},
    {"OneLinePerHit",
     {{"src/lib.rs", "use std::{\n    fmt,\n    io,\n};\n\npub fn show() -> fmt::Result {\n    Ok(())\n}\n"}},
     check_one_line_per_hit},
    {"NearClonePairsAfterDeletionsEqualAFullBuild", near_clone_tree(), check_pairs_after_deletions},
};

class TreeResults : public ::testing::TestWithParam<TreeCase> {};

TEST_P(TreeResults, AsAFullBuildOfTheTreeStoresThem) {
  Watchdog dog("tree results", std::chrono::seconds(600));
  const TreeCase& c = GetParam();
  TempTree src, out;
  for (const auto& [path, text] : c.files) put_old(src.path(path), text);
  auto built = run_build(src.root(), out.root());
  ASSERT_TRUE(built) << built.error().message;
  c.check(src, out.root());
}

INSTANTIATE_TEST_SUITE_P(Trees, TreeResults, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TreeCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tembic
