#include "index/generation/commit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/atomic_file.h"
#include "base/mapped_file.h"
#include "base/parallel.h"
#include "base/phase_trace.h"
#include "base/safe_fs.h"
#include "base/utf8.h"
#include "index/generation/content_id.h"
#include "index/generation/generation.h"
#include "index/generation/index_lock.h"
#include "index/test_hooks.h"

namespace tembic {

namespace {

std::atomic<CommitStepTestHook> g_step_hook{nullptr};

// Counts the steps of one commit for the step test hook.
class StepCounter {
 public:
  void operator()() {
    ++n_;
    if (auto hook = g_step_hook.load()) hook(n_);
  }

 private:
  int n_ = 0;
};

// Scratch files and directories of a flat index, removed with its files when
// it migrates to generations.
constexpr std::string_view kFlatScratchFiles[] = {
    "strings.heap.tmp", ".refs.spill", "ann.bin",        "ann.files",         "ann.model.bin",      "ann.model.json",
    "ann.calib",        "ann.stamp",   "ann.build.lock", "products.pack.tmp", "products.pack.spool", "products.idx.tmp"};

constexpr std::string_view kFlatScratchDirs[] = {"train.scratch", "retrofit.scratch"};

constexpr int64_t kSweepAgeSeconds = 120;

// A top-level name the scrub keeps as a regular file.
bool is_top_level_file(std::string_view name) {
  for (const TopLevelFile& f : kTopLevelFiles)
    if (f.name == name) return true;
  return false;
}

bool path_inside(const std::string& inner, const std::string& outer) {
  auto i = path_components(inner), o = path_components(outer);
  return i.size() >= o.size() && std::equal(o.begin(), o.end(), i.begin());
}

void remove_entry(const std::string& path) {
  if (entry_type(path) == EntryType::Directory) (void)remove_tree_no_follow(path);
  else (void)remove_file_no_follow(path);
}

// Steps 1 and 2: only generation entries stay. A kept name that is a link is
// removed too: a generation never holds links.
void scrub_staging(const std::string& staging, StepCounter& step) {
  auto names = list_dir(staging);
  if (names) {
    for (const std::string& name : *names) {
      const std::string path = path_join(staging, name);
      EntryType t = entry_type(path);
      bool keep = (is_top_level_file(name) && t == EntryType::Regular) ||
                  (find_generation_family(name) && t == EntryType::Directory);
      if (keep) continue;
      remove_entry(path);
      step();
    }
  }
  for (const GenerationFamily& family : kGenerationFamilies) {
    const std::string dir = path_join(staging, std::string(family.name));
    auto entries = list_dir(dir);
    if (!entries) continue;
    for (const std::string& name : *entries) {
      const std::string path = path_join(dir, name);
      bool keep = is_valid_utf8(name) && is_family_file(family, std::string(family.name) + "/" + name) &&
                  entry_type(path) == EntryType::Regular;
      if (keep) continue;
      (void)remove_file_no_follow(path);
      step();
    }
  }
}

// One entry a commit flushes: a regular file (skipped when it is not one) or
// a directory.
struct FlushEntry {
  std::string path;
  bool directory = false;
};

// Flushes every entry on the pool, side by side: each flush mostly waits for
// the disk, and flushes that wait together share the disk's cache flushes.
// The error returned is that of the first failing entry in list order,
// whatever the scheduling.
Status<> flush_entries(const std::vector<FlushEntry>& entries) {
  std::vector<std::optional<Error>> failed(entries.size());
  std::atomic<bool> any{false};
  par::parallel_for(size_t{0}, entries.size(), [&](size_t i) {
    const FlushEntry& e = entries[i];
    Status<> s = Unit{};
    if (e.directory) s = fsync_dir(e.path);
    else if (entry_type(e.path) == EntryType::Regular) s = fsync_file(e.path);
    if (!s) {
      failed[i] = std::move(s).error();
      any.store(true, std::memory_order_relaxed);
    }
  });
  if (any.load())
    for (std::optional<Error>& e : failed)
      if (e) return fail(std::move(*e));
  return Unit{};
}

// Whether `path` is the very file (device and inode) `previous` names: a
// file carried by hard link from the previous generation, whose data reached
// stable storage when that generation committed.
bool same_file(const std::string& path, const std::string& previous) {
  struct stat a, b;
  return ::lstat(path.c_str(), &a) == 0 && ::lstat(previous.c_str(), &b) == 0 && S_ISREG(a.st_mode) &&
         S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Durability: the generation's files (unless the caller flushed them), its
// directories and `gen` reach stable storage before `CURRENT` names it. A
// file linked from the previous generation `previous` is left out: only its
// new directory entry needs flushing, which the directory's flush does. They
// are flushed in one batch: the order among them does not matter, only that
// all are done before `CURRENT` moves.
Status<> flush_generation(const std::string& gen, const std::string& dir, const std::string& previous,
                          CommitFlush flush, StepCounter& step) {
  std::vector<FlushEntry> entries;
  if (flush == CommitFlush::Everything) {
    const bool other_previous = !path_eq(previous, dir);
    auto add_file = [&](const std::string& rel) {
      std::string path = path_join(dir, rel);
      if (other_previous && same_file(path, path_join(previous, rel))) return;
      entries.push_back({std::move(path)});
    };
    for (const std::string& rel : list_generation_files(dir)) add_file(rel);
    for (std::string_view carried : kCarriedDenseFiles) add_file(std::string(carried));
  }
  for (const GenerationFamily& family : kGenerationFamilies) {
    std::string fam = path_join(dir, std::string(family.name));
    if (entry_type(fam) == EntryType::Directory) entries.push_back({std::move(fam), true});
  }
  entries.push_back({dir, true});
  entries.push_back({gen, true});
  step();
  if (auto s = flush_entries(entries); !s) return s;
  step();
  return Unit{};
}

// Step 9: entries of `gen` other than the new and the spared previous
// generation, at least 120 s old or dated in the future, unless in use. Only
// names this system writes (content identifiers and staging directories).
void sweep(const std::string& gen, const std::string& target, const std::string& previous, bool spare_previous) {
  auto names = list_dir(gen);
  if (!names) return;
  const auto now = std::chrono::system_clock::now();
  for (const std::string& name : *names) {
    const std::string path = path_join(gen, name);
    if (path_eq(path, target) || (spare_previous && path_eq(path, previous))) continue;
    if (!is_content_id(name) && !name.starts_with(".staging-")) continue;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto written = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    bool stale = written > now || now - written >= std::chrono::seconds(kSweepAgeSeconds);
    if (stale) (void)remove_generation_unless_in_use(path);
  }
}

// Whether two regular files hold the same bytes (neither a link).
bool same_bytes(const std::string& a, const std::string& b) {
  auto x = MappedFile::open(a);
  auto y = MappedFile::open(b);
  return x && y && x->size() == y->size() && (x->size() == 0 || std::memcmp(x->data(), y->data(), x->size()) == 0);
}

// An existing generation of the staging directory's content identifier is
// reused only when it holds every generation file of the staging directory
// byte for byte and no other: the identifier covers a bucketed generation's
// tables of contents, not its bucket files, and says nothing about damage
// done to the generation after it was committed. Files are compared in
// parallel.
bool holds_same_generation(const std::string& target, const std::string& staging) {
  const std::vector<std::string> files = list_generation_files(staging);
  if (list_generation_files(target) != files) return false;
  std::atomic<bool> same{true};
  par::parallel_for(size_t{0}, files.size(), [&](size_t i) {
    if (!same.load(std::memory_order_relaxed)) return;
    const std::string s = path_join(staging, files[i]), t = path_join(target, files[i]);
    const EntryType st = entry_type(s);
    if (st != entry_type(t) || (st == EntryType::Regular && !same_bytes(s, t))) same.store(false);
  });
  return same.load();
}

// The reused generation's manifest takes the time of the one just written,
// as if the staging directory had been moved into place: its entries were
// checked against the files at that time, which ends their racy window.
void take_manifest_time(const std::string& staging, const std::string& target) {
  struct stat st;
  if (::lstat(path_join(staging, "manifest.bin").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::utimensat(AT_FDCWD, path_join(target, "manifest.bin").c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

void set_commit_step_test_hook(CommitStepTestHook hook) { g_step_hook.store(hook); }

std::vector<std::string> list_generation_files(const std::string& dir) {
  const bool bucketed = is_bucketed_generation(dir);
  std::vector<std::string> out;
  for (const TopLevelFile& f : kTopLevelFiles)
    if (f.listed && (!bucketed || f.listed_when_bucketed)) out.emplace_back(f.name);
  for (const GenerationFamily& family : kGenerationFamilies) {
    auto names = list_dir(path_join(dir, std::string(family.name)));
    if (!names) continue;
    for (const std::string& name : *names) {  // list_dir sorts bytewise
      std::string rel = std::string(family.name) + "/" + name;
      if (is_valid_utf8(name) && is_family_file(family, rel)) out.push_back(std::move(rel));
    }
  }
  return out;
}

Result<std::string> commit_generation(const std::string& index_dir, const std::string& previous_dir,
                                      const std::string& staging_dir, CommitFlush flush) {
  StepCounter step;
  if (auto names = list_dir(staging_dir); !names) return fail(std::move(names).error());
  auto lock = IndexWriterLock::acquire(index_dir);
  if (!lock) return fail(std::move(lock).error());
  scrub_staging(staging_dir, step);

  phase_trace("commit: content-id hash start");
  auto id = hash_generation_files(staging_dir, content_id_selection(staging_dir));
  if (!id) return fail(std::move(id).error());
  phase_trace("commit: content-id hash done");
  step();

  const std::string gen = path_join(index_dir, "gen");
  const std::string target = path_join(gen, *id);
  bool placed = false;
  if (entry_type(target) == EntryType::Directory) {
    if (holds_same_generation(target, staging_dir)) {
      take_manifest_time(staging_dir, target);
      if (auto s = remove_tree_no_follow(staging_dir); !s) return fail(std::move(s).error());
      placed = true;
    } else if (auto s = remove_tree_no_follow(target); !s) {
      return fail(std::move(s).error());
    }
    step();
  } else if (entry_type(target) != EntryType::Missing) {
    if (auto s = remove_file_no_follow(target); !s) return fail(std::move(s).error());
  }
  if (!placed) {
    if (::rename(staging_dir.c_str(), target.c_str()) != 0)
      return fail_msg("cannot rename " + staging_dir + " to " + target + ": " + std::strerror(errno));
    step();
  }

  if (!path_eq(previous_dir, target)) {
    for (std::string_view carried : kCarriedDenseFiles) {
      const std::string from = path_join(previous_dir, std::string(carried));
      const std::string to = path_join(target, std::string(carried));
      if (entry_type(from) == EntryType::Regular && entry_type(to) == EntryType::Missing) {
        (void)hard_link_or_copy(from, to);
        step();
      }
    }
  }

  if (auto s = flush_generation(gen, target, previous_dir, flush, step); !s) return fail(std::move(s).error());
  phase_trace("commit: generation flushed");
  step();

  const std::string current = path_join(index_dir, "CURRENT");
  auto w = AtomicFileWriter::create(current, path_join(index_dir, "CURRENT.tmp"));
  if (!w) return fail(std::move(w).error());
  step();
  if (auto s = w->write("gen/" + *id + "\n"); !s) return fail(std::move(s).error());
  step();
  if (auto s = w->finish(); !s) return fail(std::move(s).error());  // flushes, then renames
  if (auto s = fsync_dir(index_dir); !s) return fail(std::move(s).error());
  phase_trace("commit: CURRENT switched");

  sweep(gen, target, previous_dir, path_inside(previous_dir, gen));

  if (path_eq(previous_dir, index_dir)) {
    for (const TopLevelFile& f : kTopLevelFiles)
      if (f.listed) (void)remove_file_no_follow(path_join(index_dir, std::string(f.name)));
    for (std::string_view name : kFlatScratchFiles)
      (void)remove_file_no_follow(path_join(index_dir, std::string(name)));
    for (std::string_view name : kFlatScratchDirs) {
      const std::string dir = path_join(index_dir, std::string(name));
      if (entry_type(dir) == EntryType::Directory) (void)remove_tree_no_follow(dir);
    }
  }
  return *id;
}

}  // namespace tembic
