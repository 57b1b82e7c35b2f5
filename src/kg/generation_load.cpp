/*
 * Builds a KnowledgeGraph from a generation directory. load_generation chooses the bucketed or the
 * flat layout, gathers slabs and heaps in a NodeSide, obtains both adjacencies as a RelationGraph,
 * and hands everything to assemble_graph_from_slabs. Nodes come first because, in the bucketed
 * layout, their digest decides whether the cached graph file may be used, and their bucket map
 * turns stored edge ends into node ids when it may not. The inner steps report SegmentError; the
 * last two functions reduce that to a message.
 */
#include "kg/generation_load.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "base/byte_io.h"
#include "base/mapped_file.h"
#include "base/parallel.h"
#include "base/phase_trace.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"
#include "kg/edge_store.h"
#include "kg/evidence.h"
#include "kg/graph_file.h"
#include "kg/name_index.h"
#include "kg/node_store.h"
#include "kg/store_conventions.h"
#include "segment/shared_bytes.h"

namespace tembic {
namespace {


constexpr const char* kMissingColumn = "node segment missing a required column";
// Compared by text with the error of assemble_graph_from_slabs, so the wording must stay equal on
// both sides; otherwise load_generation would report kMissingColumn instead.
constexpr const char* kSlabsDisagree = "node slabs and heap slabs disagree";

using LoadError = SegmentError;
template <class T>
using LoadResult = Result<T, LoadError>;

// Also used for digest mismatches and a damaged edge store, so this class of error does not imply
// that a system call failed.
LoadError io(std::string msg) { return SegmentError::io_error(std::move(msg)); }

// A view only: the string must outlive the span.
std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The length of a regular file (the entry itself, never a link's target).
LoadResult<uint64_t> file_length(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(io(path + ": " + std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return fail(io(path + ": not a regular file"));
  return static_cast<uint64_t>(st.st_size);
}

// What either node loader yields. slabs, heaps and heap_files run in parallel, one element per
// bucket; buckets may be shorter, since empty buckets are left out of it. The flat layout has one
// element in each, a zero digest and a null map.
struct NodeSide {
  std::vector<Segment> slabs;
  std::vector<SharedBytes> heaps;
  std::vector<std::string> heap_files;
  std::vector<BucketEntry> buckets;
  uint64_t digest = 0;                    // bucketed: the node digest of the graph stamp
  std::shared_ptr<const BucketMap> map;   // bucketed: the view of the same table of contents
};

std::string digest_mismatch(std::string_view store, const std::string& path) {
  return std::string(store) + ": " + path + " does not match the digest its TOC gives (damaged generation)";
}

// Every node slab and heap slab against the digests of its TOC entry, the
// buckets in parallel; the lowest damaged bucket is the one reported.
LoadResult<Unit> check_node_digests(const std::string& dir, const NodeToc& toc, const NodeSide& side) {
  enum : uint8_t { kGood, kBadNode, kBadHeap };
  // One byte per bucket: each task writes only its own element, so no lock is needed. The serial
  // scan afterwards makes the reported bucket independent of thread timing.
  std::vector<uint8_t> verdict(toc.entries.size(), kGood);
  par::parallel_for(size_t{0}, verdict.size(), [&](size_t b) {
    const NodeTocEntry& e = toc.entries[b];
    const SharedBytes& node = side.slabs[b].backing;
    const SharedBytes& heap = side.heaps[b];
    // The node slab is tried first, so a bucket with both files damaged is reported by its .tseg
    // name.
    if (XXH3_64bits(node.data(), node.size()) != e.node_hash) verdict[b] = kBadNode;
    else if (XXH3_64bits(heap.data(), heap.size()) != e.heap_hash) verdict[b] = kBadHeap;
  });
  for (uint32_t b = 0; b < verdict.size(); ++b)
    if (verdict[b] != kGood)
      return fail(io(digest_mismatch("bucketed node store",
                                     path_join(dir, slab_name(b, verdict[b] == kBadHeap ? ".heap" : ".tseg")))));
  return Unit{};
}

// Goes through the buckets in order, checking lengths and row counts as it maps them, and hashes
// only when all have passed, so a mixed generation is refused before the costly pass.
LoadResult<NodeSide> load_bucketed_nodes(const std::string& gen_dir) {
  const std::string dir = path_join(gen_dir, "nodes");
  auto toc_bytes = read_node_toc_file(gen_dir);
  if (!toc_bytes) return fail(SegmentError::corrupt("bucketed node store: unreadable TOC"));
  auto toc = read_node_toc(*toc_bytes);
  if (!toc) return fail(SegmentError::corrupt("bucketed node store: unreadable TOC"));

  NodeSide out;
  uint64_t total = 0;
  for (uint32_t b = 0; b < toc->entries.size(); ++b) {
    const NodeTocEntry& e = toc->entries[b];
    // The slab is mapped once: its length is checked, it is opened and it is
    // hashed on that one mapping (below), so a file swapped in meanwhile
    // cannot slip past the check into the digest.
    auto node_map = MappedFile::open(path_join(dir, slab_name(b, ".tseg")));
    if (!node_map) return fail(io(node_map.error().message));
    if (node_map->size() != e.node_len)
      return fail(SegmentError::corrupt("bucketed node store: slab length disagrees with TOC (mixed generation)"));
    SharedBytes node_bytes = SharedBytes::mapped(std::move(*node_map));
    auto seg = open_segment_bytes(node_bytes);
    if (!seg) return fail(std::move(seg).error());
    if (seg->row_count() != e.rows)
      return fail(SegmentError::corrupt("bucketed node store: slab row count disagrees with TOC"));

    const std::string heap_path = path_join(dir, slab_name(b, ".heap"));
    // Needed even for an empty heap: its file must exist, be regular and have the length the table
    // of contents gives.
    auto heap_len = file_length(heap_path);
    if (!heap_len) return fail(std::move(heap_len).error());
    if (*heap_len != e.heap_len)
      return fail(SegmentError::corrupt("bucketed node store: heap slab length disagrees with TOC"));
    SharedBytes heap;
    // An empty heap becomes an owned empty buffer, since mmap rejects a length of zero.
    if (e.heap_len == 0) {
      heap = SharedBytes::owned({});
    } else {
      auto heap_map = MappedFile::open(heap_path);
      if (!heap_map) return fail(io(heap_map.error().message));
      // The length above was read by path, before this mapping, so the file may have changed
      // since. A shorter one is refused here; a longer one is cut to the expected length by
      // prefix.
      if (heap_map->size() < e.heap_len) return fail(io("column section out of bounds"));
      heap = SharedBytes::mapped(std::move(*heap_map)).prefix(e.heap_len);
    }
    // An entry holds the first global row, the row count and the slab index. Row counts 3, 0, 2
    // give {0, 3, 0} and {3, 2, 2}: the empty bucket has no entry, so the slab index must be
    // stored, as it can differ from the entry's position.
    if (e.rows != 0) out.buckets.push_back(BucketEntry{total, e.rows, b});
    out.slabs.push_back(std::move(*seg));
    out.heaps.push_back(std::move(heap));
    out.heap_files.emplace_back();
    total += e.rows;
  }
  // The node digest is one serial pass over the slabs in order; it runs
  // beside the per-bucket checks instead of after them.
  LoadResult<Unit> checked = Unit{};
  // Both tasks only read the slabs, and each writes its own result, checked or out.digest, so they
  // can share out without a lock.
  par::parallel_invoke([&] { checked = check_node_digests(dir, *toc, out); },
                       [&] {
                         // The slabs are fed in bucket order, which the result depends on; the
                         // heaps are not part of it.
                         Xxh3Stream digest;
                         for (const Segment& slab : out.slabs) digest.bytes(slab.backing.data(), slab.backing.size());
                         out.digest = digest.digest();
                       });
  if (!checked) return fail(std::move(checked).error());
  // The table of contents is moved away only now, because the digest check above reads its
  // entries.
  out.map = bucket_map_of_toc(std::move(*toc));
  return out;
}

LoadResult<NodeSide> load_flat_nodes(const std::string& gen_dir) {
  const std::string tseg = path_join(gen_dir, "nodes.tseg");
  // The length itself is not used: the call refuses a missing file, a link or another entry that
  // is not a regular file.
  if (auto len = file_length(tseg); !len) return fail(std::move(len).error());
  auto seg = map_segment_file(tseg);
  if (!seg) return fail(std::move(seg).error());
  const std::string heap_path = path_join(gen_dir, "strings.heap");
  auto heap = MappedFile::open(heap_path);
  if (!heap) return fail(io(heap.error().message));
  NodeSide out;
  // The whole file acts as a single bucket that starts at row 0 and uses slab 0.
  out.buckets.push_back(BucketEntry{0, seg->row_count(), 0});
  out.slabs.push_back(std::move(*seg));
  out.heaps.push_back(SharedBytes::mapped(std::move(*heap)));
  out.heap_files.push_back(heap_path);
  return out;
}

// The same edges seen from both ends: forward is indexed by source, reverse by target. node_count
// is kept so that load_generation can compare it with the assembled graph.
struct RelationGraph {
  CsrAdjacency forward;
  CsrAdjacency reverse;
  uint64_t node_count = 0;
};

// Both adjacencies from the bucketed edge store, every row checked against
// the node store's file table before it is used.
LoadResult<RelationGraph> rebuild_from_edge_store(const std::string& gen_dir, const BucketMap& map) {
  const std::string dir = path_join(gen_dir, "edges");
  auto toc_bytes = read_file_no_follow(path_join(dir, "toc.bin"), kMaxEdgeTocBytes);
  if (!toc_bytes) return fail(io("bucketed edge store: unreadable TOC"));
  auto toc = read_edge_toc(as_bytes(*toc_bytes));
  if (!toc) return fail(io("bucketed edge store: unreadable TOC"));
  const std::vector<uint64_t>& bases = map.bases();
  // There is one more base than there are buckets, so 3 edge slabs need 4 bases. This also keeps
  // bases[b] in range in the row loop.
  if (toc->size() + 1 != bases.size()) return fail(io("bucketed edge store: bucket count disagrees with the node store"));
  const uint64_t n = map.total_rows();

  // File key to the file's first global row and its row count, used to resolve edge destinations.
  std::unordered_map<uint64_t, std::pair<uint64_t, uint32_t>> files;
  files.reserve(map.files().size());
  for (const FileTableEntry& f : map.files()) files[f.key] = {f.first_row, f.rows};

  // The arrays are reserved only for edges whose slabs are on disk with the
  // lengths the table of contents gives, so a forged total cannot size them.
  uint64_t reserve = 0;
  for (uint32_t b = 0; b < toc->size(); ++b) {
    const EdgeTocEntry& e = (*toc)[b];
    auto body = checked_mul(e.edges, kEdgeRowSize);
    auto want = body ? checked_add(*body, kEdgeSlabHeader) : std::nullopt;
    auto len = regular_file_size(path_join(dir, slab_name(b, ".bin")));
    // A mismatch is no error yet. It only drops the reservation, the arrays then grow as rows
    // arrive, and the loop below opens the slabs and reports what is wrong.
    if (!want || *want != e.length || !len || *len != e.length) {
      reserve = 0;
      break;
    }
    reserve += e.edges;
  }
  std::vector<uint32_t> sources, targets;
  std::vector<uint16_t> kinds;
  sources.reserve(reserve);
  targets.reserve(reserve);
  kinds.reserve(reserve);

  for (uint32_t b = 0; b < toc->size(); ++b) {
    const EdgeTocEntry& e = (*toc)[b];
    const std::string slab_path = path_join(dir, slab_name(b, ".bin"));
    auto slab = MappedFile::open(slab_path);
    if (!slab) return fail(io(slab.error().message));
    std::span<const uint8_t> s = slab->bytes();
    // The size tests must stay in front: the reads after them are dereferenced unchecked. The
    // stored bucket number catches a slab that lies under another bucket's name.
    if (s.size() != e.length || s.size() < kEdgeSlabHeader || *read_le_at<uint32_t>(s, 0) != kEdgeSlabMagic ||
        *read_le_at<uint32_t>(s, 4) != 1 || *read_le_at<uint32_t>(s, 8) != b)
      return fail(io("bucketed edge store: slab disagrees with TOC (mixed generation)"));
    const uint64_t rows = *read_le_at<uint64_t>(s, 12);
    auto body = checked_mul(rows, kEdgeRowSize);
    // The rows must fill the slab exactly, which keeps every read in the row loop inside it. The
    // checked product stops a huge row count from wrapping round to a matching length.
    if (rows != e.edges || !body || *body != s.size() - kEdgeSlabHeader)
      return fail(io("bucketed edge store: slab length mismatch"));
    for (uint64_t i = 0; i < rows; ++i) {
      const uint64_t at = kEdgeSlabHeader + i * kEdgeRowSize;
      const uint32_t src_row = *read_le_at<uint32_t>(s, at);
      const uint64_t dst_key = *read_le_at<uint64_t>(s, at + 4);
      const uint32_t dst_row = *read_le_at<uint32_t>(s, at + 12);
      const uint16_t kind = *read_le_at<uint16_t>(s, at + 16);
      auto f = files.find(dst_key);
      // The row is relative to its file and must lie within it. For a file with first row 120 and
      // 10 rows, row 4 becomes node 124, while row 10 is refused.
      if (f == files.end() || dst_row >= f->second.second) return fail(io("edge destination outside the node universe"));
      const uint64_t src = bases[b] + src_row;
      const uint64_t dst = f->second.first + dst_row;
      // Tested on the 64-bit sums, before the casts below narrow them to 32 bits.
      if (src >= n || dst >= n || src > kMaxNodeCount || dst > kMaxNodeCount)
        return fail(io("edge endpoint beyond the node universe"));
      sources.push_back(static_cast<uint32_t>(src));
      targets.push_back(static_cast<uint32_t>(dst));
      kinds.push_back(kind);
    }
    // Last, so that a slab damaged in its structure reports what is wrong.
    if (XXH3_64bits(s.data(), s.size()) != e.digest) return fail(io(digest_mismatch("bucketed edge store", slab_path)));
  }

  std::optional<Result<CsrAdjacency>> forward, reverse;
  // The reverse adjacency comes from the same arrays with sources and targets exchanged. Both
  // builds only read them and each fills its own slot; if both fail, the forward error is
  // returned.
  par::parallel_invoke([&] { forward = build_csr(n, sources, targets, kinds); },
                       [&] { reverse = build_csr(n, targets, sources, kinds); });
  if (!*forward) return fail(io(forward->error().message));
  if (!*reverse) return fail(io(reverse->error().message));
  RelationGraph out;
  out.forward = std::move(**forward);
  out.reverse = std::move(**reverse);
  out.node_count = n;
  return out;
}

// node_count is taken from the file as it stands; load_generation later holds it against the
// assembled node count.
LoadResult<RelationGraph> from_graph_file(GraphFileContents c) {
  RelationGraph out;
  out.forward = std::move(c.forward);
  out.reverse = std::move(c.reverse);
  out.node_count = c.node_count;
  return out;
}

// Tries the cached graph file first and falls back to the edge store, which needs the bucket map.
LoadResult<RelationGraph> bucketed_relation_graph(const std::string& gen_dir, const NodeSide& nodes) {
  if (!nodes.map) return fail(SegmentError::corrupt("bucketed node store: unreadable TOC for the id map"));
  // Without a stamp the cache is neither read nor written, so the graph is rebuilt on that load.
  const std::optional<GraphStamp> stamp = compute_graph_stamp(gen_dir, nodes.digest);
  // The cache is used only when its stamp names these stores and the bytes
  // it was written with, and it has the shape of the stores' graph; anything
  // else is rebuilt as a missing cache is.
  const std::optional<uint64_t> edges = edge_store_rows(gen_dir);
  if (stamp && edges)
    if (auto cached = read_stamped_graph_bin(gen_dir, *stamp, nodes.map->total_rows(), *edges))
      return from_graph_file(std::move(*cached));
  // An error here is final, and no cache is written for it.
  auto rebuilt = rebuild_from_edge_store(gen_dir, *nodes.map);
  if (!rebuilt) return rebuilt;
  // A stale or missing cache is rewritten for the next load; failing to write
  // it costs only that load's rebuild.
  if (stamp) (void)write_graph_bin(gen_dir, rebuilt->forward, rebuilt->reverse, rebuilt->node_count, *stamp);
  return rebuilt;
}

}  // namespace

LoadResult<KnowledgeGraph> load_generation(const std::string& gen_dir, EvidenceLoad evidence) {
  phase_trace("kg load: nodes");
  // Only a regular file selects the bucketed layout; if the entry is missing or of another kind,
  // the flat files are tried.
  const bool bucketed = entry_type(path_join(gen_dir, "nodes/toc.bin")) == EntryType::Regular;
  LoadResult<NodeSide> nodes = bucketed ? load_bucketed_nodes(gen_dir) : load_flat_nodes(gen_dir);
  if (!nodes) return fail(std::move(nodes).error());

  phase_trace("kg load: map graph");
  // A placeholder error that both branches below replace.
  LoadResult<RelationGraph> relations = fail(io("not loaded"));
  if (bucketed) {
    relations = bucketed_relation_graph(gen_dir, *nodes);
  } else {
    // The flat layout has no edge store to rebuild from here, so an unreadable graph file fails
    // the load.
    auto file = read_graph_bin(gen_dir);
    if (!file) return fail(std::move(file).error());
    relations = from_graph_file(std::move(*file));
  }
  if (!relations) return fail(std::move(relations).error());
  // Only the edge rebuild uses the map, so this reference to it is dropped before assembly.
  nodes->map.reset();
  phase_trace("kg load: done");

  std::vector<std::string> heap_files = std::move(nodes->heap_files);
  auto g = assemble_graph_from_slabs(std::move(nodes->slabs), std::move(nodes->heaps), std::move(nodes->buckets),
                                     std::move(relations->forward), std::move(relations->reverse));
  if (!g) {
    if (g.error().message == kSlabsDisagree) return fail(SegmentError::corrupt(kSlabsDisagree));
    return fail(SegmentError::corrupt(kMissingColumn));
  }
  // Catches files from different generations: a graph file for 100 nodes beside slabs with 98 is
  // refused. node_count is a plain integer and so still valid after the adjacencies were moved
  // out.
  if (g->node_count != relations->node_count)
    return fail(SegmentError::corrupt(
        "graph and node segment describe different node universes (mixed index generation)"));
  g->heap_files = std::move(heap_files);
  g->generation_dir = gen_dir;
  if (bucketed) g->node_digest = nodes->digest;
  // From here on no error is returned: the name index is stored as it comes back, and evidence
  // that cannot be opened yields the None backing.
  g->names = read_names_index(gen_dir, g->node_count);
  if (evidence == EvidenceLoad::Open) g->evidence = std::make_shared<const EvidenceBacking>(open_evidence(gen_dir));
  return std::move(*g);
}

// Loads with the default evidence choice and keeps only the text of an error, not its kind.
Result<KnowledgeGraph> load_generation_graph(const std::string& gen_dir) {
  auto g = load_generation(gen_dir);
  if (!g) return fail_msg(g.error().message());
  return std::move(*g);
}

// Finds the count without loading the graph: the bucketed layout needs only its table of contents,
// the flat one its node file. No slab digest is checked on the way.
Result<uint64_t> current_node_count(const std::string& gen_dir) {
  // Any failure of the table of contents falls back to the flat node file.
  if (auto bytes = read_node_toc_file(gen_dir))
    if (auto parsed = read_node_toc(*bytes)) return parsed->total_rows;
  const std::string tseg = path_join(gen_dir, "nodes.tseg");
  if (auto len = file_length(tseg); !len) return fail_msg(len.error().message());
  auto seg = map_segment_file(tseg);
  if (!seg) return fail_msg(seg.error().message());
  return seg->row_count();
}

}  // namespace tembic
