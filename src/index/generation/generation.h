// The layout of an index directory: `CURRENT` naming the live generation,
// `gen/<content id>` generation directories, `gen/.staging-*` directories
// under construction, and the names of a generation's files.
//
// An index may come from a cloned repository: `CURRENT` is trusted only when
// it names "gen/<32 lowercase hex digits>" and that is a real directory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/generation_layout.h"
#include "base/result.h"

namespace tembic {

// A pinned generation: its directory and its id (the directory's last
// component: the content identifier, or the index directory's own name for
// the flat layout).
struct Generation {
  std::string dir;
  std::string id;
};

Generation generation_of(const std::string& dir);

// Whether `text` is a content identifier: exactly 32 lowercase hex digits.
bool is_content_id(std::string_view text);

// Whether `name` is a per-file product of the index's earliest layout, kept in
// `<index>/products`: 64 lowercase hex digits and ".tpb".
bool is_legacy_product_name(std::string_view name);

// The live generation's directory: `index_dir`/gen/<id> when `CURRENT`
// (white space around it trimmed) names "gen/<content id>" and that is a real
// directory (no link on the way); otherwise `index_dir` itself, the flat
// layout. Never fails; a generation directory resolves to itself.
std::string current_generation_dir(const std::string& index_dir);

// Why the `CURRENT` of `index_dir` names no generation, when it is there and
// current_generation_dir does not follow it: "CURRENT names a generation
// that cannot be loaded: " and its trimmed text quoted (bytes that are not
// UTF-8 escaped) with the reason (not "gen/" and a content id, no such
// generation directory, not UTF-8, longer than a CURRENT can be), or "CURRENT
// names no generation that can be loaded: " and why it cannot be read. None
// when there is no `CURRENT` (a flat index) or it is followed. A loader that
// fell back to the flat layout gives this instead of its own error.
std::optional<std::string> current_load_failure(const std::string& index_dir);

// Whether a generation-relative path ("/" separated) names a generation file:
// a listed top-level file of the layout table, or a file of one of its
// families. Exact, case-sensitive.
bool is_generation_file(std::string_view relative);

// The files of the node family ("nodes/toc.bin", or "nodes/" + one to five
// decimal digits + ".tseg" or ".heap") and of the edge family ("edges/toc.bin",
// or "edges/" + one to five decimal digits + ".bin").
bool is_node_family_file(std::string_view relative);
bool is_edge_family_file(std::string_view relative);

// A staging directory "<index>/gen/.staging-<pid>-<n>", owned by the object:
// held in use for its lifetime (a concurrent commit's sweep skips it while it
// is held, also after it was renamed into place), and removed with it unless
// `release` was called. So every way a build ends short of its commit takes
// its staging directory with it; only a process that dies leaves one behind,
// for the sweep.
class StagingDir {
 public:
  StagingDir() = default;
  StagingDir(StagingDir&& o) noexcept
      : path_(std::move(o.path_)), lock_fd_(std::exchange(o.lock_fd_, -1)), owned_(std::exchange(o.owned_, false)) {}
  StagingDir& operator=(StagingDir&& o) noexcept;
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir();

  // Creates a fresh staging directory inside `index_dir` (replacing whatever
  // was at that name, and a linked `gen`).
  static Result<StagingDir> create(const std::string& index_dir);

  const std::string& path() const { return path_; }
  // The commit took the directory (renamed it into place, or removed it for
  // an identical generation): it is not removed when the object goes, and
  // stays held until then.
  void release() { owned_ = false; }

 private:
  // Removes the directory unless released, then lets it go.
  void reset() noexcept;

  std::string path_;
  int lock_fd_ = -1;
  bool owned_ = false;
};

// A reader's hold on a generation directory: while any pin is held, no commit
// sweeps it. Pins are advisory locks on the directory and vanish with the
// process, so a crashed reader leaves nothing behind.
class GenerationPin {
 public:
  GenerationPin() = default;
  GenerationPin(GenerationPin&& o) noexcept : lock_fd_(o.lock_fd_) { o.lock_fd_ = -1; }
  GenerationPin& operator=(GenerationPin&& o) noexcept;
  GenerationPin(const GenerationPin&) = delete;
  GenerationPin& operator=(const GenerationPin&) = delete;
  ~GenerationPin();

  // Pins `dir`; fails when it is not a real directory or was removed.
  static Result<GenerationPin> pin(const std::string& dir);

 private:
  int lock_fd_ = -1;
};

// Removes the directory tree `dir` unless some process holds it in use (a pin
// or a live staging directory); the check and the removal are one step under
// an exclusive lock. True when removed. A link or non-directory is left alone.
bool remove_generation_unless_in_use(const std::string& dir);

}  // namespace tembic
