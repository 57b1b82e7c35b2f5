/*
 * Packs named columns of fixed-width values into one checksummed byte image, and opens, verifies
 * and patches such images. Columns gathered in a `SegmentBuilder` are laid out by `build_segment`
 * as header page, directory, column data and footer page. Opening checks only structure, that is
 * sizes, offsets and lengths; the hashes and the footer magic are compared by `verify_segment`, a
 * separate step. Patching replaces values without changing sizes, then renews the statistics and
 * hashes that depend on them. Lookups go by the hash of a column's name and give views into the
 * segment's bytes.
 */
#include "segment/segment.h"

#include <blake3.h>

#include <cstring>

#include "base/byte_io.h"
#include "base/hex_text.h"
#include "base/mapped_file.h"
#include "base/parallel.h"
#include "base/xxh3.h"

namespace tembic {
namespace {

constexpr char kMagic[8] = {'T', 'S', 'E', 'G', '0', '0', '0', '1'};
constexpr char kFooterMagic[8] = {'T', 'S', 'E', 'G', 'E', 'N', 'D', '1'};
// The 32-byte hash at 4064 ends at 4096, so it closes the first 4 KiB and covers all the bytes
// before it.
constexpr uint64_t kHeaderHashAt = 4064;

// Rounds up to a multiple of 64: 4097 becomes 4160, while 4160 stays as it is. Callers pass values
// far enough below the 64-bit limit for the addition not to wrap.
uint64_t round64(uint64_t v) { return (v + 63) & ~uint64_t{63}; }

void blake3_of(const uint8_t* p, size_t n, uint8_t out[32]) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, p, n);
  blake3_hasher_finalize(&h, out, 32);
}

// Copies bytes instead of storing through a typed pointer, since 8-byte header fields lie at
// offsets such as 36 and 44. Values are written in host byte order, and `get_at` reads them the
// same way. Neither checks bounds.
template <class T>
void put_at(uint8_t* base, uint64_t off, T v) {
  std::memcpy(base + off, &v, sizeof(T));
}

template <class T>
T get_at(const uint8_t* base, uint64_t off) {
  T v;
  std::memcpy(&v, base + off, sizeof(T));
  return v;
}

struct ColumnStats {
  uint64_t checksum = 0, min = 0, max = 0;
};

// The checksum covers the raw bytes, the minimum and maximum the values read as `T`. For u32
// values 7, 2, 9 they are 2 and 9. A column without values keeps 0 for both but still gets the
// checksum of empty input.
template <class T>
ColumnStats stats_of(std::span<const uint8_t> bytes) {
  ColumnStats s;
  s.checksum = XXH3_64bits(bytes.data(), bytes.size());
  size_t n = bytes.size() / sizeof(T);
  if (n == 0) return s;
  T lo = get_at<T>(bytes.data(), 0), hi = lo;
  for (size_t i = 1; i < n; ++i) {
    T v = get_at<T>(bytes.data(), i * sizeof(T));
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  }
  s.min = lo;
  s.max = hi;
  return s;
}

// Every way of opening ends here. The parsed header and directory are copies, so the bytes can be
// moved into the segment after parsing.
Result<Segment, SegmentError> open_over(SharedBytes bytes) {
  auto parsed = parse_segment_footer(bytes.bytes());
  if (!parsed) return fail(std::move(parsed).error());
  Segment s;
  s.backing = std::move(bytes);
  s.header = parsed->header;
  s.dir = std::move(parsed->dir);
  return s;
}

}  // namespace

