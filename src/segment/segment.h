// Column segment files ("TSEG0001"): an immutable file of named fixed-width
// columns that all have the same number of rows. Layout: a 4096-byte header
// page (with a BLAKE3 of itself), a directory of 64-byte entries at 4096,
// the column data at 64-byte boundaries, and a 4096-byte footer page at the
// data end D ("TSEGEND1" and a BLAKE3 of bytes 0 to D - 1).
//
// `SegmentBuilder` makes a whole image in memory; `map_segment_file` and
// `read_segment_directory` open one, checking every offset and length of the
// header and directory against the bytes before anything is read through
// them. Columns are found by the XXH3-64 of their name.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/patched_bytes.h"
#include "base/result.h"
#include "segment/shared_bytes.h"

namespace tembic {

inline constexpr uint64_t kSegmentPage = 4096;
inline constexpr uint64_t kSegmentDirEntrySize = 64;

struct SegmentError {
  enum class Kind : uint8_t {
    TooSmall,
    BadMagic,
    BadFooterMagic,
    BadVersion,
    Corrupt,
    HeaderHash,
    SegmentHash,
    ColumnHash,
    Empty,
    RowMismatch,
    RaggedColumn,
    Io,
  };
  Kind kind = Kind::Corrupt;
  uint64_t a = 0;          // TooSmall: length; BadVersion: version; ColumnHash: id;
                           // RowMismatch: expected; RaggedColumn: len
  uint64_t b = 0;          // RowMismatch: got; RaggedColumn: stride
  const char* reason = "";  // Corrupt
  std::string io;          // Io: the operating system's message

  static SegmentError of(Kind k, uint64_t a = 0, uint64_t b = 0) {
    SegmentError e;
    e.kind = k;
    e.a = a;
    e.b = b;
    return e;
  }
  static SegmentError too_small(uint64_t len) { return of(Kind::TooSmall, len); }
  static SegmentError corrupt(const char* why) {
    SegmentError e = of(Kind::Corrupt);
    e.reason = why;
    return e;
  }
  static SegmentError io_error(std::string msg) {
    SegmentError e = of(Kind::Io);
    e.io = std::move(msg);
    return e;
  }

  // The display text ("segment too small: 8191 bytes", "corrupt segment: ...").
  std::string message() const;
  // The variant name with its payload ("TooSmall(8191)", "RowMismatch { expected: 4, got: 5 }").
  std::string debug() const;
};

struct SegmentDirEntry {
  uint64_t id = 0;
  uint64_t data_offset = 0;
  uint64_t data_len = 0;
  uint64_t checksum = 0;
  uint64_t min = 0;
  uint64_t max = 0;
  uint32_t stride = 0;
  uint8_t tag = 0;  // 1 u8, 2 u32, 3 u64
  uint8_t reserved = 0;
};

struct SegmentHeader {
  uint64_t row_count = 0;
  uint64_t reserved = 0;
  uint64_t dir_offset = 0;
  uint64_t dir_len = 0;
  uint64_t data_end = 0;
  uint32_t column_count = 0;
};

struct ParsedSegment {
  SegmentHeader header;
  std::vector<SegmentDirEntry> dir;
};

// An opened segment; read-only, shareable between threads. Views borrow it.
struct Segment {
  SharedBytes backing;
  SegmentHeader header;
  std::vector<SegmentDirEntry> dir;

  uint64_t row_count() const { return header.row_count; }
};

struct SegmentColumnView {
  std::span<const uint8_t> data;
  SegmentDirEntry entry;
  uint64_t rows = 0;
};

// Builds one image. Borrows the callers' column arrays until build_segment.
class SegmentBuilder {
 public:
  struct Column {
    std::string name;
    std::span<const uint8_t> bytes;
    uint32_t stride = 0;
    uint8_t tag = 0;
  };
  std::optional<uint64_t> row_count;
  std::vector<Column> columns;
  uint64_t reserved = 0;

