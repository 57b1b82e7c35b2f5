// The defs-stable and defs-changed per-file passes over generations made by
// the full build: a Python tree is indexed, some of its files are edited, and
// each pass runs against the first generation.
#include "index/incremental/frame/file_passes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tbb/task_arena.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/storage_identity.h"
#include "builtin_test_rules.h"
#include "file_times.h"
#include "fs_fixture.h"
#include "index/driver/build_driver.h"
#include "index/generation/generation.h"
#include "index/incremental/frame/compose_frame.h"
#include "kg/node_access.h"
#include "outline/builtin_rules.h"
#include "phase_lines.h"
#include "watchdog.h"

namespace tembic {
namespace {

// A tree indexed once; its files can then be rewritten and passed against
// that generation.
struct IndexedTree {
  // Sources and index live in separate trees, so writing the index adds nothing to the tree being
  // indexed.
  TempTree src, index;
  // Stays empty when the built generation does not load. The constructor only records that failure
  // and goes on, so each test asserts this member before it uses the map or the graph.
  std::optional<PriorGraph> prior;
  std::shared_ptr<const ProductPack> pack;
  ShardedInterner interner;
  // Backing store for the references that edit() and entry() return. Entries are only appended, so
  // editing the same file twice leaves two entries and the older reference keeps its old size and
  // time.
  std::vector<ManifestEntry> entries;

  using Files = std::map<std::string, std::string>;
  // Writes the tree, runs the full build once, then opens the graph, bucket map and products of
  // that generation. The checks are EXPECT because GoogleTest's fatal assertions return from the
  // function, which a constructor does not allow.
  explicit IndexedTree(const Files& files) {
    for (const auto& [rel, text] : files) put_old(src.path(rel), text);
    auto built = run_build(src.root(), index.root());
    EXPECT_TRUE(built) << built.error().message;
    const std::string gen = current_generation_dir(index.root());
    prior = load_graph_with_toc(gen);
    EXPECT_TRUE(prior) << "no bucketed prior generation";
    pack = open_products(gen, src.root());
    EXPECT_TRUE(pack);
  }

