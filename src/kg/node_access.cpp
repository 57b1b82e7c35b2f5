/*
 * Turns a node id into the values stored for it, borrowing texts instead of copying them. The
 * bucket table gives the slab and row of an id; the slab's columns then give the fixed-width
 * values, and an offset with a length finds each text in the slab's heap. The slabs, tables and
 * heaps of the graph are indexed by one slab number, so the three lists must run parallel. A read
 * that does not fit gives none, and the failure text walks the same row again to say why. The bulk
 * copy at the end serves single-slab graphs.
 */
#include "kg/node_access.h"

#include <algorithm>
#include <cstring>

#include "base/utf8.h"

namespace tembic {

// Needs the buckets in ascending order of base. With bases 0, 100 and 250, id 120 makes the search
// stop at 250, so the entry before it (base 100) applies and the row is 20.
std::optional<NodeLocation> locate_node(const KnowledgeGraph& g, uint64_t id) {
  auto it = std::upper_bound(g.buckets.begin(), g.buckets.end(), id,
                             [](uint64_t v, const BucketEntry& e) { return v < e.base; });
  // No base is at or below the id, so there is no entry to step back to.
  if (it == g.buckets.begin()) return std::nullopt;
  const BucketEntry& e = *(it - 1);
  uint64_t row = id - e.base;
  // A bucket may hold fewer rows than the distance to the next base; ids in that gap belong to no
  // node.
  if (row >= e.rows || e.slab >= g.slabs.size()) return std::nullopt;
  return NodeLocation{e.slab, row};
}

std::vector<uint64_t> ids_with_kind_byte(const KnowledgeGraph& g, uint64_t begin, uint64_t end, uint8_t kind_byte) {
  std::vector<uint64_t> out;
  uint64_t id = begin;
  while (id < end) {
    // The ids from `id` up to the next base are located in one entry, as
    // locate_node does: the last entry whose base is at most the id.
    auto next = std::upper_bound(g.buckets.begin(), g.buckets.end(), id,
                                 [](uint64_t v, const BucketEntry& e) { return v < e.base; });
    // The next base is above `id`, so each turn moves `id` forward and the loop ends.
    const uint64_t run_end = next == g.buckets.end() ? end : std::min(end, next->base);
    if (next != g.buckets.begin()) {
      const BucketEntry& e = *(next - 1);
      if (e.slab < g.slabs.size() && e.slab < g.tables.size()) {
        const SegmentColumnView& kinds = g.tables[e.slab].kind;
        // segment_read_u8 reads nothing past these.
        const uint64_t last = std::min({run_end - e.base, e.rows, kinds.rows, uint64_t{kinds.data.size()}});
        const uint8_t* data = kinds.data.data();
        // The loop jumps from hit to hit: `r` is set to the found row and ++r steps past it. For
        // bytes 3, 1, 3 and kind 3 it records row 0, searches on from row 1 and records row 2. A
        // column whose stride is not 1 yields nothing.
        for (uint64_t r = id - e.base; kinds.entry.stride == 1 && r < last; ++r) {
          const void* hit = std::memchr(data + r, kind_byte, static_cast<size_t>(last - r));
          if (!hit) break;
          r = static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - data);
          out.push_back(e.base + r);
        }
      }
    }
    id = run_end;
  }
  return out;
}

std::optional<std::string_view> heap_str_of_row(const KnowledgeGraph& g, uint32_t slab, const SegmentColumnView& off,
                                                const SegmentColumnView& len, uint64_t row) {
  if (slab >= g.slabs.size() || row >= g.slabs[slab].row_count()) return std::nullopt;
  auto o = segment_read_u32(off, row);
  auto l = segment_read_u32(len, row);
  if (!o || !l) return std::nullopt;
  const SharedBytes& heap = g.heaps[slab];
  // Summed in 64 bits: offset 4294967295 plus length 2 would wrap to 1 in 32 bits and pass the
  // check.
  if (uint64_t{*o} + *l > heap.size()) return std::nullopt;
  std::string_view t(reinterpret_cast<const char*>(heap.data()) + *o, *l);
  if (!is_valid_utf8(t)) return std::nullopt;
  return t;
}

std::optional<NodeRecord> node_row(const KnowledgeGraph& g, uint64_t id) {
  auto at = locate_node(g, id);
  if (!at) return std::nullopt;
  const NodeColumnTable& t = g.tables[at->slab];
  const uint64_t r = at->row;
  auto kind = segment_read_u8(t.kind, r);
  auto hash = segment_read_u64(t.content_hash, r);
  auto flags = segment_read_u8(t.flags, r);
  if (!kind || !hash || !flags) return std::nullopt;
  NodeRecord rec;
  // A slab without both span columns is readable and leaves the spans at 0; columns that are
  // present but cannot be read fail the whole record. The external id below follows the same rule,
  // but stays empty.
  if (t.span_start && t.span_end) {
    auto s = segment_read_u32(*t.span_start, r);
    auto e = segment_read_u32(*t.span_end, r);
    if (!s || !e) return std::nullopt;
    rec.span_start = *s;
    rec.span_end = *e;
  }
  if (t.eid_lo && t.eid_hi) {
    auto lo = segment_read_u64(*t.eid_lo, r);
    auto hi = segment_read_u64(*t.eid_hi, r);
    if (!lo || !hi) return std::nullopt;
    rec.external_id = ExternalId{*hi, *lo};
  }
  auto name = heap_str_of_row(g, at->slab, t.name_off, t.name_len, r);
  auto path = heap_str_of_row(g, at->slab, t.path_off, t.path_len, r);
  auto sig = heap_str_of_row(g, at->slab, t.sig_off, t.sig_len, r);
  if (!name || !path || !sig) return std::nullopt;
  rec.kind = node_kind_from_byte(*kind);
  rec.name = *name;
  rec.path = *path;
  rec.signature = *sig;
  rec.content_hash = *hash;
  // Bit 0 of the flags; the other bits are ignored here.
  rec.exported = (*flags & 1) != 0;
  return rec;
}

