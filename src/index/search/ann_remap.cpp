/*
 * Lets a vector index built over one numbering of the nodes serve a graph that numbers them
 * differently. Each file is a run of consecutive ids with a digest of its nodes. The table stored
 * beside the index is merged with the current graph's runs in path order: equal runs map old ids
 * to new ones, while the rest become stale ranges and fresh ids. The same table is also prepared,
 * serialized and checked here, so writer, parser and merge must agree on its layout and its strict
 * path order.
 */
#include "index/search/ann_remap.h"

#include <algorithm>
#include <string_view>

#include "ann/index.h"
#include "base/byte_io.h"
#include "base/mapped_file.h"
#include "base/par_collect.h"
#include "base/safe_fs.h"
#include "base/utf8.h"
#include "base/xxh3.h"
#include "index/search/candidate_pool.h"
#include "kg/node_access.h"

namespace tembic {
namespace {

// Node ids per task of the run-start pass.
constexpr uint64_t kRunStartBlock = 16384;
// Entries of "ann.files" reserved ahead of reading them.
constexpr uint64_t kAnnFilesReserve = 4096;

// The kind and content-hash columns of every slab, when all of them slice.
struct SlicedColumns {
  std::vector<std::span<const uint8_t>> kind;
  std::vector<std::span<const uint64_t>> content_hash;
};

// All or nothing: a single column that does not slice sends the digest to row-by-row reads for the
// whole graph.
std::optional<SlicedColumns> slice_digest_columns(const KnowledgeGraph& g) {
  SlicedColumns out;
  for (const NodeColumnTable& t : g.tables) {
    auto kind = column_as_u8_slice(t.kind);
    auto hash = column_as_u64_slice(t.content_hash);
    if (!kind || !hash) return std::nullopt;
    out.kind.push_back(*kind);
    out.content_hash.push_back(*hash);
  }
  return out;
}

// Both branches feed the kind byte and then the 64-bit content hash of each node. They must stay
// identical byte for byte, since a stored digest may be compared with one computed through the
// other branch. Ids that cannot be read add nothing.
uint64_t digest_ids(const KnowledgeGraph& g, const std::optional<SlicedColumns>& columns, uint64_t first,
                    uint64_t count) {
  Xxh3Stream h;
  // Subtracting first avoids forming first + count, which could overflow.
  for (uint64_t id = first; id - first < count; ++id) {
    if (columns) {
      const std::optional<NodeLocation> at = locate_node(g, id);
      if (!at || at->slab >= columns->kind.size()) continue;
      const auto& kind = columns->kind[at->slab];
      const auto& hash = columns->content_hash[at->slab];
      if (at->row >= kind.size() || at->row >= hash.size()) continue;
      h.byte(kind[at->row]);
      h.u64(hash[at->row]);
    } else if (const std::optional<NodeRecord> row = node_row(g, id)) {
      h.byte(static_cast<uint8_t>(row->kind));
      h.u64(row->content_hash);
    }
  }
  return h.digest();
}

// The entries of an "ann.files" image and its stamp; nothing when it is not
// one.
struct AnnFilesTable {
  uint64_t stamp = 0;
  std::vector<AnnFileEntry> entries;
};

std::optional<AnnFilesTable> parse_ann_files(std::span<const uint8_t> bytes) {
  if (bytes.size() < kAnnFilesHeaderSize || read_le_at<uint32_t>(bytes, 0) != kAnnFilesMagic) return std::nullopt;
  AnnFilesTable out;
  out.stamp = *read_le_at<uint64_t>(bytes, 4);
  const uint64_t count = *read_le_at<uint64_t>(bytes, 12);
  // Dividing the space left by the smallest entry size avoids the overflow that multiplying a huge
  // claimed count could cause.
  if (count > (bytes.size() - kAnnFilesHeaderSize) / kAnnFilesMinEntrySize) return std::nullopt;
  // The count fits the bytes, yet each entry costs more in memory than on
  // disk: the list grows with the entries that pass, not with the claim.
  out.entries.reserve(std::min<uint64_t>(count, kAnnFilesReserve));
  uint64_t at = kAnnFilesHeaderSize;
  for (uint64_t i = 0; i < count; ++i) {
    const std::optional<uint32_t> len = read_le_at<uint32_t>(bytes, at);
    // After the 4-byte length and the path come 20 fixed bytes: first id (8), node count (4) and
    // digest (8). A 10-byte path thus takes 34 bytes in all. Widening the length first keeps the
    // sum from wrapping in 32 bits.
    if (!len || !range_fits(at + 4, uint64_t{*len} + 20, bytes.size())) return std::nullopt;
    const std::string_view path(reinterpret_cast<const char*>(bytes.data() + at + 4), *len);
    if (!is_valid_utf8(path)) return std::nullopt;
    // Paths ascend strictly: a table that breaks the order is refused at
    // the entry that does.
    if (!out.entries.empty() && !(out.entries.back().path < path)) return std::nullopt;
    at += 4 + uint64_t{*len};
    out.entries.push_back({std::string(path), *read_le_at<uint64_t>(bytes, at), *read_le_at<uint32_t>(bytes, at + 8),
                           *read_le_at<uint64_t>(bytes, at + 12)});
    at += 20;
  }
  return out;
}

// Whether the entries' paths ascend strictly in byte order, as the merge
// needs them.
bool paths_ascend(std::span<const AnnFileEntry> entries) {
  // Equal neighbours fail too, so a repeated path is refused.
  for (size_t i = 1; i < entries.size(); ++i)
    if (!(entries[i - 1].path < entries[i].path)) return false;
  return true;
}

// Whether the entries' id ranges, taken in ascending order of first id, end
// inside 64 bits and never overlap, as remap_ids_through_ranges needs them.
bool ranges_disjoint(std::span<const AnnFileEntry> entries) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // first id, end
  ranges.reserve(entries.size());
  for (const AnnFileEntry& e : entries) {
    const std::optional<uint64_t> end = checked_add(e.first_id, e.node_count);
    if (!end) return false;
    // Ranges are half open, so [0, 5) and [5, 8) may touch. Empty entries cover no id and stay out
    // of the overlap test.
    if (e.node_count > 0) ranges.push_back({e.first_id, *end});
  }
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].first < ranges[i - 1].second) return false;
  return true;
}