  // Pairs the live source tree with the first generation's pack, map and graph. It dereferences
  // both prior and pack, so it may be called only after both have loaded.
  FilePassContext context() {
    return FilePassContext{builtin_test_rules(), *pack, interner, src.root(), *prior->bucket_map, prior->graph};
  }
  // Rewrites the source file but does not rebuild, so the prior generation still describes the
  // first text. That gap between disk and index is what the passes are run on.
  const ManifestEntry& edit(const std::string& rel, std::string_view text) {
    put_old(src.path(rel), text);
    return entry(rel);
  }
  const ManifestEntry& entry(const std::string& rel) {
    // The call allocates once and does nothing later. It holds for 64 entries in one fixture; a
    // 65th would reallocate and leave earlier references dangling. The largest test here uses 25:
    // 24 edits and one repeated edit.
    entries.reserve(64);  // references handed out stay valid
    entries.push_back(manifest_entry(src.path(rel)));
    return entries.back();
  }
  // Finds the file's run of rows in the prior store by its key, which is made from the path
  // relative to the tree root. A miss is reported as a test failure.
  const FileTableEntry& block(const std::string& rel) const {
    const uint64_t key = file_key(rel);
    for (const FileTableEntry& e : prior->bucket_map->files())
      if (e.key == key) return e;
    ADD_FAILURE() << "no block for " << rel;
    // Static, so that the reference returned after a miss outlives the call.
    static const FileTableEntry none{};
    return none;
  }
};

// The phase lines of the two passes written while `run` runs.
std::vector<std::string> traced(const std::function<void()>& run) {
  // Both prefixes are captured whichever pass runs, so a line traced under the other pass's name
  // also shows up in the comparison.
  return traced_phase_messages(run, {"defs-stable: ", "defs-changed: "});
}

constexpr const char* kUtil =
    "def helper(x):\n    return x\n\n\ndef other(y):\n    return y\n\n\nclass Store:\n    def put(self, v):\n"
    "        return v\n";

// A body edit passes defs-stable: one RespanRow per row, equal to the row a
// full build of the edited tree stores, and the applied ids of the seal.
TEST(DefsStablePass, BodyEditGivesTheRowsOfAFullBuild) {
  Watchdog dog("defs-stable pass of a body edit");
  IndexedTree t({{"util.py", kUtil}, {"app.py", "def run():\n    pass\n"}});
  ASSERT_TRUE(t.prior);
  const std::string edited = "\n\ndef helper(x):\n    x = x + 1\n    return x\n\n\ndef other(y):\n    return y\n\n\n"
                             "class Store:\n    def put(self, v):\n        return v\n";
  const ManifestEntry& e = t.edit("util.py", edited);
  std::vector<std::string> lines;
  // The optional lets the result be constructed inside the traced lambda and examined after it,
  // without needing a default value.
  std::optional<Result<EditedFileResult, std::string>> got;
  lines = traced([&] { got.emplace(defs_stable_file_pass(e, t.context())); });
  ASSERT_TRUE(*got) << got->error();
  EXPECT_TRUE(lines.empty());
  const EditedFileResult& r = **got;
  EXPECT_EQ(r.path, e.path);
  EXPECT_EQ(r.file_key, file_key("util.py"));
  const FileTableEntry& block = t.block("util.py");
  ASSERT_EQ(r.rows.size(), block.rows);
  EXPECT_EQ(r.applied_ids.size(), block.rows);
  // Extracts the edited file a second time, apart from the pass, to have product bytes to compare
  // with.
  auto fresh = reextract_file(e, builtin_test_rules(), UINT64_MAX);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(r.product, fresh->fresh);

  // The expected rows come from a build into an empty index root, where there is no earlier
  // generation to carry anything from.
  TempTree second;
  ASSERT_TRUE(run_build(t.src.root(), second.root()));
  auto full = load_graph_with_toc(current_generation_dir(second.root()));
  ASSERT_TRUE(full);
  // The block is looked up again because a file's first row may differ between the two stores.
  // Rows are therefore matched by ordinal within the block, each side adding its own first_row.
  std::optional<FileTableEntry> full_block;
  for (const FileTableEntry& f : full->bucket_map->files())
    if (f.key == r.file_key) full_block = f;
  ASSERT_TRUE(full_block);
  bool moved = false;
  for (uint32_t j = 0; j < block.rows; ++j) {
    auto want = node_row(full->graph, full_block->first_row + j);
    auto before = node_row(t.prior->graph, block.first_row + j);
    ASSERT_TRUE(want && before);
    EXPECT_EQ(r.rows[j], (RespanRow{want->span_start, want->span_end, want->content_hash})) << j;
    // Without one row that starts elsewhere than before, the span comparison above could also be
    // met by a pass that merely returned the prior spans.
    moved = moved || before->span_start != want->span_start;
  }
  EXPECT_TRUE(moved) << "the edit moves spans";
}

// A BucketMap that names a file's key at another block of the prior store.
std::shared_ptr<const BucketMap> map_with_block(const BucketMap& prior, uint64_t key, const FileTableEntry& at) {
  // Leaves out the key's real entry, then adds the given block under that key. The block's true
  // owner keeps its entry, so two keys can name the same rows.
  std::vector<FileTableEntry> files;
  for (const FileTableEntry& f : prior.files())
    if (f.key != key) files.push_back(f);
  // A block of zero rows is not added, which leaves the key out of the map altogether; this is how
  // the case outside the prior universe is made.
  if (at.rows) {
    FileTableEntry moved = at;
    moved.key = key;
    files.push_back(moved);
  }
  // The replacement was appended at the end, so the entries are put back in row order. It ties
  // with the block's true owner on first_row, and the order of those two is unspecified.
  std::sort(files.begin(), files.end(),
            [](const FileTableEntry& a, const FileTableEntry& b) { return a.first_row < b.first_row; });
  // Bases and bucket count are the prior store's own, so only the file table differs from the real
  // map.
  return build_bucket_map(prior.bases(), std::move(files), prior.bucket_count());
}

// The refusals of the defs-stable pass and the line each traces.
TEST(DefsStablePass, RefusalsTraceTheirReason) {
  Watchdog dog("defs-stable pass refusals");
  // A file's block holds one row for the file and one per function: a.py and b.py have two rows,
  // c.py three. Pointing a.py at c.py therefore breaks the row count, while b.py matches the count
  // and differs in content from row 0.
  IndexedTree t({{"a.py", "def f():\n    pass\n"},
                 {"b.py", "def g():\n    pass\n"},
                 {"c.py", "def h():\n    pass\n\n\ndef k():\n    pass\n"}});
  ASSERT_TRUE(t.prior);
  const std::string a = t.src.path("a.py");
  const uint64_t key_a = file_key("a.py");
  // The cases with a substitute map use a body-only edit, so their refusal comes from the map and
  // not from the text. The added definition also raises the row count from two to three, yet the
  // reason expected is the definition set, which fixes which check reports first.
  struct Case {
    const char* name;
    // An empty text does not mean an emptied file here; it selects the entry of a file that does
    // not exist.
    std::string text;                              // a.py's new text
    std::shared_ptr<const BucketMap> map;          // empty: the prior one
    std::optional<std::string> line;               // none: untraced
  } cases[] = {
      {"a definition added", "def f():\n    pass\n\n\ndef f2():\n    pass\n", nullptr,
       "defs-stable: ineligible (" + a + "): definition set"},
      {"a block of another row count", "def f():\n    return 1\n",
       map_with_block(*t.prior->bucket_map, key_a, t.block("c.py")),
       "defs-stable: ineligible (" + a + "): node row count moved"},
      {"a block of other rows", "def f():\n    return 1\n",
       map_with_block(*t.prior->bucket_map, key_a, t.block("b.py")),
       "defs-stable: ineligible (" + a + "): stable node field moved at ordinal 0"},
      {"a file outside the prior universe", "def f():\n    return 1\n",
       map_with_block(*t.prior->bucket_map, key_a, FileTableEntry{}),
       "defs-stable: ineligible (" + a + "): outside the prior universe"},
      {"an unreadable file", "", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ManifestEntry* e = nullptr;
    // gone.py is never written, so reading it fails. The entry is declared outside the branch
    // because e may point to it for the rest of the iteration.
    ManifestEntry missing{t.src.path("gone.py"), 3, 0};
    if (c.text.empty())
      e = &missing;
    else
      e = &t.edit("a.py", c.text);
    const BucketMap& map = c.map ? *c.map : *t.prior->bucket_map;
    // Built by hand because context() always takes the real map. The graph is still the prior one,
    // so a substituted block leads to genuine rows of another file.
    FilePassContext ctx{builtin_test_rules(), *t.pack, t.interner, t.src.root(), map, t.prior->graph};
    std::optional<Result<EditedFileResult, std::string>> got;
    std::vector<std::string> lines = traced([&] { got.emplace(defs_stable_file_pass(*e, ctx)); });
    ASSERT_FALSE(*got);
    // A refusal must return the very text it traces. For the unreadable file only the failure and
    // the absence of a trace line are checked, not the error's wording.
    if (c.line) {
      EXPECT_EQ(got->error(), *c.line);
      EXPECT_EQ(lines, std::vector<std::string>{*c.line});
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

// The defs-changed record: affected names, the unmoved mask and the prior
// block, for the edits the record is made for.
TEST(DefsChangedPass, AffectedNamesAndUnmovedMask) {
  Watchdog dog("defs-changed pass records");
  constexpr const char* kTwo = "def alpha():\n    return 1\n\n\ndef beta():\n    return 2\n";
  IndexedTree t({{"m.py", kTwo}, {"n.py", "def gamma():\n    pass\n"}});
  ASSERT_TRUE(t.prior);
  const FileTableEntry& block = t.block("m.py");
  // The masks below have one byte per prior row, so their length of three rests on this count.
  ASSERT_EQ(block.rows, 3u);  // the file, alpha, beta
  // Every case is compared with kTwo, not with the case before it, because the index is never
  // rebuilt between edits.
  struct Case {
    const char* name;
    std::string text;
    // Names from either side of a change, in sorted order: renaming beta to delta lists both, and
    // a body edit lists none although alpha's content changes.
    std::vector<std::string> affected;
    // Indexed by prior ordinal, 1 where the same definition still stands at that ordinal. Swapping
    // alpha and beta clears both bytes though both names survive; appending omega clears none, and
    // the new row gets no byte.
    std::vector<uint8_t> mask;
    // Counts the rows after the edit, the file's own row included, so the emptied file still has
    // one.
    uint64_t fresh_rows;
  } cases[] = {
      {"body edit", "def alpha():\n    return 10\n\n\ndef beta():\n    return 2\n", {}, {1, 1, 1}, 3},
      {"renamed", "def alpha():\n    return 1\n\n\ndef delta():\n    return 2\n", {"beta", "delta"}, {1, 1, 0}, 3},
      {"swapped", "def beta():\n    return 2\n\n\ndef alpha():\n    return 1\n", {"alpha", "beta"}, {1, 0, 0}, 3},
      {"longer", std::string(kTwo) + "\n\ndef omega():\n    pass\n", {"omega"}, {1, 1, 1}, 4},
      {"shorter", "def alpha():\n    return 1\n", {"beta"}, {1, 1, 0}, 2},
      {"emptied", "", {"alpha", "beta"}, {1, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ManifestEntry& e = t.edit("m.py", c.text);
    auto got = defs_changed_file_pass(e, t.context());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->affected_names, c.affected);
    EXPECT_EQ(got->unmoved_mask, c.mask);
    // The seal and the applied ids follow the new text, while the prior fields keep describing the
    // old block: for the longer text that is 4 fresh rows against 3 prior ones.
    EXPECT_EQ(got->seal.node_count, c.fresh_rows);
    EXPECT_EQ(got->applied_ids.size(), c.fresh_rows);
    EXPECT_EQ(got->prior_first_row, block.first_row);
    EXPECT_EQ(got->prior_rows, block.rows);
    EXPECT_EQ(got->file_key, file_key("m.py"));
    // The record feeds the defs-changed overlay and its session layout.
    const std::vector<EditedFileRecord> edited = {overlay_record(*got)};
    auto overlay = DefsChangedOverlay::build(t.prior->graph, t.prior->bucket_map->files(), edited);
    ASSERT_TRUE(overlay) << overlay.error();
    auto layout = layout_defs_changed_session(*overlay, t.prior->bucket_map->files(), edited, {});
    ASSERT_TRUE(layout) << layout.error();
    // Only m.py is edited, so the session holds one file, sized by its fresh rows and not by the
    // block it replaces.
    ASSERT_EQ(layout->size(), 1u);
    EXPECT_EQ((*layout)[0].rows, c.fresh_rows);
  }
}

// A Route that the edit removes is refused even though the fresh rows have
// none; a Route that stays put is not.
TEST(DefsChangedPass, ARouteOnlyInThePriorRowsIsRefused) {
  Watchdog dog("defs-changed route refusal");
  constexpr const char* kRoutes =
      "from flask import Flask\napp = Flask(__name__)\n\n\n@app.route(\"/x\")\ndef show():\n    return 1\n\n\n"
      "def plain():\n    return 2\n";
  // With a single entry, the inner pair of C strings could also be read as the two iterators of
  // std::map's range constructor; naming the type settles it.
  IndexedTree t(IndexedTree::Files{{"web.py", kRoutes}});
  ASSERT_TRUE(t.prior);
  const std::string refused = "defs-changed: ineligible (a Route/Channel definition moved)";
  // The first case drops only the decorator and keeps show(), so a check that looked at the fresh
  // rows alone would find no Route to refuse. The second renames a function below the route and
  // leaves the route's text alone.
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"route removed",
       "from flask import Flask\napp = Flask(__name__)\n\n\ndef show():\n    return 1\n\n\ndef plain():\n    return 2\n",
       false},
      {"route kept, plain renamed",
       "from flask import Flask\napp = Flask(__name__)\n\n\n@app.route(\"/x\")\ndef show():\n    return 1\n\n\n"
       "def plain2():\n    return 2\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ManifestEntry& e = t.edit("web.py", c.text);
    std::optional<Result<DefsChangedFileRecord, std::string>> got;
    std::vector<std::string> lines = traced([&] { got.emplace(defs_changed_file_pass(e, t.context())); });
    if (c.ok) {
      ASSERT_TRUE(*got) << got->error();
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error(), refused);
      EXPECT_EQ(lines, std::vector<std::string>{refused});
    }
  }
}

// The defs-changed pass tests only the four header families: an edit that
// changes the definition set passes it, and a changed grammar digest (a
// product stored under another rule set) fails it.
TEST(DefsChangedPass, DefinitionSetMayMove) {
  Watchdog dog("defs-changed families");
  IndexedTree t(IndexedTree::Files{{"m.py", "def alpha():\n    return 1\n"}});
  ASSERT_TRUE(t.prior);
  // Only the signature changes, not the name or the number of definitions. The defs-changed pass
  // records alpha, once although it is in both old and new rows; the defs-stable pass must refuse
  // the same edit.
  const ManifestEntry& e = t.edit("m.py", "def alpha(z):\n    return z\n");
  auto changed = defs_changed_file_pass(e, t.context());
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->affected_names, std::vector<std::string>{"alpha"});
  auto stable = defs_stable_file_pass(e, t.context());
  ASSERT_FALSE(stable);
  EXPECT_EQ(stable.error(), "defs-stable: ineligible (" + e.path + "): definition set");
}

// A record flattened into owned strings and numbers, so that two records with separate seals
// compare by content. A field added to the record takes part in the comparison only once it is
// copied here too.
struct RecordText {
  std::string path;
  std::vector<uint8_t> product;
  std::vector<uint64_t> applied_ids;
  std::vector<std::string> affected;
  std::vector<uint8_t> mask;
  uint64_t key = 0, first = 0;
  uint32_t rows = 0;
  std::vector<std::tuple<std::string, std::string, uint32_t, uint32_t, uint64_t>> seal;
  bool operator==(const RecordText&) const = default;
};

RecordText text_of(const DefsChangedFileRecord& r) {
  // Aggregate initialization follows the member order of RecordText. Key and first row have the
  // same type, so swapping those members would compile and mislabel both.
  RecordText t{r.path, r.product, r.applied_ids, r.affected_names, r.unmoved_mask, r.file_key, r.prior_first_row,
               r.prior_rows, {}};
  for (uint64_t i = 0; i < r.seal.node_count; ++i) {
    auto row = node_row(r.seal, i);
    EXPECT_TRUE(row);
    // The expectation above does not stop the loop, so an unreadable row is skipped here instead
    // of dereferenced.
    if (row)
      t.seal.emplace_back(std::string(row->name), std::string(row->signature), row->span_start, row->span_end,
                          row->content_hash);
  }
  return t;
}

// Both passes over many edited files give the same records in manifest order
// on one thread and on eight; one ineligible file among them fails the pass
// with its own line.
TEST(FilePasses, ManyFilesOnOneAndEightThreads) {
  Watchdog dog("file passes on the pool");
  constexpr int kFiles = 24;
  std::map<std::string, std::string> files;
  // The leading zero makes the names sort as the numbers do, f02.py before f10.py, so the edited
  // list is also in path order.
  auto name = [](int i) { return "f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".py"; };
  auto body = [](int i, int v) {
    return "def fn" + std::to_string(i) + "(a):\n    return a + " + std::to_string(v) +
           "\n\n\nclass K" + std::to_string(i) + ":\n    def m(self):\n        return " + std::to_string(v) + "\n";
  };
  for (int i = 0; i < kFiles; ++i) files[name(i)] = body(i, 0);
  IndexedTree t(files);
  ASSERT_TRUE(t.prior);
  std::vector<const ManifestEntry*> edited;
  // The new value is i + 1, never the 0 of the first build, so every body changes, and the leading
  // newline moves every span. The definition set stays, which keeps all files eligible for both
  // passes.
  for (int i = 0; i < kFiles; ++i) edited.push_back(&t.edit(name(i), "\n" + body(i, i + 1)));

  // The arena caps how many threads may work on the pass. The run limited to one thread is the
  // reference for the run allowed eight, over the same edits and the same prior generation.
  auto stable_one = tbb::task_arena(1).execute([&] { return run_defs_stable_pass(edited, t.context()); });
  auto stable_many = tbb::task_arena(8).execute([&] { return run_defs_stable_pass(edited, t.context()); });
  ASSERT_TRUE(stable_one) << stable_one.error();
  ASSERT_TRUE(stable_many) << stable_many.error();
  // Both sizes are asserted first because the loop below indexes the two results by position.
  ASSERT_EQ(stable_one->size(), size_t{kFiles});
  ASSERT_EQ(stable_many->size(), size_t{kFiles});
  for (int i = 0; i < kFiles; ++i) {
    const EditedFileResult &a = (*stable_one)[i], &b = (*stable_many)[i];
    EXPECT_EQ(a.path, edited[i]->path);
    EXPECT_EQ(b.path, a.path);
    EXPECT_EQ(b.product, a.product);
    EXPECT_EQ(b.applied_ids, a.applied_ids);
    EXPECT_EQ(b.rows, a.rows);
    EXPECT_EQ(b.file_key, a.file_key);
  }

  auto changed_one = tbb::task_arena(1).execute([&] { return run_defs_changed_pass(edited, t.context()); });
  auto changed_many = tbb::task_arena(8).execute([&] { return run_defs_changed_pass(edited, t.context()); });
  ASSERT_TRUE(changed_one) << changed_one.error();
  ASSERT_TRUE(changed_many) << changed_many.error();
  ASSERT_EQ(changed_one->size(), size_t{kFiles});
  ASSERT_EQ(changed_many->size(), size_t{kFiles});
  for (int i = 0; i < kFiles; ++i) {
    // Position i must hold the file at position i of the input, however the work was divided among
    // threads.
    EXPECT_EQ((*changed_one)[i].path, edited[i]->path);
    EXPECT_EQ(text_of((*changed_many)[i]), text_of((*changed_one)[i])) << i;
  }

  // One file gains a definition: the defs-stable pass fails with its line.
  const ManifestEntry* bad = edited[kFiles / 2] =
      &t.edit(name(kFiles / 2), body(kFiles / 2, 3) + "\n\ndef extra():\n    pass\n");
  // The file at index 12 was replaced in place, so the list keeps its length and order, with
  // eligible files on both sides of the bad one.
  const std::string line = "defs-stable: ineligible (" + bad->path + "): definition set";
  std::optional<Result<std::vector<EditedFileResult>, std::string>> failed;
  std::vector<std::string> lines = traced(
      [&] { failed.emplace(tbb::task_arena(8).execute([&] { return run_defs_stable_pass(edited, t.context()); })); });
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error(), line);
  // One ineligible file costs the whole pass its result, and exactly one line is traced even with
  // several threads at work.
  EXPECT_EQ(lines, std::vector<std::string>{line});
}

}  // namespace
}  // namespace tembic