// What `a` and `b` mean depends on the kind: a row mismatch has the expected count in `a` and the
// actual one in `b`, while a ragged column has its length in `a` and the stride in `b`.
std::string SegmentError::message() const {
  switch (kind) {
    case Kind::TooSmall: return "segment too small: " + std::to_string(a) + " bytes";
    case Kind::BadMagic: return "bad segment magic";
    case Kind::BadFooterMagic: return "bad footer magic";
    case Kind::BadVersion: return "unsupported segment format version " + std::to_string(a);
    case Kind::Corrupt: return std::string("corrupt segment: ") + reason;
    case Kind::HeaderHash: return "header blake3 mismatch (torn write or corruption)";
    case Kind::SegmentHash: return "segment blake3 mismatch (torn write or corruption)";
    case Kind::ColumnHash: return "column 0x" + hex64(a) + " xxh3 mismatch";
    case Kind::Empty: return "cannot build an empty segment (no columns)";
    case Kind::RowMismatch:
      return "column row count mismatch: got " + std::to_string(b) + ", expected " + std::to_string(a);
    case Kind::RaggedColumn:
      return "raw column length " + std::to_string(a) + " is not a multiple of stride " + std::to_string(b);
    case Kind::Io: return io;
  }
  return "segment error";
}

// Unlike `message`, this gives a column id in decimal rather than hexadecimal.
std::string SegmentError::debug() const {
  switch (kind) {
    case Kind::TooSmall: return "TooSmall(" + std::to_string(a) + ")";
    case Kind::BadMagic: return "BadMagic";
    case Kind::BadFooterMagic: return "BadFooterMagic";
    case Kind::BadVersion: return "BadVersion(" + std::to_string(a) + ")";
    case Kind::Corrupt: return std::string("Corrupt(\"") + reason + "\")";
    case Kind::HeaderHash: return "HeaderHash";
    case Kind::SegmentHash: return "SegmentHash";
    case Kind::ColumnHash: return "ColumnHash(" + std::to_string(a) + ")";
    case Kind::Empty: return "Empty";
    case Kind::RowMismatch:
      return "RowMismatch { expected: " + std::to_string(a) + ", got: " + std::to_string(b) + " }";
    case Kind::RaggedColumn:
      return "RaggedColumn { len: " + std::to_string(a) + ", stride: " + std::to_string(b) + " }";
    case Kind::Io: return "Io(" + io + ")";
  }
  return "SegmentError";
}

// The first column fixes the row count for the whole segment, and a column that differs is refused
// with the builder unchanged. `bytes` has to hold `rows * stride` bytes, because opening compares
// that product; the typed helpers below derive both from the same span.
Status<SegmentError> SegmentBuilder::add(std::string_view name, std::span<const uint8_t> bytes, uint64_t rows,
                                         uint32_t stride, uint8_t tag) {
  // Zero is a real row count here: after an empty first column, a column with rows is a mismatch.
  if (row_count && *row_count != rows) return fail(SegmentError::of(SegmentError::Kind::RowMismatch, *row_count, rows));
  if (!row_count) row_count = rows;
  columns.push_back(Column{std::string(name), bytes, stride, tag});
  return Unit{};
}

Status<SegmentError> segment_add_u8_column(SegmentBuilder& b, std::string_view name, std::span<const uint8_t> v) {
  return b.add(name, v, v.size(), 1, 1);
}
namespace {
template <class T>
std::span<const uint8_t> raw_bytes(std::span<const T> v) {
  return {reinterpret_cast<const uint8_t*>(v.data()), v.size_bytes()};
}
}  // namespace

// Stride 4 goes with tag 2; the u8 and u64 helpers use 1 with 1 and 8 with 3.
Status<SegmentError> segment_add_u32_column(SegmentBuilder& b, std::string_view name, std::span<const uint32_t> v) {
  return b.add(name, raw_bytes(v), v.size(), 4, 2);
}
Status<SegmentError> segment_add_u64_column(SegmentBuilder& b, std::string_view name, std::span<const uint64_t> v) {
  return b.add(name, raw_bytes(v), v.size(), 8, 3);
}

