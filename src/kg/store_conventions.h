// Conventions every store family of a generation shares: the 20-byte table-
// of-contents header, the bucket count and file-to-bucket rules, slab file
// names, and replacing a file on disk (write "<name>.tmp", flush, rename).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tembic {

inline constexpr uint32_t kMaxBuckets = 4096;
inline constexpr uint64_t kMaxNodeCount = 4294967295ull;
inline constexpr uint64_t kMaxHeapBytes = 4294967295ull;

struct TocHeader {
  uint32_t magic = 0;  // the family's four magic bytes, little-endian
  uint32_t version = 0;
  uint32_t bucket_count = 0;
  uint64_t total_rows = 0;
};
inline constexpr uint64_t kTocHeaderSize = 20;

// The header, or none when fewer than 20 bytes.
std::optional<TocHeader> read_toc_header(std::span<const uint8_t> bytes);
constexpr uint32_t toc_magic(const char (&m)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(m[0])) | static_cast<uint32_t>(static_cast<uint8_t>(m[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(m[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(m[3])) << 24;
}

// 16 for up to 8192 files, else the next power of two of ceil(n / 512), at most 4096.
uint32_t bucket_count_for_files(uint64_t file_count);

// The path relative to the source root: the root text removed when the path
// begins with it, then one leading "/".
std::string_view root_relative_path(std::string_view path, std::string_view root);
// The file key (XXH3-64 of the root-relative path).
uint64_t file_key_of(std::string_view path, std::string_view root);

// "0003" + suffix: the bucket number in decimal, zero-padded to four digits.
std::string slab_name(uint32_t bucket, std::string_view suffix);

// Replaces `path` with `bytes`: written to "<path>.tmp", flushed, renamed over
// the final name. On failure the final name is untouched.
Status<> replace_file(const std::string& path, std::span<const uint8_t> bytes);

// Whether a family directory entry is left over: a name ending in ".tmp", or
// a slab name (a u32 decimal with an optional "+", then one of `suffixes`)
// whose bucket number is `bucket_count` or more.
bool is_stale_slab_entry(std::string_view name, std::initializer_list<std::string_view> suffixes,
                         uint32_t bucket_count);

// Whether `path` is a regular file (not a link) of `len` bytes whose XXH3-64
// is `digest`: the check before an unchanged slab is carried or kept.
bool file_has_digest(const std::string& path, uint64_t len, uint64_t digest);

// The node-count and heap-size limits of 32-bit ids and offsets.
std::string node_limit_message(uint64_t count);
std::string heap_limit_message(uint64_t bytes);

}  // namespace tembic
