/*
 * Lays out a generation's two adjacencies as one flat file behind a 24-byte header, and ties that
 * file to its stores with a 32-byte stamp. graph_header and graph_parts define the byte layout
 * once, and writing, comparing and digesting all go through them, so the three agree. A writer
 * publishes "graph.bin" first and the stamp second. A stamped read goes the other way: stamp,
 * mapping, length, digest, then decode_graph_bin, which cuts the mapping into the six arrays.
 */
#include "kg/graph_file.h"

#include <array>
#include <cstring>

#include "base/byte_io.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"

namespace tembic {
namespace {

constexpr uint32_t kGraphMagic = 0x54475048;  // "HPGT"
constexpr uint32_t kStampMagic = 0x54534754;  // "TGST"
constexpr uint32_t kStampVersion = 2;
// Two 4-byte words and three 8-byte digests: 2 * 4 + 3 * 8 = 32.
constexpr uint64_t kStampSize = 32;

// Views an array's elements as they lie in memory, with no copy or conversion; the view is good
// only while the array lives and keeps its storage.
template <class T>
std::span<const uint8_t> raw(const ColumnArray<T>& a) {
  return {reinterpret_cast<const uint8_t*>(a.data()), a.size() * sizeof(T)};
}

// The header's 24 bytes for `n` nodes and the forward edge count.
ByteWriter graph_header(uint64_t n, const CsrAdjacency& fwd) {
  ByteWriter head;
  head.u32(kGraphMagic);
  head.u32(1);
  // Narrowing loses nothing because write_graph_contents and graph_file_holds refuse larger counts
  // first, and write_graph_bin gets here only after write_graph_contents succeeded.
  head.u32(static_cast<uint32_t>(n));
  // Padding that puts the 8-byte edge count at offset 16, where the readers look for it.
  head.u32(0);
  head.u64(fwd.targets.size());
  return head;
}

// The file's parts in order: `head` (graph_header), then the two adjacencies'
// offsets, targets and kinds.
std::array<std::span<const uint8_t>, 7> graph_parts(const ByteWriter& head, const CsrAdjacency& fwd,
                                                    const CsrAdjacency& rev) {
  // The spans borrow from `head` and both adjacencies, so a caller must keep `head` in a named
  // variable while it uses them. Wider elements come first, which keeps each array aligned to its
  // element size: with 2 nodes and 3 edges the offsets start at 24 and 48, the targets at 72 and
  // 84, the kinds at 96 and 102, and the file ends at 108.
  return {head.buffer(), raw(fwd.offsets), raw(rev.offsets), raw(fwd.targets),
          raw(rev.targets), raw(fwd.kinds), raw(rev.kinds)};
}

// The field order here must match the offsets 0, 4, 8, 16 and 24 that stamped_file_digest reads.
Status<> write_stamp_file(const std::string& gen_dir, const GraphStamp& stamp, uint64_t file_digest) {
  ByteWriter b;
  b.u32(kStampMagic);
  b.u32(kStampVersion);
  b.u64(stamp.node_digest);
  b.u64(stamp.edge_digest);
  b.u64(file_digest);
  return write_file_atomic(path_join(gen_dir, "graph.stamp"), b.buffer());
}

// The file digest of dir/graph.stamp when it is a stamp of this version for
// `stamp`.
std::optional<uint64_t> stamped_file_digest(const std::string& gen_dir, const GraphStamp& stamp) {
  auto bytes = read_file_no_follow(path_join(gen_dir, "graph.stamp"), kStampSize);
  // The exact size check is what allows the unchecked dereferences below: each read lies within 32
  // bytes.
  if (!bytes || bytes->size() != kStampSize) return std::nullopt;
  std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  if (*read_le_at<uint32_t>(b, 0) != kStampMagic || *read_le_at<uint32_t>(b, 4) != kStampVersion ||
      *read_le_at<uint64_t>(b, 8) != stamp.node_digest || *read_le_at<uint64_t>(b, 16) != stamp.edge_digest)
    return std::nullopt;
  return *read_le_at<uint64_t>(b, 24);
}

// Checks the length again before each header field it reads, so a short file gives the truncation
// error, while a wrong magic or version is named as soon as its bytes are there.
Result<GraphFileContents, SegmentError> decode_graph_bin(SharedBytes bytes) {
  const uint64_t len = bytes.size();
  auto b = bytes.bytes();
  if (len < 4) return fail(SegmentError::io_error("truncated graph file"));
  if (*read_le_at<uint32_t>(b, 0) != kGraphMagic) return fail(SegmentError::io_error("bad graph file magic"));
  if (len < 8) return fail(SegmentError::io_error("truncated graph file"));
  if (*read_le_at<uint32_t>(b, 4) != 1) return fail(SegmentError::io_error("unsupported graph file version"));
  if (len < 24) return fail(SegmentError::io_error("truncated graph file"));
  const uint64_t n = *read_le_at<uint32_t>(b, 8);
  const uint64_t e = *read_le_at<uint64_t>(b, 16);
  // Section offsets and lengths in 64 bits; an edge count that overflows them
  // cannot fit the file.
  auto e4 = checked_mul(e, 4), e2 = checked_mul(e, 2);
  if (!e4 || !e2) return fail(SegmentError::io_error("column section out of bounds"));
  // Cannot overflow: `n` comes from 32 bits, so this is at most 8 * 2^32 = 2^35.
  const uint64_t offs_len = 8 * (n + 1);
  uint64_t at = 24;
  GraphFileContents out;
  out.node_count = static_cast<uint32_t>(n);
  // Hands out the start of the next section and moves `at` past it, so the order of the calls is
  // the layout of the file.
  auto next = [&](uint64_t size) -> std::optional<uint64_t> {
    uint64_t start = at;
    auto end = checked_add(at, size);
    if (!end) return std::nullopt;
    at = *end;
    return start;
  };
  // Must list the sections in the order of graph_parts. Even numbers fill the forward adjacency
  // and odd ones the reverse; both use the one edge count in the header.
  struct Step {
    uint64_t size;
    int which;
  } steps[] = {{offs_len, 0}, {offs_len, 1}, {*e4, 2}, {*e4, 3}, {*e2, 4}, {*e2, 5}};
  for (const Step& s : steps) {
    auto start = next(s.size);
    if (!start) return fail(SegmentError::io_error("column section out of bounds"));
    Error err;
    // A `break` inside a case leaves only the switch, so the failure is carried out in `ok` and
    // `err` and returned after it.
    bool ok = true;
    switch (s.which) {
      case 0:
      case 1: {
        auto v = column_section_u64(bytes, *start, s.size);
        if (!v) { ok = false; err = v.error(); break; }
        (s.which == 0 ? out.forward : out.reverse).offsets = std::move(*v);
        break;
      }
      case 2:
      case 3: {
        auto v = column_section<uint32_t>(bytes, *start, s.size);
        if (!v) { ok = false; err = v.error(); break; }
        (s.which == 2 ? out.forward : out.reverse).targets = std::move(*v);
        break;
      }
      default: {
        auto v = column_section_u16(bytes, *start, s.size);
        if (!v) { ok = false; err = v.error(); break; }
        (s.which == 4 ? out.forward : out.reverse).kinds = std::move(*v);
        break;
      }
    }
    if (!ok) return fail(SegmentError::io_error(err.message));
  }
  return out;
}

}  // namespace

uint64_t edge_digest_of(std::span<const uint64_t> hashes) {
  Xxh3Stream h;
  for (uint64_t v : hashes) h.u64(v);
  return h.digest();
}

Status<> write_graph_contents(const CsrAdjacency& fwd, const CsrAdjacency& rev, uint64_t n, AtomicFileWriter& out) {
  // Checked before the first write, since the header has 32 bits for the count.
  if (n > 0xFFFFFFFFull) return fail_msg("graph file node count exceeds 32 bits");
  const ByteWriter head = graph_header(n, fwd);
  for (std::span<const uint8_t> part : graph_parts(head, fwd, rev))
    if (auto r = out.write(part); !r) return r;
  return Unit{};
}

// Compares part by part against the mapping, so no second copy of the file image is built.
bool graph_file_holds(const std::string& gen_dir, const CsrAdjacency& fwd, const CsrAdjacency& rev,
                      uint64_t node_count) {
  if (node_count > 0xFFFFFFFFull) return false;
  auto m = MappedFile::open(path_join(gen_dir, "graph.bin"));
  if (!m) return false;
  const ByteWriter head = graph_header(node_count, fwd);
  const auto parts = graph_parts(head, fwd, rev);
  uint64_t total = 0;
  for (std::span<const uint8_t> part : parts) total += part.size();
  // Equal sizes keep each memcmp below inside the mapping.
  if (m->size() != total) return false;
  uint64_t at = 0;
  for (std::span<const uint8_t> part : parts) {
    // An empty array may have a null data pointer, which memcmp must not be given even for zero
    // bytes.
    if (!part.empty() && std::memcmp(m->data() + at, part.data(), part.size()) != 0) return false;
    at += part.size();
  }
  return true;
}

// The stamp must come last. If the work stops between the two files, the old stamp names the
// digest of the old bytes, and a reader takes the new "graph.bin" as stale instead of trusting a
// half-made pair.
Status<> write_graph_bin(const std::string& gen_dir, const CsrAdjacency& fwd, const CsrAdjacency& rev,
                         uint64_t node_count, const GraphStamp& stamp) {
  auto w = AtomicFileWriter::create(path_join(gen_dir, "graph.bin"));
  if (!w) return fail(std::move(w).error());
  if (auto r = write_graph_contents(fwd, rev, node_count, *w); !r) return r;
  if (auto r = w->finish(); !r) return r;
  // The digest of the parts as written: the bytes of the file just renamed.
  Xxh3Stream digest;
  const ByteWriter head = graph_header(node_count, fwd);
  for (std::span<const uint8_t> part : graph_parts(head, fwd, rev)) digest.bytes(part.data(), part.size());
  return write_stamp_file(gen_dir, stamp, digest.digest());
}

// Vouches for the bytes as found and does not compare them with the digests in `stamp`; the caller
// must know that they belong together.
Status<> write_graph_stamp(const std::string& gen_dir, const GraphStamp& stamp) {
  auto m = MappedFile::open(path_join(gen_dir, "graph.bin"));
  if (!m) return fail(std::move(m).error());
  return write_stamp_file(gen_dir, stamp, XXH3_64bits(m->data(), m->size()));
}

std::optional<GraphFileContents> read_stamped_graph_bin(const std::string& gen_dir, const GraphStamp& stamp,
                                                        uint64_t node_count, uint64_t edge_count) {
  const std::optional<uint64_t> digest = stamped_file_digest(gen_dir, stamp);
  if (!digest) return std::nullopt;
  auto m = MappedFile::open(path_join(gen_dir, "graph.bin"));
  if (!m) return std::nullopt;
  // Only a file of exactly the length its header gives is hashed, so bytes
  // past the arrays or a header claiming more than the file holds cost no
  // reading.
  const std::span<const uint8_t> b = m->bytes();
  const std::optional<uint32_t> n = read_le_at<uint32_t>(b, 8);
  const std::optional<uint64_t> e = read_le_at<uint64_t>(b, 16);
  const std::optional<uint64_t> edges_part = e ? checked_mul(*e, 12) : std::nullopt;
  // The fixed part is the 24-byte header plus two arrays of 8 * (N + 1) bytes. `*n` may be read
  // here because an edge count at offset 16 implies that the node count at offset 8 was there too.
  const std::optional<uint64_t> length = edges_part ? checked_add(40 + 16 * uint64_t{*n}, *edges_part) : std::nullopt;
  if (!length || m->size() != *length) return std::nullopt;
  const bool same_universe = *n == node_count;
  if (same_universe && (*e != edge_count || XXH3_64bits(m->data(), m->size()) != *digest)) return std::nullopt;
  // Moves the mapping on instead of opening the file again, so a rename in between cannot swap in
  // other bytes after the check.
  auto contents = decode_graph_bin(SharedBytes::mapped(std::move(*m)));
  if (!contents) return std::nullopt;
  return std::move(*contents);
}

// Hashes the whole file but does not look at its header, length or counts, as
// read_stamped_graph_bin does.
bool graph_stamp_matches(const std::string& gen_dir, const GraphStamp& stamp) {
  const std::optional<uint64_t> digest = stamped_file_digest(gen_dir, stamp);
  if (!digest) return false;
  auto m = MappedFile::open(path_join(gen_dir, "graph.bin"));
  return m && XXH3_64bits(m->data(), m->size()) == *digest;
}

// Consults no stamp and computes no digest, so success says that the sections fit the file, not
// that the graph is current.
Result<GraphFileContents, SegmentError> read_graph_bin(const std::string& gen_dir) {
  auto m = MappedFile::open(path_join(gen_dir, "graph.bin"));
  if (!m) return fail(SegmentError::io_error(m.error().message));
  return decode_graph_bin(SharedBytes::mapped(std::move(*m)));
}

}  // namespace tembic
