/*
 * Checks how node ids of a prior generation are carried over when edited files change their row
 * counts. An overlay is built from the prior graph, its file table and the sealed graphs of the
 * edited files; it then translates ids, block starts and name candidates. The session layout uses
 * it to place edited files first and dirty files after them, and the link entry points pass that
 * layout to a callback, which these tests replace with stubs. Sessions that do not fit the file
 * table are refused with a fixed message.
 */
#include "index/incremental/scoped_link/overlay.h"

#include <gtest/gtest.h>

#include "kg/kg_fixtures.h"

namespace tembic {
namespace {

// Only the row count is set. That is enough for shifts and block positions, while name lookups
// need a graph sealed from real rows.
KnowledgeGraph rows_only(uint64_t n) {
  KnowledgeGraph g;
  g.node_count = n;
  return g;
}

// Three prior files: 0..4 (key 1), 5..14 (key 2, 10 rows), 15..19 (key 3).
const std::vector<FileTableEntry> kUniverse = {{1, 0, 5}, {2, 5, 10}, {3, 15, 5}};

TEST(DefsChangedOverlay, ShrinkingFileShiftsLaterBlocks) {
  KnowledgeGraph prior = rows_only(20), seal = rows_only(7);
  std::vector<EditedFileRecord> edited = {{"b.py", nullptr, {}, 2, &seal}};
  auto o = DefsChangedOverlay::build(prior, kUniverse, edited);
  ASSERT_TRUE(o) << o.error();
  // There is one shift for the ids before the first edited block and one after each block. Going
  // from 10 rows to 7 gives -3, held as an unsigned value that wraps: 15 plus it comes to 12.
  EXPECT_EQ(o->shifts(), (std::vector<uint64_t>{0, static_cast<uint64_t>(-3)}));
  EXPECT_EQ(std::get<uint64_t>(o->locate(4)), 4u);
  // Rows 5 to 14 belong to the old text of the edited file and have no fixed counterpart in the
  // new one, so locate reports the block instead of an id.
  EXPECT_TRUE(std::holds_alternative<InsideEditedBlock>(o->locate(5)));
  EXPECT_TRUE(std::holds_alternative<InsideEditedBlock>(o->locate(14)));
  EXPECT_EQ(std::get<uint64_t>(o->locate(15)), 12u);
  EXPECT_EQ(o->block_base(3), std::optional<uint64_t>(12));
  // An edited block keeps its own start, since only what lies behind it moves.
  EXPECT_EQ(o->block_base(2), std::optional<uint64_t>(5));
  EXPECT_EQ(o->block_base(1), std::optional<uint64_t>(0));
  EXPECT_EQ(o->block_base(9), std::nullopt);
}

TEST(DefsChangedOverlay, ShiftTableOverSeveralBlocksInIdOrder) {
  KnowledgeGraph prior = rows_only(20), same = rows_only(5), grown = rows_only(8);
  // Given out of id order: the table follows NodeId order.
  std::vector<EditedFileRecord> edited = {{"c.py", nullptr, {}, 3, &grown}, {"a.py", nullptr, {}, 1, &same}};
  auto o = DefsChangedOverlay::build(prior, kUniverse, edited);
  ASSERT_TRUE(o) << o.error();
  ASSERT_EQ(o->blocks().size(), 2u);
  EXPECT_EQ(o->blocks()[0].file_key, 1u);
  // Key 1 keeps 5 rows and adds 0, then key 3 grows from 5 to 8 rows and adds 3. The table
  // accumulates, so each entry is the sum of the changes before it.
  EXPECT_EQ(o->shifts(), (std::vector<uint64_t>{0, 0, 3}));
  EXPECT_EQ(std::get<uint64_t>(o->locate(7)), 7u);  // an unchanged row count moves nothing
  EXPECT_EQ(o->blocks()[1].new_first, 15u);
  // Id 20 is one past the last prior row, behind both blocks, so it takes the final shift: 20 + 3
  // = 23.
  EXPECT_EQ(std::get<uint64_t>(o->locate(20)), 23u);
}

TEST(DefsChangedOverlay, SessionLayoutAndItsDeclines) {
  KnowledgeGraph prior = rows_only(20), seal = rows_only(7);
  // Layouts of 5 entities (two items with 0 and 2 members) and of 1 (the file).
  FileProduct five, one;
  five.items = {testing_kg::item("f", SymbolKind::Function), testing_kg::item("C", SymbolKind::Class)};
  five.items[1].members = {testing_kg::member("m", SymbolKind::Method), testing_kg::member("n", SymbolKind::Method)};
  // The mapping has four entries for a layout of five: the file, f, C, m and n. Building the
  // overlay and the session layout both accept this, and check_layout_mapping reports it further
  // down.
  std::vector<EditedFileRecord> edited = {{"b.py", &five, {0, 1, 2, 3}, 2, &seal}};
  auto o = DefsChangedOverlay::build(prior, kUniverse, edited);
  ASSERT_TRUE(o) << o.error();

  // A dirty file starting exactly at the edited block's prior end is no overlap.
  std::vector<DirtyFileRecord> after = {{"c.py", &one, {0}, 3}};
  auto s = layout_defs_changed_session(*o, kUniverse, edited, after);
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->size(), 2u);
  EXPECT_EQ((*s)[0].path, "b.py");
  EXPECT_EQ((*s)[0].first_node, 5u);
  EXPECT_EQ((*s)[0].rows, 7u);
  EXPECT_EQ((*s)[1].first_node, 12u);
  EXPECT_EQ((*s)[1].rows, 5u);
  EXPECT_EQ(check_layout_mapping((*s)[0]).error(), "scoped: layout mapping length 4 != fresh layout 5");
  EXPECT_TRUE(check_layout_mapping((*s)[1]));

