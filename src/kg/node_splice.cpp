/*
 * Makes the slab and heap of an edited bucket by replacing row ranges of the prior slab with
 * prepared blocks. The prior columns are read into memory, the splices are checked, and one
 * routine walks them twice: first to test the heap layout and measure the new heap, then to copy
 * rows and bytes. The texts of successive row ranges must lie in ascending, non-overlapping
 * stretches of the prior heap, since each stretch is moved as a whole and its offsets are shifted
 * by one amount. A simpler path changes scc_size alone and leaves the heap as it is.
 */
#include "kg/node_splice.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "base/xxh3.h"
#include "kg/knowledge_graph.h"

namespace tembic {

namespace {

constexpr const char* kNotAdjacent = "defs-changed: heap runs are not block-adjacent — premise violated";
// Text offsets are stored in 32 bits, so a heap run has to stay below 2^32 bytes for each of them
// to be representable.
constexpr uint64_t kHeapLimit = uint64_t{1} << 32;

Unexpected<Error> refuse(std::string text) { return fail_msg(std::move(text)); }

Unexpected<Error> missing_slab_column_error(const char* name) {
  return refuse(std::string("defs-changed: slab missing column ") + name);
}

Unexpected<Error> slab_rebuild_error() { return refuse("defs-changed: node slab rebuild failed"); }

// The first `rows` values of `data`, which must start at an address aligned
// to the value's width.
template <class T>
std::optional<std::vector<T>> copy_values(std::span<const uint8_t> data, uint64_t rows) {
  // Alignment is a condition on the stored column; the memcpy below would not need it.
  if (reinterpret_cast<uintptr_t>(data.data()) % sizeof(T) != 0) return std::nullopt;
  // Dividing the size avoids the overflow that multiplying a huge row count could cause. Bytes
  // beyond the requested rows are ignored.
  if (rows > data.size() / sizeof(T)) return std::nullopt;
  std::vector<T> out(static_cast<size_t>(rows));
  // With no rows both pointers may be null, which memcpy does not allow even for a length of zero.
  if (rows != 0) std::memcpy(out.data(), data.data(), out.size() * sizeof(T));
  return out;
}

template <class T>
Result<std::vector<T>> slab_column(const Segment& s, size_t index) {
  std::optional<SegmentColumnView> view = segment_column(s, index);
  if (!view) return refuse("defs-changed: column not sliceable");
  std::optional<std::vector<T>> values = copy_values<T>(view->data, s.row_count());
  if (!values) return refuse("defs-changed: column not sliceable");
  return std::move(*values);
}
Result<std::vector<uint8_t>> slab_u8_column(const Segment& s, size_t index) { return slab_column<uint8_t>(s, index); }
Result<std::vector<uint32_t>> slab_u32_column(const Segment& s, size_t index) { return slab_column<uint32_t>(s, index); }
Result<std::vector<uint64_t>> slab_u64_column(const Segment& s, size_t index) { return slab_column<uint64_t>(s, index); }

// One column found by name and copied whole.
template <class T>
Status<> read_column(const Segment& s, const char* name, std::vector<T>& out) {
  std::optional<size_t> at = find_segment_column(s, name);
  if (!at) return missing_slab_column_error(name);
  // A placeholder error, overwritten by whichever branch applies.
  Result<std::vector<T>> values = refuse("");
  if constexpr (sizeof(T) == 1) values = slab_u8_column(s, *at);
  else if constexpr (sizeof(T) == 4) values = slab_u32_column(s, *at);
  else values = slab_u64_column(s, *at);
  if (!values) return fail(std::move(values).error());
  out = std::move(*values);
  return Unit{};
}

// The thirteen columns `kind` to `span_end` of a slab, in slab order, each
// read in full before the next; `heap` stays empty.
Result<RawNodeColumns> read_prior_columns(const Segment& s) {
  RawNodeColumns c;
  const char* const* name = kNodeColumnNames;
  // Each step runs only if the one before it succeeded, so `st` ends as the first failure. The
  // fourteenth column, scc_size, is not read because both callers supply its new values.
  Status<> st = read_column(s, name[0], c.kind);
  if (st) st = read_column(s, name[1], c.name_off);
  if (st) st = read_column(s, name[2], c.name_len);
  if (st) st = read_column(s, name[3], c.path_off);
  if (st) st = read_column(s, name[4], c.path_len);
  if (st) st = read_column(s, name[5], c.sig_off);
  if (st) st = read_column(s, name[6], c.sig_len);
  if (st) st = read_column(s, name[7], c.content_hash);
  if (st) st = read_column(s, name[8], c.eid_lo);
  if (st) st = read_column(s, name[9], c.eid_hi);
  if (st) st = read_column(s, name[10], c.flags);
  if (st) st = read_column(s, name[11], c.span_start);
  if (st) st = read_column(s, name[12], c.span_end);
  if (!st) return fail(std::move(st).error());
  return c;
}

Result<std::vector<uint8_t>> build_node_slab(const RawNodeColumns& c, std::span<const uint32_t> scc) {
  const char* const* name = kNodeColumnNames;
  SegmentBuilder b;
  // The names are taken by position, so the columns must be added in the order of
  // kNodeColumnNames; scc_size comes last and from outside the row columns.
  const bool ok = segment_add_u8_column(b, name[0], c.kind).ok() && segment_add_u32_column(b, name[1], c.name_off).ok() &&
                  segment_add_u32_column(b, name[2], c.name_len).ok() &&
                  segment_add_u32_column(b, name[3], c.path_off).ok() &&
                  segment_add_u32_column(b, name[4], c.path_len).ok() &&
                  segment_add_u32_column(b, name[5], c.sig_off).ok() &&
                  segment_add_u32_column(b, name[6], c.sig_len).ok() &&
                  segment_add_u64_column(b, name[7], c.content_hash).ok() &&
                  segment_add_u64_column(b, name[8], c.eid_lo).ok() &&
                  segment_add_u64_column(b, name[9], c.eid_hi).ok() &&
                  segment_add_u8_column(b, name[10], c.flags).ok() &&
                  segment_add_u32_column(b, name[11], c.span_start).ok() &&
                  segment_add_u32_column(b, name[12], c.span_end).ok() &&
                  segment_add_u32_column(b, name[13], scc).ok();
  if (!ok) return slab_rebuild_error();
  auto image = build_segment(b);
  if (!image) return slab_rebuild_error();
  return std::move(*image);
}

// Whether all thirteen lists of a block are as long as its `kind`.
bool block_is_rectangular(const RawNodeColumns& b) {
  // append_node_rows takes its row count from `kind` and reads the other lists up to it, so a
  // shorter list would be read past its end.
  const size_t n = b.kind.size();
  for (size_t len : {b.name_off.size(), b.name_len.size(), b.path_off.size(), b.path_len.size(), b.sig_off.size(),
                     b.sig_len.size(), b.content_hash.size(), b.eid_lo.size(), b.eid_hi.size(), b.flags.size(),
                     b.span_start.size(), b.span_end.size()})
    if (len != n) return false;
  return true;
}

// The byte range [lo, hi) of the heap run that the non-empty texts of rows
// [from, to) cover, or none when they have none.
std::optional<std::pair<uint64_t, uint64_t>> rows_heap_extent(const RawNodeColumns& c, uint64_t from, uint64_t to) {
  if (from >= to) return std::nullopt;
  // The largest value marks that no text has been seen; a real offset has 32 bits and cannot reach
  // it.
  uint64_t lo = std::numeric_limits<uint64_t>::max(), hi = 0;
  const std::vector<uint32_t>* offs[3] = {&c.name_off, &c.path_off, &c.sig_off};
  const std::vector<uint32_t>* lens[3] = {&c.name_len, &c.path_len, &c.sig_len};
  for (uint64_t r = from; r < to; ++r)
    for (int t = 0; t < 3; ++t) {
      const uint64_t len = (*lens[t])[r];
      // An empty text has no place in the heap and its offset may be 0, which would pull `lo` down
      // to the heap's start. A name at 100 of length 10, a path at 110 of length 20 and an empty
      // signature give [100, 130).
      if (len == 0) continue;
      const uint64_t off = (*offs[t])[r];
      lo = std::min(lo, off);
      hi = std::max(hi, off + len);
    }
  if (lo == std::numeric_limits<uint64_t>::max()) return std::nullopt;
  return std::pair{lo, hi};
}

template <class T>
void append_rows(std::vector<T>& out, const std::vector<T>& in, uint64_t from, uint64_t to) {
  out.insert(out.end(), in.begin() + static_cast<ptrdiff_t>(from), in.begin() + static_cast<ptrdiff_t>(to));
}

// Appends rows [from, to) of `in` to `out`, each offset moved by `delta`
// (32-bit, wrapping) and written as 0 where its text is empty.
void append_node_rows(RawNodeColumns& out, const RawNodeColumns& in, uint64_t from, uint64_t to, uint32_t delta) {
  append_rows(out.kind, in.kind, from, to);
  // Member pointers let one loop treat name, path and signature alike; each offset list has to
  // stand at the same index as its length list.
  const std::vector<uint32_t> RawNodeColumns::*offs[3] = {&RawNodeColumns::name_off, &RawNodeColumns::path_off,
                                                          &RawNodeColumns::sig_off};
  const std::vector<uint32_t> RawNodeColumns::*lens[3] = {&RawNodeColumns::name_len, &RawNodeColumns::path_len,
                                                          &RawNodeColumns::sig_len};
  std::vector<uint32_t>* out_offs[3] = {&out.name_off, &out.path_off, &out.sig_off};
  std::vector<uint32_t>* out_lens[3] = {&out.name_len, &out.path_len, &out.sig_len};
  for (int t = 0; t < 3; ++t) {
    const std::vector<uint32_t>& off = in.*offs[t];
    const std::vector<uint32_t>& len = in.*lens[t];
    // The wrapping addition lets one unsigned delta move texts in either direction. A text moving
    // from 130 to 70 has delta 2^32 - 60, and 130 plus that wraps to 70.
    for (uint64_t r = from; r < to; ++r) out_offs[t]->push_back(len[r] == 0 ? 0 : off[r] + delta);
    append_rows(*out_lens[t], len, from, to);
  }
  append_rows(out.content_hash, in.content_hash, from, to);
  append_rows(out.eid_lo, in.eid_lo, from, to);
  append_rows(out.eid_hi, in.eid_hi, from, to);
  append_rows(out.flags, in.flags, from, to);
  append_rows(out.span_start, in.span_start, from, to);
  append_rows(out.span_end, in.span_end, from, to);
}

// One pass of the splice over the entries. A measuring pass only counts the
// new heap run's length and runs every check; a copying pass also writes
// the rows and the heap bytes into `out`.
class SpliceRun {
 public:
  // Keeps a reference to the prior columns and a view of the prior heap, so both must outlive the
  // run. Each pass needs a new object, because the counters start at 0 and are not reset.
  SpliceRun(const RawNodeColumns& prior, std::span<const uint8_t> prior_heap, bool copying)
      : prior_(prior), prior_heap_(prior_heap), copying_(copying) {}

