// The open-index cache over real built generations: which opens are served
// from the cache, which load (a store, warm-up or switch file changed since),
// and what a commit's sweep may remove while the cache holds a generation.
#include "index/search/open_index_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "file_times.h"
#include "index/generation/generation.h"
#include "index/search/search_fixtures.h"
#include "kg/generation_load.h"
#include "kg/node_access.h"
#include "watchdog.h"

namespace tembic {
namespace {

using SearcherRef = std::shared_ptr<const Searcher>;

// Walks every node id in turn and passes over ids without a readable row, so a false result means
// that no readable node has the name.
bool has_node_named(const Searcher& s, std::string_view name) {
  for (uint64_t id = 0; id < s.graph.node_count; ++id)
    if (auto row = node_row(s.graph, id); row && row->name == name) return true;
  return false;
}

// The function name is the only difference between two such trees, so looking it up tells which
// build a Searcher reads.
SourceFiles tree_with(const std::string& function) {
  SourceFiles files = small_tree();
  files.emplace_back("app/extra.py", "def " + function + "():\n    return 1\n");
  return files;
}

class OpenIndexCache : public BuiltTreeSuite {};

// What a step of the cache table does. Only Open looks at the step's expected outcome.
enum class Op {
  Open,
  Commit,     // rebuild index "X" with a changed tree
  HeldIsOld,  // the reference held from before the commit still reads the old generation
  Repair,     // put a generation into the broken directory "Bad"
};
// None still demands that the open succeeds, but accepts a hit or a miss; the filler opens use it
// because the cache's state before a case is not fixed.
enum class Outcome { None, Hit, Miss, Error };

struct Step {
  Op op;
  std::string target;
  Outcome outcome = Outcome::None;
};

// Gives one Open step per target, in list order, since that order decides which entry is evicted.
std::vector<Step> opens(std::initializer_list<const char*> targets, Outcome outcome) {
  std::vector<Step> steps;
  for (const char* t : targets) steps.push_back({Op::Open, t, outcome});
  return steps;
}

// Takes `a` by value and appends to the copy, so joining `fill` with a case's steps leaves `fill`
// intact for the next case.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct CacheCase {
  const char* name;
  std::vector<Step> steps;
};

// Runs each case as a list of steps against the one cache the process shares, after first opening
// the eight fillers. Hits and misses are told apart by comparing Searcher pointers, which works
// only while earlier Searchers stay alive.
TEST_F(OpenIndexCache, CacheTable) {
  Watchdog watchdog("open-index cache table");
  TempTree root;
  // Targets: eight fillers, nine generations A to I, A's generation directory
  // given directly, a flat directory, a directory that does not load, and an
  // index X that a build commits to.
  std::map<std::string, std::string> dirs;
  // Each copy has a generation directory of its own and so a cache key of its own, though the
  // contents are equal.
  for (const char* name : {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "A", "B", "C", "D", "E", "F", "G", "H", "I"})
    dirs[name] = copy_index(root / name);
  dirs["A/gen"] = current_generation_dir(dirs["A"]);
  ASSERT_NE(dirs["A/gen"], dirs["A"]);
  copy_tree(built().dir, root / "Flat");
  dirs["Flat"] = root / "Flat";
  // Left empty, so a load fails until the Repair step copies a generation into it.
  root.mkdir("Bad");
  dirs["Bad"] = root / "Bad";
  BuiltGeneration x;
  ASSERT_NO_FATAL_FAILURE(build_generation(tree_with("old_only"), x));
  dirs["X"] = x.index_dir;
  // Noted before any commit, because a later build overwrites `x` while this entry must keep
  // naming the first generation.
  dirs["X@old"] = x.dir;

  const std::vector<Step> fill = opens({"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8"}, Outcome::None);
  const std::vector<CacheCase> cases = {
      {"nine opened in turn evict the first",
       opens({"A", "B", "C", "D", "E", "F", "G", "H", "I"}, Outcome::Miss) +
           opens({"B", "C", "D", "E", "F", "G", "H", "I"}, Outcome::Hit) + opens({"A"}, Outcome::Miss)},
      {"A, B, A, then seven new evict B before A",
       opens({"A", "B"}, Outcome::Miss) + opens({"A"}, Outcome::Hit) +
           opens({"C", "D", "E", "F", "G", "H", "I"}, Outcome::Miss) + opens({"A"}, Outcome::Hit) +
           opens({"B"}, Outcome::Miss)},
      {"a generation directory given directly is the key of its index",
       opens({"A"}, Outcome::Miss) + opens({"A/gen", "A"}, Outcome::Hit)},
      {"a directory without CURRENT is its own key", opens({"Flat"}, Outcome::Miss) + opens({"Flat"}, Outcome::Hit)},
      {"after a commit the next open gives the new generation, a held reference the old",
       opens({"X"}, Outcome::Miss) + std::vector<Step>{{Op::Commit, "X"}} + opens({"X"}, Outcome::Miss) +
           std::vector<Step>{{Op::HeldIsOld, "X"}} + opens({"X@old", "X"}, Outcome::Hit)},
      {"a load error is returned unchanged and leaves the cache as it was",
       opens({"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8"}, Outcome::Hit) + opens({"Bad"}, Outcome::Error) +
           opens({"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8"}, Outcome::Hit) +
           std::vector<Step>{{Op::Repair, "Bad"}} + opens({"Bad"}, Outcome::Miss)},
  };

  std::vector<SearcherRef> held;  // every reference stays alive, so no two Searchers share an address
  for (const CacheCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts empty for each case, so a Hit can only match a Searcher opened within the same case,
    // fillers included.
    std::map<std::string, SearcherRef> last;  // by generation directory
    for (const Step& step : fill + c.steps) {
      SCOPED_TRACE(step.target);
      // Using at() makes a mistyped target throw instead of quietly adding an empty path.
      const std::string& dir = dirs.at(step.target);
      switch (step.op) {
        case Op::Open: {
          // Resolved for every open, since a commit changes where the index points. A and A/gen
          // give the same key, which is why the second can hit the entry of the first.
          const std::string key = current_generation_dir(dir);
          auto opened = open_generation_for_search(dir);
          if (step.outcome == Outcome::Error) {
            ASSERT_FALSE(opened);
            // A load that goes around the cache supplies the expected message, so the test does
            // not fix its wording.
            auto direct = load_generation_graph(dir);
            ASSERT_FALSE(direct);
            EXPECT_EQ(opened.error().message, direct.error().message);
            break;
          }
          ASSERT_TRUE(opened) << opened.error().message;
          EXPECT_EQ((*opened)->generation_dir, key);
          auto before = last.find(key);
          if (step.outcome == Outcome::Hit) {
            ASSERT_NE(before, last.end());
            EXPECT_EQ(*opened, before->second) << "expected a cache hit";
          } else if (step.outcome == Outcome::Miss) {
            // Compares with the Searchers of earlier cases too: one that survived the fillers by
            // mistake would show up here as an old pointer.
            for (const SearcherRef& h : held) EXPECT_NE(*opened, h) << "expected a fresh load";
          }
          // Replaces the entry after a miss, so later hits are measured against the newest
          // Searcher for that directory.
          last[key] = *opened;
          held.push_back(*opened);
          break;
        }
        case Op::Commit:
          ASSERT_NO_FATAL_FAILURE(build_generation(tree_with("new_only"), x));
          // Confirms that the commit really moved the index to another generation; otherwise the
          // miss expected next would mean nothing.
          ASSERT_NE(current_generation_dir(dir), dirs.at("X@old"));
          break;
        case Op::HeldIsOld: {
          // The old entry comes from the open before the commit, the new one from the open after
          // it. Each must find its own function and not the other's, so the commit neither altered
          // the old graph nor got served from it.
          const SearcherRef& old_ref = last.at(dirs.at("X@old"));
          const SearcherRef& new_ref = last.at(current_generation_dir(dir));
          EXPECT_EQ(old_ref->generation_dir, dirs.at("X@old"));
          EXPECT_TRUE(has_node_named(*old_ref, "old_only"));
          EXPECT_FALSE(has_node_named(*old_ref, "new_only"));
          EXPECT_TRUE(has_node_named(*new_ref, "new_only"));
          EXPECT_FALSE(has_node_named(*new_ref, "old_only"));
          break;
        }
        case Op::Repair: copy_tree(built().dir, dir); break;
      }
    }
  }
}

// Follows one generation through four builds. The cache's hold must keep it on disk while it is
// stale, and eviction must let the next commit remove it.
TEST_F(OpenIndexCache, GenerationHeldOnlyByTheCacheSurvivesTheSweepUntilEvicted) {
  BuiltGeneration y;
  ASSERT_NO_FATAL_FAILURE(build_generation(tree_with("one"), y));
  // A copy, because each later build overwrites y.dir with the new generation.
  const std::string first = y.dir;
  {
    auto opened = open_generation_for_search(y.index_dir);
    ASSERT_TRUE(opened) << opened.error().message;
  }  // now only the cache holds it
  ASSERT_NO_FATAL_FAILURE(build_generation(tree_with("two"), y));  // `first` is the spared previous one
  EXPECT_TRUE(set_age(first, 600, AT_SYMLINK_NOFOLLOW));  // stale to the commit's sweep
  // The third build is the telling one: the generation it replaces is now "two", so `first` no
  // longer has the protection of being the previous one, and only the cache's reference can keep
  // it.
  ASSERT_NO_FATAL_FAILURE(build_generation(tree_with("three"), y));  // `first` is stale, but held
  EXPECT_EQ(entry_type(first), EntryType::Directory);

  TempTree others;
  // Eight new keys fill the cache and push `first` out. Each `opened` dies at the end of its
  // round, so the test itself holds nothing.
  for (int i = 0; i < 8; ++i) {
    auto opened = open_generation_for_search(copy_index(others / std::to_string(i)));
    ASSERT_TRUE(opened) << opened.error().message;
  }  // `first` evicted and released
  EXPECT_TRUE(set_age(first, 600, AT_SYMLINK_NOFOLLOW));  // stale to the commit's sweep
  ASSERT_NO_FATAL_FAILURE(build_generation(tree_with("four"), y));
  EXPECT_EQ(entry_type(first), EntryType::Missing);
}

// The file of generation `gen` at `rel`, made a file of its own (the copy
// shares every file with the built index by hard link) and dated an hour
// back, so that an edit in place changes its modification time whatever the
// clock's granularity.
std::string private_file(const std::string& gen, const std::string& rel, std::string& bytes) {
  const std::string path = path_join(gen, rel);
  // Reads at most 16 MiB (1 << 24 bytes). A failed read leaves `bytes` empty, which a caller that
  // needs the content has to check.
  auto read = read_file_no_follow(path, 1 << 24);
  EXPECT_TRUE(read) << path;
  bytes = read ? *read : std::string();
  EXPECT_TRUE(write_file_atomic(path, bytes)) << path;
  // Comes after the write, which would otherwise leave the file with a current time.
  EXPECT_TRUE(set_age(path, 3600, AT_SYMLINK_NOFOLLOW));
  return path;
}

// The heap slab that holds the most bytes, so a flipped byte lands in a name.
std::string largest_heap(const std::string& gen) {
  // Stays empty if no heap is found or the directory can't be listed; the caller asserts on that.
  std::string best;
  uint64_t best_size = 0;
  auto names = list_dir(path_join(gen, "nodes"));
  EXPECT_TRUE(names);
  for (const std::string& name : names ? *names : std::vector<std::string>{}) {
    const std::string rel = "nodes/" + name;
    auto size = regular_file_size(path_join(gen, rel));
    // The comma joins both assignments under the one condition. A strict comparison starting from
    // 0 means an empty heap is never picked, and of equal sizes the first listed wins.
    if (name.ends_with(".heap") && size && *size > best_size) best = rel, best_size = *size;
  }
  return best;
}

// Each case goes through the same stages: load, hit, damage a file, fail, restore the file, load
// afresh, hit. The failure must neither hide behind the cached Searcher nor stick once the bytes
// are good again.
TEST_F(OpenIndexCache, FileOfTheCachedGenerationChangedUnderItIsSeenOnTheNextOpen) {
  Watchdog watchdog("files changed under the cache");
  // InPlace keeps the same file and changes its content; Replaced puts a different file under the
  // same name. The cache has to notice both.
  enum class How { InPlace, Replaced };
  struct ChangeCase {
    const char* name;
    std::string rel;  // empty: the largest node heap
    How how;
  };
  const std::vector<ChangeCase> cases = {
      {"a node heap rewritten in place, same length", "", How::InPlace},
      {"a node heap replaced by another file", "", How::Replaced},
      {"the node table of contents rewritten in place", "nodes/toc.bin", How::InPlace},
      {"the edge table of contents replaced", "edges/toc.bin", How::Replaced},
  };
  TempTree root;
  int n = 0;
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives every case a directory of its own, so no case meets a key that an earlier
    // one cached.
    const std::string dir = copy_index(root / ("changed" + std::to_string(n++)));
    const std::string gen = current_generation_dir(dir);
    const std::string rel = c.rel.empty() ? largest_heap(gen) : c.rel;
    ASSERT_FALSE(rel.empty());
    std::string original;
    // Must run before the first open: swapping and dating the file later would itself count as a
    // change and spoil the hit expected below.
    const std::string path = private_file(gen, rel, original);
    ASSERT_FALSE(original.empty());
    auto first = open_generation_for_search(dir);
    ASSERT_TRUE(first) << first.error().message;
    auto again = open_generation_for_search(dir);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first) << "an unchanged generation is served from the cache";

