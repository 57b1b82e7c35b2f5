/*
 * Reads, peeks at and writes the little-endian vector index, plus its separate 8-byte stamp.
 * Opening maps the file, checks the fixed header, views the ids, then branches on the tier: the
 * graph tier gets views of the mapping, the other two get owned copies of rows and sketches. No
 * section position is stored, so each is computed from the header's counts, and reader and writer
 * must agree on section order and element sizes. Offset arithmetic is overflow-checked because
 * those counts come from the file.
 */
#include "ann/index.h"

#include <cstring>
#include <limits>

#include "base/buffered_reader.h"
#include "base/buffered_writer.h"
#include "base/byte_io.h"
#include "base/safe_fs.h"

namespace tembic {
namespace {

// 8n + 8, 16n, ... for section offsets and lengths; nothing on overflow,
// which the view's bounds check reports as out of bounds.
std::optional<uint64_t> linear(uint64_t base, uint64_t factor, uint64_t n) {
  // The multiplication is checked before the addition, as either can overflow; linear(56, 16, 3)
  // gives 56 + 48 = 104.
  const std::optional<uint64_t> product = checked_mul(factor, n);
  return product ? checked_add(base, *product) : std::nullopt;
}

// A view at an offset and length computed from the header; an overflow in
// either fails as the bounds check does.
template <class Make>
auto section(Make make, const SharedMapping& m, std::optional<uint64_t> offset, std::optional<uint64_t> length)
    -> decltype(make(m, 0, 0)) {
  if (!offset || !length) return fail_msg(kColumnOutOfBounds);
  return make(m, *offset, *length);
}

// Copies `count` elements of T at `offset` into an owned, zero-initialised
// vector; the caller has checked that they lie inside `bytes`.
template <class T>
std::vector<T> copy_elements(std::span<const uint8_t> bytes, uint64_t offset, uint64_t count) {
  std::vector<T> out(count);
  // Copying bytes avoids reading a T at a misaligned address: with one row of 3 components, the
  // sketches start at 56 + 12 = 68, not a multiple of 8. A zero count skips memcpy, since an empty
  // vector's data() may be null.
  if (count) std::memcpy(out.data(), bytes.data() + offset, count * sizeof(T));
  return out;
}

// Each base is the sum of the sections before it. With n = 3, 5 edges and dim 20 (stride 32): ids
// 48 to 72, offsets to 104, scales to 116, norms to 128, neighbours to 148, codes to 244.
// `out.graph` is assigned last, so a failure leaves it unset.
Status<> decode_vamana(const SharedMapping& m, uint64_t n, uint64_t dim, uint64_t edges, uint32_t entry_point,
                       AnnIndex& out) {
  VamanaSections g;
  g.stride = ann_stride(dim);
  auto offsets = section(u64_column_section, m, linear(48, 8, n), linear(8, 8, n));
  if (!offsets) return fail(std::move(offsets).error());
  auto scales = section(u32_column_section, m, linear(56, 16, n), checked_mul(4, n));
  if (!scales) return fail(std::move(scales).error());
  auto norms = section(u32_column_section, m, linear(56, 20, n), checked_mul(4, n));
  if (!norms) return fail(std::move(norms).error());
  const std::optional<uint64_t> neighbours_at = linear(56, 24, n);
  auto neighbours = section(u32_column_section, m, neighbours_at, checked_mul(4, edges));
  if (!neighbours) return fail(std::move(neighbours).error());
  // `neighbours_at` holds a value here, because section() fails on an empty offset and that
  // failure has already returned.
  const std::optional<uint64_t> codes_at = linear(*neighbours_at, 4, edges);
  auto codes = section(byte_column_section, m, codes_at, checked_mul(n, g.stride));
  if (!codes) return fail(std::move(codes).error());
  // The graph's own header fields agree with its sections: the walk starts
  // at a row, and the offsets span exactly the E neighbour entries.
  if (n > 0 && entry_point >= n) return fail_msg(kAnnEntryOutsideRows);
  // The offsets view has n + 1 entries, so index n exists even for no rows; then the single entry
  // must be 0 and so must the edge count.
  if ((*offsets)[0] != 0 || (*offsets)[n] != edges) return fail_msg(kAnnEdgeCountDisagrees);
  g.offsets = std::move(*offsets);
  g.scales = std::move(*scales);
  g.norms = std::move(*norms);
  g.neighbours = std::move(*neighbours);
  g.codes = std::move(*codes);
  out.graph = std::move(g);
  return Unit{};
}

// Call only after the ids view has succeeded, or 48 + 8n could wrap. For n = 2, dim 3 and one
// sketch word, rows span 64 to 88 and sketches 88 to 104.
Status<> decode_rows(std::span<const uint8_t> bytes, uint64_t n, uint64_t dim, uint64_t words, AnnIndex& out) {
  const uint64_t rows_at = 48 + 8 * n;  // inside the file: the ids view fits
  const std::optional<uint64_t> row_elements = checked_mul(n, dim);
  const std::optional<uint64_t> rows_end = row_elements ? linear(rows_at, 4, *row_elements) : std::nullopt;
  if (!rows_end || *rows_end > bytes.size()) return fail_msg(kTruncatedAnnIndex);
  // The end check comes before this allocation, so a huge count in the header can't request more
  // memory than the file has bytes.
  out.rows = copy_elements<float>(bytes, rows_at, *row_elements);
  const std::optional<uint64_t> sketch_words = checked_mul(n, words);
  const std::optional<uint64_t> sketches_end = sketch_words ? linear(*rows_end, 8, *sketch_words) : std::nullopt;
  if (!sketches_end || *sketches_end > bytes.size()) return fail_msg(kTruncatedAnnIndex);
  out.sketches = copy_elements<uint64_t>(bytes, *rows_end, *sketch_words);
  return Unit{};
}

}  // namespace

Result<AnnIndex> open_ann_index(const std::string& path) {
  return open_ann_index(path, std::numeric_limits<uint64_t>::max());
}

// Length is checked in stages, each just before the fields it covers are read, so a 10-byte file
// with a wrong magic reports the magic and not truncation.
Result<AnnIndex> open_ann_index(const std::string& path, uint64_t max_rows) {
  auto file = MappedFile::open(path);
  if (!file) return fail(std::move(file).error());
  const SharedMapping mapping = std::make_shared<const MappedFile>(std::move(*file));
  const std::span<const uint8_t> bytes = mapping->bytes();
  const uint64_t length = bytes.size();

  if (length < 4) return fail_msg(kTruncatedAnnIndex);
  if (*read_le_at<uint32_t>(bytes, 0) != kAnnMagic) return fail_msg(kBadAnnIndexMagic);
  if (length < 20) return fail_msg(kTruncatedAnnIndex);
  const uint32_t tier = *read_le_at<uint32_t>(bytes, 16);
  if (tier >= 3) return fail_msg("bad ann config tag " + std::to_string(tier));
  if (length < kAnnHeaderSize) return fail_msg(kTruncatedAnnIndex);

  AnnIndex index;
  // The cast relies on the tier check above, which leaves only 0, 1 and 2.
  index.tier = static_cast<AnnTier>(tier);
  index.dim = *read_le_at<uint32_t>(bytes, 4);
  const uint64_t n = *read_le_at<uint64_t>(bytes, 8);
  const uint32_t sketch_words = *read_le_at<uint32_t>(bytes, 20);
  index.entry_point = *read_le_at<uint32_t>(bytes, 24);
  const uint64_t edges = *read_le_at<uint64_t>(bytes, 32);
  index.stamp = *read_le_at<uint64_t>(bytes, 40);
  // Refused before any section is viewed or copied.
  if (n > max_rows) return fail_msg(kAnnRowsPastNodes);

  auto ids = section(u64_column_section, mapping, kAnnHeaderSize, checked_mul(8, n));
  if (!ids) return fail(std::move(ids).error());
  index.ids = std::move(*ids);

  if (index.tier == AnnTier::Vamana) {
    if (auto made = decode_vamana(mapping, n, index.dim, edges, index.entry_point, index); !made)
      return fail(std::move(made).error());
  } else {
    // Set for these tiers only; a graph index keeps 0 whatever its header says.
    index.sketch_words = sketch_words;
    if (auto made = decode_rows(bytes, n, index.dim, sketch_words, index); !made) return fail(std::move(made).error());
  }
  return index;
}

std::optional<std::pair<uint64_t, uint64_t>> peek_ann_header(const std::string& path) {
  // A special file (a pipe could block the open) is never opened.
  if (!regular_file_size(path)) return std::nullopt;
  auto reader = BufferedFileReader::open(path, kAnnHeaderSize);
  if (!reader) return std::nullopt;
  uint8_t header[kAnnHeaderSize];
  if (!reader->read_exact(header, kAnnHeaderSize)) return std::nullopt;
  const std::span<const uint8_t> bytes(header);
  if (*read_le_at<uint32_t>(bytes, 0) != kAnnMagic) return std::nullopt;
  return std::pair<uint64_t, uint64_t>{*read_le_at<uint32_t>(bytes, 4), *read_le_at<uint64_t>(bytes, 40)};
}

// The spans must already agree in length with `ids` and the stride; nothing here checks them.
// Without rows the tier becomes Exact, because a graph section would still need one offsets entry,
// while Exact needs no bytes after the header.
Status<> write_vamana_ann(const VamanaContent& index, uint64_t stamp, BufferedFileWriter& out) {
  const uint64_t n = index.ids.size();
  // The order of these calls fixes the field positions the readers use: tier at 16, entry point at
  // 24, edge count at 32, stamp at 40, 48 bytes in total.
  ByteWriter head;
  head.u32(kAnnMagic);
  head.u32(index.dim);
  head.u64(n);
  head.u32(static_cast<uint32_t>(n == 0 ? AnnTier::Exact : AnnTier::Vamana));
  head.u32(0);  // sketch words
  head.u32(index.entry_point);
  head.u32(0);  // reserved
  head.u64(n == 0 ? 0 : index.neighbours.size());
  head.u64(stamp);
  if (auto s = out.write(head.buffer()); !s) return s;
  if (n == 0) return Unit{};  // tier Exact of no rows: its sections are empty

  // Elements go out exactly as they lie in memory, so the file layout needs a little-endian host.
  // sizeof does not evaluate v[0], so an empty span is fine.
  auto as_bytes = [](const auto& v) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(v[0]));
  };
  // Sections are paired by element type, as one braced list needs a single pointer type; the pairs
  // still follow file order.
  for (const auto* section : {&index.ids, &index.offsets})
    if (auto s = out.write(as_bytes(*section)); !s) return s;
  for (const auto* section : {&index.scales, &index.norms})
    if (auto s = out.write(as_bytes(*section)); !s) return s;
  if (auto s = out.write(as_bytes(index.neighbours)); !s) return s;
  return out.write(as_bytes(index.codes));
}

std::vector<uint8_t> encode_ann_stamp(uint64_t stamp) {
  ByteWriter w;
  w.u64(stamp);
  return w.take();
}

std::optional<uint64_t> read_ann_stamp(const std::string& path) {
  auto bytes = read_file_no_follow(path, kAnnStampSize);
  if (!bytes || bytes->size() != kAnnStampSize) return std::nullopt;
  return read_le_at<uint64_t>(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), kAnnStampSize),
                              0);
}

}  // namespace tembic
