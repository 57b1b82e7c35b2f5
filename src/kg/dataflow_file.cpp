/*
 * Encodes dataflow rows into one image, checks and decodes such images, and changes a prior image
 * without decoding it into rows. The image is a 16-byte header, 28-byte rows in sorted order, and
 * a pool holding each distinct expression text once. A save sorts, encodes and writes; readers go
 * through DataflowImage::check before they touch a row. patch_dataflow_sites and
 * splice_dataflow_rows start from a checked image and either produce the layout encode_dataflow
 * gives for the changed rows or return none.
 */
#include "kg/dataflow_file.h"

#include <cstring>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/atomic_file.h"
#include "base/byte_io.h"
#include "base/mapped_file.h"
#include "base/parallel.h"
#include "base/phase_trace.h"
#include "base/safe_fs.h"
#include "base/utf8.h"
#include "kg/store_conventions.h"

namespace tembic {
namespace {

constexpr uint32_t kMagic = 0x4C464454;  // "TDFL"
// Pool offset of a row without an expression. An empty expression is a different thing: it has a
// real offset and length 0.
constexpr uint32_t kNoExpression = 0xFFFFFFFF;
// The pool starts at kHeader + kRow * rows, so with 3 rows it starts at byte 100.
constexpr uint64_t kHeader = 16, kRow = 28;
constexpr const char* kPoolOverflow =
    "dataflow expression pool exceeds the u32 ceiling — file an issue; the corpus has more distinct argument "
    "expressions than the format's address space";

// An absent and an empty expression give the same view, so they tie in row order.
std::string_view expr_of(const DataflowRow& r) { return r.expression ? std::string_view(*r.expression) : ""; }

}  // namespace

bool dataflow_row_less(const DataflowRow& a, const DataflowRow& b) {
  auto key = [](const DataflowRow& r) {
    return std::tuple(r.caller, r.callee, r.site_start, r.site_end, r.arg_index, r.param_index, r.arg_kind);
  };
  auto ka = key(a), kb = key(b);
  if (ka != kb) return ka < kb;
  return expr_of(a) < expr_of(b);  // bytewise; a common prefix puts the shorter first
}

// Writes the rows in the order given, so the caller sorts first. Offsets follow first appearance:
// the texts "x", "yz", "x", "" get offsets 0, 1, 0, 3 and leave the pool "xyz".
Result<std::vector<uint8_t>> encode_dataflow(std::span<const DataflowRow> rows) {
  if (rows.size() > 0xFFFFFFFFull) return fail_msg("dataflow row count exceeds the u32 ceiling");
  // The keys view the rows' own strings, not the pool, whose buffer may move as it grows.
  std::unordered_map<std::string_view, uint32_t> offsets;
  std::vector<uint32_t> row_offset(rows.size(), kNoExpression);
  std::string pool;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].expression) continue;
    std::string_view e = *rows[i].expression;
    // A longer text would not fit the u16 length and would read back cut.
    if (e.size() > 0xFFFF) return fail_msg("dataflow expression longer than 65535 bytes");
    // The 0 is a placeholder, replaced below when the text is new.
    auto [it, added] = offsets.emplace(e, 0);
    if (added) {
      // The offset 0xFFFFFFFF means "no expression", so no text may start there.
      if (pool.size() + e.size() > 0xFFFFFFFFull || pool.size() == kNoExpression) return fail_msg(kPoolOverflow);
      it->second = static_cast<uint32_t>(pool.size());
      pool.append(e);
    }
    row_offset[i] = it->second;
  }
  ByteWriter w;
  w.reserve(kHeader + kRow * rows.size() + pool.size());
  w.u32(kMagic);
  w.u32(1);
  w.u32(static_cast<uint32_t>(rows.size()));
  w.u32(static_cast<uint32_t>(pool.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    const DataflowRow& r = rows[i];
    w.u32(r.caller);
    w.u32(r.callee);
    w.u32(r.site_start);
    w.u32(r.site_end);
    w.u16(r.arg_index);
    w.u16(r.param_index);
    w.u8(r.arg_kind);
    // Padding; patch_dataflow_sites refuses an image where this byte is not 0.
    w.u8(0);
    w.u32(row_offset[i]);
    w.u16(r.expression ? static_cast<uint16_t>(r.expression->size()) : 0);
  }
  w.bytes(pool);
  return w.take();
}