  uint64_t heap_length() const { return heap_length_; }
  RawNodeColumns& out() { return out_; }

  // Prior rows [from, to) with their extent's bytes.
  Status<> carry_prior_rows(uint64_t from, uint64_t to) {
    if (from == to) return Unit{};
    // Stays 0 when no row in the range has a text; all their offsets are then written as 0 anyway.
    uint32_t delta = 0;
    if (auto extent = rows_heap_extent(prior_, from, to)) {
      const auto [lo, hi] = *extent;
      // A stretch that begins before `consumed_` would take bytes already copied or dropped, so
      // moving whole stretches would no longer be right. A gap before `lo` is accepted, and its
      // bytes are left out of the new heap.
      if (lo < consumed_ || hi > prior_heap_.size()) return refuse(kNotAdjacent);
      // The stretch now begins at the current end of the new heap. If 40 bytes are written and
      // `lo` is 100, a text at offset 130 lands at 70, still 30 bytes into its stretch.
      delta = static_cast<uint32_t>(heap_length_ - lo);
      // Copies the stretch whole, including bytes inside it that no row refers to, because the
      // single delta depends on the distances staying the same.
      if (copying_) out_.heap.insert(out_.heap.end(), prior_heap_.begin() + lo, prior_heap_.begin() + hi);
      heap_length_ += hi - lo;
      consumed_ = hi;
    }
    if (copying_) append_node_rows(out_, prior_, from, to, delta);
    return Unit{};
  }

