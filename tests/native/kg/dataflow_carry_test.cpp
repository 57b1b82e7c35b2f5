/*
 * Tests the dataflow file and the carrying of files from one generation directory to the next. The
 * dataflow tests write rows, look at the raw bytes at known offsets and read the rows back, and
 * they also check that damaged input is refused. The carry tests fill a prior directory with
 * regular files, links and other entries, run a carry into a second directory and judge it by
 * names, content, inode numbers or the exact error text. Directories from make_temp_dir are
 * removed by the tests themselves.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "base/atomic_file.h"
#include "base/generation_layout.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "fs_fixture.h"
#include "kg/dataflow_file.h"
#include "kg/store_conventions.h"
#include "kg/generation_carry.h"
#include "kg/usage_family.h"
#include "kg/kg_fixtures.h"

namespace tembic {
namespace {


// The callee is the same for all rows, so order and equality rest on caller, argument index and
// expression. A missing expression and an empty one are different values here.
DataflowRow row(uint32_t caller, std::optional<std::string> expr, uint16_t arg = 0) {
  DataflowRow r;
  r.caller = caller;
  r.callee = 9;
  r.arg_index = arg;
  r.expression = std::move(expr);
  return r;
}

// Dereferences the read result without testing it, so call it for a file the test has just
// written.
std::vector<uint8_t> file_bytes(const std::string& path) {
  auto s = *read_file_no_follow(path, 1ull << 30);
  return {s.begin(), s.end()};
}

TEST(Dataflow, PoolStoresEachExpressionOnceInSortedOrder) {
  std::string gen = make_temp_dir();
  // Callers are given out of order on purpose; the file holds them as 1 to 5, so index 2 below is
  // the row with "y".
  std::vector<DataflowRow> rows = {row(3, "y"), row(1, "x"), row(2, "x"), row(4, std::nullopt), row(5, "")};
  ASSERT_TRUE(save_dataflow(gen, rows));
  auto bytes = file_bytes(path_join(gen, "dataflow.bin"));
  // A 16-byte header, five rows of 28 bytes and a two-byte pool make 158 bytes. The pool is that
  // short because both "x" rows share one entry.
  ASSERT_EQ(bytes.size(), 16u + 28 * 5 + 2);
  EXPECT_EQ(std::string(bytes.end() - 2, bytes.end()), "xy");
  auto off = [&](size_t i) {
    uint32_t v;
    // The pool offset lies 22 bytes into a row, which is not a multiple of four from the start of
    // the buffer, so it is copied out rather than read through a cast pointer.
    std::memcpy(&v, &bytes[16 + 28 * i + 22], 4);
    return v;
  };
  EXPECT_EQ(off(0), 0u);
  EXPECT_EQ(off(1), 0u);
  EXPECT_EQ(off(2), 1u);
  // An offset of all one bits marks a missing expression, which keeps it apart from the empty one
  // in the next row.
  EXPECT_EQ(off(3), 0xFFFFFFFFu);
  EXPECT_EQ(off(4), 2u);  // present but empty: the pool length, length 0
  auto back = read_dataflow(gen);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 5u);
  EXPECT_EQ((*back)[0].caller, 1u);
  EXPECT_FALSE((*back)[3].expression);
  EXPECT_EQ((*back)[4].expression, std::optional<std::string>(""));
  ASSERT_TRUE(remove_tree_no_follow(gen));
}

TEST(Dataflow, OrderAndEmptyFile) {
  // Caller decides first, so "z" leads despite its argument index of 5. Among the rows of caller 1
  // a missing expression comes before the texts, which then sort as "a", "ab", "b".
  std::vector<DataflowRow> rows = {row(1, "ab"), row(1, "a"), row(1, std::nullopt), row(1, "b", 0), row(0, "z", 5)};
  std::sort(rows.begin(), rows.end(), dataflow_row_less);
  EXPECT_EQ(rows[0].caller, 0u);
  EXPECT_FALSE(rows[1].expression);
  EXPECT_EQ(*rows[2].expression, "a");
  EXPECT_EQ(*rows[3].expression, "ab");
  EXPECT_EQ(*rows[4].expression, "b");
  std::string gen = make_temp_dir();
  ASSERT_TRUE(save_dataflow(gen, {}));
  // No rows still gives a file with its header, so an empty result can be told from a missing
  // file, which fails to read at the end of this test.
  EXPECT_EQ(file_bytes(path_join(gen, "dataflow.bin")).size(), 16u);
  EXPECT_TRUE(read_dataflow(gen)->empty());
  ASSERT_TRUE(remove_tree_no_follow(gen));
  EXPECT_FALSE(read_dataflow(gen));
}

TEST(Dataflow, DamagedFilesReadAsAbsent) {
  std::vector<DataflowRow> rows = {row(1, "xy"), row(2, "q")};
  // The pool is "qxy", with "xy" at offset 1. Setting the length byte of the first row to 9
  // therefore reaches past its three bytes, and the last byte of the file belongs to "xy".
  const auto good = *encode_dataflow(rows);
  // The undamaged bytes must decode, or the refusals below would prove nothing.
  ASSERT_TRUE(decode_dataflow(good));
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
  } cases[] = {
      {"one byte longer", [](auto& b) { b.push_back(0); }},
      {"one byte shorter", [](auto& b) { b.pop_back(); }},
      {"magic", [](auto& b) { b[0] = 'X'; }},
      {"version", [](auto& b) { b[4] = 2; }},
      {"pool reference past the end", [](auto& b) { b[16 + 26] = 9; }},
      {"not UTF-8", [](auto& b) { b[b.size() - 1] = 0xFF; }},
      {"short header", [](auto& b) { b.resize(10); }},
  };
  for (const auto& c : cases) {
    auto b = good;
    c.damage(b);
    EXPECT_FALSE(decode_dataflow(b)) << c.what;
  }
  // The length field is the last two bytes of a row and holds at most 65535, so a text of 70000
  // bytes is refused instead of being cut.
  EXPECT_FALSE(encode_dataflow(std::vector<DataflowRow>{row(1, std::string(70000, 'a'))}));
}

TEST(GenerationCarry, LinksAcceptedFilesAndCopiesWhereLinkingFails) {
  std::string prior = make_temp_dir(), next = make_temp_dir();
  ASSERT_TRUE(make_dirs(path_join(prior, "usage")));
  // Each file holds its own name as content, so a later read shows which file it came from. The
  // last three names are ones the family does not accept.
  for (const char* n : {"toc.bin", "0000.idx", "0012.idx", "toc.bin.tmp", "notes.txt", "123456.idx"})
    ASSERT_TRUE(write_file_atomic(path_join(prior, std::string("usage/") + n), std::string_view(n)));
  // The link has an accepted name, so it is its type that keeps it out of the listing below.
  ASSERT_EQ(::symlink("/etc/passwd", path_join(prior, "usage/0013.idx").c_str()), 0);
  ASSERT_TRUE(make_dirs(path_join(next, "usage")));
  // A file already at the target stands in the way of a hard link and forces the other path.
  ASSERT_TRUE(write_file_atomic(path_join(next, "usage/0012.idx"), std::string_view("stale")));
  std::vector<CarriedFamily> families = {{"nodes", [](std::string_view) { return true; }},
                                         {"usage", is_usage_family_file}};
  ASSERT_TRUE(carry_generation_files(prior, next, families));
  EXPECT_EQ(*list_dir(path_join(next, "usage")), (std::vector<std::string>{"0000.idx", "0012.idx", "toc.bin"}));
  EXPECT_EQ(*read_file_no_follow(path_join(next, "usage/0012.idx"), 1ull << 30), "0012.idx");  // replaced by a copy
  struct stat a {}, b {};
  ::stat(path_join(prior, "usage/0000.idx").c_str(), &a);
  ::stat(path_join(next, "usage/0000.idx").c_str(), &b);
  // Equal inode numbers show a hard link; a copy would have its own.
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(entry_type(path_join(next, "nodes")), EntryType::Directory);  // missing prior family: fine
  for (const auto& d : {prior, next}) ASSERT_TRUE(remove_tree_no_follow(d));
}

// The surgeries' carry refuses an accepted entry that is not a regular file
// instead of leaving a hole, and never reaches what a link names; entries
// the family does not accept are still passed over.
TEST(GenerationCarry, RefusingCarryNamesTheEntryThatIsNotARegularFile) {
  struct Case {
    const char* what;
    std::function<void(const std::string& usage_dir)> plant;
    // The wording expected at the end of the error message, after the path of the entry.
    const char* kind;
  } cases[] = {
      {"a link to a file outside",
       [](const std::string& d) { ASSERT_EQ(::symlink("/etc/hostname", path_join(d, "0013.idx").c_str()), 0); },
       "symbolic link"},
      {"a dangling link", [](const std::string& d) { ASSERT_EQ(::symlink("gone", path_join(d, "0013.idx").c_str()), 0); },
       "symbolic link"},
      {"a directory", [](const std::string& d) { ASSERT_TRUE(make_dirs(path_join(d, "0013.idx"))); }, "directory"},
      {"a fifo", [](const std::string& d) { ASSERT_EQ(::mkfifo(path_join(d, "0013.idx").c_str(), 0600), 0); },
       "special file"},
  };
  std::vector<CarriedFamily> families = {{"usage", is_usage_family_file}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string prior = make_temp_dir(), next = make_temp_dir();
    const std::string usage = path_join(prior, "usage");
    ASSERT_TRUE(make_dirs(usage));
    ASSERT_TRUE(write_file_atomic(path_join(usage, "toc.bin"), std::string_view("toc")));
    // A link with a name the family does not accept must not cause a refusal, so the error has to
    // name 0013.idx.
    ASSERT_EQ(::symlink("/etc/hostname", path_join(usage, "notes.txt").c_str()), 0);  // not accepted
    c.plant(usage);
    auto refused = carry_generation_files(prior, next, families, CarryEntries::Refuse);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              path_join(usage, "0013.idx") + ": carried family entry is not a regular file: " + c.kind);
    EXPECT_EQ(entry_type(path_join(next, "usage/0013.idx")), EntryType::Missing);
    // Runs into the same target after the refusal, so whatever the refused carry left there must
    // not hinder a second one.
    ASSERT_TRUE(carry_generation_files(prior, next, families));  // the stamp-only form passes it over
    EXPECT_EQ(*list_dir(path_join(next, "usage")), std::vector<std::string>{"toc.bin"});
    for (const auto& d : {prior, next}) ASSERT_TRUE(remove_tree_no_follow(d));
  }
}

TEST(GenerationCarry, GraphFileCarriedWhenPresentRefusedWhenNotARegularFile) {
  std::string prior = make_temp_dir(), next = make_temp_dir();
  ASSERT_TRUE(write_file_atomic(path_join(prior, "names.idx"), std::string_view("names")));
  // The stale target must give way to a link to the prior file, which the inode check below
  // confirms.
  ASSERT_TRUE(write_file_atomic(path_join(next, "names.idx"), std::string_view("stale")));
  ASSERT_EQ(::symlink("/etc/hostname", path_join(prior, "graph.bin").c_str()), 0);
  ASSERT_TRUE(make_dirs(path_join(prior, "reach.bin")));

  auto names = carry_graph_file(prior, next, "names.idx");
  // The first test is for success, the second for the flag that says a file was carried. An absent
  // file is a success holding false, as graph.stamp shows.
  ASSERT_TRUE(names && *names);
  struct stat a {}, b {};
  ::stat(path_join(prior, "names.idx").c_str(), &a);
  ::stat(path_join(next, "names.idx").c_str(), &b);
  EXPECT_EQ(a.st_ino, b.st_ino);
  auto missing = carry_graph_file(prior, next, "graph.stamp");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(entry_type(path_join(next, "graph.stamp")), EntryType::Missing);
  for (auto [name, kind] : {std::pair{"graph.bin", "symbolic link"}, std::pair{"reach.bin", "directory"}}) {
    auto refused = carry_graph_file(prior, next, name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message,
              path_join(prior, name) + std::string(": carried graph file is not a regular file: ") + kind);
    EXPECT_EQ(entry_type(path_join(next, name)), EntryType::Missing);
  }
  for (const auto& d : {prior, next}) ASSERT_TRUE(remove_tree_no_follow(d));
}

TEST(GenerationCarry, UsageFamilyNames) {
  // The accepted slab names have between one and five digits; six digits, none, or a letter among
  // them are refused.
  for (const char* yes : {"usage/toc.bin", "usage/0.idx", "usage/00012.idx"}) EXPECT_TRUE(is_usage_family_file(yes)) << yes;
  for (const char* no : {"usage/toc.bin.tmp", "usage/123456.idx", "usage/.idx", "usage/12a.idx", "sigs/0001.idx",
                         "usage/0001.idx.tmp"})
    EXPECT_FALSE(is_usage_family_file(no)) << no;
}


// The families a carry takes follow the layout table: every store family,
// the products pack, both or neither; each family's own files only.
TEST(GenerationCarry, FamiliesChosenFromTheLayoutTable) {
  struct Case {
    const char* what;
    CarriedFamilies which;
  } cases[] = {
      {"neither", {}},
      {"the stores", {.stores = true}},
      {"the products pack", {.products = true}},
      {"both", {.stores = true, .products = true}},
  };
  // One prior tree serves all cases, as carrying from it must leave it unchanged. Each family gets
  // a table, one slab and a notes.txt that must stay behind.
  TempTree prior;
  for (const GenerationFamily& f : kGenerationFamilies) {
    const std::string dir = path_join(prior.root(), std::string(f.name));
    ASSERT_TRUE(make_dirs(dir));
    for (const std::string& n : {std::string("toc.bin"), slab_name(3, f.suffix), std::string("notes.txt")})
      ASSERT_TRUE(write_file_atomic(path_join(dir, n), std::string_view(n)));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree next;
    ASSERT_TRUE(carry_generation_families(prior.root(), next.root(), c.which));
    for (const GenerationFamily& f : kGenerationFamilies) {
      // The store flag of the family decides which of the two switches applies to it.
      const bool taken = f.store ? c.which.stores : c.which.products;
      const std::string dir = path_join(next.root(), std::string(f.name));
      if (!taken) {
        // A family not chosen must not even leave an empty directory.
        EXPECT_EQ(entry_type(dir), EntryType::Missing) << f.name;
        continue;
      }
      EXPECT_EQ(*list_dir(dir), (std::vector<std::string>{slab_name(3, f.suffix), "toc.bin"})) << f.name;
    }
  }
}

}  // namespace
}  // namespace tembic
