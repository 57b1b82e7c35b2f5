/*
 * Builds, writes and reads names.idx, which pairs name hashes with node ids in hash order, and
 * answers name lookups with or without it. Building hashes names in parallel chunks, sorts the
 * joined rows and writes them as two columns; reading maps the file and accepts it only if its
 * header and size agree with the node count. A lookup takes equal hashes as candidates and
 * compares the real names, or scans all nodes when the graph has no index.
 */
#include "kg/name_index.h"

#include <algorithm>

#include "base/atomic_file.h"
#include "base/byte_io.h"
#include "base/mapped_file.h"
#include "base/parallel.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"
#include "kg/node_access.h"

namespace tembic {
namespace {

constexpr uint64_t kChunk = 1 << 16;

// Runs `piece(begin, end)` over [0, n) in chunks on the pool and joins the
// results in id order.
template <class T, class F>
std::vector<T> gather_in_order(uint64_t n, F piece) {
  // Rounds up: n = 65537 gives two chunks, the second holding one id; n = 0 gives none and an
  // empty result.
  const uint64_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<std::vector<T>> parts(chunks);
  // Each chunk assigns only its own slot, so no lock is needed and finishing order does not affect
  // the result.
  par::parallel_for(uint64_t{0}, chunks, [&](uint64_t c) { parts[c] = piece(c * kChunk, std::min(n, (c + 1) * kChunk)); });
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  std::vector<T> out;
  out.reserve(total);
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

// Returns rows in id order; build_names_index sorts them after joining the chunks. An id for which
// node_name gives nothing is skipped, so there may be fewer rows than ids.
std::vector<NameRow> par_sort_name_rows(const KnowledgeGraph& g, uint64_t begin, uint64_t end) {
  std::vector<NameRow> rows;
  rows.reserve(end - begin);
  for (uint64_t id = begin; id < end; ++id)
    if (auto name = node_name(g, id)) rows.push_back({xxh3_64(*name), id});
  return rows;
}

Status<> build_names_index(const KnowledgeGraph& g, const std::string& gen_dir) {
  auto rows = gather_in_order<NameRow>(g.node_count, [&](uint64_t b, uint64_t e) { return par_sort_name_rows(g, b, e); });
  // The names were the pass's only reads of the heaps: what it brought into
  // resident memory goes (other savers read again what they still need).
  for (const SharedBytes& heap : g.heaps) heap.drop_resident();
  par::parallel_sort(rows.begin(), rows.end());
  return write_names_index(gen_dir, rows);
}

// Writes rows in the order given, so the caller must pass them sorted by hash for the binary
// search in find_nodes_by_name to work.
Status<> write_names_index(const std::string& gen_dir, std::span<const NameRow> rows) {
  const std::string path = path_join(gen_dir, "names.idx");
  if (rows.size() > 0xFFFFFFFFull) return fail_msg("names.idx: more rows than a u32 count holds");
  // One scratch column serves the hashes and then the ids, costing 8 extra bytes per row instead
  // of 16.
  std::vector<uint64_t> column(rows.size());
  auto w = AtomicFileWriter::create(path, path + ".tmp");
  if (!w) return fail(std::move(w).error());
  ByteWriter head;
  head.u32(kNamesIdxMagic);
  head.u32(static_cast<uint32_t>(rows.size()));
  if (auto r = w->write(head.buffer()); !r) return r;
  auto as_bytes = [](const std::vector<uint64_t>& v) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size() * 8);
  };
  for (size_t i = 0; i < rows.size(); ++i) column[i] = rows[i].hash;
  if (auto r = w->write(as_bytes(column)); !r) return r;
  for (size_t i = 0; i < rows.size(); ++i) column[i] = rows[i].id;
  if (auto r = w->write(as_bytes(column)); !r) return r;
  return w->finish();
}

std::optional<NameIndex> read_names_index(const std::string& gen_dir, uint64_t node_count) {
  auto m = MappedFile::open(path_join(gen_dir, "names.idx"));
  if (!m) return std::nullopt;
  SharedBytes bytes = SharedBytes::mapped(std::move(*m));
  auto magic = read_le_at<uint32_t>(bytes.bytes(), 0);
  auto count = read_le_at<uint32_t>(bytes.bytes(), 4);
  if (!magic || !count || *magic != kNamesIdxMagic || *count != node_count) return std::nullopt;
  const uint64_t n = *count;
  // An 8-byte header plus 16 bytes per row: three rows need 56 bytes, with hashes at 8 to 32 and
  // ids at 32 to 56. The 64-bit n keeps the product from overflowing.
  if (bytes.size() != 8 + 16 * n) return std::nullopt;
  auto hashes = column_section_u64(bytes, 8, 8 * n);
  auto ids = column_section_u64(bytes, 8 + 8 * n, 8 * n);
  if (!hashes || !ids) return std::nullopt;
  return NameIndex{std::move(*hashes), std::move(*ids)};
}

std::vector<uint64_t> find_nodes_by_name(const KnowledgeGraph& g, std::string_view name) {
  // Different names can share a hash, so the stored text decides.
  auto matches = [&](uint64_t id) {
    auto rec = node_row(g, id);
    return rec && rec->name == name;
  };
  if (g.names) {
    const uint64_t h = xxh3_64(name);
    std::span<const uint64_t> hashes = g.names->hashes.span();
    std::span<const uint64_t> ids = g.names->ids.span();
    auto lo = std::lower_bound(hashes.begin(), hashes.end(), h);
    // For hashes 3, 7, 7, 9 and h = 7, lo is index 1 and hi index 3, so ids[1] and ids[2] are
    // checked.
    auto hi = std::upper_bound(lo, hashes.end(), h);
    std::vector<uint64_t> out;
    for (auto it = lo; it != hi; ++it) {
      size_t i = static_cast<size_t>(it - hashes.begin());
      if (i < ids.size() && matches(ids[i])) out.push_back(ids[i]);
    }
    return out;
  }
  // Without an index every node is compared, and matches come back in ascending id order.
  return gather_in_order<uint64_t>(g.node_count, [&](uint64_t b, uint64_t e) {
    std::vector<uint64_t> part;
    for (uint64_t id = b; id < e; ++id)
      if (matches(id)) part.push_back(id);
    return part;
  });
}

}  // namespace tembic