Result<std::vector<uint8_t>, SegmentError> build_segment(const SegmentBuilder& b) {
  // Only a builder to which no column was added is empty; columns of zero rows build normally.
  if (!b.row_count) return fail(SegmentError::of(SegmentError::Kind::Empty));
  const size_t n = b.columns.size();
  std::vector<ColumnStats> stats(n);
  // Each task writes only its own element of a vector sized beforehand, so no lock is needed.
  par::parallel_for(size_t{0}, n, [&](size_t i) {
    const auto& c = b.columns[i];
    switch (c.stride) {
      case 1: stats[i] = stats_of<uint8_t>(c.bytes); break;
      case 4: stats[i] = stats_of<uint32_t>(c.bytes); break;
      default: stats[i] = stats_of<uint64_t>(c.bytes); break;
    }
  });
  std::vector<uint64_t> offsets(n);
  uint64_t at = kSegmentPage + kSegmentDirEntrySize * n;
  for (size_t i = 0; i < n; ++i) {
    // A 40-byte column at 4480 ends at 4520, so the next one starts at 4544. The start alignment
    // lets values be read in place later.
    at = round64(at);
    offsets[i] = at;
    at += b.columns[i].bytes.size();
  }
  const uint64_t data_end = round64(at);
  // Zero filling settles the padding and the unused header and directory bytes, so equal input
  // gives equal bytes and equal hashes.
  std::vector<uint8_t> img(data_end + kSegmentPage, 0);
  uint8_t* p = img.data();
  std::memcpy(p, kMagic, 8);
  put_at<uint32_t>(p, 8, 1);
  put_at<uint64_t>(p, 16, *b.row_count);
  put_at<uint64_t>(p, 24, b.reserved);
  put_at<uint32_t>(p, 32, static_cast<uint32_t>(n));
  put_at<uint64_t>(p, 36, kSegmentPage);
  put_at<uint64_t>(p, 44, kSegmentDirEntrySize * n);
  put_at<uint64_t>(p, 52, data_end);
  // Has to follow the last header field, since any later change to the header would break this
  // hash.
  blake3_of(p, kHeaderHashAt, p + kHeaderHashAt);
  for (size_t i = 0; i < n; ++i) {
    const auto& c = b.columns[i];
    uint8_t* e = p + kSegmentPage + kSegmentDirEntrySize * i;
    // The name itself is not stored, only its hash, which `find_segment_column` computes again for
    // a lookup.
    put_at<uint64_t>(e, 0, xxh3_64(c.name));
    e[8] = c.tag;
    e[9] = 0;
    put_at<uint32_t>(e, 12, c.stride);
    put_at<uint64_t>(e, 16, offsets[i]);
    put_at<uint64_t>(e, 24, c.bytes.size());
    put_at<uint64_t>(e, 32, stats[i].checksum);
    put_at<uint64_t>(e, 40, stats[i].min);
    put_at<uint64_t>(e, 48, stats[i].max);
    // An empty column may have a null data pointer, which `memcpy` must not be given even for zero
    // bytes.
    if (!c.bytes.empty()) std::memcpy(p + offsets[i], c.bytes.data(), c.bytes.size());
  }
  std::memcpy(p + data_end, kFooterMagic, 8);
  // Covers everything below the footer, including the header hash and the directory, and so comes
  // last. The footer magic before it lies outside the hashed range.
  blake3_of(p, data_end, p + data_end + 8);
  return img;
}