std::string node_row_failure(const KnowledgeGraph& g, uint64_t id) {
  auto at = locate_node(g, id);
  if (!at) return "no node with id " + std::to_string(id);
  const std::string where =
      "node " + std::to_string(id) + (g.generation_dir.empty() ? "" : " of " + g.generation_dir) + ": ";
  const NodeColumnTable& t = g.tables[at->slab];
  const std::span<const uint8_t> heap = g.heaps[at->slab].bytes();
  // The views are held by reference into the graph's table, which outlives this call.
  struct Text {
    std::string field;
    const SegmentColumnView& off;
    const SegmentColumnView& len;
  };
  const Text texts[] = {{"name", t.name_off, t.name_len}, {"path", t.path_off, t.path_len},
                        {"signature", t.sig_off, t.sig_len}};
  for (const auto& [field, off, len] : texts) {
    auto o = segment_read_u32(off, at->row);
    auto l = segment_read_u32(len, at->row);
    if (!o || !l) return where + "its " + field + " columns cannot be read (damaged node store)";
    if (uint64_t{*o} + *l > heap.size()) return where + "its " + field + " lies outside the string heap (damaged node store)";
    std::string_view text(reinterpret_cast<const char*>(heap.data()) + *o, *l);
    if (!is_valid_utf8(text)) return where + "its " + field + " is not valid UTF-8 (damaged string heap)";
  }
  // Reached when all three texts read well, which leaves the fixed-width columns as the cause of a
  // failed node_row.
  return where + "its row cannot be read (damaged node store)";
}

// Touches the name columns alone, so it can succeed for a row that node_row rejects for another
// column.
std::optional<std::string_view> node_name(const KnowledgeGraph& g, uint64_t id) {
  auto at = locate_node(g, id);
  if (!at) return std::nullopt;
  const NodeColumnTable& t = g.tables[at->slab];
  return heap_str_of_row(g, at->slab, t.name_off, t.name_len, at->row);
}

std::optional<std::string_view> node_path(const KnowledgeGraph& g, uint64_t id) {
  auto at = locate_node(g, id);
  if (!at) return std::nullopt;
  const NodeColumnTable& t = g.tables[at->slab];
  return heap_str_of_row(g, at->slab, t.path_off, t.path_len, at->row);
}

namespace {

// The element type picks the slice width; the values are copied, so `out` does not depend on the
// graph afterwards.
template <class T>
Status<> copy_column(const std::optional<SegmentColumnView>& v, const char* name, std::vector<T>& out) {
  if (!v) return fail_msg(std::string("segment missing ") + name);
  std::optional<std::span<const T>> s;
  if constexpr (sizeof(T) == 1) s = column_as_u8_slice(*v);
  else if constexpr (sizeof(T) == 4) s = column_as_u32_slice(*v);
  else s = column_as_u64_slice(*v);
  if (!s) return fail_msg("column not sliceable");
  out.assign(s->begin(), s->end());
  return Unit{};
}

}  // namespace

Result<RawNodeColumns> raw_node_columns(const KnowledgeGraph& g) {
  if (g.slabs.size() != 1) return fail_msg("raw rows require a single-segment graph");
  const NodeColumnTable& t = g.tables[0];
  RawNodeColumns c;
  // Every copy runs before a status is looked at, and the first failure in this order is returned.
  // The external id and span columns, optional for node_row, are required here: without eid_lo the
  // error is "segment missing eid_lo".
  Status<> steps[] = {
      copy_column(std::optional(t.kind), "kind", c.kind),
      copy_column(std::optional(t.name_off), "name_off", c.name_off),
      copy_column(std::optional(t.name_len), "name_len", c.name_len),
      copy_column(std::optional(t.path_off), "path_off", c.path_off),
      copy_column(std::optional(t.path_len), "path_len", c.path_len),
      copy_column(std::optional(t.sig_off), "sig_off", c.sig_off),
      copy_column(std::optional(t.sig_len), "sig_len", c.sig_len),
      copy_column(std::optional(t.content_hash), "content_hash", c.content_hash),
      copy_column(t.eid_lo, "eid_lo", c.eid_lo),
      copy_column(t.eid_hi, "eid_hi", c.eid_hi),
      copy_column(std::optional(t.flags), "flags", c.flags),
      copy_column(t.span_start, "span_start", c.span_start),
      copy_column(t.span_end, "span_end", c.span_end),
  };
  for (auto& s : steps)
    if (!s) return fail(std::move(s).error());
  auto heap = g.heaps[0].bytes();
  c.heap.assign(heap.begin(), heap.end());
  return c;
}

}  // namespace tembic
