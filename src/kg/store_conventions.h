// Conventions every store family of a generation shares: reading the 20-byte
// table-of-contents header and its records, slab file names, and replacing a
// file on disk (write "<name>.tmp", flush, rename). The bucket count and the bucket of a file are
// in base/storage_identity.h.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/byte_io.h"
#include "base/generation_layout.h"
#include "base/patched_bytes.h"
#include "base/result.h"
#include "base/storage_identity.h"
#include "base/toc_header.h"

namespace tembic {

inline constexpr uint64_t kMaxNodeCount = 4294967295ull;
inline constexpr uint64_t kMaxHeapBytes = 4294967295ull;


// How a family lays out one bucket record of its table of contents: the
// record's size, how it is written and read, and the rows it adds to the
// header's total. Each layout is written once, and the family's save, its
// readers and the fast paths' patches all go through it.
template <class L>
concept TocRecordLayout = requires(ByteWriter& w, ByteReader& r, typename L::Entry& e, const typename L::Entry& ce) {
  { L::kSize } -> std::convertible_to<uint64_t>;
  L::put(w, ce);
  L::get(r, e);
  { L::rows(ce) } -> std::convertible_to<uint64_t>;
};

// The records of a family's table of contents. The header's magic and
// version must match, the bytes must hold bucket_count records, and their
// rows must add up to the header's total without overflow; none otherwise.
template <TocRecordLayout L>
std::optional<std::vector<typename L::Entry>> read_toc_records(std::span<const uint8_t> bytes, uint32_t magic,
                                                               uint32_t version) {
  auto h = read_toc_header(bytes);
  if (!h || h->magic != magic || h->version != version) return std::nullopt;
  if (bytes.size() < kTocHeaderSize + L::kSize * h->bucket_count) return std::nullopt;
  ByteReader r(bytes);
  r.seek(kTocHeaderSize);
  std::vector<typename L::Entry> out(h->bucket_count);
  uint64_t sum = 0;
  for (typename L::Entry& e : out) {
    L::get(r, e);
    auto s = checked_add(sum, L::rows(e));
    if (!s) return std::nullopt;
    sum = *s;
  }
  if (sum != h->total_rows) return std::nullopt;
  return out;
}


// "0003" + suffix: the bucket number in decimal, zero-padded to four digits.
std::string slab_name(uint32_t bucket, std::string_view suffix);

// Replaces `path` with `bytes`: written to "<path>.tmp", flushed (or left to
// the commit, FileFlush), renamed over the final name. On failure the final
// name is untouched.
Status<> replace_file(const std::string& path, std::span<const uint8_t> bytes,
                      FileFlush flush = FileFlush::OnFinish);
// The same for an image of prior bytes with replaced ranges, written piece
// by piece.
Status<> replace_file(const std::string& path, const PatchedBytes& image, FileFlush flush = FileFlush::OnFinish);

// Whether a family directory entry is left over: a name ending in ".tmp", or
// a slab name (a u32 decimal with an optional "+", then one of the family's
// suffixes) whose bucket number is `bucket_count` or more.
bool is_stale_slab_entry(std::string_view name, const GenerationFamily& family, uint32_t bucket_count);

// Whether `path` is a regular file (not a link) of `len` bytes whose XXH3-64
// is `digest`: the check before an unchanged slab is carried or kept.
bool file_has_digest(const std::string& path, uint64_t len, uint64_t digest);

// Whether two paths name the same file once links and "." / ".." are
// resolved (a path that cannot be resolved stands for itself).
bool same_file_path(const std::string& a, const std::string& b);

// The node-count and heap-size limits of 32-bit ids and offsets.
std::string node_limit_message(uint64_t count);
std::string heap_limit_message(uint64_t bytes);

}  // namespace tembic