  // Prior rows [start, end) replaced by `block`.
  Status<> replace_rows(uint64_t start, uint64_t end, const RawNodeColumns& block) {
    // The replaced rows' bytes are marked as consumed without being copied, which drops them from
    // the new heap. For an insertion `start` equals `end`, there is no extent, and nothing is
    // dropped.
    if (auto extent = rows_heap_extent(prior_, start, end)) {
      const auto [lo, hi] = *extent;
      if (lo < consumed_ || hi > prior_heap_.size()) return refuse(kNotAdjacent);
      consumed_ = hi;
    }
    // Block offsets count from the start of the block's own heap, so they are shifted by the
    // length written so far. The cast loses nothing in the copying pass, which runs only after the
    // total was found to be below 4 GiB.
    const uint32_t base = static_cast<uint32_t>(heap_length_);
    if (copying_) {
      out_.heap.insert(out_.heap.end(), block.heap.begin(), block.heap.end());
      append_node_rows(out_, block, 0, block.kind.size(), base);
    }
    // Counted in both passes, so that later stretches get the same positions when measured and
    // when copied.
    heap_length_ += block.heap.size();
    return Unit{};
  }

  Status<> run(std::span<const SpliceEntry> splices, uint64_t rows) {
    // `pos` is the first prior row not yet handled. With 10 rows and splices [2, 4) and [7, 7),
    // rows 0 to 1 are carried, 2 to 3 replaced, 4 to 6 carried, the second block inserted, and 7
    // to 9 carried.
    uint64_t pos = 0;
    for (const SpliceEntry& e : splices) {
      if (auto st = carry_prior_rows(pos, e.start); !st) return st;
      if (auto st = replace_rows(e.start, e.end, *e.block); !st) return st;
      pos = e.end;
    }
    return carry_prior_rows(pos, rows);
  }

