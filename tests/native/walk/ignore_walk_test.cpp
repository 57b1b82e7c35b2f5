/*
 * Checks ignore handling at three levels: matching one glob against a text, turning the lines of
 * an ignore file into rules, and walking a directory tree while leaving out what the rules
 * exclude. Expected answers stand in tables, and where git is on PATH two tests put the same
 * patterns and paths to git check-ignore, so a wrong table fails too. Walk tests build a temporary
 * tree, gather entries through CollectVisitor into one Listing and compare sets, so the order in
 * which threads visit does not matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fs_fixture.h"
#include "git_child.h"
#include "watchdog.h"
#include "walk/ignore_glob.h"
#include "walk/ignore_rules.h"
#include "walk/parallel_walk.h"

namespace tembic {
namespace {

// The matcher compares the pattern with the whole text: "*.py" fails on "d/a.py". Letting a
// pattern without a slash match at any depth is the work of IgnoreRules, where "*.log" does reach
// "d/keep.log".
TEST(IgnoreGlob, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"*.py", "a.py", true},
      {"*.py", "d/a.py", false},  // "*" never crosses "/"
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"[abc]x", "bx", true},
      {"[!abc]x", "bx", false},
      {"[^abc]x", "dx", true},
      {"[a-c]x", "cx", true},
      {"[]]x", "]x", true},
      {"[[:digit:]]x", "7x", true},
      {"[abc", "a", false},  // unclosed class matches nothing
      {"\\*x", "*x", true},
      {"\\*x", "ax", false},
      {"x\\", "x", false},
      {"**/foo", "foo", true},
      {"**/foo", "a/b/foo", true},
      {"foo/**", "foo/a/b", true},
      {"foo/**", "foo", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"a**b", "axxb", true},  // not a whole component: ordinary stars
      {"a**b", "ax/b", false},
      {"*", "", true},
      {"*a*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ignore_glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

// Patterns whose matching time used to grow exponentially with the number of
// stars: each match is bounded by a watchdog, not timed.
TEST(IgnoreGlob, StarsDoNotBacktrackExponentially) {
  Watchdog dog("pathological ignore globs");
  std::string components;
  for (int i = 0; i < 10; ++i) components += "**/";
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "d/";
  std::string stars;
  for (int i = 0; i < 20; ++i) stars += "*a";
  const std::string as(200, 'a');
  // The failing cases are the costly ones: the run of 200 "a" holds no "b", so plain backtracking
  // would try each placing of the stars before giving up. The matching cases beside them make sure
  // that a quick refusal is not bought with wrong answers.
  struct Case {
    std::string pattern;
    std::string text;
    bool match;
  } cases[] = {
      {components + "x", deep + "f", false},
      {components + "x", deep + "x", true},
      {components + "d", deep + "d", true},
      {components + "*a*a*a*a*a*a*b", deep + as, false},
      {stars + "*b", as, false},
      {stars + "*b", as + "b", true},
      {stars + "*b/x", as + "/x", false},
      {stars + "*b/x", as + "b/x", true},
      {"d/" + stars + "*b/**/x", "d/" + as + "/" + deep + "x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ignore_glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

// Whether git ignores `path` under a ".gitignore" holding only `pattern`:
// the path matches, or one of its parent directories does.
bool ignored_by_pattern(const std::string& pattern, std::string_view path) {
  IgnoreRules rules = IgnoreRules::parse(pattern + "\n");
  // Tries each prefix that ends before a slash, then the whole path. For "d/x/e" these are "d" and
  // "d/x" as directories, then "d/x/e" as a file. Going from the top down means an ignored folder
  // settles the answer for what lies beneath it, as in git.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    if (rules.match(path.substr(0, i), i < path.size()) == IgnoreVerdict::Ignore) return true;
  }
  return false;
}

// Tricky patterns with answers taken from `git check-ignore --no-index`
// (re-checked against git when it is on PATH).
TEST(IgnoreGlob, TrickyPatternsMatchGit) {
  // Each pattern is the single line of its own ignore file, and the flag says whether the path is
  // ignored, be it directly or through a parent folder.
  struct Case {
    std::string pattern;
    std::vector<std::pair<std::string, bool>> paths;
  };
  const std::string deep = "d/d/d/d/d/d/";
  const std::vector<Case> cases = {
      // "[:" without a ":]" before the next "]" is a literal "["
      {"y[[:]]x", {{"y[]x", true}, {"y:]x", true}, {"y[x", false}, {"y]x", false}, {"yx", false}}},
      {"y[[:alpha]x:]]", {{"ya]", false}, {"y[]", false}, {"yax:]", false}}},
      // an unknown class name makes the pattern match nothing
      {"y[[:foo:]]x", {{"yfx", false}, {"y[x", false}, {"y]x", false}}},
      {"y[[:al:pha:]]x", {{"yax", false}, {"y[x", false}}},
      {"y[[::]]x", {{"y:x", false}, {"y[x", false}}},
      {"[[:upper:][:digit:]]x", {{"Ax", true}, {"1x", true}, {"ax", false}}},
      {"[[:punct:]]x", {{"-x", true}, {".x", true}, {"_x", true}, {"ax", false}}},
      // "]" first is a member; "-" next to "]" or after a range is a member
      {"[]-a]x", {{"^x", true}, {"]x", true}, {"ax", true}, {"bx", false}, {"-x", false}}},
      {"[a-]x", {{"-x", true}, {"ax", true}, {"bx", false}}},
      {"[a-c-e]x", {{"-x", true}, {"ex", true}, {"cx", true}, {"dx", false}}},
      {"[a\\-c]x", {{"-x", true}, {"ax", true}, {"cx", true}, {"bx", false}}},
      {"[\\]]x", {{"]x", true}, {"\\x", false}}},
      {"[!]]x", {{"ax", true}, {"]x", false}}},
      {"d/[!a]/e", {{"d/b/e", true}, {"d/a/e", false}}},
      {"*[", {{"a[", false}, {"[", false}}},
      {"x\\", {{"x", false}, {"x\\", false}}},
      // a "**" right after the literal start counts as a whole component
      {"d/ab**/c", {{"d/ab/c", true}, {"d/abx/y/c", true}, {"d/ab/y/c", true}, {"d/a/c", false}}},
      {"d/b**", {{"d/bx/y", true}, {"d/b", true}, {"d/x", false}}},
      {"d/**b", {{"d/xb", true}, {"d/b", true}, {"d/x/b", false}}},
      {"d/**\\/x", {{"d/b/x", true}, {"d/b/c/x", true}, {"d/x", false}}},
      {"d/***/x", {{"d/x", true}, {"d/a/b/x", true}}},
      {"d/***", {{"d/b/c", true}, {"d", false}}},
      {"a/**/**/b", {{"a/b", true}, {"a/x/b", true}, {"a/x/y/b", true}}},
      {"d/**/e/**/f", {{"d/e/f", true}, {"d/x/e/y/z/f", true}, {"d/e/x", false}, {"d/f", false}}},
      {"**/**/**/x", {{deep + "d/d/f", false}, {deep + "x", true}, {"x", true}, {"d/xd/x", true}}},
      {"a*/**/b*", {{"ax/b", true}, {"a/y/z/bq", true}, {"b/a/b", false}}},
      {"**a", {{"xa", true}, {"b/xa", true}, {"a", true}}},
      {"a**", {{"ab", true}, {"a/b", true}}},
      {"a*b*c", {{"aXbYc", true}, {"a/b/c", false}, {"acb", false}}},
      {"a?/b", {{"ax/b", true}, {"a/b", false}}},
      {"*a*a*a*a*a*a*a*a*a*a*b",
       {{std::string(60, 'a'), false}, {std::string(30, 'a') + "b", true}, {"x/" + std::string(20, 'a') + "b", true}}},
  };
  for (const Case& c : cases)
    for (const auto& [path, ignored] : c.paths)
      EXPECT_EQ(ignored_by_pattern(c.pattern, path), ignored) << c.pattern << " vs " << path;

  // The table has been checked against the matcher by now; without git only the second check, of
  // the table itself, is left out.
  if (!git_on_path()) return;
  TempTree repo;
  TempTree home;
  auto init = run_git({"init", "-q", repo.root()}, home.root());
  ASSERT_TRUE(init && init->exit_code == 0);
  for (const Case& c : cases) {
    repo.write(".gitignore", c.pattern + "\n");
    // With --no-index git goes by the ignore rules even for tracked paths, and "--" keeps a path
    // from being read as an option. The paths are not created in the repository; only the ignore
    // file is written.
    std::vector<std::string> args{"-C", repo.root(), "check-ignore", "--no-index", "--"};
    for (const auto& entry : c.paths) args.push_back(entry.first);
    auto out = run_git(args, home.root());
    ASSERT_TRUE(out.has_value());
    // check-ignore exits with 0 if some path is ignored and 1 if none is; both are answers. Higher
    // codes are errors, whose empty output would otherwise read as "nothing ignored".
    ASSERT_LE(out->exit_code, 1) << c.pattern;
    std::set<std::string> git_ignored;
    std::istringstream lines(out->out);
    for (std::string line; std::getline(lines, line);) git_ignored.insert(line);
    for (const auto& [path, ignored] : c.paths)
      EXPECT_EQ(git_ignored.count(path) == 1, ignored) << "git disagrees with the table on " << c.pattern << " vs " << path;
  }
}

TEST(IgnoreRules, LastMatchWinsAndDirectoryOnly) {
  // The order of lines counts: "d/keep.log" fits both "*.log" and the later "!keep.log", and the
  // later one decides. An escaped "#" starts a pattern instead of a comment, and an escaped
  // trailing space is kept while plain trailing spaces are dropped.
  auto rules = IgnoreRules::parse("# comment\n*.log\n!keep.log\nbuild/\n/top.py\n\\#x.py\nsp.py\\ \nt.py  \n");
  struct Case {
    const char* rel;
    bool dir;
    IgnoreVerdict v;
  } cases[] = {
      {"a.log", false, IgnoreVerdict::Ignore},
      {"d/keep.log", false, IgnoreVerdict::Whitelist},
      {"build", true, IgnoreVerdict::Ignore},
      {"build", false, IgnoreVerdict::None},
      {"x/build", true, IgnoreVerdict::Ignore},
      {"top.py", false, IgnoreVerdict::Ignore},
      {"d/top.py", false, IgnoreVerdict::None},
      {"#x.py", false, IgnoreVerdict::Ignore},
      {"sp.py ", false, IgnoreVerdict::Ignore},
      {"t.py", false, IgnoreVerdict::Ignore},
      {"# comment", false, IgnoreVerdict::None},
  };
  // match judges the given path alone and is told whether it is a directory, which is why "build"
  // gets two different verdicts under "build/".
  for (const auto& c : cases) EXPECT_EQ(rules.match(c.rel, c.dir), c.v) << c.rel;
}

// Collects the relative paths of every listed regular file.
struct Listing {
  // Guards the three collections below while a walk runs, since visitors on different threads may
  // add to them at once.
  std::mutex mu;
  std::set<std::string> files;
  std::set<std::string> links;
  std::vector<std::string> errors;
};

// Holds no results of its own: the walk may ask for several visitors, and each writes to the same
// Listing, which has to outlive the walk.
class CollectVisitor final : public WalkVisitor {
 public:
  CollectVisitor(Listing& out, std::string root) : out_(out), root_(std::move(root)) {}
  WalkStep visit(const WalkEntry& e) override {
    // Cuts off the root and the slash after it, so the root must be given without a trailing
    // slash. With root "/t", "/t/d/a.py" becomes "d/a.py". The root's own entry has nothing to cut
    // and keeps its full path.
    std::string rel = e.path().size() > root_.size() ? e.path().substr(root_.size() + 1) : e.path();
    std::lock_guard lock(out_.mu);
    // Directories are passed over without a record. Symbolic links go to their own set, so a test
    // can tell a link that was reported from one that was followed.
    if (e.kind() == WalkKind::File) out_.files.insert(rel);
    if (e.kind() == WalkKind::Symlink) out_.links.insert(rel);
    return WalkStep::Continue;
  }
  WalkStep error(const Error& err) override {
    std::lock_guard lock(out_.mu);
    out_.errors.push_back(err.message);
    // Stops the walk at the first error, so a failing test shows that error and not a string of
    // later ones.
    return WalkStep::Quit;
  }

 private:
  Listing& out_;
  std::string root_;
};

// Pass keep to look at links or errors afterwards. It is not cleared first, so use a fresh Listing
// for each walk.
std::set<std::string> walk_files(const std::string& root, WalkOptions options, Listing* keep = nullptr) {
  Listing local;
  Listing& l = keep ? *keep : local;
  walk_parallel(root, options, [&] { return std::make_unique<CollectVisitor>(l, root); });
  // The lock is not taken from here on, which relies on walk_parallel returning only after its
  // visitors are done.
  EXPECT_TRUE(l.errors.empty()) << (l.errors.empty() ? "" : l.errors[0]);
  return l.files;
}

// Keeps ignore settings outside the test tree from changing the expected lists on one machine or
// another.
WalkOptions no_global() {
  WalkOptions o;
  o.git_global = false;
  return o;
}

// The fixture: its ignore files, and every file with whether git ignores it
// (answers taken from `git check-ignore --no-index`, re-checked below when
// git is on PATH).
const char* kRootGitignore =
    "# build products\n"
    "*.log\n"
    "!keep.log\n"
    "/anchored.py\n"
    "build/\n"
    "!build/keep.py\n"
    "docs/**/gen_*.py\n"
    "**/cache\n"
    "a/**\n"
    "\\#hash.py\n"
    "space.py\\ \n"
    "trailing.py   \n"
    "[abc]x.py\n"
    "deep/*/mid.py\n"
    "logs/\n"
    "\\!bang.py\n";
// Applies to "sub" and below, and outranks the root file there: "!x.log" brings back "sub/x.log"
// in spite of "*.log", while "sub/y.log" stays ignored.
const char* kSubGitignore = "!x.log\nlocal.py\n";
// Goes into .git/info/exclude. Having no slash, the pattern holds at any depth, so
// "sub/excluded.py" is ignored as well.
const char* kExclude = "excluded.py\n";

struct FixtureFile {
  const char* path;
  bool ignored;
};
const FixtureFile kFixture[] = {
    {"main.py", false},
    {"x.log", true},
    {"keep.log", false},
    {"anchored.py", true},
    {"sub/anchored.py", false},
    {"build/out.py", true},
    {"build/keep.py", true},  // a file inside an ignored directory cannot be re-included
    {"sub/build/out.py", true},
    {"build.py", false},
    {"docs/gen_a.py", true},
    {"docs/x/y/gen_b.py", true},
    {"docs/x/keep.py", false},
    {"cache/c.py", true},
    {"sub/cache/c.py", true},
    {"a/b.py", true},
    {"a/c/d.py", true},
    {"b/a/e.py", false},
    {"#hash.py", true},
    {"space.py ", true},
    {"space.py", false},
    {"trailing.py", true},
    {"ax.py", true},
    {"dx.py", false},
    {"deep/one/mid.py", true},
    {"deep/one/two/mid.py", false},
    {"excluded.py", true},
    {"sub/excluded.py", true},
    {"sub/x.log", false},
    {"sub/y.log", true},
    {"sub/local.py", true},
    {"sub/other/local.py", true},
    {"logs", false},
    {"var/logs/x.py", true},
    {"!bang.py", true},
    {"bang.py", false},
};

// Returns void because the ASSERT macros leave the function with a bare return. A failure here
// therefore ends only the fixture, not the test that called it.
void make_fixture(const TempTree& t, bool real_git) {
  if (real_git) {
    auto init = run_git({"init", "-q", t.root()}, t.path("home"));
    ASSERT_TRUE(init && init->exit_code == 0);
  }
  // Comes after git init so that this exclude file replaces the one git may have put there.
  // Without git, the folder made here is what marks the tree as a repository for the walker.
  t.mkdir(".git/info");
  t.write(".git/info/exclude", kExclude);
  t.write(".gitignore", kRootGitignore);
  t.write("sub/.gitignore", kSubGitignore);
  for (const auto& f : kFixture) t.write(f.path);
}

TEST(ParallelWalk, IgnoreTableMatchesGit) {
  TempTree t;
  TempTree home;
  bool real_git = git_on_path();
  make_fixture(t, real_git);
  std::set<std::string> expected;
  for (const auto& f : kFixture) {
    if (!f.ignored) expected.insert(f.path);
  }
  if (real_git) {
    std::vector<std::string> args{"-C", t.root(), "check-ignore", "--no-index", "--"};
    for (const auto& f : kFixture) args.push_back(f.path);
    auto out = run_git(args, home.root());
    ASSERT_TRUE(out.has_value());
    ASSERT_LE(out->exit_code, 1);
    std::set<std::string> git_ignored;
    std::istringstream lines(out->out);
    for (std::string line; std::getline(lines, line);) git_ignored.insert(line);
    // Git is asked about the whole table in one call and prints just the ignored paths, so a path
    // missing from the set is one it would keep.
    for (const auto& f : kFixture) {
      EXPECT_EQ(git_ignored.count(f.path) == 1, f.ignored) << "git disagrees with the table on " << f.path;
    }
  }
  // One thread and eight must give the same set: rules found in a parent folder have to reach its
  // subfolders whichever thread takes them.
  for (unsigned threads : {1u, 8u}) {
    WalkOptions o = no_global();
    o.threads = threads;
    EXPECT_EQ(walk_files(t.root(), o), expected) << threads << " threads";
  }
}

// One ignore line of ten "**/" over 40 nested folders: the walk finishes
// (bounded by a watchdog) with git's answer.
TEST(ParallelWalk, ManyDoubleStarsOverDeepTree) {
  Watchdog dog("walk under a pathological .gitignore");
  TempTree t;
  t.mkdir(".git");
  std::string line;
  for (int i = 0; i < 10; ++i) line += "**/";
  t.write(".gitignore", line + "x\n");
  std::set<std::string> expected;
  std::string dir;
  for (int depth = 0; depth < 40; ++depth) {
    dir += "d/";
    t.write(dir + "f.py");
    expected.insert(dir + "f.py");
  }
  // After the loop dir names the deepest folder. The two "x" files, 40 levels down and 2 levels
  // down, must both be missing from the result, while the 40 "f.py" files remain.
  t.write(dir + "x");
  t.write("d/d/x");
  EXPECT_EQ(walk_files(t.root(), no_global()), expected);
}

TEST(ParallelWalk, GitFilesCountOnlyInsideRepository) {
  TempTree t;
  t.write(".gitignore", "*.py\n");
  t.write("a.py");
  t.write("b.rs");
  EXPECT_EQ(walk_files(t.root(), no_global()), (std::set<std::string>{"a.py", "b.rs"}));
  // An empty .git folder is enough: the same .gitignore that had no effect in the first walk now
  // removes "a.py".
  t.mkdir(".git");
  EXPECT_EQ(walk_files(t.root(), no_global()), (std::set<std::string>{"b.rs"}));
}

TEST(ParallelWalk, DotIgnoreOutranksGitignoreAndAppliesEverywhere) {
  TempTree t;
  t.mkdir(".git");
  t.write(".gitignore", "*.py\n");
  // "keep.py" is ignored by one file and brought back by the other, so its presence shows that
  // .ignore wins. "drop.py" is named only by the .gitignore pattern, which still holds where
  // .ignore is silent.
  t.write(".ignore", "!keep.py\nno.rs\n");
  t.write("keep.py");
  t.write("drop.py");
  t.write("no.rs");
  t.write("d/no.rs");
  t.write("yes.rs");
  EXPECT_EQ(walk_files(t.root(), no_global()), (std::set<std::string>{"keep.py", "yes.rs"}));
}

TEST(ParallelWalk, ParentIgnoreFilesApplyRelativeToTheirDirectory) {
  TempTree t;
  t.mkdir(".git");
  // The walk starts in "src", below this file. "/src/gen.py" is tied to the folder of the ignore
  // file, so it hits "gen.py" at the start of the walk but not "in/gen.py"; "skip.py" has no slash
  // and holds at any depth.
  t.write(".gitignore", "/src/gen.py\nskip.py\n");
  t.write("src/gen.py");
  t.write("src/skip.py");
  t.write("src/ok.py");
  t.write("src/in/gen.py");
  EXPECT_EQ(walk_files(t.path("src"), no_global()), (std::set<std::string>{"ok.py", "in/gen.py"}));
  WalkOptions o = no_global();
  o.parents = false;
  EXPECT_EQ(walk_files(t.path("src"), o), (std::set<std::string>{"gen.py", "skip.py", "ok.py", "in/gen.py"}));
}

TEST(ParallelWalk, NestedRepositoryStopsOuterGitRules) {
  TempTree t;
  t.mkdir(".git");
  t.write(".gitignore", "*.py\n");
  // The inner .git starts a repository of its own, so "*.py" from the outer file removes
  // "outer.py" but not "inner/a.py".
  t.mkdir("inner/.git");
  t.write("inner/a.py");
  t.write("outer.py");
  EXPECT_EQ(walk_files(t.root(), no_global()), (std::set<std::string>{"inner/a.py"}));
}

TEST(ParallelWalk, HiddenSkippedLinksNotFollowed) {
  TempTree t;
  TempTree outside;
  // Reachable only through the link "out", so it would turn up in the listing if links were
  // followed.
  outside.write("secret.py");
  t.write("a.py");
  t.write(".hidden/b.py");
  t.write(".c.py");
  t.symlink(t.path("a.py"), "link.py");
  t.symlink(outside.root(), "out");
  Listing l;
  EXPECT_EQ(walk_files(t.root(), no_global(), &l), (std::set<std::string>{"a.py"}));
  EXPECT_EQ(l.links, (std::set<std::string>{"link.py", "out"}));
}

TEST(ParallelWalk, MissingRootIsReported) {
  Listing l;
  // Calls the walker directly because walk_files fails the test on any error, and here exactly one
  // is expected, with the path in its message.
  walk_parallel("/nonexistent/tembic/root", no_global(),
                [&] { return std::make_unique<CollectVisitor>(l, "/nonexistent/tembic/root"); });
  ASSERT_EQ(l.errors.size(), 1u);
  EXPECT_NE(l.errors[0].find("/nonexistent/tembic/root"), std::string::npos);
}

TEST(ParallelWalk, WideTreeSameWithAnyThreadCount) {
  TempTree t;
  std::set<std::string> all;
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 25; ++f) {
      // Gives 40 * 25 = 1000 files, each two folders deep; for d = 5 and f = 0 the path is
      // "d5/e2/f0.py". That is enough separate folders to keep 16 threads busy.
      std::string rel = "d" + std::to_string(d) + "/e" + std::to_string(d % 3) + "/f" + std::to_string(f) + ".py";
      t.write(rel);
      all.insert(rel);
    }
  }
  for (unsigned threads : {1u, 3u, 16u}) {
    WalkOptions o = no_global();
    o.threads = threads;
    EXPECT_EQ(walk_files(t.root(), o), all);
  }
}

}  // namespace
}  // namespace tembic