  Status<SegmentError> add(std::string_view name, std::span<const uint8_t> bytes, uint64_t rows, uint32_t stride,
                           uint8_t tag);
};

Status<SegmentError> segment_add_u8_column(SegmentBuilder& b, std::string_view name, std::span<const uint8_t> values);
Status<SegmentError> segment_add_u32_column(SegmentBuilder& b, std::string_view name, std::span<const uint32_t> values);
Status<SegmentError> segment_add_u64_column(SegmentBuilder& b, std::string_view name, std::span<const uint64_t> values);

// The complete file image, or Empty when no column was added.
Result<std::vector<uint8_t>, SegmentError> build_segment(const SegmentBuilder& b);

// The checks and parse shared by both openers; reads only header and directory.
Result<ParsedSegment, SegmentError> parse_segment_footer(std::span<const uint8_t> bytes);

Result<Segment, SegmentError> map_segment_file(const std::string& path);
Result<Segment, SegmentError> read_segment_directory(std::vector<uint8_t> bytes);
// Opens a segment over bytes that are already shared (a slice of a larger file).
Result<Segment, SegmentError> open_segment_bytes(SharedBytes bytes);

// Checks what opening does not: the footer magic, both BLAKE3 hashes and every
// column checksum.
Status<SegmentError> verify_segment(const Segment& s);

// Whether `s` is laid out as build_segment lays out its columns: the
// directory right after the header page, each column's data at the next
// 64-byte boundary after the one before (in directory order) with a stride
// and no reserved byte, and the data end and file length that follow.
bool segment_has_builder_layout(const Segment& s);

// New values of rows [first_row, first_row + values / stride) of one column
// (by directory index), as stored: stride bytes a row, little-endian.
struct SegmentColumnPatch {
  size_t column = 0;
  uint64_t first_row = 0;
  std::span<const uint8_t> values;
};

// The image of a segment in the builder's layout with the rows of
// `patches` (none overlapping) replaced: each changed column's checksum,
// minimum and maximum and the footer's hash of the data are computed anew;
// every other byte is the segment's own. The image borrows the segment's
// bytes. Corrupt for a segment in another layout, a column or row range
// outside it, values that are no whole number of rows, or overlapping
// patches.
Result<PatchedBytes, SegmentError> patch_segment_columns(const Segment& s,
                                                         std::span<const SegmentColumnPatch> patches);

std::optional<size_t> find_segment_column(const Segment& s, std::string_view name);
std::optional<size_t> find_segment_column_id(const Segment& s, uint64_t id);
std::optional<SegmentColumnView> segment_column(const Segment& s, size_t index);

// Typed reads; none when the row is not below the row count, or when the
// column's stride is not the width read or its data is too short (a damaged
// file: the caller reports the column as corrupt).
// Inline: node reads run them on every query's hot path.
template <class T>
inline std::optional<T> segment_read(const SegmentColumnView& v, uint64_t row) {
  if (row >= v.rows || v.entry.stride != sizeof(T)) return std::nullopt;
  const uint64_t at = row * sizeof(T);
  if (at > v.data.size() || v.data.size() - at < sizeof(T)) return std::nullopt;
  T out;
  std::memcpy(&out, v.data.data() + at, sizeof(T));
  return out;
}
inline std::optional<uint8_t> segment_read_u8(const SegmentColumnView& v, uint64_t row) { return segment_read<uint8_t>(v, row); }
inline std::optional<uint32_t> segment_read_u32(const SegmentColumnView& v, uint64_t row) { return segment_read<uint32_t>(v, row); }
inline std::optional<uint64_t> segment_read_u64(const SegmentColumnView& v, uint64_t row) { return segment_read<uint64_t>(v, row); }

// The column's data as row-count values; none when misaligned, of another
// stride, or shorter than row count values.
std::optional<std::span<const uint8_t>> column_as_u8_slice(const SegmentColumnView& v);
std::optional<std::span<const uint32_t>> column_as_u32_slice(const SegmentColumnView& v);
std::optional<std::span<const uint64_t>> column_as_u64_slice(const SegmentColumnView& v);

}  // namespace tembic
