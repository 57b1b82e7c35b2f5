// Where a file of the tree is stored in a bucketed index: its tree-relative
// path, its file key (the storage identity, which must be unique in a tree),
// the bucket count of a build and the bucket of a file. The products pack,
// the node store, the build order and every family that names a node by its
// file use these and nothing else.
#pragma once

#include <cstdint>
#include <string_view>

namespace tembic {

// Every bucketed family has at most 4096 buckets.
inline constexpr uint32_t kMaxBuckets = 4096;

// `path` with the bytes of `root` removed when it begins with them (compared
// over the root's full length, so "/src/treehouse/x" under "/src/tree" loses
// "/src/tree"), then one leading "/" removed. An empty root removes nothing
// but the "/"; no other separator is normalised.
std::string_view tree_relative_path(std::string_view path, std::string_view root);

// XXH3-64 (seed 0) of a tree-relative path.
uint64_t file_key(std::string_view tree_relative);

// From the number of files n: ceil(n / 512) raised to a power of two and
// clamped to 16..4096, so 16 for up to 8192 files, 32 up to 16384.
uint32_t bucket_count_for_files(uint64_t file_count);

// The low 32 bits of the file key masked by (bucket count - 1); the count is
// a power of two.
inline uint32_t bucket_of(uint64_t file_key, uint32_t bucket_count) {
  return static_cast<uint32_t>(file_key) & (bucket_count - 1);
}

}  // namespace tembic
