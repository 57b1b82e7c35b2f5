#include "ann/postings.h"

#include <cstring>

#include "base/byte_io.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/utf8.h"

namespace tembic {

std::optional<Postings> read_postings(std::span<const uint8_t> bytes, uint64_t stamp) {
  const uint64_t size = bytes.size();
  if (size < kPostingsHeaderSize || std::memcmp(bytes.data(), "TPST", 4) != 0) return std::nullopt;
  if (*read_le_at<uint32_t>(bytes, 4) != kPostingsVersion) return std::nullopt;
  Postings out;
  out.stamp = *read_le_at<uint64_t>(bytes, 8);
  // A stale file is refused before anything of it is copied.
  if (out.stamp != stamp) return std::nullopt;
  const uint64_t table_len = *read_le_at<uint64_t>(bytes, 16);
  out.doc_count = *read_le_at<uint64_t>(bytes, 24);
  out.avg_doc_len = static_cast<float>(*read_le_at<double>(bytes, 32));
  const uint64_t term_count = *read_le_at<uint64_t>(bytes, 40);
  // Bounds the map's reservation by what the file could hold.
  if (term_count > size / kMinTermEntrySize) return std::nullopt;
  const std::optional<uint64_t> table_end = checked_add(kPostingsHeaderSize, table_len);
  if (!table_end || *table_end > size) return std::nullopt;
  out.doc_lengths.assign(bytes.begin() + kPostingsHeaderSize, bytes.begin() + *table_end);

  ByteReader r(bytes);
  (void)r.seek(*table_end);
  out.terms.reserve(term_count);
  for (uint64_t i = 0; i < term_count; ++i) {
    uint16_t len = 0;
    std::string_view term;
    TermRange range;
    if (!r.u16(len) || !r.text(len, term) || !r.u64(range.first) || !r.u64(range.count)) return std::nullopt;
    if (!is_valid_utf8(term)) return std::nullopt;
    out.terms.insert_or_assign(std::string(term), range);
  }
  out.records.assign(bytes.begin() + r.pos(), bytes.end());
  return out;
}

std::optional<Postings> read_postings_file(const std::string& generation_dir, uint64_t stamp) {
  auto file = MappedFile::open(path_join(generation_dir, "postings.bin"));
  if (!file) return std::nullopt;
  return read_postings(file->bytes(), stamp);
}

std::optional<std::span<const uint8_t>> postings_lookup(const Postings& postings, std::string_view term) {
  auto it = postings.terms.find(term);
  if (it == postings.terms.end()) return std::nullopt;
  const TermRange& range = it->second;
  const std::optional<uint64_t> begin = checked_mul(range.first, kPostingRecordSize);
  const std::optional<uint64_t> end_record = checked_add(range.first, range.count);
  const std::optional<uint64_t> end = end_record ? checked_mul(*end_record, kPostingRecordSize) : std::nullopt;
  if (!begin || !end || *end > postings.records.size()) return std::nullopt;
  return std::span<const uint8_t>(postings.records).subspan(*begin, *end - *begin);
}

PostingRecord posting_record(std::span<const uint8_t> list, uint64_t i) {
  const uint64_t at = i * kPostingRecordSize;
  return {read_le_at<uint32_t>(list, at).value_or(0), read_le_at<uint8_t>(list, at + 4).value_or(0)};
}

}  // namespace tembic
