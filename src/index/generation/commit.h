// Committing a generation: scrub the staging directory down to generation
// files, name it by its content identifier inside `gen` (or reuse an
// identical generation), carry the dense-channel files, flush everything to
// stable storage, switch `CURRENT` atomically, then sweep stale generations
// and migrate a flat index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace tembic {

// What a commit flushes to stable storage before `CURRENT` names the new
// generation. `Everything`: each of its files (the writers with
// FileFlush::ByCommit rely on it) but those hard-linked from the previous
// generation (flushed when it committed), and its directories, side by side.
// `DirectoriesOnly`: its directories alone, for a caller that has flushed
// every file it wrote and hard-linked the rest from committed generations
// (a link shares the flushed file; a copy made in its place is flushed as it
// is written).
enum class CommitFlush : uint8_t { Everything, DirectoriesOnly };

// Publishes `staging_dir` (taken over) as the live generation of
// `index_dir`. `previous_dir` is the generation that was live when the build
// started, as current_generation_dir gave it (the index directory itself for
// a new or flat index). Returns the content identifier, or the first I/O
// error of listing, hashing, placing or switching `CURRENT`; on error
// `CURRENT` is unchanged. Commits into one index directory are serialised by
// a lock on it. Generations other than the new and the previous one whose
// last write is at least 120 seconds old (or in the future) are removed,
// unless a reader pins them or a build still holds them.
Result<std::string> commit_generation(const std::string& index_dir, const std::string& previous_dir,
                                      const std::string& staging_dir, CommitFlush flush = CommitFlush::Everything);

// A directory's generation files as "/"-separated relative paths: the
// top-level names (listed whether they exist or not; `graph.bin` and
// `names.idx` left out for a bucketed generation), then each family's files
// in family order, byte-sorted within a family. Never fails.
std::vector<std::string> list_generation_files(const std::string& dir);

}  // namespace tembic
