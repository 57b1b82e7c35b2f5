/*
 * Writes a staging node store in one ascending pass over the buckets, after the plan has been
 * checked and its files sorted into the buckets that hold their rows. A bucket is either kept as
 * it is, patched in place, or rebuilt from copied columns when patching is not possible. Whichever
 * way it goes, its final slab bytes feed one running digest, so the buckets must be handled in
 * order and none may be skipped. The table of contents is loaded before the pass, corrected for
 * the rewritten buckets during it, and finished last.
 */
#include "kg/node_respan.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <vector>

#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"
#include "kg/bucketed_family.h"
#include "kg/knowledge_graph.h"
#include "kg/node_store.h"
#include "kg/store_conventions.h"
#include "segment/segment.h"

namespace tembic {

namespace {

Unexpected<Error> refuse(std::string text) { return fail_msg(std::move(text)); }

// A planned file as its bucket holds it.
struct PlannedFile {
  // Counted over the whole store; the bucket's base is subtracted where a slab is touched.
  uint64_t first_row = 0;
  uint32_t rows = 0;
  // Position in the caller's plan, which keeps owning the fresh rows.
  size_t plan_index = 0;
};

// The 14 columns of a node slab, copied out by name.
struct NodeColumns {
  std::vector<uint8_t> kind, flags;
  std::vector<uint32_t> name_off, name_len, path_off, path_len, sig_off, sig_len, span_start, span_end, scc_size;
  std::vector<uint64_t> content_hash, eid_lo, eid_hi;
};

// Copies as many values as the slab has rows, with the width chosen by T. The start offset must be
// a multiple of that width, so a u64 column at offset 20 is refused.
template <class T>
Status<> copy_column(const Segment& s, const char* name, std::vector<T>& out) {
  std::optional<size_t> at = find_segment_column(s, name);
  if (!at) return refuse(std::string("respan: prior slab missing column ") + name);
  if (s.dir[*at].data_offset % sizeof(T) != 0) return refuse("respan: column not sliceable");
  // A placeholder error; each branch below overwrites it.
  Result<std::vector<T>> copied = fail_msg("");
  if constexpr (sizeof(T) == 1) copied = copy_u8_column_range(s, *at, 0, s.row_count());
  else if constexpr (sizeof(T) == 4) copied = copy_u32_column_range(s, *at, 0, s.row_count());
  else copied = copy_u64_column_range(s, *at, 0, s.row_count());
  if (!copied) return refuse("respan: column not sliceable");
  out = std::move(*copied);
  return Unit{};
}

Result<NodeColumns> copy_node_columns(const Segment& s) {
  NodeColumns c;
  // The list is built in full, left to right, before the loop looks at a status, so the error
  // returned is that of the first bad column in this order.
  for (Status<> st : {copy_column(s, "kind", c.kind), copy_column(s, "name_off", c.name_off),
                      copy_column(s, "name_len", c.name_len), copy_column(s, "path_off", c.path_off),
                      copy_column(s, "path_len", c.path_len), copy_column(s, "sig_off", c.sig_off),
                      copy_column(s, "sig_len", c.sig_len), copy_column(s, "content_hash", c.content_hash),
                      copy_column(s, "eid_lo", c.eid_lo), copy_column(s, "eid_hi", c.eid_hi),
                      copy_column(s, "flags", c.flags), copy_column(s, "span_start", c.span_start),
                      copy_column(s, "span_end", c.span_end), copy_column(s, "scc_size", c.scc_size)})
    if (!st) return fail(std::move(st).error());
  return c;
}

Result<std::vector<uint8_t>> build_node_slab_image(const NodeColumns& c) {
  SegmentBuilder b;
  // The order of these calls is the column order of the new slab. kNodeColumnWidths and the patch
  // positions below describe the same order, so a change here has to be made there too.
  const bool ok =
      segment_add_u8_column(b, "kind", c.kind).ok() && segment_add_u32_column(b, "name_off", c.name_off).ok() &&
      segment_add_u32_column(b, "name_len", c.name_len).ok() && segment_add_u32_column(b, "path_off", c.path_off).ok() &&
      segment_add_u32_column(b, "path_len", c.path_len).ok() && segment_add_u32_column(b, "sig_off", c.sig_off).ok() &&
      segment_add_u32_column(b, "sig_len", c.sig_len).ok() &&
      segment_add_u64_column(b, "content_hash", c.content_hash).ok() &&
      segment_add_u64_column(b, "eid_lo", c.eid_lo).ok() && segment_add_u64_column(b, "eid_hi", c.eid_hi).ok() &&
      segment_add_u8_column(b, "flags", c.flags).ok() && segment_add_u32_column(b, "span_start", c.span_start).ok() &&
      segment_add_u32_column(b, "span_end", c.span_end).ok() && segment_add_u32_column(b, "scc_size", c.scc_size).ok();
  if (!ok) return refuse("respan: node slab rebuild failed");
  auto image = build_segment(b);
  if (!image) return refuse("respan: node slab rebuild failed");
  return std::move(*image);
}

// Whether the prior slab's `scc_size` column holds exactly `values`.
bool scc_unchanged(const Segment& s, std::span<const uint32_t> values) {
  // A missing or unreadable column counts as changed. The bucket then goes on to the rewrite,
  // where a missing column is reported by name instead of being passed over.
  std::optional<size_t> at = find_segment_column(s, "scc_size");
  if (!at) return false;
  std::optional<SegmentColumnView> view = segment_column(s, *at);
  if (!view) return false;
  std::optional<std::span<const uint32_t>> stored = column_as_u32_slice(*view);
  // Both ends are passed, so a difference in length also compares unequal.
  return stored && std::equal(stored->begin(), stored->end(), values.begin(), values.end());
}

// The widths of the node columns, in the order a slab holds them (the
// rebuild's).
constexpr uint32_t kNodeColumnWidths[] = {1, 4, 4, 4, 4, 4, 4, 8, 8, 8, 1, 4, 4, 4};
// Catches a column added to one list and not the other; it does not check that the two agree in
// order.
static_assert(std::size(kNodeColumnWidths) == std::size(kNodeColumnNames));
// Positions in the order above, counted from 0 for `kind`: content_hash is the eighth column,
// hence 7.
constexpr size_t kContentHash = 7, kSpanStart = 11, kSpanEnd = 12, kSccSize = 13;

// Whether the rebuild of `s` would lay out the same directory: its 14
// columns in the rebuild's order and widths, in the builder's layout, with
// the builder's reserved header word.
bool in_rebuild_layout(const Segment& s) {
  // The count is tested first, which keeps the loop's index inside both constant tables.
  if (s.dir.size() != std::size(kNodeColumnNames) || s.header.reserved != 0 || !segment_has_builder_layout(s))
    return false;
  for (size_t i = 0; i < s.dir.size(); ++i) {
    const uint32_t width = kNodeColumnWidths[i];
    // A column is identified by the XXH3-64 of its name, so comparing position by position also
    // fixes the order. The tag has to match the width: 1 for one byte, 2 for four bytes, 3 for
    // eight.
    if (s.dir[i].id != xxh3_64(kNodeColumnNames[i]) || s.dir[i].stride != width ||
        s.dir[i].tag != (width == 1 ? 1 : width == 4 ? 2 : 3))
      return false;
  }
  return true;
}

template <class T>
std::span<const uint8_t> as_bytes_of(const std::vector<T>& v) {
  // Borrows the vector's storage in the machine's own byte order; the vector must stay alive and
  // unresized while the span is used.
  return {reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(T)};
}

// The slab the rebuild makes, as the prior slab (in the rebuild's layout)
// with the planned files' spans and content hashes and, when given, the
// bucket's `scc_size` values replaced in place. None when a patch does not
// fit; the rebuild then makes the slab.
std::optional<PatchedBytes> patch_node_slab(const Segment& s, std::span<const PlannedFile> files,
                                            std::span<const RespanPlanFile> plan, uint64_t base,
                                            std::optional<std::span<const uint32_t>> scc) {
  // These own the values that the patches point into. The outer vectors may grow while patches
  // already exist: growing moves the inner vectors, and a moved vector keeps its buffer, so the
  // earlier spans stay valid.
  std::vector<std::vector<uint32_t>> starts, ends;
  std::vector<std::vector<uint64_t>> hashes;
  std::vector<SegmentColumnPatch> patches;
  for (const PlannedFile& f : files) {
    std::span<const RespanRow> fresh = plan[f.plan_index].rows;
    std::vector<uint32_t>& start = starts.emplace_back(fresh.size());
    std::vector<uint32_t>& end = ends.emplace_back(fresh.size());
    std::vector<uint64_t>& hash = hashes.emplace_back(fresh.size());
    for (size_t r = 0; r < fresh.size(); ++r) {
      start[r] = fresh[r].span_start;
      end[r] = fresh[r].span_end;
      hash[r] = fresh[r].content_hash;
    }
    // A patch position counts rows from the start of the slab: with base 100, a file starting at
    // row 130 is patched from row 30.
    const uint64_t local = f.first_row - base;
    patches.push_back({kSpanStart, local, as_bytes_of(start)});
    patches.push_back({kSpanEnd, local, as_bytes_of(end)});
    patches.push_back({kContentHash, local, as_bytes_of(hash)});
  }
  // The scc_size patch starts at row 0 because the caller passes the values of the whole bucket.
  if (scc)
    patches.push_back({kSccSize, 0, {reinterpret_cast<const uint8_t*>(scc->data()), scc->size_bytes()}});
  auto patched = patch_segment_columns(s, patches);
  if (!patched) return std::nullopt;
  return std::move(*patched);
}

}  // namespace

Result<uint64_t> respan_node_slabs(const std::string& staging_dir, const std::string& prior_dir,
                                   std::span<const FileTableEntry> files, std::span<const uint64_t> bucket_bases,
                                   std::span<const RespanPlanFile> plan,
                                   std::optional<std::span<const uint32_t>> scc_size, uint64_t universe_size,
                                   std::span<const Segment> prior_slabs) {
  // 1. The plan by file key.
  std::unordered_map<uint64_t, size_t> by_key;
  // emplace keeps the first entry of a repeated key, so a map smaller than the plan means that a
  // file was planned twice.
  for (size_t i = 0; i < plan.size(); ++i) by_key.emplace(plan[i].file_key, i);
  if (by_key.size() < plan.size()) return refuse("respan: duplicate file in plan");

  // 2. The planned files by bucket. A block must end inside its bucket: rows
  // are written at bucket-local positions nothing else bounds.
  const size_t buckets = bucket_bases.empty() ? 0 : bucket_bases.size() - 1;
  // One list per bucket, empty where nothing is planned; an empty list later allows the slab to be
  // kept.
  std::vector<std::vector<PlannedFile>> grouped(buckets);
  size_t found = 0;
  for (const FileTableEntry& f : files) {
    auto planned = by_key.find(f.key);
    if (planned == by_key.end()) continue;
    // The final entry, the total, is left out of the search, so a row at or past the end falls to
    // the last bucket and is refused by the next check. With bases 0, 100 and 250, row 100 gives
    // bucket 1. Where empty buckets repeat a base, the last of them is taken, which is the one
    // that has rows.
    auto after = std::upper_bound(bucket_bases.begin(), bucket_bases.begin() + buckets, f.first_row);
    if (after == bucket_bases.begin()) return refuse("respan: planned file crosses its bucket");
    const size_t h = static_cast<size_t>(after - bucket_bases.begin()) - 1;
    // The first comparison keeps the subtraction from wrapping below zero. In a bucket ending at
    // 250, a file at row 100 with 150 rows fits (100 is not above 100), while 151 rows would cross
    // the end (100 is above 99).
    if (f.rows > bucket_bases[h + 1] || f.first_row > bucket_bases[h + 1] - f.rows)
      return refuse("respan: planned file crosses its bucket");
    grouped[h].push_back({f.first_row, f.rows, planned->second});
    ++found;
  }
  if (found < plan.size()) return refuse("respan: a planned file is not in the prior generation");
  if (scc_size && scc_size->size() != universe_size) return refuse("respan: scc_size slice disagrees with the bucket");

  // 3. The staging "nodes" directory: carried by the caller, or new.
  const std::string nodes = path_join(staging_dir, "nodes");
  const std::string prior_nodes = path_join(prior_dir, "nodes");
  // An existing directory is taken to hold the prior slabs and heaps already, so nothing is linked
  // into it below; only rewritten slabs are put in place.
  const bool carried = entry_type(nodes) == EntryType::Directory;
  if (!carried)
    if (auto made = make_dirs(nodes); !made) return fail(std::move(made).error());
  auto carry = [&](const std::string& name) -> Status<> {
    auto linked = hard_link_or_copy(path_join(prior_nodes, name), path_join(nodes, name));
    if (!linked) return fail(std::move(linked).error());
    return Unit{};
  };

  // 4. The prior table of contents, whole.
  auto toc_bytes = read_node_toc_file(prior_dir);
  if (!toc_bytes) return refuse("respan: prior node TOC unreadable");
  auto toc = FamilyTocPatch<NodeTocRecord>::of_bytes(node_toc_format(), std::move(*toc_bytes), FileFlush::ByCommit);
  if (!toc) return refuse("respan: node TOC too short");

  // 5-6. Every bucket in order: the slab's bytes feed the digest as stored.
  Xxh3Stream digest;
  for (uint32_t h = 0; h < buckets; ++h) {
    const std::string slab = slab_name(h, ".tseg"), heap = slab_name(h, ".heap");
    auto mapped = MappedFile::open(path_join(prior_nodes, slab));
    if (!mapped) return fail(std::move(mapped).error());
    // The loaded slab's pages are mapped already; the fresh mapping is never
    // touched then.
    const bool loaded = prior_slabs.size() == buckets && prior_slabs[h].backing.size() == mapped->size();
    // Finishes a bucket whose slab does not change. The bytes are hashed even when the files are
    // already in staging, because the returned digest covers the unchanged slabs too.
    auto keep = [&](std::span<const uint8_t> bytes) -> Status<> {
      digest.bytes(bytes.data(), bytes.size());
      if (carried) return Unit{};
      if (auto st = carry(slab); !st) return st;
      return carry(heap);
    };
    // With no new scc_size values and no planned file there is nothing to compare, so the slab is
    // hashed and kept without being opened as a segment.
    if (!scc_size && grouped[h].empty()) {
      if (auto st = keep(loaded ? prior_slabs[h].backing.bytes() : mapped->bytes()); !st)
        return fail(std::move(st).error());
      continue;
    }
    // The fresh mapping is moved from only when no loaded slab stands in for it; `bytes` then
    // keeps the pages alive for the segment read from them.
    SharedBytes bytes = loaded ? prior_slabs[h].backing : SharedBytes::mapped(std::move(*mapped));
    auto seg = open_segment_bytes(bytes);
    if (!seg) return refuse("respan: prior node slab: " + seg.error().message());
    const uint64_t base = bucket_bases[h], rows = bucket_bases[h + 1] - base;
    // Bucket-local rows were bounded by the bucket's bases, so the slab must have exactly that
    // many rows before they can index its columns.
    if (seg->row_count() != rows) return refuse("respan: prior slab row count disagrees with its bucket");

    std::span<const uint32_t> scc_slice;
    bool scc_same = true;
    if (scc_size) {
      // The earlier check compared the length with universe_size alone; this one bounds the
      // subspan by the bucket bases, which arrive separately.
      if (bucket_bases[h + 1] > scc_size->size()) return refuse("respan: scc_size slice disagrees with the bucket");
      scc_slice = scc_size->subspan(base, rows);
      scc_same = scc_unchanged(*seg, scc_slice);
    }
    // New scc_size values equal to the stored ones do not cause a rewrite, so the prior slab can
    // still be shared.
    if (grouped[h].empty() && scc_same) {
      if (auto st = keep(bytes.bytes()); !st) return fail(std::move(st).error());
      continue;
    }

    // A slab in the rebuild's own layout is patched where it lies: the
    // rebuild could refuse it for a planned file's row count alone.
    std::optional<PatchedBytes> patched;
    if (in_rebuild_layout(*seg)) {
      for (const PlannedFile& f : grouped[h])
        if (plan[f.plan_index].rows.size() != f.rows)
          return refuse("respan: fresh row count differs from prior — not a respan edit");
      // Unchanged scc_size values are left out of the patch, as the slab already holds them.
      patched = patch_node_slab(*seg, grouped[h], plan, base, scc_same ? std::nullopt : std::optional(scc_slice));
    }
    std::vector<uint8_t> image;
    // Taken for a slab in another layout and also when a patch did not fit; both start again from
    // the prior columns.
    if (!patched) {
      auto columns = copy_node_columns(*seg);
      if (!columns) return fail(std::move(columns).error());
      // Replaces the copied column whole, with one value per row of the bucket.
      if (scc_size) columns->scc_size.assign(scc_slice.begin(), scc_slice.end());
      for (const PlannedFile& f : grouped[h]) {
        std::span<const RespanRow> fresh = plan[f.plan_index].rows;
        if (fresh.size() != f.rows) return refuse("respan: fresh row count differs from prior — not a respan edit");
        for (uint32_t r = 0; r < f.rows; ++r) {
          // Stays inside the columns: the file ends within its bucket, and each column was copied
          // with the bucket's row count.
          const uint64_t local = f.first_row + r - base;
          columns->span_start[local] = fresh[r].span_start;
          columns->span_end[local] = fresh[r].span_end;
          columns->content_hash[local] = fresh[r].content_hash;
        }
      }
      auto built = build_node_slab_image(*columns);
      if (!built) return fail(std::move(built).error());
      image = std::move(*built);
      patched.emplace(image);
    }
    // The same pieces feed two digests, one for this slab's record in the table of contents and
    // one for the whole store. Hashing in pieces gives the same value as hashing the joined bytes.
    Xxh3Stream slab_digest;
    patched->for_each_piece([&](std::span<const uint8_t> piece) {
      slab_digest.bytes(piece.data(), piece.size());
      digest.bytes(piece.data(), piece.size());
    });
    // The rename replaces a carried link: the prior file is never written.
    if (auto st = toc->write_slab(staging_dir, h, 0, *patched); !st) return fail(std::move(st).error());
    // New spans, hashes and scc_size values leave the text offsets alone, so the prior heap still
    // fits the new slab.
    if (!carried)
      if (auto st = carry(heap); !st) return fail(std::move(st).error());
    // 7. The rewritten bucket's slab length and digest; everything else stays.
    if (h >= toc->bucket_count()) return refuse("respan: node TOC too short");
    // Starts from the prior record so that the fields not set here, such as those of the heap,
    // keep their values.
    NodeTocEntry record = toc->record(h);
    record.node_len = patched->size();
    record.node_hash = slab_digest.digest();
    toc->set_record(h, record);
  }
  // 8. The table of contents through "toc.bin.tmp".
  if (auto st = toc->finish(staging_dir); !st) return fail(std::move(st).error());
  return digest.digest();
}

}  // namespace tembic