Status<> write_dataflow_image(const std::string& gen_dir, const PatchedBytes& image) {
  if (auto r = replace_file(path_join(gen_dir, "dataflow.bin"), image, FileFlush::ByCommit); !r) return r;
  phase_trace("dataflow: saved");
  return Unit{};
}

Status<> write_dataflow_image(const std::string& gen_dir, std::span<const uint8_t> image) {
  return write_dataflow_image(gen_dir, PatchedBytes(image));
}

Status<> save_dataflow(const std::string& gen_dir, std::vector<DataflowRow> rows) {
  phase_trace("dataflow: sort start");
  // Both patch_dataflow_sites and splice_dataflow_rows refuse an image whose rows are out of this
  // order.
  par::parallel_sort(rows.begin(), rows.end(), dataflow_row_less);
  phase_trace("dataflow: encode start");
  auto image = encode_dataflow(rows);
  if (!image) return fail(std::move(image).error());
  return write_dataflow_image(gen_dir, *image);
}

namespace {

// The fields of an image row, read in place: caller, callee, site start and
// end (u32 at 0, 4, 8, 12), argument and parameter index (u16 at 16, 18),
// argument kind and padding (u8 at 20, 21), pool offset (u32 at 22) and
// expression length (u16 at 26).
struct RowAt {
  const uint8_t* b;
  // Copied with memcpy because fields need not be aligned: the pool offset sits at byte 22 of the
  // row.
  uint32_t u32(size_t at) const {
    uint32_t v;
    std::memcpy(&v, b + at, 4);
    return v;
  }
  uint16_t u16(size_t at) const {
    uint16_t v;
    std::memcpy(&v, b + at, 2);
    return v;
  }
  uint32_t offset() const { return u32(22); }
  uint16_t length() const { return u16(26); }
};

// Does no bounds check, so `row` must be below the image's row count. The product is taken in 64
// bits, as 28 * row passes 32 bits from row 153391690 on.
RowAt row_at(std::span<const uint8_t> bytes, uint32_t row) { return {bytes.data() + kHeader + kRow * uint64_t{row}}; }

}  // namespace

// Proves what the in-place readers rely on: the exact size, and for each row with an expression a
// pool range that fits and holds valid UTF-8. Row order, padding and the pool's layout are not
// checked here.
std::optional<DataflowImage> DataflowImage::check(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  uint32_t magic, version, n, p;
  if (!r.u32(magic) || !r.u32(version) || !r.u32(n) || !r.u32(p)) return std::nullopt;
  if (magic != kMagic || version != 1) return std::nullopt;
  // Must come before the row loop, which reads n rows without further bounds checks. The sum
  // cannot overflow, since n and p are both u32.
  if (bytes.size() != kHeader + kRow * uint64_t{n} + p) return std::nullopt;
  const std::span<const uint8_t> pool = bytes.subspan(kHeader + kRow * uint64_t{n});
  for (uint32_t i = 0; i < n; ++i) {
    const RowAt row = row_at(bytes, i);
    const uint32_t off = row.offset();
    const uint16_t len = row.length();
    if (off == kNoExpression) continue;
    if (!range_fits(off, len, pool.size())) return std::nullopt;
    if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(pool.data()) + off, len))) return std::nullopt;
  }
  DataflowImage image;
  image.bytes_ = bytes;
  image.rows_ = n;
  return image;
}

// `at` is the byte offset of a u32 field within the row, such as 8 for the site start; `row` must
// be below rows().
uint32_t DataflowImage::field(uint32_t row, uint64_t at) const { return row_at(bytes_, row).u32(at); }

// The texts are copied into the rows, so the result does not depend on `bytes` afterwards.
std::optional<std::vector<DataflowRow>> decode_dataflow(std::span<const uint8_t> bytes) {
  std::optional<DataflowImage> image = DataflowImage::check(bytes);
  if (!image) return std::nullopt;
  const std::span<const uint8_t> pool = bytes.subspan(kHeader + kRow * uint64_t{image->rows()});
  std::vector<DataflowRow> rows(image->rows());
  for (uint32_t i = 0; i < image->rows(); ++i) {
    const RowAt at = row_at(bytes, i);
    DataflowRow& row = rows[i];
    row.caller = at.u32(0);
    row.callee = at.u32(4);
    row.site_start = at.u32(8);
    row.site_end = at.u32(12);
    row.arg_index = at.u16(16);
    row.param_index = at.u16(18);
    row.arg_kind = at.b[20];
    // The row keeps its default, no expression, which stays distinct from an empty one.
    if (at.offset() == kNoExpression) continue;
    row.expression = std::string(reinterpret_cast<const char*>(pool.data()) + at.offset(), at.length());
  }
  return rows;
}