    // A heap keeps its length and loses its digest; a table of contents is cut.
    std::string damaged = original;
    // XOR with a nonzero value always changes the byte, so the heap differs while its size does
    // not. The other files lose their second half; 100 bytes would become 50.
    if (rel.ends_with(".heap"))
      damaged[damaged.size() / 2] ^= 0x5a;
    else
      damaged.resize(damaged.size() / 2);
    if (c.how == How::InPlace) {
      // Truncating and rewriting through the path keeps the same file, unlike write_file_atomic in
      // the other branch.
      const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::pwrite(fd, damaged.data(), damaged.size(), 0), static_cast<ssize_t>(damaged.size()));
      ::close(fd);
    } else {
      ASSERT_TRUE(write_file_atomic(path, damaged));
    }
    auto broken = open_generation_for_search(dir);
    // Loading the generation without the cache proves that the damage is real, so a successful
    // open can only have come from the cache. It also supplies the message to compare.
    auto direct = load_generation_graph(gen);
    ASSERT_FALSE(direct) << "the damage must fail a load";
    ASSERT_FALSE(broken) << "the damaged generation was served from the cache";
    EXPECT_EQ(broken.error().message, direct.error().message);

    ASSERT_TRUE(write_file_atomic(path, original));
    auto repaired = open_generation_for_search(dir);
    ASSERT_TRUE(repaired) << repaired.error().message;
    // `first` is still held, so its address can't be reused and a different pointer does mean a
    // new load, even though the bytes are the original ones again.
    EXPECT_NE(*repaired, *first) << "the repaired generation is loaded again";
    auto hit = open_generation_for_search(dir);
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit, *repaired);
  }
}

