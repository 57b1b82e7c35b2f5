/*
 * Derives a file's storage key from its path, and the bucket count from the number of files.
 */
#include "base/storage_identity.h"

#include "base/xxh3.h"

namespace tembic {

std::string_view tree_relative_path(std::string_view path, std::string_view root) {
  if (path.starts_with(root)) path.remove_prefix(root.size());
  if (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

uint64_t file_key(std::string_view tree_relative) { return xxh3_64(tree_relative); }

uint32_t bucket_count_for_files(uint64_t n) {
  const uint64_t c = n / 512 + (n % 512 != 0);
  // For n = 8193, c is 17, so p goes from 16 to 32.
  uint32_t p = 16;
  while (p < c && p < kMaxBuckets) p <<= 1;
  return p;
}

}  // namespace tembic