// Changes only site positions, then walks all rows to confirm that the result is still laid out as
// a full encode would have it. A patch that breaks row order gives none: with sites 10 and 20
// under one caller and callee, moving the first to 30 is refused.
std::optional<PatchedBytes> patch_dataflow_sites(const DataflowImage& image,
                                                 std::span<const DataflowSitePatch> patches) {
  const std::span<const uint8_t> bytes = image.bytes();
  const uint32_t n = image.rows();
  // Each patched row is copied out whole and changed there; the rest of the
  // image stays the prior bytes.
  PatchedBytes out(bytes);
  std::vector<const uint8_t*> patched_rows;
  patched_rows.reserve(patches.size());
  for (size_t i = 0; i < patches.size(); ++i) {
    const DataflowSitePatch& p = patches[i];
    // Rows must be strictly ascending, so a duplicate is refused too; the walk below consumes the
    // patches with a single cursor.
    if (p.row >= n || (i > 0 && patches[i - 1].row >= p.row)) return std::nullopt;
    std::optional<std::span<uint8_t>> row = out.edit(kHeader + kRow * uint64_t{p.row}, kRow);
    if (!row) return std::nullopt;
    std::memcpy(row->data() + 8, &p.site_start, 4);
    std::memcpy(row->data() + 12, &p.site_end, 4);
    // Kept so that the walk sees the new sites and not the prior bytes. The edited rows must stay
    // in place while later ones are edited.
    patched_rows.push_back(row->data());
  }

  // The pool as encode_dataflow lays it out: each distinct text once, at the
  // pool's end when first seen; the empty text too (at the end it had then).
  const std::span<const uint8_t> pool = bytes.subspan(kHeader + kRow * uint64_t{n});
  auto text_at = [&](uint32_t off, uint16_t len) {
    return std::string_view(reinterpret_cast<const char*>(pool.data()) + off, len);
  };
  // A text seen before is named by the offset it was pooled at (and the
  // same length); a new one starts where the pool ends and is no text seen
  // before.
  std::vector<int32_t> length_at(pool.size(), -1);
  std::unordered_set<std::string_view> seen;
  std::optional<uint32_t> empty_at;
  uint64_t pooled = 0;
  std::optional<RowAt> last;
  size_t next_patch = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const bool patched = next_patch < patches.size() && patches[next_patch].row == i;
    const RowAt row = patched ? RowAt{patched_rows[next_patch++]} : row_at(bytes, i);
    if (row.b[21] != 0) return std::nullopt;
    const uint32_t off = row.offset();
    const uint16_t len = row.length();
    if (off == kNoExpression) {
      if (len != 0) return std::nullopt;
    } else if (len == 0) {
      // Empty texts are tracked apart from length_at because a later text can start at the same
      // offset: "ab", "", "c", "" gives offsets 0, 2, 2, 2.
      if (!empty_at) empty_at = static_cast<uint32_t>(pooled);
      if (off != *empty_at) return std::nullopt;
    } else if (off < pooled) {
      // The offset must be the start of a text already pooled, with its full length. After "abc"
      // at 0, offset 1 with length 2 is refused, as length_at[1] is still -1.
      if (length_at[off] != len) return std::nullopt;
    } else {
      // A new text must start right at the pool's end so far, leaving no gap, and must not repeat
      // one already pooled, whose offset would have been reused. The index below is in range
      // because the checked range is not empty.
      if (off != pooled || !seen.insert(text_at(off, len)).second) return std::nullopt;
      length_at[off] = len;
      pooled += len;
    }
    // Row order: the integer fields, then the expression bytes.
    if (last) {
      auto key = [](const RowAt& r) {
        return std::tuple(r.u32(0), r.u32(4), r.u32(8), r.u32(12), r.u16(16), r.u16(18), r.b[20]);
      };
      auto expr = [&](const RowAt& r) {
        return r.offset() == kNoExpression ? std::string_view() : text_at(r.offset(), r.length());
      };
      const auto a = key(*last), b = key(row);
      // Equal neighbours are allowed; only a row that sorts before its predecessor is refused.
      if (b < a || (a == b && expr(row) < expr(*last))) return std::nullopt;
    }
    last = row;
  }
  // Pool bytes that no row accounts for would not be there after a fresh encode.
  if (pooled != pool.size()) return std::nullopt;
  return out;
}

