// The products pack of a generation: the product record of every indexed file,
// opened read-only and looked up by path. Two layouts hold the same pack
// records: flat (`products.pack` with its index `products.idx`) and bucketed
// (`products/NNNN.pack` bucket files with `products/toc.bin`). Writers are in
// products_pack_writer.h.
//
// Every pack file may come from a cloned repository: files are opened without
// following links and must be regular files, and every count, offset and
// length read from them is checked against the file before it is used.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mapped_file.h"
#include "base/storage_identity.h"
#include "base/toc_header.h"

namespace tembic {

// Magics and versions of the pack files.
inline constexpr std::string_view kFlatPackMagic = "TPPK";
inline constexpr uint32_t kFlatPackVersion = 2;
inline constexpr std::string_view kFlatIndexMagic = "TPPI";
inline constexpr uint32_t kFlatIndexVersion = 2;
inline constexpr std::string_view kBucketMagic = "TPPB";
inline constexpr uint32_t kBucketVersion = 1;
inline constexpr std::string_view kTocMagic = "TPPT";
inline constexpr uint32_t kTocVersion = 1;
inline constexpr uint64_t kBucketHeaderSize = 12;

// One bucket's line in `products/toc.bin`.
struct PackBucketRecord {
  uint64_t file_length = 0;
  uint64_t digest = 0;  // XXH3-64 of the whole bucket file
  uint32_t entry_count = 0;
  bool operator==(const PackBucketRecord&) const = default;
};
// Its layout: the entry count as u32, then the file's length and digest as
// u64.
struct PackTocRecord {
  using Entry = PackBucketRecord;
  static constexpr uint64_t kSize = 20;
  static void put(ByteWriter& w, const Entry& e) {
    w.u32(e.entry_count);
    w.u64(e.file_length);
    w.u64(e.digest);
  }
  static void get(ByteReader& r, Entry& e) {
    r.u32(e.entry_count);
    r.u64(e.file_length);
    r.u64(e.digest);
  }
  static uint64_t rows(const Entry& e) { return e.entry_count; }
};
// Header and bucket records, then the paths of every entry.
inline constexpr uint64_t kMaxPackTocBytes = toc_max_bytes(PackTocRecord::kSize) + kMaxFileTableBytes;

// Where an entry's path bytes lie.
enum class PackPathLocation : uint8_t {
  PathStore = 0,      // in the index or table of contents the pack was opened through
  BucketMapping = 1,  // in the bucket file itself (entries found by scanning records)
};

// One stored file of a pack.
struct PackEntry {
  uint64_t file_key = 0;  // XXH3-64 of the path as stored
  uint64_t path_offset = 0;
  uint64_t product_offset = 0;  // within the mapping of the entry's bucket
  uint32_t path_length = 0;
  uint32_t product_length = 0;
  uint16_t bucket = 0;  // 0 for the flat layout
  PackPathLocation path_location = PackPathLocation::PathStore;
};

class ProductPack;
std::optional<PackEntry> pack_find_entry(const ProductPack& pack, std::string_view path);
std::vector<std::optional<PackEntry>> pack_find_entries(const ProductPack& pack, std::span<const std::string> paths);

// An opened pack. Immutable once open_products returns it and safe to share
// between threads; mappings stay valid while any holder keeps the pack.
class ProductPack {
 public:
  ProductPack(const ProductPack&) = delete;
  ProductPack& operator=(const ProductPack&) = delete;

  const std::string& generation_dir() const { return generation_dir_; }
  const std::optional<std::string>& tree_root() const { return tree_root_; }
  // True for the bucketed layout: lookups reduce paths to tree-relative form.
  bool strip_root() const { return strip_root_; }
  // The table of contents' bucket records, when opened through `toc.bin`.
  const std::optional<std::vector<PackBucketRecord>>& bucket_records() const { return bucket_records_; }

  // Number of bucket slots (1 for the flat layout).
  size_t bucket_slots() const { return buckets_.size(); }
  // The mapping of bucket `b`; empty for a missing slot.
  std::span<const uint8_t> bucket_bytes(size_t b) const;
  // Whether bucket `b`'s contents still match the digest of its bucket record
  // (always true without bucket records). Computed once per bucket, on first
  // use; entries of a bucket that fails are not found by lookups.
  bool bucket_intact(size_t b) const;

  // Entries in the key map, then those whose key collided with a map entry.
  std::span<const PackEntry> map_entries() const { return map_entries_; }
  std::span<const PackEntry> overflow_entries() const { return overflow_; }
  // An entry's stored path; empty when its range lies outside its buffer.
  std::string_view entry_path(const PackEntry& e) const;

 private:
  friend class ProductPackBuilder;
  friend std::optional<PackEntry> pack_find_entry(const ProductPack& pack, std::string_view path);
  friend std::vector<std::optional<PackEntry>> pack_find_entries(const ProductPack& pack,
                                                                 std::span<const std::string> paths);
  ProductPack() = default;

  struct BucketCheck {
    std::once_flag once;
    bool intact = false;
  };

  std::vector<std::shared_ptr<const MappedFile>> buckets_;
  std::string generation_dir_;
  std::string path_store_;
  std::vector<PackEntry> overflow_;
  std::optional<std::string> tree_root_;
  std::optional<std::vector<PackBucketRecord>> bucket_records_;
  std::vector<PackEntry> map_entries_;
  // Open-addressing table over map_entries_: slot value is index + 1, 0 empty.
  std::vector<uint32_t> slots_;
  bool strip_root_ = false;
  std::unique_ptr<BucketCheck[]> checks_;

  const PackEntry* lookup(uint64_t key, std::string_view stored_path) const;
};

// The layout this build writes: false for flat (TEMBIC_FORMAT exactly "flat"),
// true for bucketed (unset, empty, not UTF-8, "next" or anything else; an
// unknown value is named in a phase trace line). Reads the variable each call.
bool use_bucketed_format();

// Opens the pack of generation directory `gen_dir`: through `products/toc.bin`,
// else by scanning the bucket files of `products`, else the flat layout.
// Nothing when no layout is usable; never an error. `tree_root` is the
// canonical root of the source tree (paths are stored relative to it in the
// bucketed layout).
std::shared_ptr<const ProductPack> open_products(const std::string& gen_dir,
                                                 const std::optional<std::string>& tree_root);

// The entry stored for `path` (the file's path as the build names it), or
// nothing. Never copies; safe from any thread.
std::optional<PackEntry> pack_find_entry(const ProductPack& pack, std::string_view path);

// pack_find_entry of each of `paths`, in order. Each bucket that holds one of
// them has its digest checked once, all of them side by side on the pool
// before any answer is given (each check reads a whole bucket file).
std::vector<std::optional<PackEntry>> pack_find_entries(const ProductPack& pack, std::span<const std::string> paths);

// Every bucket's digest checked, side by side on the pool, so that later
// lookups find their checks done. Safe beside any lookup.
void check_pack_buckets(const ProductPack& pack);

// The product bytes stored for `path`, borrowed from the pack's mapping, or
// nothing (unknown path, or bytes outside the mapping).
std::optional<std::span<const uint8_t>> pack_product_bytes(const ProductPack& pack, std::string_view path);

// Whether a generation-relative path is a file of the bucketed layout:
// "products/toc.bin" or "products/" + one to five ASCII digits + ".pack".
bool is_products_pack_file(std::string_view generation_relative);

// "NNNN.pack": bucket `b` zero-padded to four digits.
std::string bucket_file_name(uint32_t b);

}  // namespace tembic