// Each check makes the next reads possible, so their order matters. No hash is computed here.
Result<ParsedSegment, SegmentError> parse_segment_footer(std::span<const uint8_t> bytes) {
  const uint64_t len = bytes.size();
  // A header page and a footer page of 4096 bytes each are the least a segment can have, so 8192
  // is the smallest size accepted.
  if (len <= 8191) return fail(SegmentError::too_small(len));
  const uint8_t* p = bytes.data();
  if (std::memcmp(p, kMagic, 8) != 0) return fail(SegmentError::of(SegmentError::Kind::BadMagic));
  uint32_t version = get_at<uint32_t>(p, 8);
  if (version != 1) return fail(SegmentError::of(SegmentError::Kind::BadVersion, version));
  ParsedSegment out;
  SegmentHeader& h = out.header;
  h.row_count = get_at<uint64_t>(p, 16);
  h.reserved = get_at<uint64_t>(p, 24);
  h.column_count = get_at<uint32_t>(p, 32);
  h.dir_offset = get_at<uint64_t>(p, 36);
  h.dir_len = get_at<uint64_t>(p, 44);
  h.data_end = get_at<uint64_t>(p, 52);
  // Without this the sum in the next line could wrap to a small number and pass. Bytes after the
  // footer page are allowed here.
  if (h.data_end > UINT64_MAX - 4096) return fail(SegmentError::corrupt("footer offset overflow"));
  if (len < h.data_end + 4096) return fail(SegmentError::corrupt("footer past end"));
  auto dir_end = checked_add(h.dir_offset, h.dir_len);
  if (!dir_end) return fail(SegmentError::corrupt("dir offset overflow"));
  if (h.data_end < *dir_end || h.dir_offset < kSegmentPage) return fail(SegmentError::corrupt("directory out of bounds"));
  // Widened to 64 bits so the product cannot wrap. It also ties the column count to bytes that are
  // present, which bounds the reservation below.
  if (h.dir_len != kSegmentDirEntrySize * uint64_t{h.column_count})
    return fail(SegmentError::corrupt("directory length mismatch"));
  // The directory lies below D, and D + 4096 <= len, so every entry is in the bytes.
  out.dir.reserve(h.column_count);
  for (uint32_t i = 0; i < h.column_count; ++i) {
    const uint8_t* e = p + h.dir_offset + kSegmentDirEntrySize * i;
    SegmentDirEntry d;
    d.id = get_at<uint64_t>(e, 0);
    d.tag = e[8];
    d.reserved = e[9];
    d.stride = get_at<uint32_t>(e, 12);
    d.data_offset = get_at<uint64_t>(e, 16);
    d.data_len = get_at<uint64_t>(e, 24);
    d.checksum = get_at<uint64_t>(e, 32);
    d.min = get_at<uint64_t>(e, 40);
    d.max = get_at<uint64_t>(e, 48);
    auto end = checked_add(d.data_offset, d.data_len);
    if (!end) return fail(SegmentError::corrupt("column extent overflow"));
    // `verify_segment` and `segment_column` use these extents without checking them again.
    if (d.data_offset < kSegmentPage || *end > h.data_end) return fail(SegmentError::corrupt("column data out of bounds"));
    // With 10 rows, a stride of 4 requires exactly 40 bytes. A stride of 0 states no width, so its
    // length is not compared with the row count.
    if (d.stride != 0) {
      auto want = checked_mul(h.row_count, d.stride);
      if (!want || *want != d.data_len) return fail(SegmentError::corrupt("column data_len != stride*rows"));
    }
    out.dir.push_back(d);
  }
  return out;
}

Result<Segment, SegmentError> map_segment_file(const std::string& path) {
  auto m = MappedFile::open(path);
  if (!m) return fail(SegmentError::io_error(m.error().message));
  return open_over(SharedBytes::mapped(std::move(*m)));
}

Result<Segment, SegmentError> read_segment_directory(std::vector<uint8_t> bytes) {
  return open_over(SharedBytes::owned(std::move(bytes)));
}

Result<Segment, SegmentError> open_segment_bytes(SharedBytes bytes) { return open_over(std::move(bytes)); }

// Compares from the outside in: footer magic, header hash, whole-segment hash, then each column.
// Opening has already ensured that the footer page lies within the bytes.
Status<SegmentError> verify_segment(const Segment& s) {
  const uint8_t* p = s.backing.data();
  const uint64_t d = s.header.data_end;
  if (std::memcmp(p + d, kFooterMagic, 8) != 0) return fail(SegmentError::of(SegmentError::Kind::BadFooterMagic));
  uint8_t h[32];
  blake3_of(p, kHeaderHashAt, h);
  if (std::memcmp(h, p + kHeaderHashAt, 32) != 0) return fail(SegmentError::of(SegmentError::Kind::HeaderHash));
  blake3_of(p, d, h);
  if (std::memcmp(h, p + d + 8, 32) != 0) return fail(SegmentError::of(SegmentError::Kind::SegmentHash));
  // The segment hash has matched by now and covers both directory and data, so a mismatch here
  // means the stored checksum did not fit its column when that hash was made.
  for (const auto& e : s.dir)
    if (XXH3_64bits(p + e.data_offset, e.data_len) != e.checksum)
      return fail(SegmentError::of(SegmentError::Kind::ColumnHash, e.id));
  return Unit{};
}

