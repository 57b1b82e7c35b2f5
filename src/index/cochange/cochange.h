// Co-change mining: pairs of files of the source tree that changed together
// in at least two recent commits of the repository that holds it, read from
// the history with the outside `git` program and kept in "cochange.cache" in
// the index directory. Nothing here fails a build: every problem ends as a
// one-line note in place of pairs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "ingest/pipeline/manifest.h"

namespace tembic {

// ---- Counting and selection (pure) ----

// One counted pair of repository paths, as counted from the history and as
// stored in the cache.
struct CochangeCount {
  std::string path_a;
  std::string path_b;
  uint32_t count = 0;

  friend bool operator==(const CochangeCount&, const CochangeCount&) = default;
};

// One selected pair of manifest files; `path_a` belongs to the entry earlier
// in the manifest. `weight` becomes the grade of the two changes_with edges.
struct CochangePair {
  std::string path_a;
  std::string path_b;
  uint8_t weight = 0;

  friend bool operator==(const CochangePair&, const CochangePair&) = default;
};

// The pair table's limit on distinct pairs.
inline constexpr uint32_t kCochangeMaxPairKeys = 4'000'000;
// Commits listing more files than this add no pairs.
inline constexpr size_t kCochangeMaxFilesPerCommit = 50;
// A file keeps its strongest neighbours up to this many.
inline constexpr size_t kCochangeNeighbours = 8;
// Co-change is evidence of relatedness, never of an exact resolution (grade
// 100), so weights stop one below it.
inline constexpr uint8_t kCochangeWeightCap = 99;

// The history text of the log command (commits separated by the byte 0x01,
// one changed path per line) as counted pairs sorted by path_a, then path_b,
// each counted in at least two commits; or the note that makes the history
// unusable ("co-change skipped: no git history", or the pair-limit note,
// which names `commit_budget`).
Result<std::vector<CochangeCount>, std::string> count_log_pairs(std::string_view log, uint64_t commit_budget);

// Manifest path text to its position in the manifest.
using ManifestPathIndex = std::unordered_map<std::string_view, uint32_t>;
// Views into `entries`, which must outlive the index.
ManifestPathIndex index_manifest_paths(std::span<const ManifestEntry> entries);

// The manifest position of the repository path `repo_path`: it must lie
// below `prefix` (the source root's place in the repository, empty at the
// top level); the rest, joined to `source_root`, must be a manifest path.
std::optional<uint32_t> git_path_to_manifest_index(std::string_view prefix, std::string_view source_root,
                                                   const ManifestPathIndex& index, std::string_view repo_path);

// The pairs of manifest files among `counted`: a pair is kept when either
// file has the other among its eight strongest neighbours (equal counts by
// path); weight min(20 x count, kCochangeWeightCap). Sorted by path_a, path_b.
std::vector<CochangePair> select_cochange_pairs(const std::vector<CochangeCount>& counted, std::string_view prefix,
                                                std::string_view source_root, std::span<const ManifestEntry> entries);

// ---- The cache file ----

// Whether the first line of `text` (up to its first LF, a CR before it
// removed) is "tembic-cochange/1 <head> <commit_budget>" (pieces split at
// single spaces; further pieces ignored; the budget read as a decimal).
bool cochange_cache_header_matches(std::string_view text, std::string_view head, uint64_t commit_budget);

// Writes the cache: the header line, then "count TAB path_a TAB path_b" per
// pair, published whole by rename. The error names what failed.
Status<> write_cochange_cache(const std::string& cache_path, std::string_view head, uint64_t commit_budget,
                              const std::vector<CochangeCount>& counted);

// The pairs of the cache when it is usable for `head` and `commit_budget`:
// readable UTF-8, a matching header and every further line a count and two
// paths. Anything else gives nothing.
std::optional<std::vector<CochangeCount>> load_cochange_cache(const std::string& cache_path, std::string_view head,
                                                              uint64_t commit_budget);

// ---- The miner ----

// TEMBIC_COCHANGE_COMMITS read at every call: a decimal with an optional
// "+", else 2000; 0 switches co-change off.
uint64_t cochange_commit_budget();

// Runs "git -C <source_root> <arg1> <arg2>" and gives its standard output
// (lossy UTF-8, untrimmed), or an error text: "git unavailable: ..." when it
// cannot run, else its trimmed standard error.
Result<std::string, std::string> run_git(std::string_view source_root, std::string_view arg1, std::string_view arg2);

// The first line of a git error text, trimmed, with "not a git repository"
// recognised; "git failed" when the line is empty.
std::string git_error_summary(std::string_view error_text);

struct CochangeOutcome {
  std::vector<CochangePair> pairs;  // sorted by path_a, path_b; empty with a note
  std::optional<std::string> note;
};

// What the build holds between read_git_log and mine_cochange: a note, pairs
// from the cache, or the running log command with its reader thread. Dropping
// a running job stops the reader, kills the child and reaps it.
class CochangeJob {
 public:
  enum class Form { Skipped, Cached, Running };

  CochangeJob();
  CochangeJob(CochangeJob&&) noexcept;
  CochangeJob& operator=(CochangeJob&&) noexcept;
  ~CochangeJob();

  Form form() const { return form_; }
  const std::string& note() const { return note_; }
  const std::string& head() const { return head_; }
  const std::string& prefix() const { return prefix_; }
  uint64_t commit_budget() const { return commit_budget_; }

 private:
  friend CochangeJob read_git_log(const std::string& source_root, const std::string& cache_path);
  friend CochangeOutcome mine_cochange(CochangeJob job, const std::string& source_root,
                                       std::span<const ManifestEntry> entries);
  struct Running;

  Form form_ = Form::Skipped;
  std::string note_;
  std::vector<CochangeCount> cached_;
  std::unique_ptr<Running> running_;
  std::string head_;
  std::string prefix_;
  std::string cache_path_;
  uint64_t commit_budget_ = 0;
};

// The first half, before the streaming build: reads the budget, asks git for
// the repository's top level and current commit, and uses the cache when it
// matches; otherwise starts the log command with a reader thread. Every
// failure is a note of a skipped job; it throws only when the reader thread
// cannot be created (an exhausted resource).
CochangeJob read_git_log(const std::string& source_root, const std::string& cache_path);

// The second half: waits for the history, counts and selects pairs against
// the build's manifest, and rewrites the cache after a fresh count at a known
// commit (a write error is ignored).
CochangeOutcome mine_cochange(CochangeJob job, const std::string& source_root, std::span<const ManifestEntry> entries);

// Whether relations carried from the previous generation are still current:
// true when co-change is off or there is no repository; otherwise whether
// the cache's header matches the current commit and budget.
bool cochange_inputs_unchanged(const std::string& source_root, const std::string& cache_path);

}  // namespace tembic