namespace {

// A row's place in row order: its integer fields, then its expression bytes.
struct RowOrder {
  std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint16_t, uint16_t, uint8_t> fields;
  std::string_view expression;
  // Tells an absent expression from an empty one, which `expression` alone cannot.
  bool present = false;
};

// The result views the row's expression, so `r` must outlive it.
RowOrder order_of(const DataflowRow& r) {
  return {std::tuple(r.caller, r.callee, r.site_start, r.site_end, r.arg_index, r.param_index, r.arg_kind),
          expr_of(r), r.expression.has_value()};
}

// -1, 0 or 1 as `a` comes before, ties with or comes after `b`.
int order_compare(const RowOrder& a, const RowOrder& b) {
  // Has to agree with dataflow_row_less: the added rows are sorted by that one and merged by this
  // one.
  if (a.fields != b.fields) return a.fields < b.fields ? -1 : 1;
  const int c = a.expression.compare(b.expression);
  return (c > 0) - (c < 0);
}

}  // namespace

// Merges the prior rows that `drop` spares with the sorted added rows and rebuilds the pool as it
// goes. None when the merged rows are out of order, an added text is longer than 65535 bytes, or
// the pool or row count outgrows the format.
std::optional<std::vector<uint8_t>> splice_dataflow_rows(const DataflowImage& image,
                                                         const std::function<bool(uint32_t)>& drop,
                                                         std::span<const DataflowRow> added) {
  const std::span<const uint8_t> bytes = image.bytes();
  const uint32_t n = image.rows();
  const std::span<const uint8_t> prior_pool = bytes.subspan(kHeader + kRow * uint64_t{n});
  // Sorting pointers leaves the caller's rows untouched and copies no expression text.
  std::vector<const DataflowRow*> fresh;
  fresh.reserve(added.size());
  for (const DataflowRow& r : added) fresh.push_back(&r);
  std::stable_sort(fresh.begin(), fresh.end(),
                   [](const DataflowRow* a, const DataflowRow* b) { return dataflow_row_less(*a, *b); });

  auto prior_order = [&](const RowAt& row) {
    const bool present = row.offset() != kNoExpression;
    const std::string_view text =
        present ? std::string_view(reinterpret_cast<const char*>(prior_pool.data()) + row.offset(), row.length())
                : std::string_view();
    return RowOrder{std::tuple(row.u32(0), row.u32(4), row.u32(8), row.u32(12), row.u16(16), row.u16(18), row.b[20]),
                    text, present};
  };

  // The pool as encode_dataflow lays it out, each distinct text once where
  // it is first seen; a prior text's new offset is remembered by its prior
  // offset and length, so each is hashed once.
  std::string pool;
  // The keys view the prior pool or the added rows, which both outlive the map; views into `pool`
  // would dangle when it grows.
  std::unordered_map<std::string_view, uint32_t> offsets;
  constexpr uint32_t kUnseen = 0xFFFFFFFF;
  // Indexed by prior offset. kUnseen cannot clash with a real new offset, because pool_offset
  // refuses to place a text there.
  std::vector<uint32_t> moved_to(prior_pool.size(), kUnseen);
  std::vector<uint16_t> moved_length(prior_pool.size(), 0);
  bool refused = false;
  auto pool_offset = [&](std::string_view text) -> uint32_t {
    // The 0 returned on refusal is only a filler: `refused` ends the outer loops and the whole
    // output is dropped.
    if (text.size() > 0xFFFF) return refused = true, 0;
    auto [it, fresh_text] = offsets.emplace(text, 0);
    if (fresh_text) {
      if (pool.size() + text.size() > 0xFFFFFFFFull || pool.size() == kNoExpression) return refused = true, 0;
      it->second = static_cast<uint32_t>(pool.size());
      pool.append(text);
    }
    return it->second;
  };

  // Leaves room for the header, which is filled in at the end when the row count and pool size are
  // known.
  std::vector<uint8_t> out(kHeader);
  out.reserve(kHeader + kRow * (uint64_t{n} + added.size()) + prior_pool.size());
  uint64_t rows = 0;
  std::optional<RowOrder> last;
  auto follows = [&](const RowOrder& o) {
    if (last) {
      const int c = order_compare(*last, o);
      // A tie between an absent and an empty expression is refused, since row order does not say
      // which comes first.
      if (c > 0 || (c == 0 && last->present != o.present)) return false;
    }
    last = o;
    return true;
  };
  auto put = [&](const uint8_t* fields, uint32_t offset, uint16_t length) {
    const size_t at = out.size();
    out.resize(at + kRow);
    // The first 21 bytes are the integer fields up to the argument kind; padding, offset and
    // length are set anew.
    std::memcpy(out.data() + at, fields, 21);
    out[at + 21] = 0;
    std::memcpy(out.data() + at + 22, &offset, 4);
    std::memcpy(out.data() + at + 26, &length, 2);
    ++rows;
  };
  auto put_prior = [&](const RowAt& row, const RowOrder& o) {
    uint32_t offset = kNoExpression;
    uint16_t length = 0;
    if (o.present) {
      length = row.length();
      const uint32_t at = row.offset();
      // The length test comes first because an empty text may sit at the pool's very end, one past
      // the last slot of moved_to. A different length at the same offset falls through to the
      // lookup by text.
      if (length > 0 && moved_to[at] != kUnseen && moved_length[at] == length) {
        offset = moved_to[at];
      } else {
        offset = pool_offset(o.expression);
        if (length > 0) moved_to[at] = offset, moved_length[at] = length;
      }
    }
    put(row.b, offset, length);
  };
  auto put_fresh = [&](const DataflowRow& r, const RowOrder& o) {
    uint8_t fields[21];
    std::memcpy(fields, &r.caller, 4);
    std::memcpy(fields + 4, &r.callee, 4);
    std::memcpy(fields + 8, &r.site_start, 4);
    std::memcpy(fields + 12, &r.site_end, 4);
    std::memcpy(fields + 16, &r.arg_index, 2);
    std::memcpy(fields + 18, &r.param_index, 2);
    fields[20] = r.arg_kind;
    const uint32_t offset = o.present ? pool_offset(o.expression) : kNoExpression;
    // The cast loses nothing in an output that is kept, as pool_offset has refused longer texts.
    put(fields, offset, static_cast<uint16_t>(o.expression.size()));
  };

  size_t j = 0;
  for (uint32_t i = 0; i < n && !refused; ++i) {
    const RowAt row = row_at(bytes, i);
    // `drop` is asked about the row's caller, the field at byte 0, and not about the row number.
    if (drop(row.u32(0))) continue;
    const RowOrder kept = prior_order(row);
    for (; j < fresh.size(); ++j) {
      const RowOrder o = order_of(*fresh[j]);
      // On a tie the added row goes first. With kept sites 10 and 30 and added sites 20 and 30,
      // the output is 10, 20, the added 30, then the kept 30.
      if (order_compare(o, kept) > 0) break;
      if (!follows(o)) return std::nullopt;
      put_fresh(*fresh[j], o);
    }
    if (!follows(kept)) return std::nullopt;
    put_prior(row, kept);
  }
  // Added rows that sort after the last kept row, or all of them when no prior row is kept.
  for (; j < fresh.size() && !refused; ++j) {
    const RowOrder o = order_of(*fresh[j]);
    if (!follows(o)) return std::nullopt;
    put_fresh(*fresh[j], o);
  }
  if (refused || rows > 0xFFFFFFFFull) return std::nullopt;

  const uint32_t header[4] = {kMagic, 1, static_cast<uint32_t>(rows), static_cast<uint32_t>(pool.size())};
  std::memcpy(out.data(), header, kHeader);
  out.insert(out.end(), pool.begin(), pool.end());
  return out;
}

std::optional<std::vector<DataflowRow>> read_dataflow(const std::string& gen_dir) {
  auto m = MappedFile::open(path_join(gen_dir, "dataflow.bin"));
  if (!m) return std::nullopt;
  // The mapping lasts only for this call, which is enough because the decoded rows own their
  // texts.
  return decode_dataflow(m->bytes());
}

}  // namespace tembic