// Stricter than opening, which takes any column offset within bounds. Repeating the builder's
// offset calculation shows that the columns follow each other without overlap and that nothing
// comes after the footer page.
bool segment_has_builder_layout(const Segment& s) {
  const SegmentHeader& h = s.header;
  if (h.dir_offset != kSegmentPage || h.column_count != s.dir.size()) return false;
  uint64_t at = kSegmentPage + kSegmentDirEntrySize * s.dir.size();
  for (const SegmentDirEntry& e : s.dir) {
    at = round64(at);
    // Opening checked data_len == stride * rows and the extent below D.
    if (e.data_offset != at || e.stride == 0 || e.reserved != 0) return false;
    at += e.data_len;
  }
  return h.data_end == round64(at) && s.backing.size() == h.data_end + kSegmentPage;
}

namespace {

// The column statistics of bytes [from, from + len) of an image whose pieces
// there each hold whole values.
template <class T>
std::optional<ColumnStats> stats_of_pieces(const PatchedBytes& image, uint64_t from, uint64_t len) {
  ColumnStats s;
  Xxh3Stream checksum;
  // `first` makes the first value replace the zero in `lo` and `hi`; otherwise the minimum could
  // never rise above 0. For an empty column both stay 0, as in `stats_of`.
  bool whole = true, first = true;
  T lo{}, hi{};
  image.for_each_piece(from, from + len, [&](std::span<const uint8_t> piece) {
    checksum.bytes(piece.data(), piece.size());
    // A remainder means a value is split between two pieces, so the minimum and maximum cannot be
    // trusted and no statistics are returned.
    if (piece.size() % sizeof(T) != 0) whole = false;
    for (size_t i = 0; i + sizeof(T) <= piece.size(); i += sizeof(T)) {
      const T v = get_at<T>(piece.data(), i);
      lo = first || v < lo ? v : lo;
      hi = first || v > hi ? v : hi;
      first = false;
    }
  });
  s.checksum = checksum.digest();
  if (!whole) return std::nullopt;
  s.min = lo;
  s.max = hi;
  return s;
}

}  // namespace