 private:
  const RawNodeColumns& prior_;
  std::span<const uint8_t> prior_heap_;
  bool copying_;
  uint64_t consumed_ = 0;  // prior heap bytes below it are taken or dropped
  uint64_t heap_length_ = 0;
  RawNodeColumns out_;
};

template <class... V>
void reserve_all(size_t n, V&... lists) {
  (lists.reserve(n), ...);
}

}  // namespace

std::optional<std::vector<uint32_t>> copy_u32_column(const SegmentColumnView& view) {
  // Uses the view's own row count; gives none when the data is misaligned or shorter than that
  // many values.
  return copy_values<uint32_t>(view.data, view.rows);
}

Result<SplicedSlab> splice_node_slabs(const Segment& prior_slab, std::span<const uint8_t> prior_heap,
                                      std::span<const SpliceEntry> splices, std::span<const uint32_t> scc_sizes) {
  auto prior = read_prior_columns(prior_slab);
  if (!prior) return fail(std::move(prior).error());
  const uint64_t rows = prior_slab.row_count();

  if (splices.empty()) return refuse("defs-changed: edited bucket with no splice");
  for (size_t i = 0; i < splices.size(); ++i) {
    // Blocks may touch: a start equal to the previous end is accepted, as when one file's rows
    // directly follow another's.
    const bool misordered = i > 0 && splices[i].start < splices[i - 1].end;
    if (misordered || splices[i].start > splices[i].end)
      return refuse("defs-changed: splice blocks overlap or misorder");
  }
  // The ranges are in order by now, so bounding the last end bounds them all.
  if (splices.back().end > rows) return refuse("defs-changed: edited block beyond the bucket");
  uint64_t new_rows = rows;
  // A null block counts as no rows here and is refused below. Ten rows with [2, 4) replaced by a
  // block of five rows give 10 - 2 + 5 = 13. The subtraction cannot go below zero, because the
  // ranges are disjoint and lie within the slab.
  for (const SpliceEntry& e : splices) new_rows = new_rows - (e.end - e.start) + (e.block ? e.block->kind.size() : 0);
  if (scc_sizes.size() != new_rows) return refuse("defs-changed: scc slice disagrees with the bucket");
  for (const SpliceEntry& e : splices)
    if (!e.block || !block_is_rectangular(*e.block)) return slab_rebuild_error();

  // Every check first, and the new heap run's length, with nothing copied.
  SpliceRun measure(*prior, prior_heap, false);
  if (auto st = measure.run(splices, rows); !st) return fail(std::move(st).error());
  // Must come before the copying pass, whose 32-bit offsets rely on it.
  if (measure.heap_length() >= kHeapLimit) return refuse("defs-changed: spliced heap run reaches 4 GiB");

  SpliceRun copy(*prior, prior_heap, true);
  // Refers into `copy`, so the reserved space is what the second pass fills, and the results are
  // taken from here afterwards.
  RawNodeColumns& out = copy.out();
  const size_t n = static_cast<size_t>(new_rows);
  reserve_all(n, out.kind, out.flags);
  reserve_all(n, out.name_off, out.name_len, out.path_off, out.path_len, out.sig_off, out.sig_len, out.span_start,
              out.span_end);
  reserve_all(n, out.content_hash, out.eid_lo, out.eid_hi);
  // The measured length is exact, so the heap does not have to grow while it is being filled.
  out.heap.reserve(static_cast<size_t>(measure.heap_length()));
  if (auto st = copy.run(splices, rows); !st) return fail(std::move(st).error());

  // Built from the finished rows, with offsets that already point into the new heap.
  auto slab = build_node_slab(out, scc_sizes);
  if (!slab) return fail(std::move(slab).error());
  SplicedSlab result;
  result.slab = std::move(*slab);
  result.heap = std::move(out.heap);
  // Each digest covers the bytes exactly as returned, so a caller must store them unchanged for
  // the digests to match.
  result.slab_digest = XXH3_64bits(result.slab.data(), result.slab.size());
  result.heap_digest = XXH3_64bits(result.heap.data(), result.heap.size());
  return result;
}

// Replaces the scc_size column and carries the other thirteen over with their values unchanged. No
// heap is returned: the text offsets stay as they were, so the new slab goes with the prior heap.
Result<RebuiltSlab> rebuild_slab_scc(const Segment& prior_slab, std::span<const uint32_t> scc_sizes) {
  auto prior = read_prior_columns(prior_slab);
  if (!prior) return fail(std::move(prior).error());
  auto slab = build_node_slab(*prior, scc_sizes);
  if (!slab) return fail(std::move(slab).error());
  RebuiltSlab result;
  result.slab = std::move(*slab);
  result.slab_digest = XXH3_64bits(result.slab.data(), result.slab.size());
  return result;
}

}  // namespace tembic
