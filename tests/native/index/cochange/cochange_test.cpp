/*
 * Checks how pairs of files that change in the same commits are mined from git history. Log text,
 * in which a byte 0x01 starts each commit, is counted into pairs; the pairs are matched to
 * manifest files, weighted and thinned out, and the counts are kept in a cache file tied to a
 * commit and a budget. In the miner tests read_git_log gives a job that is running, cached or
 * skipped, and mine_cochange consumes it and returns pairs or a note. Those tests use GitRepo, a
 * temporary repository with a shim that can log, delay or replace git calls.
 */
#include "index/cochange/cochange.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/child_process.h"
#include "index/test_hooks.h"
#include "fs_fixture.h"
#include "git_child.h"
#include "watchdog.h"
#include "scoped_env.h"

namespace tembic {
namespace {

// A missing file reads as an empty string, so tests that care whether a file exists check the
// stream instead.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is closed at the end of the statement, so the text is on file before the
// next line reads it. Older content is replaced.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// ---- Counting ----

TEST(CochangeCount, HistoryWithoutCommitsGivesTheNote) {
  // The last log has two commit marks but no path, and that counts as no history too.
  for (std::string_view log : {"", "  \n\t\n", "\x01\n\x01  \n"}) {
    auto counted = count_log_pairs(log, 2000);
    ASSERT_FALSE(counted.ok()) << log;
    EXPECT_EQ(counted.error(), "co-change skipped: no git history");
  }
}

TEST(CochangeCount, PairsChangedInTwoCommitsAreCounted) {
  // Newest first; blank lines anywhere; CR LF line ends; a repeated path
  // counts once; a single-file commit counts as a commit but adds nothing.
  std::string log =
      "\x01\n\nb.txt\na.txt\n"
      "\x01\r\na.txt\r\nb.txt\r\nc.txt\r\na.txt\r\n"
      "\x01\nc.txt\n"
      "\x01\nd.txt\nc.txt\n";
  // Traced by commit: the first gives a-b, the second a-b, a-c and b-c, the third nothing, the
  // fourth c-d. Only a-b reaches 2. The second a.txt in the second commit must not raise its
  // count.
  auto counted = count_log_pairs(log, 2000);
  ASSERT_TRUE(counted.ok());
  EXPECT_EQ(*counted, (std::vector<CochangeCount>{{"b.txt", "a.txt", 2}}));  // b.txt was seen first

  // A pair changed together once is dropped.
  auto once = count_log_pairs("\x01\na\nb\n\x01\nb\nc\n", 2000);
  ASSERT_TRUE(once.ok());
  EXPECT_TRUE(once->empty());
}

TEST(CochangeCount, PathsKeepTheirHistoryOrderAndSortByBytes) {
  // "z" is seen first, so it has the smaller identifier, but the pair is
  // still listed by path: path_a is the path of the smaller identifier.
  auto counted = count_log_pairs("\x01\nz\nab\na\n\x01\nz\nab\na\n", 7);
  ASSERT_TRUE(counted.ok());
  // Identifiers follow first sight: z is 0, ab is 1 and a is 2. The pairs are therefore z-ab, z-a
  // and ab-a, and sorting by path_a and then path_b puts ab-a first.
  EXPECT_EQ(*counted, (std::vector<CochangeCount>{{"ab", "a", 2}, {"z", "a", 2}, {"z", "ab", 2}}));
}

TEST(CochangeCount, CommitsOfMoreThanFiftyFilesAddNoPairs) {
  std::string big = "\x01\n";
  for (int i = 0; i < 51; ++i) big += "f" + std::to_string(i) + "\n";
  // The commit is given twice so that its pairs would pass the two-commit minimum. The empty
  // result is then due to the 51 files alone.
  auto counted = count_log_pairs(big + big, 2000);
  ASSERT_TRUE(counted.ok());
  EXPECT_TRUE(counted->empty());

  std::string fifty = "\x01\n";
  for (int i = 0; i < 50; ++i) fifty += "f" + std::to_string(i) + "\n";
  auto kept = count_log_pairs(fifty + fifty, 2000);
  ASSERT_TRUE(kept.ok());
  // 50 files are still within the limit and give 50 * 49 / 2 = 1225 pairs.
  EXPECT_EQ(kept->size(), 1225u);
}

// ---- Selection ----

std::vector<ManifestEntry> manifest_of(const std::string& root, std::vector<std::string> rels) {
  std::vector<ManifestEntry> entries;
  for (auto& r : rels) entries.push_back(ManifestEntry{root + "/" + r, 1, 1});
  // Sorted by path because tests rely on positions in the manifest: an entry's index is its rank
  // in this order.
  std::sort(entries.begin(), entries.end(), [](auto& x, auto& y) { return x.path < y.path; });
  return entries;
}

TEST(CochangeSelect, RepositoryPathsMapBelowThePrefixOnly) {
  auto entries = manifest_of("/src/root", {"a.txt", "d/b.txt"});
  // After sorting, a.txt is entry 0 and d/b.txt is entry 1, which are the numbers expected below.
  auto index = index_manifest_paths(entries);
  struct Case {
    std::string_view prefix, root, path;
    std::optional<uint32_t> want;
  };
  // The prefix is cut from the git path and the rest is looked up below the root: "sub/a.txt"
  // becomes "/src/root/a.txt", entry 0. The prefix must match a whole path component, so
  // "subx/a.txt" is refused, and something must follow it. A root with a trailing slash works like
  // one without.
  for (const Case& c : std::vector<Case>{
           {"sub", "/src/root", "sub/a.txt", 0},
           {"sub", "/src/root", "sub/d/b.txt", 1},
           {"sub", "/src/root", "subx/a.txt", std::nullopt},
           {"sub", "/src/root", "sub", std::nullopt},
           {"sub", "/src/root", "sub/", std::nullopt},
           {"sub", "/src/root", "other/a.txt", std::nullopt},
           {"", "/src/root", "a.txt", 0},
           {"", "/src/root/", "d/b.txt", 1},
           {"", "/src/root", "gone.txt", std::nullopt},
       }) {
    EXPECT_EQ(git_path_to_manifest_index(c.prefix, c.root, index, c.path), c.want) << c.prefix << " " << c.path;
  }
}

TEST(CochangeSelect, WeightsGrowWithCountAndStayBelowExact) {
  auto entries = manifest_of("/r", {"a", "b", "c", "d", "e", "f"});
  // The weight is 20 per commit: 2 gives 40 and 4 gives 80, while 5 would give 100 and is capped
  // below that. 4,000,000,000 times 20 does not fit in 32 bits, so it checks that a huge count
  // ends at the cap and does not wrap round. Counts of 1 and 0 are weighted as well, because
  // dropping rare pairs is the counting step's work.
  std::vector<CochangeCount> counted{{"a", "b", 2}, {"a", "c", 3}, {"a", "d", 4}, {"a", "e", 5},
                                     {"a", "f", 4'000'000'000u}, {"b", "c", 1}, {"b", "d", 0}};
  auto pairs = select_cochange_pairs(counted, "", "/r", entries);
  EXPECT_EQ(pairs, (std::vector<CochangePair>{{"/r/a", "/r/b", 40},
                                              {"/r/a", "/r/c", 60},
                                              {"/r/a", "/r/d", 80},
                                              {"/r/a", "/r/e", kCochangeWeightCap},
                                              {"/r/a", "/r/f", kCochangeWeightCap},
                                              {"/r/b", "/r/c", 20},
                                              {"/r/b", "/r/d", 0}}));
  EXPECT_LT(kCochangeWeightCap, 100);
}

TEST(CochangeSelect, PathAIsTheEarlierManifestEntry) {
  auto entries = manifest_of("/r", {"a", "b"});
  // The count lists b first, but the result follows the manifest order, so the two sides are
  // swapped.
  auto pairs = select_cochange_pairs({{"b", "a", 2}}, "", "/r", entries);
  EXPECT_EQ(pairs, (std::vector<CochangePair>{{"/r/a", "/r/b", 40}}));
}

TEST(CochangeSelect, EachFileKeepsItsEightStrongestNeighbours) {
  // "hub" has ten neighbours of equal count and keeps the eight whose paths
  // sort first (n0 to n7). n8 ranks hub among its own eight, so that pair is
  // selected too; n9 has eight stronger partners, so hub-n9 is dropped.
  std::vector<std::string> rels{"hub"};
  for (int i = 0; i < 10; ++i) rels.push_back("n" + std::to_string(i));
  for (int i = 0; i < 9; ++i) rels.push_back("p" + std::to_string(i));
  auto entries = manifest_of("/r", rels);
  std::vector<CochangeCount> counted;
  for (int i = 0; i < 10; ++i) counted.push_back({"hub", "n" + std::to_string(i), 2});
  // Count 3 beats the 2 of hub-n9, so these partners push hub out of the eight that n9 keeps.
  for (int i = 0; i < 9; ++i) counted.push_back({"n9", "p" + std::to_string(i), 3});
  auto pairs = select_cochange_pairs(counted, "", "/r", entries);
  std::vector<std::string> hub_partners;
  for (auto& p : pairs)
    if (p.path_a == "/r/hub") hub_partners.push_back(p.path_b);
  std::vector<std::string> want;
  for (int i = 0; i < 9; ++i) want.push_back("/r/n" + std::to_string(i));  // n8 keeps hub itself
  EXPECT_EQ(hub_partners, want);
  // Nine pairs with hub and nine between n9 and the p files. n9 itself keeps only eight of those,
  // but each p file has n9 as its sole neighbour, so the ninth is kept from the other side.
  EXPECT_EQ(pairs.size(), 9u + 9u);

  // The same input in another order gives the same result.
  std::reverse(counted.begin(), counted.end());
  EXPECT_EQ(select_cochange_pairs(counted, "", "/r", entries), pairs);
}

// ---- Cache ----

TEST(CochangeCache, HeaderMatchesOnlyTheSameCommitAndBudget) {
  const std::string head = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    std::string text;
    uint64_t budget;
    bool want;
  };
  // The header is split at single spaces into format name, commit and budget. Text after the
  // budget is ignored and "+2000" reads as 2000, but two spaces leave an empty field where the
  // commit should be and fail. The commit must match in full and in letter case, so a shortened
  // one does not count.
  for (const Case& c : std::vector<Case>{
           {"tembic-cochange/1 " + head + " 2000\n", 2000, true},
           {"tembic-cochange/1 " + head + " 2000", 2000, true},
           {"tembic-cochange/1 " + head + " 2000\r\n1\ta\tb\n", 2000, true},
           {"tembic-cochange/1 " + head + " +2000\n", 2000, true},
           {"tembic-cochange/1 " + head + " 2000 extra\n", 2000, true},
           {"tembic-cochange/1 " + head + " 2000\n", 1000, false},
           {"tembic-cochange/1 " + head.substr(0, 12) + " 2000\n", 2000, false},
           {"tembic-cochange/1 0123456789ABCDEF0123456789abcdef01234567 2000\n", 2000, false},
           {"tembic-cochange/1  " + head + " 2000\n", 2000, false},
           {"tembic-cochange/2 " + head + " 2000\n", 2000, false},
           {"tembic-cochange/1 " + head + "\n", 2000, false},
           {"tembic-cochange/1 " + head + " 2000x\n", 2000, false},
       }) {
    EXPECT_EQ(cochange_cache_header_matches(c.text, head, c.budget), c.want) << c.text;
  }
}

TEST(CochangeCache, WrittenPairsReadBack) {
  TempTree tree;
  std::string path = tree.path("cochange.cache");
  // Fields are separated by tabs, so a path with a space survives the round trip.
  std::vector<CochangeCount> counted{{"a.txt", "b.txt", 2}, {"a.txt", "c d.txt", 17}};
  ASSERT_TRUE(write_cochange_cache(path, "abc123", 2000, counted).ok());
  EXPECT_EQ(read_file(path), "tembic-cochange/1 abc123 2000\n2\ta.txt\tb.txt\n17\ta.txt\tc d.txt\n");
  EXPECT_EQ(load_cochange_cache(path, "abc123", 2000), counted);
  // A lookup with another budget misses but leaves the file as it was.
  EXPECT_EQ(load_cochange_cache(path, "abc123", 1000), std::nullopt);
  EXPECT_EQ(load_cochange_cache(path, "abc123", 2000), counted);  // usable again at the old budget
  EXPECT_EQ(load_cochange_cache(tree.path("missing.cache"), "abc123", 2000), std::nullopt);

  ASSERT_TRUE(write_cochange_cache(path, "abc123", 5, {}).ok());
  EXPECT_EQ(read_file(path), "tembic-cochange/1 abc123 5\n");
  // A header without pairs is a valid cache. The result is an empty list, which callers must keep
  // apart from nullopt, the sign of an unusable file.
  EXPECT_EQ(load_cochange_cache(path, "abc123", 5), std::vector<CochangeCount>{});
}

TEST(CochangeCache, PairLinesMakeTheFileUsableOrNot) {
  TempTree tree;
  std::string path = tree.path("cochange.cache");
  const std::string header = "tembic-cochange/1 h 9\n";
  struct Case {
    std::string body;
    std::optional<std::vector<CochangeCount>> want;
  };
  // One bad line makes the whole file unusable, even after good lines, so a damaged cache never
  // gives part of its pairs. 4294967296 is one more than a 32-bit count can hold. A fourth field
  // is ignored, and the last line may lack its line end.
  for (const Case& c : std::vector<Case>{
           {"2\ta\tb\n", std::vector<CochangeCount>{{"a", "b", 2}}},
           {"1\ta\tb\textra\n", std::vector<CochangeCount>{{"a", "b", 1}}},
           {"+3\ta\tb", std::vector<CochangeCount>{{"a", "b", 3}}},
           {"2\ta\tb\r\n3\tc\td\r\n", std::vector<CochangeCount>{{"a", "b", 2}, {"c", "d", 3}}},
           {"2\ta\tb\n\n", std::nullopt},  // a trailing blank line
           {"2\ta\n", std::nullopt},
           {"x\ta\tb\n", std::nullopt},
           {"4294967296\ta\tb\n", std::nullopt},
           {"2\ta\tb\n-1\tc\td\n", std::nullopt},
       }) {
    write_file(path, header + c.body);
    EXPECT_EQ(load_cochange_cache(path, "h", 9), c.want) << c.body;
  }
  // The byte 0xFF cannot occur in UTF-8 text.
  write_file(path, header + "2\ta\t\xff\n");
  EXPECT_EQ(load_cochange_cache(path, "h", 9), std::nullopt);  // not UTF-8
}

// ---- Budget ----

TEST(CochangeBudget, ReadFromTheEnvironment) {
  struct Case {
    const char* value;
    uint64_t want;
  };
  // Text that is not a plain number falls back to 2000; blanks are not trimmed, but a leading plus
  // is accepted. 0 is a real value and does not fall back. The last two rows are the largest
  // 64-bit number, which is kept, and the next one, which overflows and gives the default.
  for (const Case& c : std::vector<Case>{{nullptr, 2000},
                                         {"0", 0},
                                         {"100", 100},
                                         {"+100", 100},
                                         {" 100", 2000},
                                         {"-5", 2000},
                                         {"abc", 2000},
                                         {"", 2000},
                                         {"+", 2000},
                                         {"18446744073709551615", UINT64_MAX},
                                         {"18446744073709551616", 2000}}) {
    ScopedEnv env("TEMBIC_COCHANGE_COMMITS", c.value);
    EXPECT_EQ(cochange_commit_budget(), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(CochangeMiner, GitErrorSummary) {
  // This one message is shortened to its core. Other errors keep their first line with outer
  // blanks removed, including the word "fatal:".
  EXPECT_EQ(git_error_summary("fatal: not a git repository (or any of the parent directories): .git\nmore"),
            "not a git repository");
  EXPECT_EQ(git_error_summary("  fatal: bad revision\r\nsecond"), "fatal: bad revision");
  EXPECT_EQ(git_error_summary(""), "git failed");
  // Only the first line counts. When it is empty the general text is used, even if a later line
  // says more.
  EXPECT_EQ(git_error_summary("\nsecond line"), "git failed");
}

// ---- The miner against real git ----

// A repository made with git in a temporary folder, with a neutral user
// configuration, and a PATH shim that logs every git call before running git.
class GitRepo {
 public:
  GitRepo() {
    tree_.mkdir("home");
    tree_.mkdir("repo");
    tree_.mkdir("index");
    tree_.mkdir("shim");
    home_ = tree_.path("home");
    // The real git is looked up here, before a test puts the shim on PATH. The shim calls it by
    // this path and so cannot call itself.
    auto real = find_program_on_path("git");
    if (real) real_git_ = *real;
  }
  bool usable() const { return !real_git_.empty(); }
  const std::string& real_git() const { return real_git_; }
  std::string repo() const { return tree_.path("repo"); }
  std::string path(const std::string& rel) const { return tree_.path(rel); }
  std::string cache() const { return tree_.path("index/cochange.cache"); }
  const TempTree& tree() const { return tree_; }

  // Runs git inside the repository with the temporary home folder. A failed assertion leaves only
  // this method, so the test is marked as failed but carries on.
  void git(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-C", repo()});
    auto out = tembic::run_git(args, home_);
    // args[2] is the first argument the caller gave, since "-C" and the folder were put in front.
    ASSERT_TRUE(out && out->exit_code == 0) << args[2];
  }
  void init() const { git({"init", "-q"}); }
  // Writes the files (new content each time) and commits them.
  void commit(const std::vector<std::string>& files) {
    // The counter makes the content new each time; with unchanged content git would have nothing
    // to commit.
    for (auto& f : files) tree_.write("repo/" + f, "v" + std::to_string(++version_) + "\n");
    std::vector<std::string> add{"add", "--"};
    add.insert(add.end(), files.begin(), files.end());
    git(add);
    // Name, address and signing are set on the command line, so the commit does not depend on the
    // configuration of the machine.
    git({"-c", "user.name=t", "-c", "user.email=t@example.invalid", "-c", "commit.gpgsign=false", "commit", "-q",
         "-m", "c" + std::to_string(version_)});
  }
  // A "git" on PATH that records its arguments, runs `before_log` for the
  // log command, then runs the real git.
  std::string install_shim(const std::string& before_log = "") const {
    std::string log = tree_.path("shim/calls.log");
    // Calls are appended, so the log lists every git call made since the first shim was installed.
    std::string script = "#!/bin/sh\necho \"$@\" >> '" + log + "'\n";
    // The pattern needs a blank on both sides of "log", so it matches the subcommand after other
    // arguments. `before_log` runs in the same shell, so an exit or exec in it keeps the real git
    // from running.
    if (!before_log.empty()) script += "case \"$*\" in *\" log \"*) " + before_log + " ;; esac\n";
    // exec replaces the shell, so git runs under the process id that the caller started.
    script += "exec '" + real_git_ + "' \"$@\"\n";
    write_file(tree_.path("shim/git"), script);
    ::chmod(tree_.path("shim/git").c_str(), 0755);
    return log;
  }
  // The shim folder comes first so that its git is found. The system folders stay on the list for
  // the tools used in `before_log`, such as head, mv and sleep.
  std::string shim_path() const { return tree_.path("shim") + ":/usr/bin:/bin"; }

  std::vector<ManifestEntry> manifest(const std::string& root, const std::vector<std::string>& rels) const {
    return manifest_of(root, rels);
  }

 private:
  TempTree tree_;
  std::string home_;
  // Empty when no git was found, which usable() reports and tests answer by skipping.
  std::string real_git_;
  int version_ = 0;
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function the
// test would go on.
#define SKIP_WITHOUT_GIT(repo) \
  if (!(repo).usable()) GTEST_SKIP() << "git is not on PATH"

TEST(CochangeMiner, FreshCountThenCacheHitWithoutLog) {
  Watchdog dog("co-change miner");
  GitRepo repo;
  SKIP_WITHOUT_GIT(repo);
  ScopedEnv budget("TEMBIC_COCHANGE_COMMITS", nullptr);
  repo.init();
  // a and b change together twice, while c joins each of them only once. One pair of weight 2 * 20
  // = 40 is expected.
  repo.commit({"a.txt", "b.txt"});
  repo.commit({"a.txt", "b.txt", "c.txt"});
  repo.commit({"c.txt"});
  auto entries = repo.manifest(repo.repo(), {"a.txt", "b.txt", "c.txt"});
  EXPECT_FALSE(cochange_inputs_unchanged(repo.repo(), repo.cache()));  // no cache yet

  auto job = read_git_log(repo.repo(), repo.cache());
  ASSERT_EQ(job.form(), CochangeJob::Form::Running);
  EXPECT_EQ(job.prefix(), "");
  EXPECT_EQ(job.head().size(), 40u);
  auto fresh = mine_cochange(std::move(job), repo.repo(), entries);
  EXPECT_EQ(fresh.note, std::nullopt);
  EXPECT_EQ(fresh.pairs, (std::vector<CochangePair>{{repo.repo() + "/a.txt", repo.repo() + "/b.txt", 40}}));
  // Mining a running job also wrote the cache, which the next check and the second read depend on.
  EXPECT_TRUE(read_file(repo.cache()).starts_with("tembic-cochange/1 "));
  EXPECT_TRUE(cochange_inputs_unchanged(repo.repo(), repo.cache()));

  // The shim goes in only now, so the log holds just the calls of the cached run.
  std::string calls = repo.install_shim();
  std::string shim = repo.shim_path();
  ScopedEnv path("PATH", shim.c_str());
  auto again = read_git_log(repo.repo(), repo.cache());
  EXPECT_EQ(again.form(), CochangeJob::Form::Cached);
  auto cached = mine_cochange(std::move(again), repo.repo(), entries);
  EXPECT_EQ(cached.pairs, fresh.pairs);
  EXPECT_EQ(cached.note, fresh.note);
  std::string log = read_file(calls);
  // The commit must still be asked for, to compare it with the cache header, but the history
  // itself must not be read again.
  EXPECT_NE(log.find("rev-parse HEAD"), std::string::npos);
  EXPECT_EQ(log.find(" log "), std::string::npos) << log;

  // Another budget does not use the cache; a new commit makes it stale.
  {
    ScopedEnv other("TEMBIC_COCHANGE_COMMITS", "1000");
    EXPECT_FALSE(cochange_inputs_unchanged(repo.repo(), repo.cache()));
    EXPECT_EQ(read_git_log(repo.repo(), repo.cache()).form(), CochangeJob::Form::Running);
  }
  // The new commit has a single file and no pairs, but it moves HEAD away from the commit in the
  // cache header.
  repo.commit({"d.txt"});
  EXPECT_FALSE(cochange_inputs_unchanged(repo.repo(), repo.cache()));
}

TEST(CochangeMiner, BudgetZeroStartsNoProcess) {
  GitRepo repo;
  SKIP_WITHOUT_GIT(repo);
  std::string calls = repo.install_shim();
  std::string shim = repo.shim_path();
  ScopedEnv path("PATH", shim.c_str());
  ScopedEnv budget("TEMBIC_COCHANGE_COMMITS", "0");
  auto job = read_git_log(repo.repo(), repo.cache());
  EXPECT_EQ(job.form(), CochangeJob::Form::Skipped);
  auto outcome = mine_cochange(std::move(job), repo.repo(), {});
  EXPECT_EQ(outcome.note, "co-change disabled (TEMBIC_COCHANGE_COMMITS=0)");
  // With mining turned off there is nothing to bring up to date, so the inputs count as unchanged
  // although no cache exists.
  EXPECT_TRUE(cochange_inputs_unchanged(repo.repo(), repo.cache()));
  // The shim creates this file on its first call, so its absence shows that git was not started at
  // all.
  EXPECT_FALSE(std::ifstream(calls).good()) << read_file(calls);
}

TEST(CochangeMiner, FailuresBecomeNotes) {
  GitRepo repo;
  SKIP_WITHOUT_GIT(repo);
  ScopedEnv budget("TEMBIC_COCHANGE_COMMITS", nullptr);
  std::string parent = repo.tree().root();
  // Keeps git from searching the folders above the temporary tree, where it might find a
  // repository that encloses it.
  ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", parent.c_str());
  {
    auto outcome = mine_cochange(read_git_log(repo.repo(), repo.cache()), repo.repo(), {});
    EXPECT_EQ(outcome.note, "co-change skipped: not a git repository");
    // A folder outside any repository also counts as unchanged, although it has no cache.
    EXPECT_TRUE(cochange_inputs_unchanged(repo.repo(), repo.cache()));
  }
  {
    ScopedEnv path("PATH", "/nonexistent-dir");
    auto outcome = mine_cochange(read_git_log(repo.repo(), repo.cache()), repo.repo(), {});
    EXPECT_EQ(outcome.note, "co-change skipped: git unavailable: " + system_error_text(ENOENT));
  }
  {
    // A repository without commits: no head, so no cache either way; the
    // log command fails with git's first line of standard error.
    repo.init();
    auto job = read_git_log(repo.repo(), repo.cache());
    EXPECT_EQ(job.head(), "");
    auto outcome = mine_cochange(std::move(job), repo.repo(), {});
    ASSERT_TRUE(outcome.note.has_value());
    EXPECT_TRUE(outcome.note->starts_with("co-change skipped: ")) << *outcome.note;
    EXPECT_GT(outcome.note->size(), std::string("co-change skipped: ").size());
    EXPECT_FALSE(std::ifstream(repo.cache()).good());
    // Unlike the plain folder above, a repository without commits does not count as unchanged.
    EXPECT_FALSE(cochange_inputs_unchanged(repo.repo(), repo.cache()));
  }
}

// The reader's cancel pipe is made after git has started: when it cannot be
// made the job is skipped with a note (the started child is reaped on the
// way out), not thrown past the build stage.
TEST(CochangeMiner, ReaderPipeFailureIsANote) {
  Watchdog dog("co-change reader pipe failure");
  GitRepo repo;
  SKIP_WITHOUT_GIT(repo);
  ScopedEnv budget("TEMBIC_COCHANGE_COMMITS", nullptr);
  repo.init();
  repo.commit({"a", "b"});
  // Clears the global hook even when an assertion ends the test early; otherwise later tests would
  // meet the failing pipe.
  struct HookReset {
    ~HookReset() { set_reader_pipe_test_hook(nullptr); }
  } reset;
  // Imitates a failed pipe call: -1 is returned, and errno holds the reason that must appear in
  // the note.
  set_reader_pipe_test_hook([](int*) {
    errno = EMFILE;
    return -1;
  });
  auto job = read_git_log(repo.repo(), repo.cache());
  EXPECT_EQ(job.form(), CochangeJob::Form::Skipped);
  const std::string note = "co-change skipped: failed to create the git reader's pipe: " + system_error_text(EMFILE);
  EXPECT_EQ(job.note(), note);
  auto outcome = mine_cochange(std::move(job), repo.repo(), repo.manifest(repo.repo(), {"a", "b"}));
  EXPECT_EQ(outcome.note, note);
  EXPECT_TRUE(outcome.pairs.empty());
  EXPECT_FALSE(std::ifstream(repo.cache()).good());
}

TEST(CochangeMiner, SubdirectoryRootPairsOnlyItsFiles) {
  GitRepo repo;
  SKIP_WITHOUT_GIT(repo);
  // The plus sign is dropped when the value is read, so the cache header checked at the end says
  // 50.
  ScopedEnv budget("TEMBIC_COCHANGE_COMMITS", "+50");
  repo.init();
  // Two commits let each pair reach the minimum. "subx" begins with the same letters as the root
  // folder and must still be left out.
  for (int i = 0; i < 2; ++i) repo.commit({"sub/a.txt", "sub/b.txt", "top.txt", "subx/a.txt"});
  std::string root = repo.repo() + "/sub";
  auto job = read_git_log(root, repo.cache());
  EXPECT_EQ(job.prefix(), "sub");
  auto outcome = mine_cochange(std::move(job), root, repo.manifest(root, {"a.txt", "b.txt"}));
  EXPECT_EQ(outcome.pairs, (std::vector<CochangePair>{{root + "/a.txt", root + "/b.txt", 40}}));
  // The cache holds the pairs of the whole repository.
  std::string text = read_file(repo.cache());
  EXPECT_NE(text.find("\ttop.txt"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("tembic-cochange/1 ")) << text;
  EXPECT_NE(text.find(" 50\n"), std::string::npos) << text;
}

TEST(CochangeMiner, ChattyStandardErrorDoesNotBlock) {
  Watchdog dog("git with a full standard-error pipe");
  GitRepo repo;
  SKIP_WITHOUT_GIT(repo);
  ScopedEnv budget("TEMBIC_COCHANGE_COMMITS", nullptr);
  repo.init();
  repo.commit({"a", "b"});
  repo.commit({"a", "b"});
  // A million bytes are more than a pipe holds by default on Linux. If the miner did not empty
  // standard error while waiting for the log, the shim would block in this write and the real git
  // would never start.
  repo.install_shim("head -c 1000000 /dev/zero >&2");
  std::string shim = repo.shim_path();
  ScopedEnv path("PATH", shim.c_str());
  auto outcome = mine_cochange(read_git_log(repo.repo(), repo.cache()), repo.repo(),
                               repo.manifest(repo.repo(), {"a", "b"}));
  EXPECT_EQ(outcome.note, std::nullopt);
  EXPECT_EQ(outcome.pairs.size(), 1u);
}

TEST(CochangeMiner, HistoryThatIsNotUtf8IsAReadError) {
  GitRepo repo;
  SKIP_WITHOUT_GIT(repo);
  ScopedEnv budget("TEMBIC_COCHANGE_COMMITS", nullptr);
  repo.init();
  repo.commit({"a"});
  // The shell's printf turns these octal codes into the commit mark and a path ending in byte
  // 0xFF. The exit keeps the real git from adding its own log.
  repo.install_shim("printf '\\001\\na\\377\\n'; exit 0");
  std::string shim = repo.shim_path();
  ScopedEnv path("PATH", shim.c_str());
  auto outcome = mine_cochange(read_git_log(repo.repo(), repo.cache()), repo.repo(), {});
  EXPECT_EQ(outcome.note, "co-change skipped: reading git: stream did not contain valid UTF-8");
  // Nothing may be cached from a history that could not be read.
  EXPECT_FALSE(std::ifstream(repo.cache()).good());
}

TEST(CochangeMiner, DroppedRunningJobReapsItsChild) {
  Watchdog dog("dropping a running co-change job");
  GitRepo repo;
  SKIP_WITHOUT_GIT(repo);
  ScopedEnv budget("TEMBIC_COCHANGE_COMMITS", nullptr);
  repo.init();
  repo.commit({"a"});
  std::string pid_file = repo.path("shim/pid");
  // The id is written to a temporary name and then renamed, so the test never sees a half-written
  // file. exec keeps the shell's process id, so the recorded id is that of the sleeping child.
  repo.install_shim("echo $$ > '" + pid_file + ".tmp'; mv '" + pid_file + ".tmp' '" + pid_file + "'; exec sleep 600");
  std::string shim = repo.shim_path();
  ScopedEnv path("PATH", shim.c_str());
  pid_t pid = 0;
  {
    auto job = read_git_log(repo.repo(), repo.cache());
    ASSERT_EQ(job.form(), CochangeJob::Form::Running);
    // Waits up to 6000 * 10 ms, one minute, for the shim to report its id.
    for (int i = 0; i < 6000 && !std::ifstream(pid_file).good(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pid = static_cast<pid_t>(std::stol(read_file(pid_file)));
    // Signal 0 is not delivered; the call only tells whether the process exists.
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  // A child that was killed but not waited for would remain as a zombie and still be found.
  // Failing with ESRCH therefore shows that the job's destructor both ended and reaped it.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace tembic