// Byte order of paths: bytes over the shorter length, then the shorter first.
int compare_paths(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

// For a run's first id and count this gives the same value that current_ann_file_table stores as
// its digest.
uint64_t ann_file_digest(const KnowledgeGraph& g, uint64_t first, uint64_t count) {
  return digest_ids(g, slice_digest_columns(g), first, count);
}

// Finds the start of each run in parallel, then digests the runs. A path whose nodes are
// interrupted by another file's yields several entries, so paths may repeat here, and entries come
// in id order rather than path order.
std::vector<AnnFileEntry> current_ann_file_table(const KnowledgeGraph& g) {
  const uint64_t n = g.node_count;
  const std::vector<uint64_t> blocks = task_starts(n, kRunStartBlock);
  const std::vector<uint64_t> starts =
      par_ordered_concat<uint64_t>(std::span<const uint64_t>(blocks), [&](uint64_t block, std::vector<uint64_t>& out) {
        const uint64_t end = std::min(n, block + kRunStartBlock);
        // Looking at the node before the block keeps a file that crosses the boundary in one run:
        // the block at 16384 compares its first path with that of node 16383.
        std::optional<std::string_view> before = block > 0 ? node_path(g, block - 1) : std::nullopt;
        for (uint64_t id = block; id < end; ++id) {
          const std::optional<std::string_view> path = node_path(g, id);
          // Each node without a path starts a run of its own, as does the node that follows it.
          if (id == 0 || !path || !before || *path != *before) out.push_back(id);
          before = path;
        }
      });
  const std::optional<SlicedColumns> columns = slice_digest_columns(g);
  std::vector<uint64_t> runs(starts.size());
  for (size_t i = 0; i < runs.size(); ++i) runs[i] = i;
  return par_ordered_concat<AnnFileEntry>(std::span<const uint64_t>(runs), [&](uint64_t i, std::vector<AnnFileEntry>& out) {
    const uint64_t first = starts[i];
    // A run ends where the next one starts, and the last ends at the node count, so the starts
    // must ascend.
    const uint64_t next = i + 1 < starts.size() ? starts[i + 1] : n;
    AnnFileEntry e;
    e.path = std::string(node_path(g, first).value_or(std::string_view()));
    e.first_id = first;
    e.node_count = static_cast<uint32_t>(next - first);
    e.digest = digest_ids(g, columns, first, next - first);
    out.push_back(std::move(e));
  });
}

std::optional<AnnRemap> load_ann_remap(const std::string& generation_dir, const KnowledgeGraph& g, uint64_t dim) {
  return load_ann_remap(path_join(generation_dir, "ann.bin"), path_join(generation_dir, "ann.files"), g, dim);
}

std::optional<AnnRemap> load_ann_remap(const std::string& ann_path, const std::string& files_path,
                                       const KnowledgeGraph& g, uint64_t dim) {
  const std::optional<std::pair<uint64_t, uint64_t>> header = peek_ann_header(ann_path);
  if (!header || header->first != dim) return std::nullopt;
  std::optional<AnnFilesTable> stored;
  {
    auto file = MappedFile::open(files_path);
    if (!file) return std::nullopt;
    // The parsed entries own copies of their paths, so the mapping can be released at the end of
    // this block.
    stored = parse_ann_files(file->bytes());
  }
  // The stamp must equal the one in the index header, which ties the table to that very index.
  if (!stored || stored->stamp != header->second || !paths_ascend(stored->entries) ||
      !ranges_disjoint(stored->entries))
    return std::nullopt;

  // A build numbers files in its own order; the merge walks both tables in
  // path order.
  std::vector<AnnFileEntry> current = current_ann_file_table(g);
  // Being stable, the sort leaves runs of a repeated path in id order: the first is compared with
  // the stored entry and the later ones count as fresh.
  std::stable_sort(current.begin(), current.end(),
                   [](const AnnFileEntry& a, const AnnFileEntry& b) { return a.path < b.path; });
  AnnRemap remap;
  remap.ranges.reserve(stored->entries.size());
  // Holds pointers into current, which must not be resized or reordered from here on.
  std::vector<const AnnFileEntry*> fresh;
  size_t a = 0, c = 0;
  const std::vector<AnnFileEntry>& stored_entries = stored->entries;
  auto gone = [&](const AnnFileEntry& e) {
    remap.ranges.push_back({e.first_id, e.node_count, std::nullopt});
    remap.stale_count += e.node_count;
  };
  while (a < stored_entries.size() || c < current.size()) {
    // Once one table is used up, the order is forced so that the rest of the other drains as fresh
    // or as gone.
    const int order = a == stored_entries.size() ? 1
                      : c == current.size()      ? -1
                                                 : compare_paths(stored_entries[a].path, current[c].path);
    if (order == 0) {
      const AnnFileEntry &was = stored_entries[a], &now = current[c];
      // A stored run of 5 nodes at 40 that now starts at 52 becomes {40, 5, 52}, so old id 43
      // stands for 55.
      if (was.node_count == now.node_count && was.digest == now.digest) {
        remap.ranges.push_back({was.first_id, was.node_count, now.first_id});
      } else {
        gone(was);
        fresh.push_back(&now);
      }
      ++a, ++c;
    } else if (order < 0) {
      gone(stored_entries[a++]);
    } else {
      fresh.push_back(&current[c++]);
    }
  }
  // More than 15 percent of fresh nodes refuses the remap: of 1000 nodes, 150 pass (15000 is not
  // above 15000) and 151 do not.
  uint64_t fresh_nodes = 0;
  for (const AnnFileEntry* e : fresh) fresh_nodes += e->node_count;
  // Fresh files are runs of the generation's own ids, so fresh_nodes ≤ N
  // and neither product overflows for any real node count.
  if (g.node_count > 0 && 100 * static_cast<unsigned __int128>(fresh_nodes) >
                              15 * static_cast<unsigned __int128>(g.node_count))
    return std::nullopt;
  for (const AnnFileEntry* e : fresh)
    for (uint64_t id = e->first_id; id - e->first_id < e->node_count; ++id) {
      const std::optional<NodeRecord> row = node_row(g, id);
      // Import nodes are not listed as fresh, although they counted toward the limit above.
      if (row && row->kind != NodeKind::Import) remap.fresh_ids.push_back(id);
    }
  return remap;
}

// Converts the ranges, which the merge leaves in path order, to ascending old ids. The 1 or 0 flag
// tells a range that maps to new id 0 from one that has gone.
std::vector<IdRange> ann_id_ranges(std::span<const AnnRange> ranges) {
  std::vector<IdRange> out;
  out.reserve(ranges.size());
  for (const AnnRange& r : ranges)
    if (r.count > 0) out.push_back({r.old_start, r.count, r.new_start ? 1u : 0u, r.new_start.value_or(0)});
  std::sort(out.begin(), out.end(), [](const IdRange& a, const IdRange& b) { return a.first_id < b.first_id; });
  return out;
}

// Drops every run of a path that occurs more than once: a, b, b, c leaves a, c. The result ascends
// strictly, as the parser demands, and on a later remap the dropped files find no stored entry and
// count as fresh.
std::vector<AnnFileEntry> ann_files_entries(std::span<const AnnFileEntry> runs) {
  std::vector<AnnFileEntry> sorted(runs.begin(), runs.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const AnnFileEntry& a, const AnnFileEntry& b) { return a.path < b.path; });
  std::vector<AnnFileEntry> out;
  for (size_t i = 0; i < sorted.size();) {
    size_t j = i + 1;
    while (j < sorted.size() && sorted[j].path == sorted[i].path) ++j;
    if (j == i + 1) out.push_back(std::move(sorted[i]));
    i = j;
  }
  return out;
}

// Field order and widths must match parse_ann_files. Nothing is sorted or checked here, so entries
// out of path order give an image that the parser refuses.
std::vector<uint8_t> ann_files_bytes(std::span<const AnnFileEntry> entries, uint64_t stamp) {
  ByteWriter w;
  w.u32(kAnnFilesMagic);
  w.u64(stamp);
  w.u64(entries.size());
  for (const AnnFileEntry& e : entries) {
    w.u32(static_cast<uint32_t>(e.path.size()));
    w.bytes(e.path);
    w.u64(e.first_id);
    w.u32(e.node_count);
    w.u64(e.digest);
  }
  return w.take();
}

// Applies the same table checks as load_ann_remap, so a stamp is reported only for a table that
// passes them in full.
std::optional<uint64_t> read_ann_files_stamp(const std::string& path) {
  auto file = map_file_no_follow(path, UINT64_MAX);
  if (!file) return std::nullopt;
  const std::optional<AnnFilesTable> table = parse_ann_files(file->bytes());
  if (!table || !paths_ascend(table->entries) || !ranges_disjoint(table->entries)) return std::nullopt;
  return table->stamp;
}

}  // namespace tembic
