/*
 * Checks how an index root leads to a generation directory through its CURRENT text, which
 * relative names, ids and paths are accepted, and how staging directories are held and removed.
 * The directory tests build real trees, with files, directories and symbolic links, and compare
 * both the resolved directory and the reason given for a refusal. The name and path tests are
 * plain tables of text and expected answer. A refused CURRENT resolves to the root itself, so the
 * failure text is what tells a bad CURRENT from a flat index.
 */
#include "index/generation/generation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "base/atomic_file.h"
#include "base/safe_fs.h"
#include "fs_fixture.h"

namespace tembic {
namespace {

// Splits at the last slash to create the parent directories first, so the path must contain one. A
// failed ASSERT here leaves this helper and not the calling test, which runs on with the failure
// recorded.
void put(const std::string& path, std::string_view bytes) {
  size_t slash = path.rfind('/');
  ASSERT_TRUE(make_dirs(path.substr(0, slash)));
  ASSERT_TRUE(write_file_atomic(path, bytes));
}

// A well-formed content id: exactly 32 lower-case hex digits.
const std::string kId(32, 'a');

TEST(Generations, CurrentNamesOnlyRealContentIdDirectories) {
  TempTree d;
  ASSERT_TRUE(make_dirs(d / ("gen/" + kId)));
  ASSERT_TRUE(make_dirs(d / "gen/notes"));
  // The name passes as a content id, so the entry type is what rules this one out.
  put(d / "gen/ffffffffffffffffffffffffffffffff", "a file");
  TempTree outside;
  const std::string linked(32, 'b');
  // The link has a valid id for a name and points at an existing directory; following it would
  // make the case resolve.
  ASSERT_EQ(::symlink(outside.root().c_str(), (d / ("gen/" + linked)).c_str()), 0);
  struct Case {
    const char* name;
    std::string text;
    bool resolves;
    // current_load_failure: the text as quoted and the reason, for a CURRENT
    // that is not followed.
    std::string shown = {};
    std::string why = {};
  };
  // Two reasons, in order of checking: the text must first have the right form, and then a real
  // directory must stand behind it.
  const char* kNotAnId = "not gen/ and a content id";
  const char* kNoDir = "no such generation directory";
  // White space is trimmed at both ends, U+3000 and U+00A0 included, before the form is checked.
  // The size limit counts the raw bytes: "gen/", 32 digits and a newline make 37, so 256 - 37
  // spaces just fit, while one more is refused although the trimmed text is valid and is what the
  // message quotes.
  std::vector<Case> cases = {
      {"as written", "gen/" + kId + "\n", true},
      {"spaces, tab, CR", " \tgen/" + kId + "\r\n ", true},
      {"ideographic space", "\u3000gen/" + kId + "\u00a0", true},
      {"empty", "", false, "\"\"", kNotAnId},
      {"white space only", " \n\t", false, "\"\"", kNotAnId},
      {"absolute", "/gen/" + kId, false, "\"/gen/" + kId + "\"", kNotAnId},
      {"dot-dot", "gen/../gen/" + kId, false, "\"gen/../gen/" + kId + "\"", kNotAnId},
      {"parent", "../x", false, "\"../x\"", kNotAnId},
      {"leading dot", "./gen/" + kId, false, "\"./gen/" + kId + "\"", kNotAnId},
      {"not hex", "gen/notes", false, "\"gen/notes\"", kNotAnId},
      {"upper-case hex", "gen/" + std::string(32, 'A'), false, "\"gen/" + std::string(32, 'A') + "\"", kNotAnId},
      {"short", "gen/" + kId.substr(1), false, "\"gen/" + kId.substr(1) + "\"", kNotAnId},
      {"regular file", "gen/ffffffffffffffffffffffffffffffff", false, "\"gen/ffffffffffffffffffffffffffffffff\"",
       kNoDir},
      {"missing directory", "gen/" + std::string(32, 'c'), false, "\"gen/" + std::string(32, 'c') + "\"", kNoDir},
      {"linked generation", "gen/" + linked, false, "\"gen/" + linked + "\"", kNoDir},
      {"invalid UTF-8", "gen/" + kId + "\xff", false, "\"gen/" + kId + "\\x{ff}\"", "not UTF-8"},
      {"a control character", "gen/\x01" + kId, false, "\"gen/\\u{1}" + kId + "\"", kNotAnId},
      {"padded to 256 bytes", "gen/" + kId + "\n" + std::string(256 - 37, ' '), true},
      {"padded past 256 bytes", "gen/" + kId + "\n" + std::string(257 - 37, ' '), false, "\"gen/" + kId + "\"",
       "longer than a CURRENT can be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the CURRENT of the case before, so the cases share one tree but do not depend on
    // their order.
    put(d / "CURRENT", c.text);
    EXPECT_EQ(current_generation_dir(d.root()), c.resolves ? d / ("gen/" + kId) : d.root());
    EXPECT_EQ(current_load_failure(d.root()),
              c.resolves ? std::nullopt
                         : std::optional<std::string>("CURRENT names a generation that cannot be loaded: " + c.shown +
                                                      " (" + c.why + ")"));
  }
  // Without a CURRENT the root resolves to itself as before, but this is no failure, unlike an
  // empty CURRENT.
  ASSERT_TRUE(remove_file_no_follow(d / "CURRENT"));
  EXPECT_EQ(current_generation_dir(d.root()), d.root());
  EXPECT_EQ(current_load_failure(d.root()), std::nullopt);  // a flat index
  EXPECT_EQ(current_generation_dir(d / ("gen/" + kId)), d / ("gen/" + kId));  // a generation resolves to itself

  // A linked CURRENT, or a linked gen, is not followed.
  TempTree e;
  // The generation exists and the link's target holds valid text, so the link is the one thing
  // that can cause the refusal.
  ASSERT_TRUE(make_dirs(e / ("gen/" + kId)));
  put(e / "real", "gen/" + kId + "\n");
  ASSERT_EQ(::symlink((e / "real").c_str(), (e / "CURRENT").c_str()), 0);
  EXPECT_EQ(current_generation_dir(e.root()), e.root());
  EXPECT_EQ(current_load_failure(e.root()), "CURRENT names no generation that can be loaded: refusing to open " +
                                                (e / "CURRENT") + ": it is a symbolic link");
  // Here CURRENT is a regular file and the linked "gen" does lead to a directory named kId;
  // resolving must stop at the link.
  TempTree f;
  put(f / "CURRENT", "gen/" + kId + "\n");
  ASSERT_EQ(::symlink((e / "gen").c_str(), (f / "gen").c_str()), 0);
  EXPECT_EQ(current_generation_dir(f.root()), f.root());
  EXPECT_EQ(generation_of(d / ("gen/" + kId)).id, kId);
}

TEST(Generations, GenerationFileNames) {
  // Segment numbers run to five digits at most: 12345 passes and 123456 does not. Extensions
  // belong to their directory, so .idx is accepted under usage but not under edges, and .pack but
  // not .bin under products.
  std::vector<std::pair<const char*, bool>> cases = {
      {"nodes/0.tseg", true},        {"nodes/12345.heap", true},    {"nodes/toc.bin", true},
      {"nodes/123456.tseg", false},  {"nodes/.tseg", false},        {"nodes/1a.tseg", false},
      {"edges/0001.idx", false},     {"edges/0001.bin", true},      {"usage/0001.idx", true},
      {"products/0001.pack", true},  {"products/0001.bin", false},  {"sigs/0003.bin", true},
      {"graph.stamp", false},        {"ann.bin", false},            {"dataflow.bin", true},
      {"strings.heap", true},        {"Nodes/0.tseg", false},       {"nodes/sub/0.tseg", false},
      {"other/toc.bin", false},      {"nodes/0.tseg.tmp", false},   {"evidence.bin", true},
  };
  for (auto [rel, want] : cases) EXPECT_EQ(is_generation_file(rel), want) << rel;
}

TEST(Generations, PathsEqualAsWritten) {
  // The comparison is on the text: doubled and trailing slashes and "." parts drop out, and an
  // empty path equals ".". A ".." stays, since the directory before it may be a link, and a
  // relative path does not equal an absolute one.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"/i/gen/x", "/i/gen/x", true},   {"/i//gen/./x/", "/i/gen/x", true}, {"i/gen", "./i/gen", true},
      {"/i/gen", "i/gen", false},       {"/i/gen/x", "/i/gen/y", false},    {"/i/../gen", "/gen", false},
      {"/i/Gen", "/i/gen", false},      {"", ".", true},                    {"/", "//", true},
  };
  for (const auto& [a, b, want] : cases) {
    // Asked both ways round, because the answer must not depend on the order of the arguments.
    EXPECT_EQ(path_eq(a, b), want) << a << " | " << b;
    EXPECT_EQ(path_eq(b, a), want) << b << " | " << a;
  }
}

TEST(Generations, ContentIdAndLegacyProductNames) {
  const std::string hex64(64, 'f');
  struct Case {
    std::string text;
    bool content_id, legacy_product;
  } cases[] = {
      {std::string(32, '0'), true, false},
      {"0123456789abcdef0123456789abcdef", true, false},
      {std::string(31, 'a'), false, false},
      {std::string(33, 'a'), false, false},
      {std::string(32, 'A'), false, false},
      {std::string(31, 'a') + "g", false, false},
      {hex64 + ".tpb", false, true},
      {hex64 + ".TPB", false, false},
      {std::string(63, 'f') + "F.tpb", false, false},
      {std::string(63, 'f') + ".tpb", false, false},
      {hex64 + ".tpb.tmp", false, false},
      {hex64, false, false},
      {"", false, false},
  };
  // Both predicates see every text, so a form accepted by one is also shown to be refused by the
  // other.
  for (const Case& c : cases) {
    EXPECT_EQ(is_content_id(c.text), c.content_id) << c.text;
    EXPECT_EQ(is_legacy_product_name(c.text), c.legacy_product) << c.text;
  }
}

// A staging directory is fresh and distinct per build, held in use while its
// object lives (the sweep's removal spares it), removed with the object
// unless released, and replaces what was in its way, a linked "gen"
// included, without touching the link's target.
TEST(Generations, StagingDirectoriesAreFreshHeldAndNeverFollowLinks) {
  TempTree index;
  TempTree outside;
  put(outside / "keep", "kept");
  // The link is in place before the first create, which must put a real directory there instead of
  // staging inside the target.
  ASSERT_EQ(::symlink(outside.root().c_str(), (index / "gen").c_str()), 0);
  auto a = StagingDir::create(index.root());
  ASSERT_TRUE(a) << a.error().message;
  auto b = StagingDir::create(index.root());
  ASSERT_TRUE(b) << b.error().message;
  // Both names carry the same process id, so the part after it has to tell them apart.
  EXPECT_NE(a->path(), b->path());
  EXPECT_EQ(entry_type(index / "gen"), EntryType::Directory);
  EXPECT_EQ(entry_type(outside / "keep"), EntryType::Regular);
  for (const std::string& p : {a->path(), b->path()}) {
    const std::string name = p.substr(p.rfind('/') + 1);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(name.rfind(".staging-" + std::to_string(::getpid()) + "-", 0), 0u) << name;
    // The directory is still held by its object, so removal must report false and leave it
    // standing.
    EXPECT_FALSE(remove_generation_unless_in_use(p));
    EXPECT_EQ(entry_type(p), EntryType::Directory);
  }
  // Copied first, because the object is about to be overwritten.
  const std::string released = a->path();
  // After release, overwriting the object ends the hold but keeps the directory, and the same
  // removal call that was refused above now succeeds.
  a->release();
  *a = StagingDir{};
  EXPECT_EQ(entry_type(released), EntryType::Directory);
  EXPECT_TRUE(remove_generation_unless_in_use(released));
  EXPECT_EQ(entry_type(released), EntryType::Missing);
  const std::string dropped = b->path();
  // A file in a subdirectory makes the drop remove a whole tree and not just an empty directory.
  put(path_join(dropped, "nodes/toc.bin"), "written");
  *b = StagingDir{};
  EXPECT_EQ(entry_type(dropped), EntryType::Missing);
  EXPECT_EQ(entry_type(outside / "keep"), EntryType::Regular);
}

}  // namespace
}  // namespace tembic