  // A dirty block starting inside the edited one.
  const std::vector<FileTableEntry> overlapping = {{1, 0, 5}, {2, 5, 10}, {4, 8, 2}, {3, 15, 5}};
  auto o2 = DefsChangedOverlay::build(prior, overlapping, edited);
  ASSERT_TRUE(o2);
  std::vector<DirtyFileRecord> inside = {{"d.py", nullptr, {}, 4}};
  EXPECT_EQ(layout_defs_changed_session(*o2, overlapping, edited, inside).error(),
            "scoped: dirty file overlaps an edited block");

  std::vector<DirtyFileRecord> stranger = {{"x.py", nullptr, {}, 77}};
  EXPECT_EQ(layout_defs_changed_session(*o, kUniverse, edited, stranger).error(),
            "scoped: dirty file outside the prior universe");
  // a.py is in the universe, but this overlay was built for key 2 alone. The layout must get the
  // same edited files that the overlay was built from.
  std::vector<EditedFileRecord> other = {{"a.py", nullptr, {}, 1, &seal}};
  EXPECT_EQ(layout_defs_changed_session(*o, kUniverse, other, {}).error(),
            "scoped: edited block missing from the overlay");
  // A seal of 2^32 rows has more rows than 32-bit ids can number. The overlay accepts the count,
  // and the layout declines it.
  KnowledgeGraph huge = rows_only(uint64_t{1} << 32);
  std::vector<EditedFileRecord> big = {{"b.py", nullptr, {}, 2, &huge}};
  auto o3 = DefsChangedOverlay::build(prior, kUniverse, big);
  ASSERT_TRUE(o3);
  EXPECT_EQ(layout_defs_changed_session(*o3, kUniverse, big, {}).error(), "scoped: fresh seal beyond the row space");

