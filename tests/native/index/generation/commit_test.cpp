#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <tbb/task_arena.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>

#include "base/atomic_file.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "file_times.h"
#include "base/test_hooks.h"
#include "index/generation/commit.h"
#include "index/generation/content_id.h"
#include "index/generation/generation.h"
#include "index/test_hooks.h"
#include "flush_recorder.h"
#include "fs_fixture.h"

extern char** environ;

namespace tembic {
namespace {

using Files = std::map<std::string, std::string>;  // relative path -> contents

void put(const std::string& path, std::string_view bytes) {
  size_t slash = path.rfind('/');
  ASSERT_TRUE(make_dirs(path.substr(0, slash)));
  ASSERT_TRUE(write_file_atomic(path, bytes));
}

void put_all(const std::string& dir, const Files& files) {
  for (const auto& [rel, text] : files) put(path_join(dir, rel), text);
}

std::string text_of(const std::string& path) {
  auto t = read_file_no_follow(path, 1ull << 30);
  return t ? *t : "<missing>";
}

const std::string kId(32, 'a');

// ------------------------------------------------------- content identifier

std::string expected_id(const std::vector<std::pair<std::string, std::string>>& files) {
  XXH3_state_t* s = XXH3_createState();
  XXH3_128bits_reset(s);
  for (const auto& [rel, text] : files) {
    XXH3_128bits_update(s, rel.data(), rel.size());
    uint64_t size = text.size();
    XXH3_128bits_update(s, &size, 8);
    for (uint64_t at = 0; at < text.size(); at += kContentChunkBytes) {
      XXH128_hash_t c = XXH3_128bits(text.data() + at, std::min<uint64_t>(kContentChunkBytes, text.size() - at));
      XXH3_128bits_update(s, &c.low64, 8);
      XXH3_128bits_update(s, &c.high64, 8);
    }
  }
  XXH128_hash_t d = XXH3_128bits_digest(s);
  XXH3_freeState(s);
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", (unsigned long long)d.high64, (unsigned long long)d.low64);
  return buf;
}

TEST(ContentId, StreamLayoutChunksAndAbsentFiles) {
  TempTree d;
  std::string big(kContentChunkBytes + 1, 'x');
  big.back() = 'y';
  put_all(d.root(), {{"empty.bin", ""}, {"big.bin", big}, {"exact.bin", std::string(kContentChunkBytes, 'e')}});
  // The empty file: its path and eight zero bytes, nothing else.
  XXH128_hash_t empty_only = [] {
    std::string stream = std::string("empty.bin") + std::string(8, '\0');
    return XXH3_128bits(stream.data(), stream.size());
  }();
  auto e = hash_generation_files(d.root(), {"empty.bin"});
  ASSERT_TRUE(e);
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", (unsigned long long)empty_only.high64,
                (unsigned long long)empty_only.low64);
  EXPECT_EQ(*e, buf);

  auto all = hash_generation_files(d.root(), {"big.bin", "missing.bin", "exact.bin", "empty.bin"});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 32u);
  EXPECT_EQ(*all, expected_id({{"big.bin", big}, {"exact.bin", std::string(kContentChunkBytes, 'e')}, {"empty.bin", ""}}));
  // Missing files contribute nothing; the thread count changes nothing.
  EXPECT_EQ(*hash_generation_files(d.root(), {"big.bin", "exact.bin", "empty.bin"}), *all);
  tbb::task_arena one(1);
  std::string single;
  one.execute([&] { single = *hash_generation_files(d.root(), {"big.bin", "missing.bin", "exact.bin", "empty.bin"}); });
  EXPECT_EQ(single, *all);
  // A linked file is not read.
  ASSERT_EQ(::symlink((d / "big.bin").c_str(), (d / "link.bin").c_str()), 0);
  EXPECT_EQ(*hash_generation_files(d.root(), {"link.bin"}), expected_id({}));
}

TEST(ContentId, BucketedSelectionIgnoresBucketFilesAndStamp) {
  TempTree d;
  put_all(d.root(), {{"nodes/toc.bin", "N"},
                   {"nodes/0000.tseg", "slab"},
                   {"products/toc.bin", "P"},
                   {"reach.bin", "R"},
                   {"graph.bin", "G"},
                   {"graph.stamp", "S"},
                   {"names.idx", "I"}});
  auto files = list_generation_files(d.root());
  EXPECT_EQ(std::count(files.begin(), files.end(), "graph.bin"), 0);
  EXPECT_EQ(std::count(files.begin(), files.end(), "names.idx"), 0);
  EXPECT_EQ(std::count(files.begin(), files.end(), "reach.bin"), 1);
  EXPECT_EQ(std::count(files.begin(), files.end(), "manifest.bin"), 1);  // listed though absent
  auto before = *hash_generation_files(d.root(), content_id_selection(d.root()));
  put(d / "nodes/0000.tseg", "other slab");
  put(d / "graph.stamp", "other stamp");
  EXPECT_EQ(*hash_generation_files(d.root(), content_id_selection(d.root())), before);
  put(d / "products/toc.bin", "P2");
  EXPECT_NE(*hash_generation_files(d.root(), content_id_selection(d.root())), before);
}

