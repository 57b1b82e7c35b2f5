/*
 * Exercises the drivers that run the resolver over whole lists of references. The sequential
 * driver yields resolved and unresolved rows with tallies, another turns path imports into pairs
 * of files, and a third stores name imports as bindings in the table. They read a finalized table,
 * and the binding driver also writes to it. The last test compares runs on one and four threads.
 */
#include "resolve/resolve_drivers.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "base/xxh3.h"
#include "resolve_fixtures.h"

namespace tembic {
namespace {

using testing::TableFixture;

TEST(ResolveDrivers, EmptyInputsGiveEmptyResults) {
  TableFixture f;
  f.finalize();
  auto seq = resolve_sequential(f.in, f.table, {}, nullptr, nullptr);
  ASSERT_TRUE(seq);
  EXPECT_TRUE(seq->resolved.empty() && seq->unresolved.empty());
  EXPECT_EQ(seq->tallies.resolved_confident + seq->tallies.resolved_tie + seq->tallies.external + seq->tallies.masked, 0u);
  auto pairs = resolve_include_edges(f.in, f.table, {});
  ASSERT_TRUE(pairs);
  EXPECT_TRUE(pairs->empty());
  ASSERT_TRUE(seed_import_bindings(f.in, f.table, {}));
  EXPECT_TRUE(f.table.import_bindings.empty());
  // The length is never zero here, even for no items. The figures fit two chunks per thread,
  // rounded up: 17 over 8 gives 3, and zero threads count as one, so 17 over 2 gives 9.
  EXPECT_EQ(resolve_chunk_length(0, 4), 1u);
  EXPECT_EQ(resolve_chunk_length(17, 4), 3u);
  EXPECT_EQ(resolve_chunk_length(17, 0), 9u);
}

TEST(ResolveDrivers, SequentialRowsAndTallies) {
  TableFixture f;
  uint64_t one = f.def("one", "a.c", {}, true);
  uint64_t t1 = f.def("tie", "a.c", {}, true);
  uint64_t t2 = f.def("tie", "b.c", {}, true);
  // Neither definition of hid is exported, so a reference from a third file finds candidates but
  // may use none of them.
  f.def("hid", "a.c");
  f.def("hid", "b.c");
  f.finalize();
  // One reference for each tally, in this order: confident, tie, masked, external.
  std::vector<ReferenceItem> refs = {f.ref("one", "m.c"), f.ref("tie", "m.c"), f.ref("hid", "m.c"), f.ref("none", "m.c")};
  for (size_t i = 0; i < refs.size(); ++i) {
    // Distinct sources and spans show which reference a row came from; the tie at index 1 must
    // start at 10.
    refs[i].source = 100 + i;
    refs[i].span_start = 10 * static_cast<uint32_t>(i);
    refs[i].span_end = 10 * static_cast<uint32_t>(i) + 3;
  }
  auto seq = resolve_sequential(f.in, f.table, refs, nullptr, nullptr);
  ASSERT_TRUE(seq);
  ASSERT_EQ(seq->resolved.size(), 2u);
  EXPECT_EQ(seq->resolved[0].target, one);
  EXPECT_EQ(seq->resolved[0].source, 100u);
  // The row keeps the low 32 bits of the name's hash.
  EXPECT_EQ(seq->resolved[0].name_hash, static_cast<uint32_t>(xxh3_64("one")));
  EXPECT_EQ(seq->resolved[1].target, t1);
  EXPECT_EQ(seq->resolved[1].alternate_count, 1u);
  EXPECT_EQ(seq->resolved[1].alternates[0], t2);
  EXPECT_EQ(seq->resolved[1].span_start, 10u);
  ASSERT_EQ(seq->unresolved.size(), 2u);
  // Masked and external differ in this flag: hid has two candidates out of sight, while none has
  // no definition at all.
  EXPECT_FALSE(seq->unresolved[0].external);
  EXPECT_EQ(seq->unresolved[0].candidates, 2u);
  EXPECT_TRUE(seq->unresolved[1].external);
  EXPECT_EQ(seq->unresolved[1].relation, 1u);
  EXPECT_EQ(seq->tallies.resolved_confident, 1u);
  EXPECT_EQ(seq->tallies.resolved_tie, 1u);
  EXPECT_EQ(seq->tallies.masked, 1u);
  EXPECT_EQ(seq->tallies.external, 1u);
}

TEST(ResolveDrivers, ImportsGivePairsAndBindings) {
  TableFixture f;
  f.file("src/util.h");
  uint64_t widget = f.def("Widget", "src/widget.py", {}, true);
  uint64_t other = f.def("Other", "src/other.py", {}, true);
  f.finalize();
  auto imp = [&](const char* name, const char* path, const char* alias = nullptr) {
    // Without an alias the binding goes under the imported name itself.
    ReferenceItem r = f.ref(name, path, 0, kRefImport);
    if (alias) r.alias_id = f.id(alias);
    return r;
  };
  ReferenceItem no_path = imp("./util.h", "src/x.c");
  // Path id 0 means no including file, so this import can form no pair.
  no_path.path_id = 0;
  std::vector<ReferenceItem> imports = {
      imp("./util.h", "src/main.c"),  // by path: pair, no binding
      imp("Widget", "app.py", "W"),  // by name: binding under the alias
      imp("Widget", "lib.py"),
      imp("Widget", "dup.py"), imp("Other", "dup.py", "Widget"),  // a later binding of one key wins
      no_path,
      imp("./util.h", "src/main.c"),  // duplicates kept
  };
  // Placed in the middle, it also checks that skipping an item leaves the order of later ones
  // alone.
  imports.insert(imports.begin() + 2, f.ref("Widget", "call.py"));  // not an import: skipped for pairs
  auto pairs = resolve_include_edges(f.in, f.table, imports);
  ASSERT_TRUE(pairs);
  const IncludePair want{f.id("src/main.c"), f.id("src/util.h")};
  // Just the two includes from src/main.c give pairs; imports resolved by name give none.
  EXPECT_EQ(*pairs, (std::vector<IncludePair>{want, want}));

  ASSERT_TRUE(seed_import_bindings(f.in, f.table, imports));
  EXPECT_EQ(f.table.binding_of(f.id("app.py"), f.id("W")), widget);
  // The alias replaces the original name in that file, it does not add to it.
  EXPECT_FALSE(f.table.binding_of(f.id("app.py"), f.id("Widget")));
  EXPECT_EQ(f.table.binding_of(f.id("lib.py"), f.id("Widget")), widget);
  EXPECT_EQ(f.table.binding_of(f.id("dup.py"), f.id("Widget")), other);
  EXPECT_FALSE(f.table.binding_of(f.id("src/main.c"), f.id("./util.h")));
}

TEST(ResolveDrivers, ParallelDriversDoNotDependOnThreadCount) {
  TableFixture f;
  for (int i = 0; i < 40; ++i) f.file("inc/h" + std::to_string(i) + ".h");
  for (int i = 0; i < 40; ++i) f.def("sym" + std::to_string(i), "d" + std::to_string(i % 5) + ".py", {}, true);
  f.finalize();
  std::vector<ReferenceItem> imports;
  for (int i = 0; i < 1000; ++i) {
    const bool by_path = i % 3 == 0;
    ReferenceItem r = f.ref(by_path ? "inc/h" + std::to_string(i % 40) + ".h" : "sym" + std::to_string(i % 40),
                            "f" + std::to_string(i % 17) + ".c", 0, kRefImport);
    imports.push_back(r);
  }
  auto run = [&](int threads) {
    // The arena caps how many threads the drivers can use, whatever the machine has.
    return tbb::task_arena(threads).execute([&] {
      // Each run gets its own table, since seeding writes bindings that would otherwise carry over
      // into the next run.
      ResolutionTable t;
      t.candidates = f.table.candidates;
      t.slots = f.table.slots;
      t.file_nodes = f.table.file_nodes;
      t.basenames = f.table.basenames;
      auto pairs = resolve_include_edges(f.in, t, imports);
      EXPECT_TRUE(seed_import_bindings(f.in, t, imports));
      return std::make_pair(*pairs, t.import_bindings);
    });
  };
  auto one = run(1);
  auto four = run(4);
  EXPECT_EQ(one.first, four.first);
  EXPECT_EQ(one.second, four.second);
  // Every third import is by path: 0, 3, up to 999 makes 334, and each one finds its header.
  EXPECT_EQ(one.first.size(), 334u);
}

}  // namespace
}  // namespace tembic