  EXPECT_EQ(DefsChangedOverlay::build(prior, kUniverse, {}).error(),
            "scoped: defs-changed session with no edited file");
  std::vector<EditedFileRecord> outside = {{"z.py", nullptr, {}, 99, &seal}};
  EXPECT_EQ(DefsChangedOverlay::build(prior, kUniverse, outside).error(),
            "scoped: edited file outside the prior universe");
}

TEST(DefsChangedOverlay, CandidatesFromPriorAndSealInOneOrderedList) {
  using testing_kg::add_file;
  GraphWriter w;
  add_file(w, "a.py", {"x", "run"});  // 0..2
  add_file(w, "b.py", {"run"});       // 3..4
  add_file(w, "c.py", {"run"});       // 5..6
  auto prior = seal_graph(std::move(w));
  ASSERT_TRUE(prior) << prior.error().message;
  GraphWriter fw;
  add_file(fw, "b.py", {"w", "run"});  // 0..2: one row more
  auto fresh = seal_graph(std::move(fw));
  ASSERT_TRUE(fresh) << fresh.error().message;

  const std::vector<FileTableEntry> universe = {{11, 0, 3}, {22, 3, 2}, {33, 5, 2}};
  std::vector<EditedFileRecord> edited = {{"b.py", nullptr, {}, 22, &*fresh}};
  auto o = DefsChangedOverlay::build(*prior, universe, edited);
  ASSERT_TRUE(o) << o.error();

  std::vector<std::pair<uint64_t, uint64_t>> got;
  // The prior row 4, the old run of b.py, must not show up: candidates inside an edited block come
  // from the seal only, so key 22 appears once. The list stays in order of the new ids.
  for (const NameCandidate& c : o->candidates_by_name("run")) got.emplace_back(c.node, c.file_key);
  // a.py's run stays at 2, the seal's run lands at 3 + 2, c.py's moves to 7.
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint64_t>>{{2, 11}, {5, 22}, {7, 33}}));
  for (const NameCandidate& c : o->candidates_by_name("run")) {
    if (c.file_key == 22) {
      EXPECT_EQ(c.path, "b.py");
    }
    // Defined directly under its file: no owner, as in the full link.
    EXPECT_EQ(c.container, std::nullopt) << c.node;
  }

  auto files = o->files();
  // The edited file is listed once at its old start, and c.py moves from 5 to 6 because b.py grew
  // by one row.
  EXPECT_EQ(files, (std::vector<std::pair<uint64_t, std::string>>{{0, "a.py"}, {3, "b.py"}, {6, "c.py"}}));

  // The view for unchanged definitions shifts nothing and replaces nothing, so the same prior
  // graph gives its own ids, with row 4 of b.py among them.
  DefsStableView stable(*prior, universe);
  std::vector<uint64_t> prior_ids;
  for (const NameCandidate& c : stable.candidates_by_name("run")) prior_ids.push_back(c.node);
  EXPECT_EQ(prior_ids, (std::vector<uint64_t>{2, 4, 6}));
}

TEST(DefsChangedOverlay, LinkRunsWithTheOverlayAndTheSession) {
  KnowledgeGraph prior = rows_only(20), seal = rows_only(7);
  std::vector<EditedFileRecord> edited = {{"b.py", nullptr, {}, 2, &seal}};
  std::vector<DirtyFileRecord> dirty = {{"c.py", nullptr, {}, 3}};
  size_t seen = 0;
  // This overload takes the link step as a callback, so the test can look at the view and the file
  // list. The stub returns one outcome per file, here two for one edited and one dirty file.
  auto out = scoped_link_defs_changed(prior, kUniverse, edited, dirty,
                                      [&](const PriorView& view, std::span<const ScopedFile> files) {
                                        seen = files.size();
                                        EXPECT_EQ(view.block_base(3), std::optional<uint64_t>(12));
                                        return ScopedResult<std::vector<ScopedFileOutcome>>(
                                            std::vector<ScopedFileOutcome>(files.size()));
                                      });
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(seen, 2u);
  EXPECT_EQ(out->size(), 2u);
}

TEST(DefsChangedOverlay, DefsStableSessionKeepsPriorBlocks) {
  KnowledgeGraph prior = rows_only(20);
  std::vector<SessionFileRecord> records = {{"c.py", nullptr, {}, 3}, {"a.py", nullptr, {}, 1}};
  std::vector<uint64_t> firsts;
  auto echo = [&](const PriorView&, std::span<const ScopedFile> files) {
    for (const ScopedFile& f : files) firsts.push_back(f.first_node);
    return ScopedResult<std::vector<ScopedFileOutcome>>(std::vector<ScopedFileOutcome>(files.size()));
  };
  auto out = scoped_link_files(prior, kUniverse, records, echo);
  ASSERT_TRUE(out) << out.error();
  // Files reach the link in the order of the records, not in id order: c.py at 15 comes before
  // a.py at 0. Callers can therefore match outcomes to records by position.
  EXPECT_EQ(firsts, (std::vector<uint64_t>{15, 0}));

  // A link step that returns one outcome too few would break that matching by position, so the
  // count is checked and the whole result refused.
  auto short_by_one = [](const PriorView&, std::span<const ScopedFile> files) {
    return ScopedResult<std::vector<ScopedFileOutcome>>(std::vector<ScopedFileOutcome>(files.size() - 1));
  };
  EXPECT_EQ(scoped_link_files(prior, kUniverse, records, short_by_one).error(), "scoped: session outcome count mismatch");
  std::vector<SessionFileRecord> stranger = {{"x.py", nullptr, {}, 99}};
  EXPECT_EQ(scoped_link_files(prior, kUniverse, stranger, echo).error(), "scoped: file outside the prior universe");
}

}  // namespace
}  // namespace tembic
