// BucketMap: the view of a bucketed node store's "nodes/toc.bin": bucket
// bases, the file table (file key, first row, rows) in row order and a copy
// sorted by key, the bucket entries, and a row index from NodeId to (file
// key, position in the file) built once, on the first lookup, thread-safely.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kg/knowledge_graph.h"

namespace tembic {

struct FileTableEntry {
  uint64_t key = 0;
  uint64_t first_row = 0;
  uint32_t rows = 0;
  bool operator==(const FileTableEntry&) const = default;
};

class BucketMap {
 public:
  // `bases`: bucket count + 1 first rows (the first 0, the last the node count).
  BucketMap(std::vector<uint64_t> bases, std::vector<FileTableEntry> files, uint32_t bucket_count);
  BucketMap(const BucketMap&) = delete;
  BucketMap& operator=(const BucketMap&) = delete;

  uint32_t bucket_count() const { return bucket_count_; }
  const std::vector<uint64_t>& bases() const { return bases_; }
  uint64_t total_rows() const { return bases_.empty() ? 0 : bases_.back(); }
  const std::vector<FileTableEntry>& files() const { return files_; }
  const std::vector<FileTableEntry>& files_by_key() const { return by_key_; }
  const std::vector<BucketEntry>& entries() const { return entries_; }
  const std::vector<BucketEntry>& entries_by_base() const { return by_base_; }

  // The file-table entry of `file_key`, or null.
  const FileTableEntry* find_file(uint64_t file_key) const;

  // The NodeId of (file key, index), when the file has that many rows.
  std::optional<uint64_t> node_of(uint64_t file_key, uint32_t index) const;

  // The row index slot of `row`: (file key, position) or none.
  std::optional<std::pair<uint64_t, uint32_t>> lookup(uint64_t row) const;
  // Whether the row index refused a file-table entry that reached past the
  // total rows (a damaged table of contents). Builds the index.
  bool index_refused_entries() const;

 private:
  struct Slot {
    uint64_t key = 0;
    uint32_t index = kEmpty;
    static constexpr uint32_t kEmpty = 0xFFFFFFFF;
  };
  void build_index() const;

  std::vector<uint64_t> bases_;
  uint32_t bucket_count_ = 0;
  std::vector<FileTableEntry> files_;
  std::vector<FileTableEntry> by_key_;
  std::vector<BucketEntry> entries_;
  std::vector<BucketEntry> by_base_;
  mutable std::once_flag index_once_;
  // Set once the index is built: a look-up then takes no call_once, which
  // sets thread-local state at every call.
  mutable std::atomic<bool> index_built_{false};
  mutable std::vector<Slot> index_;
  mutable bool refused_ = false;
};

std::shared_ptr<const BucketMap> build_bucket_map(std::vector<uint64_t> bases, std::vector<FileTableEntry> files,
                                                  uint32_t bucket_count);

// (file key, index within the file) of a row, or none.
std::optional<std::pair<uint64_t, uint32_t>> bucket_map_lookup(const BucketMap& m, uint64_t row);

// The key of the file whose block holds `row`, and the row's offset in it.
std::optional<std::pair<uint64_t, uint64_t>> file_of_row(std::span<const FileTableEntry> files, uint64_t row);

// file_of_row for rows asked for mostly in ascending order: the table entry
// found last answers again while the row lies before the next entry's first
// row; the answers are file_of_row's.
class FileOfRowCursor {
 public:
  explicit FileOfRowCursor(std::span<const FileTableEntry> files) : files_(files) {}
  // The entry of the file whose block holds `row`, or null.
  const FileTableEntry* find(uint64_t row);

 private:
  std::span<const FileTableEntry> files_;
  size_t at_ = 0;  // one past the entry found last; 0 before the first find
};

}  // namespace tembic
