/*
 * Writes a graph's outgoing edges bucket by bucket and reads the table of contents back for the
 * graph stamp and the edge count. A save encodes each bucket from the forward adjacency and hands
 * the slabs to the shared bucketed family writer, while two other threads save the nodes and the
 * name index. The stamp and the count open no slab: they rest on the digests and row counts listed
 * in the table of contents.
 */
#include "kg/edge_store.h"

#include "base/byte_io.h"
#include "base/guarded_thread.h"
#include "base/safe_fs.h"
#include "base/saturating.h"
#include "base/xxh3.h"
#include "kg/bucketed_family.h"
#include "kg/name_index.h"
#include "kg/node_store.h"
#include "kg/store_conventions.h"

namespace tembic {
namespace {

constexpr uint32_t kTocMagic = 0x54444554;   // "TEDT"

Status<> save_edges(const KnowledgeGraph& g, const std::string& gen_dir, const BucketMap& map,
                    const std::optional<std::string>& prior_gen_dir, const StopRequest* stop) {
  // N buckets have N + 1 bases; with fewer than two there is no bucket, and an empty list would
  // wrap the subtraction below.
  if (map.bases().size() < 2) return fail_msg("bucketed edge store requires node bases");
  const uint32_t B = static_cast<uint32_t>(map.bases().size() - 1);
  EncodedSlabCodec codec(edge_toc_format(), B, [&](uint32_t b) { return encode_edge_bucket(g, map, b); });
  return save_bucketed_family(codec, edge_toc_format(), B, gen_dir, prior_gen_dir, stop);
}

}  // namespace

const FamilyToc& edge_toc_format() {
  static const FamilyToc toc{store_family("edges"), kTocMagic, 1, kMaxEdgeTocBytes};
  return toc;
}

Result<EncodedSlab> encode_edge_bucket(const KnowledgeGraph& g, const BucketMap& map, uint32_t b) {
  const auto& bases = map.bases();
  // Widened to 64 bits so that adding one to the largest u32 bucket index cannot wrap to 0.
  if (uint64_t{b} + 1 >= bases.size()) return fail_msg("edge bucket index beyond the bucket bases (invariant)");
  const uint64_t lo = bases[b], hi = bases[b + 1];
  const CsrAdjacency& out = g.forward;
  // Must precede the offset reads below. `hi` may equal the node count, as it is an end bound.
  if (lo > hi || hi > out.node_count()) return fail_msg("edge endpoint outside the node universe");
  // Edges of consecutive nodes lie together, so two offsets give the row count the header needs up
  // front: offsets 400 and 460 mean 60 rows.
  const uint64_t count = out.offsets[hi] - out.offsets[lo];
  ByteWriter w;
  w.reserve(kEdgeSlabHeader + kEdgeRowSize * count);
  put_edge_slab_header(w, b, count);
  for (uint64_t n = lo; n < hi; ++n) {
    auto targets = csr_targets(out, n);
    auto kinds = csr_kinds(out, n);
    if (!targets || !kinds) return fail_msg("edge endpoint outside the node universe");
    for (size_t i = 0; i < targets->size(); ++i) {
      auto slot = bucket_map_lookup(map, (*targets)[i]);
      if (!slot) return fail_msg("edge endpoint outside the node universe");
      put_edge_slab_row(w, static_cast<uint32_t>(n - lo), slot->first, slot->second, (*kinds)[i]);
    }
  }
  EncodedSlab s;
  s.rows = count;
  s.bytes = w.take();
  s.digest = XXH3_64bits(s.bytes.data(), s.bytes.size());
  return s;
}

std::optional<std::vector<EdgeTocEntry>> read_edge_toc(std::span<const uint8_t> bytes) {
  auto toc = parse_slab_toc(bytes, kTocMagic, 1);
  if (!toc) return std::nullopt;
  std::vector<EdgeTocEntry> out;
  out.reserve(toc->size());
  for (const SlabTocEntry& e : *toc) out.push_back({e.rows, e.length, e.digest});
  return out;
}

EdgeStoreSave save_edge_store(const KnowledgeGraph& g, const std::string& gen_dir, const BucketMap& map,
                              const std::optional<std::string>& prior_gen_dir, const StopRequest* stop) {
  EdgeStoreSave out;
  // Each thread fills its own result, which is read only after that thread's join succeeds; after
  // a failed join it may still be empty.
  std::optional<Result<uint64_t>> nodes;
  std::optional<Status<>> names;
  GuardedThread node_saver("nodes/heap saver", [&] { nodes = save_nodes(g, gen_dir, map, prior_gen_dir, stop); });
  GuardedThread names_saver("names saver", [&] { names = build_names_index(g, gen_dir); });
  // Runs on the calling thread while both savers work; its failure does not skip the joins.
  out.edges = save_edges(g, gen_dir, map, prior_gen_dir, stop);
  if (auto j = node_saver.join(); !j) out.nodes = fail(std::move(j).error());
  else out.nodes = std::move(*nodes);
  if (auto j = names_saver.join(); !j) out.names = fail(std::move(j).error());
  else out.names = std::move(*names);
  return out;
}

namespace {

// A failed read and a failed parse both give none, so callers cannot tell a missing table from a
// damaged one.
std::optional<std::vector<EdgeTocEntry>> read_edge_toc_of(const std::string& gen_dir) {
  auto bytes = read_file_no_follow(path_join(gen_dir, "edges/toc.bin"), kMaxEdgeTocBytes);
  if (!bytes) return std::nullopt;
  return read_edge_toc(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
}

}  // namespace

std::optional<GraphStamp> compute_graph_stamp(const std::string& gen_dir, uint64_t node_digest) {
  auto toc = read_edge_toc_of(gen_dir);
  if (!toc) return std::nullopt;
  std::vector<uint64_t> hashes;
  // Digests go in bucket order, the order of the table's entries.
  for (const auto& e : *toc) hashes.push_back(e.digest);
  return GraphStamp{node_digest, edge_digest_of(hashes)};
}

std::optional<uint64_t> edge_store_rows(const std::string& gen_dir) {
  auto toc = read_edge_toc_of(gen_dir);
  if (!toc) return std::nullopt;
  uint64_t rows = 0;
  for (const auto& e : *toc) rows = saturating_add(rows, e.edges);
  return rows;
}

}  // namespace tembic
