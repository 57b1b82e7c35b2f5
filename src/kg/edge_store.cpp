#include "kg/edge_store.h"

#include <tbb/parallel_for.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "base/byte_io.h"
#include "base/guarded_thread.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"
#include "kg/name_index.h"
#include "kg/node_store.h"
#include "kg/store_conventions.h"

namespace tembic {
namespace {

constexpr uint32_t kTocMagic = 0x54444554;   // "TEDT"
constexpr uint64_t kEntrySize = 24;

Status<> save_edges(const KnowledgeGraph& g, const std::string& gen_dir, const BucketMap& map,
                    const std::optional<std::string>& prior_gen_dir) {
  if (map.bases().size() < 2) return fail_msg("bucketed edge store requires node bases");
  const uint32_t B = static_cast<uint32_t>(map.bases().size() - 1);
  const std::string dir = path_join(gen_dir, "edges");
  if (auto r = make_dirs(dir); !r) return r;
  std::optional<std::vector<EdgeTocEntry>> prior;
  std::string prior_dir;
  if (prior_gen_dir) {
    prior_dir = path_join(*prior_gen_dir, "edges");
    if (auto bytes = read_file_no_follow(path_join(prior_dir, "toc.bin"), kMaxEdgeTocBytes))
      prior = read_edge_toc(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
    if (prior && prior->size() != B) prior.reset();
  }
  std::vector<EncodedEdgeSlab> slabs(B);
  std::mutex lock;
  std::optional<Error> first;
  std::atomic<bool> stop{false};
  tbb::parallel_for(uint32_t{0}, B, [&](uint32_t b) {
    if (stop.load(std::memory_order_relaxed)) return;
    auto s = encode_edge_bucket(g, map, b);
    if (s) {
      slabs[b] = std::move(*s);
      return;
    }
    std::lock_guard<std::mutex> l(lock);
    if (!first) first = std::move(s).error();
    stop = true;
  });
  if (first) return fail(std::move(*first));

  ByteWriter toc;
  uint64_t total = 0;
  for (const auto& s : slabs) total += s.edges;
  toc.u32(kTocMagic);
  toc.u32(1);
  toc.u32(B);
  toc.u64(total);
  for (uint32_t b = 0; b < B; ++b) {
    const EncodedEdgeSlab& s = slabs[b];
    const EdgeTocEntry entry{s.edges, s.bytes.size(), s.digest};
    toc.u64(entry.edges);
    toc.u64(entry.length);
    toc.u64(entry.digest);
    const std::string name = slab_name(b, ".bin");
    if (auto r = carry_or_write_slab(path_join(prior_dir, name), path_join(dir, name), prior && (*prior)[b] == entry,
                                     entry.length, entry.digest, s.bytes);
        !r)
      return r;
  }
  if (auto r = replace_file(path_join(dir, "toc.bin"), toc.buffer()); !r) return r;
  if (auto names = list_dir(dir))
    for (const std::string& n : *names)
      if (is_stale_slab_entry(n, {".bin"}, B)) (void)remove_file_no_follow(path_join(dir, n));
  return Unit{};
}

}  // namespace

Result<EncodedEdgeSlab> encode_edge_bucket(const KnowledgeGraph& g, const BucketMap& map, uint32_t b) {
  const auto& bases = map.bases();
  if (uint64_t{b} + 1 >= bases.size()) return fail_msg("edge bucket index beyond the bucket bases (invariant)");
  const uint64_t lo = bases[b], hi = bases[b + 1];
  const CsrAdjacency& out = g.forward;
  if (lo > hi || hi > out.node_count()) return fail_msg("edge endpoint outside the node universe");
  const uint64_t count = out.offsets[hi] - out.offsets[lo];
  ByteWriter w;
  w.reserve(kEdgeSlabHeader + kEdgeRowSize * count);
  w.u32(kEdgeSlabMagic);
  w.u32(1);
  w.u32(b);
  w.u64(count);
  for (uint64_t n = lo; n < hi; ++n) {
    auto targets = csr_targets(out, n);
    auto kinds = csr_kinds(out, n);
    if (!targets || !kinds) return fail_msg("edge endpoint outside the node universe");
    for (size_t i = 0; i < targets->size(); ++i) {
      auto slot = bucket_map_lookup(map, (*targets)[i]);
      if (!slot) return fail_msg("edge endpoint outside the node universe");
      w.u32(static_cast<uint32_t>(n - lo));
      w.u64(slot->first);
      w.u32(slot->second);
      w.u16((*kinds)[i]);
    }
  }
  EncodedEdgeSlab s;
  s.edges = count;
  s.bytes = w.take();
  s.digest = XXH3_64bits(s.bytes.data(), s.bytes.size());
  return s;
}

std::optional<std::vector<EdgeTocEntry>> read_edge_toc(std::span<const uint8_t> bytes) {
  return read_toc_entries<EdgeTocEntry>(bytes, kTocMagic, 1, kEntrySize, [](ByteReader& r, EdgeTocEntry& e) {
    r.u64(e.edges);
    r.u64(e.length);
    r.u64(e.digest);
    return e.edges;
  });
}

EdgeStoreSave save_edge_store(const KnowledgeGraph& g, const std::string& gen_dir, const BucketMap& map,
                              const std::optional<std::string>& prior_gen_dir) {
  EdgeStoreSave out;
  std::optional<Result<uint64_t>> nodes;
  std::optional<Status<>> names;
  GuardedThread node_saver("nodes/heap saver", [&] { nodes = save_nodes(g, gen_dir, map, prior_gen_dir); });
  GuardedThread names_saver("names saver", [&] { names = build_names_index(g, gen_dir); });
  out.edges = save_edges(g, gen_dir, map, prior_gen_dir);
  if (auto j = node_saver.join(); !j) out.nodes = fail(std::move(j).error());
  else out.nodes = std::move(*nodes);
  if (auto j = names_saver.join(); !j) out.names = fail(std::move(j).error());
  else out.names = std::move(*names);
  return out;
}

std::optional<GraphStamp> compute_graph_stamp(const std::string& gen_dir, uint64_t node_digest) {
  auto bytes = read_file_no_follow(path_join(gen_dir, "edges/toc.bin"), kMaxEdgeTocBytes);
  if (!bytes) return std::nullopt;
  auto toc = read_edge_toc(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  if (!toc) return std::nullopt;
  std::vector<uint64_t> hashes;
  for (const auto& e : *toc) hashes.push_back(e.digest);
  return GraphStamp{node_digest, edge_digest_of(hashes)};
}

}  // namespace tembic
