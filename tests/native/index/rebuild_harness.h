// A differential harness for rebuilds over a prior generation: a small tree
// copied from this repository's own sources into a git repository, edits
// over real file texts, and a step that rebuilds the index in place, builds
// the same tree afresh into a new index, and compares the two generations
// store by store, decoded. It also checks what a rebuild may do to the prior
// generation (nothing) and how it carries unchanged slabs (hard links).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs_fixture.h"
#include "index/build_common/build_report.h"
#include "kg/bucket_map.h"

namespace tembic::rebuild {

// How a build ended, read from its report.
enum class Ending { Unchanged, StampOnly, Respan, DefsStable, DefsChanged, Full };
std::string_view ending_name(Ending e);
Ending ending_of(const BuildReport& report);

enum class EditKind {
  BlankLinesAbove,  // blank lines above a definition
  RenameLocal,      // a local variable renamed throughout its body
  EditBody,         // a statement added to a body
  AddTop,           // a new function at the top of the file
  AddMiddle,        // a new function before a definition in the middle
  AddEnd,           // a new function at the end
  RemoveFunction,   // a definition and its body removed
  MoveCall,         // a call statement moved from one body into another
  Touch,            // the file rewritten with the same bytes
  RenameFunction,   // a definition's name changed in its header line
  MoveFunction,     // a top-level definition moved below another one of its file
  MoveFunctionAcross,  // a top-level definition moved to the end of another file of its kind
};
inline constexpr EditKind kEditKinds[] = {
    EditKind::BlankLinesAbove, EditKind::RenameLocal,    EditKind::EditBody,     EditKind::AddTop,
    EditKind::AddMiddle,       EditKind::AddEnd,         EditKind::RemoveFunction, EditKind::MoveCall,
    EditKind::Touch,           EditKind::RenameFunction, EditKind::MoveFunction, EditKind::MoveFunctionAcross};
std::string_view edit_name(EditKind k);

// The edited text of a Python (".py"), C (".c") or C++ (".h", ".cpp") file,
// or none when the text has no place for the edit (no definition, no local,
// no call). `salt` picks among the candidate places and names what the edit
// adds. For a move across files this is the text the definition left.
std::optional<std::string> edit_text(EditKind kind, std::string_view path, std::string_view text, uint64_t salt);

// How many definitions a removal from `text` chooses among (a salt of the
// count minus one picks the last; in C and C++ a move chooses among as many).
size_t definition_count(std::string_view path, std::string_view text);

// The definition a move across files takes out of `text` (its lines, each
// ending in a line feed), as `edit_text` picks it for the same salt.
std::optional<std::string> moved_definition(std::string_view path, std::string_view text, uint64_t salt);

struct Edit {
  std::string rel;  // path within the tree
  EditKind kind;
  uint64_t salt = 0;
};
std::string describe(const std::vector<Edit>& edits);

// One difference between two generations: the store, the bucket (or file),
// the row (or key), and the value on each side.
struct Difference {
  std::string store, bucket, row, ours, fresh;
};
std::string describe(const std::vector<Difference>& diffs, size_t max_lines = 12);

// The similar_to pairs of a generation, each once, by the files, names and
// spans of its two ends and its grade, sorted: what a fast path must leave
// equal to a full build whatever ids the nodes have.
std::vector<std::string> named_similar_pairs(const std::string& gen, const std::string& root);

// Compares the decoded stores of two generations of the same source tree
// (the similar_to pairs by name among them).
std::vector<Difference> compare_generations(const std::string& ours, const std::string& fresh,
                                            const std::string& root);
// The same for the node stores alone (bases, file table, every column of
// every row with its texts), read from their files.
std::vector<Difference> compare_node_stores(const std::string& ours, const std::string& fresh);

// One file of a generation as first seen.
struct FileStamp {
  ino_t inode = 0;
  uint64_t size = 0;
  uint64_t digest = 0;
  bool operator==(const FileStamp&) const = default;
};
// Every regular file of a generation, by path relative to it.
std::map<std::string, FileStamp> snapshot_generation(const std::string& gen);

// Buckets whose slabs a fast path rebuilt on purpose, per family name.
using ExemptBuckets = std::map<std::string, std::set<uint32_t>>;

// The carry faults of one rebuild, as texts: a prior file changed or
// replaced; a slab equal in the prior generation, ours and the fresh build
// that is not the prior file itself; a staging directory left in `gen`.
std::vector<std::string> carry_faults(const std::string& index_dir, const std::string& prior_gen,
                                      const std::map<std::string, FileStamp>& prior_files,
                                      const std::string& ours, const std::string& fresh,
                                      const ExemptBuckets& exempt);

// The buckets a respan commit rewrites on purpose: the node and evidence
// buckets of the prior generation that hold an edited file.
ExemptBuckets respan_rebuilt_buckets(const BucketMap& prior_map, const std::vector<Edit>& edits);

// The buckets a defs-stable commit rewrites on purpose: the node, evidence
// and edge buckets of the prior generation that hold an edited file, and the
// edge buckets of the nodes whose near-clone pairs changed, as its commit
// hook reports them.
ExemptBuckets defs_stable_rebuilt_buckets(const BucketMap& prior_map, const std::string& root,
                                          std::span<const std::string> edited_paths,
                                          std::span<const uint32_t> similar_dirty_ids);

// The buckets a defs-changed commit rewrites on purpose, as its commit hook
// reports them: the node, evidence and edge buckets of the prior generation
// that hold an edited or a dirty file, and the edge buckets (in our new
// generation) of the nodes whose near-clone pairs it rebuilt.
ExemptBuckets defs_changed_rebuilt_buckets(const BucketMap& prior_map, const BucketMap& ours_map,
                                           const std::string& root, std::span<const std::string> edited_paths,
                                           std::span<const std::string> dirty_paths,
                                           std::span<const uint32_t> similar_dirty_ids);

// Five C files of a small client library whose callbacks, handlers and
// checks come in families of near clones spread over the files, so that
// most functions have more near-clone partners than the pairing keeps.
std::vector<std::pair<std::string, std::string>> near_clone_sources();

// The tree: copies of a fixed set of this repository's sources (C++, Python,
// CMake, YAML, shell) in a git repository whose history changes some files
// together in two commits; with `near_clones`, the C files of
// `near_clone_sources` as well. Empty `files()` when git or a source is
// missing.
class HarnessTree {
 public:
  explicit HarnessTree(bool near_clones = false);
  const std::string& root() const { return root_; }
  std::string index_dir() const { return dirs_ / "index"; }
  std::string scratch() const { return dirs_ / "scratch"; }
  // The files an edit can take (Python, C and C++), relative to the root.
  const std::vector<std::string>& editable() const { return editable_; }
  bool usable() const { return usable_; }
  std::string read(const std::string& rel) const;
  // Applies the edit; false when it has no place in the file.
  bool apply(const Edit& e) const;

 private:
  TempTree dirs_;
  std::string root_;
  std::vector<std::string> editable_;
  bool usable_ = false;
};

struct StepResult {
  BuildReport report;
  Ending ending = Ending::Full;
  std::string error;  // a failed build, either one
  std::vector<Difference> diffs;
  std::vector<std::string> carry;
  std::string ours, fresh;  // the two generation directories
  // Whether our generation's similar_to pairs differ from the prior one's.
  bool pairs_changed = false;
  bool ok() const { return error.empty() && diffs.empty() && carry.empty(); }
  std::string explain() const;
};

// Applies the edits (those without a place are dropped from `edits`),
// rebuilds the tree's index as `run_build` does, builds the tree afresh into
// `fresh_index` (removed first), and compares. The carry check exempts
// the buckets a respan, defs-stable or defs-changed commit rewrote on
// purpose (the last two as their commit hooks report them). `after_build` runs on our new
// generation before the comparison (planted faults).
StepResult run_step(const HarnessTree& tree, std::vector<Edit>& edits, const std::string& fresh_index,
                    const std::function<void(const std::string& ours, const std::string& prior)>& after_build = {});

}  // namespace tembic::rebuild
