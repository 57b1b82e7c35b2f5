// The content identifier of a generation: XXH3-128 over a fixed selection of
// its files, each cut into 1 MiB chunks hashed in parallel; written as 32
// lowercase hex digits. The result never depends on the thread count.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace tembic {

inline constexpr uint64_t kContentChunkBytes = 1 << 20;

// The identifier of `dir` over `relative_paths`, in that order. A path that
// cannot be opened (missing, a link) contributes nothing. Errors: the first
// I/O failure met (a file that shrank while it was read, for instance).
// Blocks until all work on the data-parallel pool is done.
Result<std::string> hash_generation_files(const std::string& dir, const std::vector<std::string>& relative_paths);

// The files the identifier covers: for a bucketed generation (its
// `nodes/toc.bin` is a regular file) the nine tables of contents and
// top-level files that pin every bucket, else list_generation_files.
std::vector<std::string> content_id_selection(const std::string& dir);

}  // namespace tembic