// ------------------------------------------------------------------- commit

const Files kGenA = {{"nodes.tseg", "nodes A"}, {"strings.heap", "heap A"}, {"manifest.bin", "manifest A"},
                     {"products/toc.bin", "toc A"}, {"products/0000.pack", "bucket A"}};
const Files kGenB = {{"nodes.tseg", "nodes B"}, {"strings.heap", "heap B"}, {"manifest.bin", "manifest B"}};

// Builds a staging directory holding `files` and commits it.
std::string commit_files(const std::string& index, const Files& files, const Files& junk = {}) {
  auto staging = StagingDir::create(index);
  EXPECT_TRUE(staging);
  put_all(staging->path(), files);
  put_all(staging->path(), junk);
  auto id = commit_generation(index, current_generation_dir(index), staging->path());
  EXPECT_TRUE(id) << (id ? "" : id.error().message);
  return id ? *id : "";
}

void expect_generation(const std::string& dir, const Files& files) {
  for (const auto& [rel, text] : files) EXPECT_EQ(text_of(path_join(dir, rel)), text) << rel;
}

TEST(Commit, ScrubsPublishesAndReusesIdenticalContent) {
  TempTree idx;
  const Files junk = {{".refs.spill", "x"},         {"strings.heap.tmp", "x"}, {"products.pack.spool", "x"},
                      {"ann.build.lock", "x"},      {"nodes/0001.tseg.tmp", "x"}, {"scratch/inner", "x"},
                      {"products/notes.txt", "x"}};
  std::string id = commit_files(idx.root(), kGenA, junk);
  ASSERT_TRUE(is_content_id(id));
  EXPECT_EQ(text_of(idx / "CURRENT"), "gen/" + id + "\n");
  const std::string gen = idx / ("gen/" + id);
  EXPECT_EQ(current_generation_dir(idx.root()), gen);
  expect_generation(gen, kGenA);
  for (const auto& [rel, _] : junk) EXPECT_EQ(entry_type(path_join(gen, rel)), EntryType::Missing) << rel;
  EXPECT_EQ(entry_type(idx / "CURRENT.tmp"), EntryType::Missing);
  EXPECT_EQ(*list_dir(idx / "gen"), std::vector<std::string>{id});

  // The same content again: the existing generation stays, only CURRENT is rewritten.
  struct stat before;
  ASSERT_EQ(::stat(gen.c_str(), &before), 0);
  EXPECT_EQ(commit_files(idx.root(), kGenA), id);
  struct stat after;
  ASSERT_EQ(::stat(gen.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(*list_dir(idx / "gen"), std::vector<std::string>{id});

  // A target lacking a file the staging directory has is replaced.
  ASSERT_TRUE(remove_file_no_follow(path_join(gen, "strings.heap")));
  EXPECT_EQ(commit_files(idx.root(), kGenA), id);
  expect_generation(gen, kGenA);

  // So is one whose files differ from the staging directory's in their bytes
  // or hold one more generation file: the content identifier does not cover
  // every file, nor damage done after the commit.
  for (const auto& [rel, text] : Files{{"strings.heap", "damaged"}, {"nodes/0001.tseg", "extra"}}) {
    SCOPED_TRACE(rel);
    put(path_join(gen, rel), text);
    EXPECT_EQ(commit_files(idx.root(), kGenA), id);
    expect_generation(gen, kGenA);
    EXPECT_EQ(entry_type(path_join(gen, "nodes/0001.tseg")), EntryType::Missing);
  }

  // A reused generation's manifest takes the time of the one just written:
  // the files it lists were looked at then.
  EXPECT_TRUE(set_age(path_join(gen, "manifest.bin"), 3600, AT_SYMLINK_NOFOLLOW));
  EXPECT_EQ(commit_files(idx.root(), kGenA), id);
  struct stat manifest;
  ASSERT_EQ(::stat(path_join(gen, "manifest.bin").c_str(), &manifest), 0);
  EXPECT_LT(std::abs(static_cast<long>(manifest.st_mtim.tv_sec - ::time(nullptr))), 60);
}

TEST(Commit, CarriesDenseFilesAndMigratesFlatIndex) {
  TempTree idx;
  put_all(idx.root(), {{"nodes.tseg", "flat nodes"}, {"strings.heap", "flat heap"}, {"ann.bin", "vectors"},
                     {"ann.stamp", "stamp"}, {"ann.calib", "calib"}, {"notes.md", "mine"},
                     {"train.scratch/x", "t"}});
  std::string id = commit_files(idx.root(), kGenB);
  const std::string gen = idx / ("gen/" + id);
  expect_generation(gen, {{"ann.bin", "vectors"}, {"ann.stamp", "stamp"}});
  for (const char* gone : {"nodes.tseg", "strings.heap", "ann.bin", "ann.stamp", "ann.calib", "train.scratch"})
    EXPECT_EQ(entry_type(idx / gone), EntryType::Missing) << gone;
  EXPECT_EQ(text_of(idx / "notes.md"), "mine");

  // Next commit carries them on by hard link.
  std::string id2 = commit_files(idx.root(), kGenA);
  struct stat st;
  ASSERT_EQ(::stat((idx / ("gen/" + id2 + "/ann.bin")).c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
}

TEST(Commit, SweepsOnlyStaleUnpinnedGenerationsItWrote) {
  TempTree idx;
  std::string first = commit_files(idx.root(), kGenA);
  std::string prev = commit_files(idx.root(), kGenB);  // `first` is now neither new nor previous
  auto name = [](char c) { return std::string(32, c); };
  for (char c : {'1', '2', '3', '4'}) ASSERT_TRUE(make_dirs(idx / ("gen/" + name(c))));
  ASSERT_TRUE(make_dirs(idx / "gen/.staging-1-1"));
  ASSERT_TRUE(make_dirs(idx / "gen/keepme"));
  auto live_staging = StagingDir::create(idx.root());
  ASSERT_TRUE(live_staging);
  EXPECT_TRUE(set_age(idx / ("gen/" + first), 600, AT_SYMLINK_NOFOLLOW));
  EXPECT_TRUE(set_age(idx / ("gen/" + prev), 600, AT_SYMLINK_NOFOLLOW));
  EXPECT_TRUE(set_age(idx / ("gen/" + name('1')), 119, AT_SYMLINK_NOFOLLOW));
  EXPECT_TRUE(set_age(idx / ("gen/" + name('2')), 120, AT_SYMLINK_NOFOLLOW));
  EXPECT_TRUE(set_age(idx / ("gen/" + name('3')), -60, AT_SYMLINK_NOFOLLOW));  // in the future
  EXPECT_TRUE(set_age(idx / ("gen/" + name('4')), 600, AT_SYMLINK_NOFOLLOW));
  EXPECT_TRUE(set_age(idx / "gen/.staging-1-1", 600, AT_SYMLINK_NOFOLLOW));
  EXPECT_TRUE(set_age(idx / "gen/keepme", 600, AT_SYMLINK_NOFOLLOW));
  EXPECT_TRUE(set_age(live_staging->path(), 600, AT_SYMLINK_NOFOLLOW));
  auto pin = GenerationPin::pin(idx / ("gen/" + name('4')));
  ASSERT_TRUE(pin);

  std::string id = commit_files(idx.root(), Files{{"nodes.tseg", "nodes C"}});
  auto left = *list_dir(idx / "gen");
  auto has = [&](const std::string& n) { return std::count(left.begin(), left.end(), n) == 1; };
  EXPECT_TRUE(has(id));
  EXPECT_TRUE(has(prev));          // the previous generation is spared
  EXPECT_FALSE(has(first));        // old
  EXPECT_TRUE(has(name('1')));     // 119 s
  EXPECT_FALSE(has(name('2')));    // 120 s
  EXPECT_FALSE(has(name('3')));    // future-dated
  EXPECT_TRUE(has(name('4')));     // pinned by a reader
  EXPECT_FALSE(has(".staging-1-1"));  // abandoned staging
  EXPECT_TRUE(has(generation_of(live_staging->path()).id));  // a build still holds it
  EXPECT_TRUE(has("keepme"));      // not a name the system writes

  pin = GenerationPin();
  std::string again = commit_files(idx.root(), Files{{"nodes.tseg", "nodes D"}});
  left = *list_dir(idx / "gen");
  EXPECT_FALSE(has(name('4')));
  EXPECT_FALSE(GenerationPin::pin(idx / ("gen/" + name('4'))));
}

// ------------------------------------------------------- early write-back

int g_hints = 0;
int refuse_writeback(int) {
  ++g_hints;
  errno = ENOSYS;
  return -1;
}
int g_commit_steps = 0;
void note_step(int step) { g_commit_steps = std::max(g_commit_steps, step); }

// A generation whose files leave their flush to the commit, and so start
// their write-back when written, commits the same whether the kernel takes
// the hint or refuses it: the same identifier, the same bytes, the same
// steps, and the same generation as one written by plain flushed writers.
TEST(Commit, WritebackHintChangesNothingOfTheCommit) {
  std::string plain_id;
  {
    TempTree idx;
    plain_id = commit_files(idx.root(), kGenA);
  }
  std::vector<std::tuple<std::string, int, int>> seen;  // id, hints, steps
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "hint refused" : "hint taken");
    TempTree idx;
    g_hints = 0;
    g_commit_steps = 0;
    if (refused) set_writeback_test_hook(refuse_writeback);
    auto staging = StagingDir::create(idx.root());
    ASSERT_TRUE(staging);
    for (const auto& [rel, text] : kGenA) {
      const std::string path = path_join(staging->path(), rel);
      ASSERT_TRUE(make_dirs(path.substr(0, path.rfind('/'))));
      auto w = AtomicFileWriter::create(path, path + ".tmp", FileFlush::ByCommit);
      ASSERT_TRUE(w);
      ASSERT_TRUE(w->write(text));
      ASSERT_TRUE(w->finish());
    }
    set_commit_step_test_hook(note_step);
    auto id = commit_generation(idx.root(), current_generation_dir(idx.root()), staging->path());
    set_commit_step_test_hook(nullptr);
    set_writeback_test_hook(nullptr);
    ASSERT_TRUE(id) << id.error().message;
    expect_generation(idx / ("gen/" + *id), kGenA);
    EXPECT_EQ(text_of(idx / "CURRENT"), "gen/" + *id + "\n");
    seen.emplace_back(*id, g_hints, g_commit_steps);
  }
  EXPECT_EQ(std::get<0>(seen[0]), plain_id);
  EXPECT_EQ(std::get<0>(seen[1]), plain_id);
  EXPECT_EQ(std::get<1>(seen[1]), static_cast<int>(kGenA.size()));  // every file asked, every answer ignored
  EXPECT_EQ(std::get<2>(seen[0]), std::get<2>(seen[1]));
}

// ------------------------------------------------------ flushes of carried files

ino_t inode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A commit flushes the files written for the new generation, a copy of a
// previous file included, and none of those hard-linked from the previous
// generation: neither the build's links nor the dense files it carries.
TEST(Commit, FlushesOnlyFilesWrittenAnew) {
  TempTree idx;
  put_all(idx.root(), {{"ann.bin", "vectors"}, {"ann.files", "table"}});
  const std::string prev = idx / ("gen/" + commit_files(idx.root(), kGenA));  // carries the dense files in
  auto staging = StagingDir::create(idx.root());
  ASSERT_TRUE(staging);
  const std::string stage = staging->path();
  put_all(stage, {{"nodes.tseg", "nodes B"}, {"manifest.bin", "manifest B"}});
  ASSERT_TRUE(make_dirs(path_join(stage, "products")));
  for (const char* linked : {"products/toc.bin", "products/0000.pack"})
    ASSERT_TRUE(hard_link_no_follow(path_join(prev, linked), path_join(stage, linked)));
  put(path_join(stage, "strings.heap"), text_of(path_join(prev, "strings.heap")));  // a copy, not a link

  FlushRecorder recorder;
  auto id = commit_generation(idx.root(), prev, stage);
  ASSERT_TRUE(id) << id.error().message;
  const std::string gen = idx / ("gen/" + *id);
  const struct {
    const char* file;
    bool flushed;
  } files[] = {{"nodes.tseg", true},        {"manifest.bin", true}, {"strings.heap", true},
               {"products/toc.bin", false}, {"products/0000.pack", false}, {"ann.bin", false},
               {"ann.files", false}};
  for (const auto& f : files) EXPECT_EQ(recorder.flushed(inode(path_join(gen, f.file))), f.flushed) << f.file;
  for (const char* dir : {"", "products"}) EXPECT_TRUE(recorder.flushed(inode(path_join(gen, dir)))) << dir;
  EXPECT_EQ(inode(path_join(gen, "ann.bin")), inode(path_join(prev, "ann.bin")));  // carried
  expect_generation(gen, {{"products/0000.pack", "bucket A"}, {"ann.files", "table"}, {"nodes.tseg", "nodes B"}});
}

// ------------------------------------------------------------- crash safety

int g_crash_step = 0;
void crash_at_step(int step) {
  if (step == g_crash_step) ::raise(SIGKILL);
}
int g_steps_seen = 0;
void count_steps(int step) { g_steps_seen = std::max(g_steps_seen, step); }

const Files kCrashNew = {{"nodes.tseg", "nodes N"}, {"strings.heap", "heap N"}, {"manifest.bin", "manifest N"}};
const Files kCrashJunk = {{".refs.spill", "1"},    {"a.tmp", "2"},        {"b.tmp", "3"},     {"c.tmp", "4"},
                          {"d.tmp", "5"},          {"products/x.tmp", "6"}, {"nodes/y.tmp", "7"}, {"nodes/z.tmp", "8"},
                          {"edges/0001.idx", "9"}, {"scratch/z", "10"}};

// Prepares an index whose live generation is kGenA, with a staging directory
// for kCrashNew beside it; returns the staging path. The previous generation
// carries dense files so the commit has carry steps.
std::string prepare_crash_index(const std::string& index) {
  put(path_join(index, "ann.bin"), "v");
  put(path_join(index, "ann.files"), "f");
  put(path_join(index, "ann.model.json"), "{}");
  commit_files(index, kGenA);
  std::string staging = path_join(index, "gen/.staging-crash");
  put_all(staging, kCrashNew);
  put_all(staging, kCrashJunk);
  return staging;
}

// Run in a child process by the crash test: commits the prepared staging
// directory and is killed at step TEMBIC_CRASH_STEP.
TEST(CommitCrashChild, CommitUntilKilled) {
  const char* dir = std::getenv("TEMBIC_CRASH_INDEX");
  const char* step = std::getenv("TEMBIC_CRASH_STEP");
  if (!dir || !step) GTEST_SKIP() << "run by CommitCrash.KilledCommitLeavesOldOrNewGeneration";
  g_crash_step = std::atoi(step);
  set_commit_step_test_hook(crash_at_step);
  std::string index = dir;
  (void)commit_generation(index, current_generation_dir(index), path_join(index, "gen/.staging-crash"));
  std::_Exit(3);  // not killed: the step was never reached
}

TEST(CommitCrash, KilledCommitLeavesOldOrNewGeneration) {
  // How many steps a commit of this shape has.
  std::string new_id;
  {
    TempTree dry;
    std::string staging = prepare_crash_index(dry.root());
    set_commit_step_test_hook(count_steps);
    auto id = commit_generation(dry.root(), current_generation_dir(dry.root()), staging);
    set_commit_step_test_hook(nullptr);
    ASSERT_TRUE(id);
    new_id = *id;
  }
  ASSERT_GE(g_steps_seen, 20);
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  int saw_old = 0, saw_new = 0;
  for (int step = 1; step <= 20; ++step) {
    SCOPED_TRACE(step);
    TempTree idx;
    prepare_crash_index(idx.root());
    const std::string old_dir = current_generation_dir(idx.root());
    std::string env_index = "TEMBIC_CRASH_INDEX=" + idx.root(), env_step = "TEMBIC_CRASH_STEP=" + std::to_string(step);
    std::vector<char*> envp;
    // The child runs its one test whatever shard this process belongs to.
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "GTEST_SHARD_INDEX=", 18) != 0 && std::strncmp(*e, "GTEST_TOTAL_SHARDS=", 19) != 0)
        envp.push_back(*e);
    envp.push_back(env_index.data());
    envp.push_back(env_step.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=CommitCrashChild.CommitUntilKilled";
    char* argv[] = {self, filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, self, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    // The index loads: CURRENT names a complete generation, old or new.
    const std::string live = current_generation_dir(idx.root());
    ASSERT_NE(live, idx.root());
    if (live == old_dir) {
      ++saw_old;
      expect_generation(live, kGenA);
    } else {
      ++saw_new;
      EXPECT_EQ(generation_of(live).id, new_id);
      expect_generation(live, kCrashNew);
    }
    EXPECT_EQ(*hash_generation_files(live, content_id_selection(live)), generation_of(live).id);
    // A later commit recovers whatever the crash left.
    EXPECT_TRUE(is_content_id(commit_files(idx.root(), kGenB)));
    expect_generation(current_generation_dir(idx.root()), kGenB);
  }
  EXPECT_GT(saw_old, 0);
}

}  // namespace
}  // namespace tembic