// Works in a fixed order: column values first, then the directory statistics computed from them,
// then the footer hash over both. `s` keeps its old header and directory, and any error discards
// the whole patch.
Result<PatchedBytes, SegmentError> patch_segment_columns(const Segment& s,
                                                         std::span<const SegmentColumnPatch> patches) {
  // This also guarantees a nonzero stride, which the remainder and division below depend on.
  if (!segment_has_builder_layout(s)) return fail(SegmentError::corrupt("not in the builder's layout"));
  PatchedBytes out(s.backing.bytes());
  std::vector<bool> changed(s.dir.size(), false);
  for (const SegmentColumnPatch& p : patches) {
    if (p.column >= s.dir.size()) return fail(SegmentError::corrupt("patched column out of range"));
    const SegmentDirEntry& e = s.dir[p.column];
    if (p.values.size() % e.stride != 0)
      return fail(SegmentError::of(SegmentError::Kind::RaggedColumn, p.values.size(), e.stride));
    const uint64_t rows = p.values.size() / e.stride;
    // Comparing with the rows left avoids a sum that could wrap. In a column of 100 rows with
    // `first_row` 98, two rows fit and three do not.
    if (p.first_row > s.row_count() || rows > s.row_count() - p.first_row)
      return fail(SegmentError::corrupt("patched rows out of range"));
    auto values = out.edit(e.data_offset + p.first_row * e.stride, p.values.size());
    if (!values) return fail(SegmentError::corrupt("overlapping column patches"));
    if (!p.values.empty()) std::memcpy(values->data(), p.values.data(), p.values.size());
    changed[p.column] = true;
  }
  auto dir = out.edit(kSegmentPage, kSegmentDirEntrySize * s.dir.size());
  if (!dir) return fail(SegmentError::corrupt("directory out of bounds"));
  for (size_t i = 0; i < s.dir.size(); ++i) {
    // Columns without a patch keep their entries, so their data need not be read for statistics.
    if (!changed[i]) continue;
    const SegmentDirEntry& e = s.dir[i];
    std::optional<ColumnStats> stats;
    // Here an unexpected stride is an error, whereas `build_segment` reads any stride other than 1
    // and 4 as 8-byte values.
    switch (e.stride) {
      case 1: stats = stats_of_pieces<uint8_t>(out, e.data_offset, e.data_len); break;
      case 4: stats = stats_of_pieces<uint32_t>(out, e.data_offset, e.data_len); break;
      case 8: stats = stats_of_pieces<uint64_t>(out, e.data_offset, e.data_len); break;
      default: return fail(SegmentError::corrupt("patched column of an unknown width"));
    }
    if (!stats) return fail(SegmentError::corrupt("patched column of an unknown width"));
    uint8_t* entry = dir->data() + kSegmentDirEntrySize * i;
    // Only bytes 32 to 55 of the entry change. A patch keeps the offset, length and row count, so
    // the rest of the entry and the header with its hash remain valid.
    put_at<uint64_t>(entry, 32, stats->checksum);
    put_at<uint64_t>(entry, 40, stats->min);
    put_at<uint64_t>(entry, 48, stats->max);
  }
  const uint64_t d = s.header.data_end;
  blake3_hasher h;
  blake3_hasher_init(&h);
  // Reads the patched image, so it has to come after the last directory edit. The result goes 8
  // bytes into the footer, behind the magic and outside the hashed range.
  out.for_each_piece(0, d, [&](std::span<const uint8_t> piece) { blake3_hasher_update(&h, piece.data(), piece.size()); });
  auto footer_hash = out.edit(d + 8, 32);
  if (!footer_hash) return fail(SegmentError::corrupt("footer past end"));
  blake3_hasher_finalize(&h, footer_hash->data(), 32);
  return out;
}

// Scans in directory order, so if two columns share an id the first one is found.
std::optional<size_t> find_segment_column_id(const Segment& s, uint64_t id) {
  for (size_t i = 0; i < s.dir.size(); ++i)
    if (s.dir[i].id == id) return i;
  return std::nullopt;
}

std::optional<size_t> find_segment_column(const Segment& s, std::string_view name) {
  return find_segment_column_id(s, xxh3_64(name));
}

// The view points into the segment's backing bytes and must not outlive them. An index past the
// directory gives none.
std::optional<SegmentColumnView> segment_column(const Segment& s, size_t index) {
  if (index >= s.dir.size()) return std::nullopt;
  const auto& e = s.dir[index];
  return SegmentColumnView{s.backing.bytes().subspan(e.data_offset, e.data_len), e, s.header.row_count};
}

namespace {
// Gives the values in place, without copying, when width, alignment and length all fit, and none
// otherwise. The column's tag is not consulted, only its stride.
template <class T>
std::optional<std::span<const T>> as_slice(const SegmentColumnView& v) {
  if (v.entry.stride != sizeof(T)) return std::nullopt;
  // The builder aligns column offsets to 64, but opening accepts others, so the actual address is
  // tested before the cast.
  if (reinterpret_cast<uintptr_t>(v.data.data()) % alignof(T) != 0) return std::nullopt;
  // Dividing the length avoids multiplying a large row count: 40 bytes of u32 values allow up to
  // 10 rows.
  if (v.rows > v.data.size() / sizeof(T)) return std::nullopt;
  return std::span<const T>(reinterpret_cast<const T*>(v.data.data()), static_cast<size_t>(v.rows));
}
}  // namespace


std::optional<std::span<const uint8_t>> column_as_u8_slice(const SegmentColumnView& v) { return as_slice<uint8_t>(v); }
std::optional<std::span<const uint32_t>> column_as_u32_slice(const SegmentColumnView& v) { return as_slice<uint32_t>(v); }
std::optional<std::span<const uint64_t>> column_as_u64_slice(const SegmentColumnView& v) { return as_slice<uint64_t>(v); }

}  // namespace tembic
