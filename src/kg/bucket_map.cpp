/*
 * Translates between a file's own row indexes and the global rows that all files share. The
 * constructor keeps the file table in its given order and adds a copy sorted by key, which serves
 * the searches from file key to global row. The way back, through lookup, reads an index with one
 * slot per row that the first caller builds and later callers share. The free functions and
 * FileOfRowCursor answer the same question by binary search without that index, and need entries
 * sorted by first row.
 */
#include "kg/bucket_map.h"

#include <algorithm>

namespace tembic {

BucketMap::BucketMap(std::vector<uint64_t> bases, std::vector<FileTableEntry> files, uint32_t bucket_count)
    : bases_(std::move(bases)), bucket_count_(bucket_count), files_(std::move(files)) {
  by_key_ = files_;
  auto by_key = [](const FileTableEntry& a, const FileTableEntry& b) { return a.key < b.key; };
  // Being stable, the sort leaves files with equal keys in their given order, so find_file returns
  // the first of them.
  std::stable_sort(by_key_.begin(), by_key_.end(), by_key);
  // A bucket runs from its base to the next one, so the last base only closes a bucket. Bases 0,
  // 100 and 250 give two: 100 rows from 0 and 150 rows from 100.
  for (uint32_t b = 0; b < bucket_count_ && b + 1 < bases_.size(); ++b)
    entries_.push_back(BucketEntry{bases_[b], bases_[b + 1] - bases_[b], b});
  by_base_ = entries_;
  std::stable_sort(by_base_.begin(), by_base_.end(), [](const BucketEntry& a, const BucketEntry& b) { return a.base < b.base; });
}

const FileTableEntry* BucketMap::find_file(uint64_t file_key) const {
  auto it = std::lower_bound(by_key_.begin(), by_key_.end(), file_key,
                             [](const FileTableEntry& e, uint64_t k) { return e.key < k; });
  return it != by_key_.end() && it->key == file_key ? &*it : nullptr;
}

std::optional<uint64_t> BucketMap::node_of(uint64_t file_key, uint32_t index) const {
  const FileTableEntry* f = find_file(file_key);
  // The bound keeps an index from reaching into the next file: with first row 100 and 40 rows,
  // index 39 gives 139 and index 40 gives none.
  if (f == nullptr || index >= f->rows) return std::nullopt;
  return f->first_row + index;
}

void BucketMap::build_index() const {
  // This acquire load pairs with the release store at the end of the build, so a thread that reads
  // true also sees the filled index and skips call_once.
  if (index_built_.load(std::memory_order_acquire)) return;
  std::call_once(index_once_, [this] {
    const uint64_t total = total_rows();
    index_.assign(total, Slot{});
    for (const FileTableEntry& f : files_) {
      // The comparison subtracts because first_row + rows could overflow, and the first test keeps
      // the subtraction from wrapping. With 100 rows in total, an entry at 90 with 20 rows is
      // refused, since 20 > 10.
      if (f.first_row > total || f.rows > total - f.first_row) {
        refused_ = true;  // a damaged table of contents; never written outside the index
        continue;
      }
      for (uint32_t i = 0; i < f.rows; ++i) index_[f.first_row + i] = Slot{f.key, i};
    }
    index_built_.store(true, std::memory_order_release);
  });
}

std::optional<std::pair<uint64_t, uint32_t>> BucketMap::lookup(uint64_t row) const {
  build_index();
  if (row >= index_.size() || index_[row].index == Slot::kEmpty) return std::nullopt;
  return std::pair{index_[row].key, index_[row].index};
}

bool BucketMap::index_refused_entries() const {
  // The flag is only set during the build, so the build has to run before it is read.
  build_index();
  return refused_;
}

std::shared_ptr<const BucketMap> build_bucket_map(std::vector<uint64_t> bases, std::vector<FileTableEntry> files,
                                                  uint32_t bucket_count) {
  return std::make_shared<const BucketMap>(std::move(bases), std::move(files), bucket_count);
}

std::optional<std::pair<uint64_t, uint32_t>> bucket_map_lookup(const BucketMap& m, uint64_t row) { return m.lookup(row); }

namespace {

// One past the last entry whose first row is at most `row`.
size_t entries_from_row(std::span<const FileTableEntry> files, uint64_t row) {
  auto it = std::upper_bound(files.begin(), files.end(), row,
                             [](uint64_t r, const FileTableEntry& e) { return r < e.first_row; });
  return static_cast<size_t>(it - files.begin());
}

const FileTableEntry* holder(std::span<const FileTableEntry> files, size_t after, uint64_t row) {
  if (after == 0) return nullptr;
  const FileTableEntry& e = files[after - 1];
  // The caller's search ensures e.first_row <= row, so the subtraction cannot wrap. Rows in a gap
  // give null: if a file holds rows 0 to 9 and the next starts at 20, row 15 fails because 15 is
  // not below 10.
  return row - e.first_row < e.rows ? &e : nullptr;
}

}  // namespace

std::optional<std::pair<uint64_t, uint64_t>> file_of_row(std::span<const FileTableEntry> files, uint64_t row) {
  const FileTableEntry* e = holder(files, entries_from_row(files, row), row);
  if (!e) return std::nullopt;
  return std::pair{e->key, row - e->first_row};
}

const FileTableEntry* FileOfRowCursor::find(uint64_t row) {
  // The last search result is reused while `row` stays at or after that entry's first row and
  // before the next entry's. Runs of rows in one file therefore need no search, and a jump either
  // way falls back to one, so rows may come in any order.
  const bool same = at_ > 0 && files_[at_ - 1].first_row <= row && (at_ == files_.size() || row < files_[at_].first_row);
  if (!same) at_ = entries_from_row(files_, row);
  return holder(files_, at_, row);
}

}  // namespace tembic