// Unlike damage to the graph's own files, these changes must not make the open fail; they only
// have to end the use of the cached Searcher. The files hold just a short text, so the test is
// about noticing the change and not about their content.
TEST_F(OpenIndexCache, WarmUpAndSwitchFilesWrittenSinceTheLoadAreSeenOnTheNextOpen) {
  Watchdog watchdog("warm-up and switch files changed under the cache");
  // Says which directory holds the file: the generation itself, or the index directory above it,
  // where the switches lie.
  enum class In { Generation, Index };
  enum class How { Appears, Replaced, EditedInPlace, Removed };
  struct ChangeCase {
    const char* name;
    In in;
    std::string file;
    How how;
  };
  const std::vector<ChangeCase> cases = {
      {"postings appear", In::Generation, "postings.bin", How::Appears},
      {"a vector index appears", In::Generation, "ann.bin", How::Appears},
      {"the stamp appears", In::Generation, "ann.stamp", How::Appears},
      {"the tier record is replaced", In::Generation, "ann.model.json", How::Replaced},
      {"dense rows go", In::Generation, "ann.dense", How::Removed},
      {"a warm record appears", In::Generation, "warm.set", How::Appears},
      {"the warm record is replaced", In::Generation, "warm.set", How::Replaced},
      {"the dense switch appears", In::Index, "dense.channel", How::Appears},
      {"the dense switch is edited in place", In::Index, "dense.channel", How::EditedInPlace},
      {"the encoder switch is replaced", In::Index, "encoder.dir", How::Replaced},
  };
  TempTree root;
  int n = 0;
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = copy_index(root / ("warm" + std::to_string(n++)));
    const std::string gen = current_generation_dir(dir);
    const std::string path = path_join(c.in == In::Generation ? gen : dir, c.file);
    // A file that is to be replaced, edited or removed must exist before the first open, and with
    // an old date, so that the later write gets a different time. A file that is to appear must be
    // absent then.
    if (c.how != How::Appears) {
      std::string ignored;
      ASSERT_TRUE(write_file_atomic(path, "off\n"));
      private_file(c.in == In::Generation ? gen : dir, c.file, ignored);  // dated an hour back
    }
    auto first = open_generation_for_search(dir);
    ASSERT_TRUE(first) << first.error().message;
    auto again = open_generation_for_search(dir);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first) << "unchanged files are served from the cache";
    switch (c.how) {
      case How::Appears:
      // Both cases make the same call; they differ in whether the file was there when the Searcher
      // was loaded.
      case How::Replaced: ASSERT_TRUE(write_file_atomic(path, "on\n")); break;
      case How::EditedInPlace: {
        // Keeps the same file, so only its size and times can give the edit away: "off\n" has 4
        // bytes, "on\n" has 3.
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, "on\n", 3, 0), 3);
        ::close(fd);
        break;
      }
      case How::Removed: ASSERT_TRUE(remove_file_no_follow(path)); break;
    }
    auto changed = open_generation_for_search(dir);
    ASSERT_TRUE(changed) << changed.error().message;
    // `first` is still alive, so a new address can't be a reused one.
    EXPECT_NE(*changed, *first) << "the generation is loaded again";
    // The new state must be cached in turn; a cache that kept treating the file as changed would
    // load again here.
    auto hit = open_generation_for_search(dir);
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit, *changed);
  }
}

// Eight threads open an index that is not yet cached. If two of them loaded it separately, they
// would hold different pointers.
TEST_F(OpenIndexCache, CallersMissingTogetherShareOneSearcher) {
  Watchdog watchdog("simultaneous opens");
  TempTree root;
  const std::string dir = copy_index(root / "index");
  constexpr int kThreads = 8;
  // Sized before the threads start, so each writes only its own slot and needs no lock.
  std::vector<SearcherRef> got(kThreads);
  // Holds every thread until all eight have arrived, so the opens overlap instead of the first one
  // finishing early.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // A failed open leaves the slot null, and the comparison at the end reports it, as *again is
      // a loaded Searcher.
      if (auto opened = open_generation_for_search(dir)) got[t] = *opened;
    });
  // Joining first makes the threads' writes to `got` visible here and complete before they are
  // read.
  for (std::thread& t : threads) t.join();
  auto again = open_generation_for_search(dir);
  ASSERT_TRUE(again);
  for (const SearcherRef& s : got) EXPECT_EQ(s, *again);
}

}  // namespace
}  // namespace tembic
