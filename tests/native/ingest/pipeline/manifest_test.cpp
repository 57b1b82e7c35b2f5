/*
 * Checks how a list of files with sizes and times is scanned from a tree, encoded, written, read
 * back and compared, and what is derived from it: stamps, file keys, bucket order and path roles.
 * Expected bytes and hashes are assembled by hand, so a format change fails even where encoder and
 * decoder still agree with each other. Tests that touch the disk work in a temporary tree of their
 * own, and scan results are mostly compared after the tree's root has been cut from the paths.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "base/mapped_file.h"
#include "base/xxh3.h"
#include "file_times.h"
#include "fs_fixture.h"
#include "ingest/pipeline/build_stamp.h"
#include "ingest/pipeline/manifest.h"
#include "ingest/pipeline/manifest_scan.h"
#include "ingest/pipeline/path_role.h"

namespace tembic {
namespace {

std::vector<uint8_t> bytes_of(const Manifest& m) {
  auto b = encode_manifest(m);
  EXPECT_TRUE(b.ok());
  return b.ok() ? *b : std::vector<uint8_t>{};
}

TEST(ManifestFile, EmptyIsExactly24Bytes) {
  Manifest m;
  m.stamp = 0x1122334455667788ull;
  // Four bytes of magic, version 1 in four bytes, then the stamp and the entry count in eight
  // bytes each. Numbers are little-endian, so the stamp starts with 0x88, and a count of zero
  // still takes its full eight bytes.
  std::vector<uint8_t> want = {'T', 'M', 'A', 'N', 1, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                               0,   0,   0,   0,   0, 0, 0, 0};
  EXPECT_EQ(bytes_of(m), want);
}

TEST(ManifestFile, OneEntryLayout) {
  Manifest m;
  m.entries.push_back({"a.py", 10, 1700000000000000000});
  auto b = bytes_of(m);
  ASSERT_EQ(b.size(), 24u + 24u);
  std::vector<uint8_t> entry(b.begin() + 24, b.end());
  // The expression 'p' - 'p' + '.' is simply '.', so the bytes spell a.py after their 4-byte
  // length. The list stops after the 8-byte size; the loop below appends the time, lowest byte
  // first.
  std::vector<uint8_t> want = {4, 0, 0, 0, 'a', 'p' - 'p' + '.', 'p', 'y', 10, 0, 0, 0, 0, 0, 0, 0};
  int64_t t = 1700000000000000000;
  for (int i = 0; i < 8; ++i) want.push_back(static_cast<uint8_t>(static_cast<uint64_t>(t) >> (8 * i)));
  EXPECT_EQ(entry, want);
  EXPECT_EQ(decode_manifest(b), m);
}

TEST(ManifestFile, TolerantReading) {
  Manifest m;
  m.stamp = 77;
  m.entries = {{"/r/a.py", 1, 2}, {"/r/b.py", 3, 4}, {"/r/c.py", 5, 6}};
  // Each path has 7 bytes, so an entry takes 4 + 7 + 8 + 8 = 27 bytes and the whole file 24 + 3 *
  // 27 = 105. The cut and the patched bytes below depend on these offsets.
  auto full = bytes_of(m);
  // Cut inside the second entry: one entry and the header's stamp.
  std::vector<uint8_t> cut(full.begin(), full.begin() + 24 + 27 + 10);
  Manifest one = decode_manifest(cut);
  EXPECT_EQ(one.stamp, 77u);
  ASSERT_EQ(one.entries.size(), 1u);
  EXPECT_EQ(one.entries[0], m.entries[0]);

  auto v2 = full;
  // Byte 4 is the low byte of the version, which now reads as 2. An unknown version, a wrong magic
  // or a header one byte short gives a default manifest, without even the stamp of 77.
  v2[4] = 2;
  EXPECT_EQ(decode_manifest(v2), Manifest{});
  auto bad_magic = full;
  bad_magic[0] = 'X';
  EXPECT_EQ(decode_manifest(bad_magic), Manifest{});
  EXPECT_EQ(decode_manifest(std::span<const uint8_t>(full.data(), 23)), Manifest{});

  // A count far beyond the bytes reads what is there and allocates by the bytes.
  auto huge = full;
  for (int i = 16; i < 24; ++i) huge[i] = 0xFF;
  EXPECT_EQ(decode_manifest(huge).entries.size(), 3u);

  // Trailing bytes after the declared entries are ignored; invalid UTF-8 becomes U+FFFD.
  Manifest bad;
  bad.entries.push_back({std::string("a\xFF.py"), 1, 1});
  auto bb = bytes_of(bad);
  bb.push_back(9);
  EXPECT_EQ(decode_manifest(bb).entries.at(0).path, "a\xEF\xBF\xBD.py");
}

TEST(ManifestFile, WriteTwiceIsByteIdenticalAndReadsBack) {
  TempTree t;
  Manifest m;
  m.stamp = 5;
  m.entries = {{t.path("a.py"), 10, 20}};
  ASSERT_TRUE(write_manifest(m, t.path("manifest.bin")).ok());
  auto first = read_file_no_follow(t.path("manifest.bin"), 1ull << 30);
  ASSERT_TRUE(write_manifest(m, t.path("manifest.bin")).ok());
  EXPECT_EQ(*read_file_no_follow(t.path("manifest.bin"), 1ull << 30), *first);
  EXPECT_EQ(read_manifest(t.path("manifest.bin")), m);
  // A missing file reads as no value, which keeps it distinct from an empty manifest. Writing into
  // a directory that does not exist fails instead of creating it.
  EXPECT_FALSE(read_manifest(t.path("missing.bin")).has_value());
  EXPECT_FALSE(write_manifest(m, t.path("no/dir/manifest.bin")).ok());
}

// The moved entries of two scans paired by position: a moved size or time
// counts, another path list or more moved than asked gives none.
TEST(ManifestMoved, EntriesPairedByPosition) {
  const Manifest before{{{"/t/a", 1, 10}, {"/t/b", 2, 20}, {"/t/c", 3, 30}}, 0};
  auto with = [&](auto edit) {
    Manifest m = before;
    edit(m.entries);
    return m;
  };
  using Entries = std::vector<ManifestEntry>;
  struct Case {
    const char* what;
    Manifest now;
    // The limit is inclusive: two moved entries are returned for a limit of 2, while a limit of 1
    // gives nullopt and not a shortened list.
    size_t most;
    std::optional<std::vector<std::string>> moved;
  } cases[] = {
      {"nothing moved", before, SIZE_MAX, std::vector<std::string>{}},
      {"a size and a time", with([](Entries& e) { e[0].size = 9, e[2].mtime = 31; }), SIZE_MAX,
       std::vector<std::string>{"/t/a", "/t/c"}},
      {"as many as asked", with([](Entries& e) { e[0].size = 9, e[2].mtime = 31; }), 2,
       std::vector<std::string>{"/t/a", "/t/c"}},
      {"more than asked", with([](Entries& e) { e[0].size = 9, e[2].mtime = 31; }), 1, std::nullopt},
      {"a path renamed", with([](Entries& e) { e[1].path = "/t/bb"; }), SIZE_MAX, std::nullopt},
      {"a path added", with([](Entries& e) { e.push_back({"/t/d", 4, 40}); }), SIZE_MAX, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto moved = moved_entries(c.now, before, c.most);
    ASSERT_EQ(moved.has_value(), c.moved.has_value());
    if (!moved) continue;
    std::vector<std::string> paths;
    for (const ManifestEntry* e : *moved) paths.push_back(e->path);
    EXPECT_EQ(paths, *c.moved);
  }
}

// Answers no for every language, so a scan takes only those accepted without the help of a rule
// set's tables.
RuleSetHasLanguage no_tables() {
  return [](QzLang) { return false; };
}

// Cuts the root and one separator, so every path must be longer than root. An entry equal to the
// root, as when a single file is scanned, would make substr throw.
std::vector<std::string> rels(const Manifest& m, const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : m.entries) out.push_back(e.path.substr(root.size() + 1));
  return out;
}

TEST(ManifestScan, ListsExtractableFilesSortedByBytes) {
  TempTree t;
  t.write("b/x.py", "12345");
  t.write("B.py");
  t.write("a.py");
  t.write("a/b.rs");
  t.write("data.json");
  t.write("notes.txt");
  t.write(".hidden.py");
  t.write(".dir/c.py");
  t.symlink(t.path("a.py"), "link.py");
  t.mkdir("linkdir_target");
  t.write("linkdir_target/z.py");
  t.symlink(t.path("linkdir_target"), "linkdir");
  mkfifo(t.path("pipe.py").c_str(), 0644);
  auto m = scan_manifest_parallel(t.root(), no_tables());
  ASSERT_TRUE(m.ok()) << m.error().message;
  // The order is by byte value over the whole path: 'B' (0x42) comes before 'a' (0x61), and a.py
  // before a/b.rs because '.' (0x2E) is below '/' (0x2F). Hidden names, links and the pipe are
  // absent despite their .py endings, and z.py appears once, under its real directory.
  EXPECT_EQ(rels(*m, t.root()), (std::vector<std::string>{"B.py", "a.py", "a/b.rs", "b/x.py", "linkdir_target/z.py"}));
  EXPECT_EQ(m->stamp, 0u);
  EXPECT_EQ(m->entries[3].size, 5u);
  EXPECT_EQ(m->entries[3].path, t.root() + "/b/x.py");

  // A rule set with tables for Json lists the Json file too.
  auto with_json = scan_manifest_parallel(t.root(), [](QzLang l) { return l == QzLang::builtin(SupportLang::Json); });
  ASSERT_TRUE(with_json.ok());
  EXPECT_EQ(with_json->entries.size(), 6u);

  // Scans of an unchanged tree are identical.
  auto again = scan_manifest_parallel(t.root(), no_tables());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *m);
}

TEST(ManifestScan, EdgeRoots) {
  TempTree t;
  auto empty = scan_manifest_parallel(t.root(), no_tables());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->entries.empty());

  t.write("only.py");
  // A root that is itself a file yields one entry carrying the root's own path.
  auto file_root = scan_manifest_parallel(t.path("only.py"), no_tables());
  ASSERT_TRUE(file_root.ok());
  ASSERT_EQ(file_root->entries.size(), 1u);
  EXPECT_EQ(file_root->entries[0].path, t.path("only.py"));

  auto missing = scan_manifest_parallel(t.path("nope"), no_tables());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find(t.path("nope")), std::string::npos);
}

TEST(ManifestScan, GitignoreOnlyInsideRepositoryAndOldTimes) {
  TempTree t;
  t.write(".gitignore", "ignored.py\n");
  t.write("ignored.py");
  t.write("old.py");
  // One year before 1970, given in nanoseconds. The scan reports such a time as 0 and not as a
  // negative number.
  ASSERT_TRUE(set_mtime(t.path("old.py"), int64_t{-86400 * 365} * 1'000'000'000, AT_SYMLINK_NOFOLLOW));
  auto outside = scan_manifest_parallel(t.root(), no_tables());
  ASSERT_TRUE(outside.ok());
  EXPECT_EQ(rels(*outside, t.root()), (std::vector<std::string>{"ignored.py", "old.py"}));
  EXPECT_EQ(outside->entries[1].mtime, 0);
  EXPECT_GT(outside->entries[0].mtime, 0);
  // An empty .git directory is enough for the tree to count as a repository. Only then does
  // .gitignore apply, so ignored.py is in the first scan and gone from the second.
  t.mkdir(".git");
  auto inside = scan_manifest_parallel(t.root(), no_tables());
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(rels(*inside, t.root()), (std::vector<std::string>{"old.py"}));
}

TEST(ManifestScan, LanguageAcceptanceTable) {
  struct Case {
    SupportLang lang;
    bool accepted;
  } cases[] = {{SupportLang::Bash, true},  {SupportLang::Python, true}, {SupportLang::Zig, true},
               {SupportLang::Tsx, true},   {SupportLang::Json, false},  {SupportLang::Css, false},
               {SupportLang::Yaml, false}, {SupportLang::Html, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(manifest_accepts_language(QzLang::builtin(c.lang), no_tables()), c.accepted) << display_name(c.lang);
    // Tables in the rule set make a language accepted whatever its default; the none language
    // below stays refused even then.
    EXPECT_TRUE(manifest_accepts_language(QzLang::builtin(c.lang), [](QzLang) { return true; }));
  }
  EXPECT_FALSE(manifest_accepts_language(QzLang::none(), [](QzLang) { return true; }));
  int count = 0;
  for (int i = 0; i < kBuiltinLanguageCount; ++i) {
    count += manifest_accepts_language(QzLang::builtin(static_cast<SupportLang>(i)), no_tables());
  }
  EXPECT_EQ(count, 32);
}

TEST(BuildStamp, GrammarStampSteps) {
  std::vector<GrammarEntry> fps = {{"Rust", 2}, {"C", 1}, {"Python", 3}};
  uint64_t first = grammar_stamp_of(fps, {});
  std::vector<GrammarEntry> shuffled = {{"Python", 3}, {"Rust", 2}, {"C", 1}};
  EXPECT_EQ(grammar_stamp_of(shuffled, {}), first);  // order of the inputs does not matter
  // Rebuilds the stamp step by step: a version line, the number of entries, then each name in
  // sorted order, a zero byte and the value. The zero byte marks the end of the name, so names of
  // different lengths cannot run into their values.
  Xxh3Stream h;
  h.text("tembic-grammar-stamp/v2\n");
  h.u64(3);
  for (auto [name, v] : std::vector<GrammarEntry>{{"C", 1}, {"Python", 3}, {"Rust", 2}}) {
    h.text(name);
    h.byte(0);
    h.u64(v);
  }
  EXPECT_EQ(first, h.digest());
  // The second list is hashed on top of the finished first stamp and does not join the sorted
  // entries. With an empty second list the first stamp comes back unchanged.
  uint64_t changed = grammar_stamp_of(fps, {{"Html", 9}});
  Xxh3Stream h2;
  h2.u64(first);
  h2.text("Html");
  h2.byte(0);
  h2.u64(9);
  EXPECT_EQ(changed, h2.digest());
  EXPECT_NE(grammar_stamp_of({{"C", 1}, {"Python", 3}, {"Rust", 2}, {"Dyn", 4}}, {}), first);
}

TEST(BuildStamp, ProcessStampsAreStableAndBuildStampRecord) {
  EXPECT_EQ(compute_grammar_stamp(), compute_grammar_stamp());
  // The record is packed: 8 + 8 + 8 + 4 = 28 bytes. A plain struct of these fields would usually
  // be padded to 32 and hash differently.
  uint8_t rec[28] = {};
  uint64_t g = 0x0102030405060708ull, r = 42, four = 4;
  uint32_t one = 1;
  std::memcpy(rec, &g, 8);
  std::memcpy(rec + 8, &r, 8);
  std::memcpy(rec + 16, &four, 8);
  std::memcpy(rec + 24, &one, 4);
  EXPECT_EQ(compute_build_stamp(g, r), xxh3_64({reinterpret_cast<const char*>(rec), 28}));
}

TEST(BuildStamp, TreeRelativePaths) {
  const std::string_view r = "/r";
  // The root is removed as a text prefix, then a leading '/' is dropped. A backslash is kept, and
  // a path outside the root loses just its first '/'.
  EXPECT_EQ(tree_relative_path("/r/a.py", r), "a.py");
  EXPECT_EQ(tree_relative_path("/r\\a.py", r), "\\a.py");
  EXPECT_EQ(tree_relative_path("/other/a.py", r), "other/a.py");
  EXPECT_EQ(file_key(tree_relative_path("/r/a.py", r)), xxh3_64("a.py"));
}

// Gives every path the same key, forcing a collision that the real hash does not produce for these
// names. The error prints it as 16 hex digits.
uint64_t constant_key(std::string_view) { return 0xABCull; }

TEST(BuildStamp, FileKeyCollision) {
  std::vector<ManifestEntry> entries = {{"/r/a.py", 1, 1}, {"/r/b.py", 1, 1}};
  EXPECT_TRUE(check_file_keys(entries, std::string("/r")).ok());
  auto forced = check_file_keys(entries, std::string("/r"), constant_key);
  ASSERT_FALSE(forced.ok());
  EXPECT_EQ(forced.error().message,
            "file-identity collision: 'a.py' and 'b.py' share file key 0000000000000abc \u2014 rename one of them "
            "(64-bit xxh3 of the tree-relative path is the storage identity of the bucketed index format)");
  // The same tree-relative path twice is not a collision.
  std::vector<ManifestEntry> same = {{"/r/a.py", 1, 1}, {"/ra.py", 1, 1}};  // both "a.py"
  EXPECT_TRUE(check_file_keys(same, std::string("/r"), constant_key).ok());
}

TEST(BuildStamp, BucketCountsAndOrder) {
  // The expected counts follow from 512 files per bucket, rounded up to a power of two and held
  // between 16 and 4096. So 8193 files need 17 buckets and get 32, and 1048577 need 2049 and get
  // 4096.
  struct Case {
    uint64_t n, buckets;
  } cases[] = {{0, 16}, {1, 16}, {8192, 16}, {8193, 32}, {16384, 32}, {16385, 64}, {1048576, 2048},
               {1048577, 4096}, {UINT64_MAX / 2, 4096}};
  for (const auto& c : cases) EXPECT_EQ(bucket_count_for_files(c.n), c.buckets) << c.n;

  std::vector<ManifestEntry> entries;
  for (int i = 0; i < 100; ++i) entries.push_back({"/r/f" + std::to_string(i) + ".py", 1, 1});
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.path < b.path; });
  auto ordered = bucket_order(entries, std::string("/r"));
  ASSERT_EQ(ordered.size(), entries.size());
  for (size_t i = 1; i < ordered.size(); ++i) {
    // One hundred files use 16 buckets, so the low 4 bits of the key pick the bucket. A strict
    // order between neighbours proves the whole sequence and rules out repeated paths.
    uint32_t ba = static_cast<uint32_t>(file_key(tree_relative_path(ordered[i - 1].path, "/r"))) & 15;
    uint32_t bb = static_cast<uint32_t>(file_key(tree_relative_path(ordered[i].path, "/r"))) & 15;
    EXPECT_TRUE(ba < bb || (ba == bb && ordered[i - 1].path < ordered[i].path));
  }
  // The caller's list must keep its path order; the bucket order exists only in the result.
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.path < b.path; }));
}

TEST(PathRoles, Table) {
  // Rows mark the borders between rules. A vendored directory wins over a test directory below it,
  // case matters (Tests is plain source), and both slashes separate components. A test_ prefix
  // counts but tests_ does not, and _spec counts at the end of the stem, not at its start.
  struct Case {
    const char* path;
    PathRole role;
  } cases[] = {
      {"vendor/lib/test/x.py", PathRole::Vendored},
      {"src/Tests/x.py", PathRole::Source},
      {"src/test", PathRole::Test},
      {"foo_test.go", PathRole::Test},
      {"app.spec.ts", PathRole::Test},
      {"test_main.py", PathRole::Test},
      {"conftest.py", PathRole::Test},
      {"tests_helper.py", PathRole::Source},
      {"api.generated.cs", PathRole::Generated},
      {"model_generated.go", PathRole::Generated},
      {"src\\__generated__\\a.ts", PathRole::Generated},
      {"", PathRole::Source},
      {"a//third-party/x.c", PathRole::Vendored},
      {"pkg/node_modules/", PathRole::Vendored},
      {"src/testdata/x.go", PathRole::Test},
      {"x/__tests__/y.js", PathRole::Test},
      {"lib/spec_helper.rb", PathRole::Source},
      {"lib/user_spec.rb", PathRole::Test},
      {"test_", PathRole::Test},
      {"conftest", PathRole::Source},
  };
  for (const auto& c : cases) EXPECT_EQ(test_path_role(c.path), c.role) << c.path;
  EXPECT_EQ(path_role_name(PathRole::Vendored), "vendored");
  EXPECT_EQ(path_role_name(PathRole::Generated), "generated");
}

}  // namespace
}  // namespace tembic
