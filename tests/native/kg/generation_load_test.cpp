#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <functional>

#include "base/atomic_file.h"
#include "base/byte_io.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"
#include "index/full_build/kg_save.h"
#include "kg/edge_store.h"
#include "kg/evidence.h"
#include "kg/generation_load.h"
#include "kg/graph_file.h"
#include "kg/kg_fixtures.h"
#include "kg/node_access.h"
#include "kg/node_store.h"
#include "kg/store_conventions.h"
#include "scoped_env.h"
#include "segment/segment.h"
#include "sparse_file.h"

namespace tembic {
namespace {

using namespace testing_kg;

// Files "/r/eN.py" in bucket-major order (16 buckets), each with two
// functions, calls from each file's first function to the next file's.
KnowledgeGraph sample_graph(int files) {
  std::vector<std::string> rels;
  for (int i = 0; i < files; ++i) rels.push_back("e" + std::to_string(i) + ".py");
  std::stable_sort(rels.begin(), rels.end(),
                   [](const auto& a, const auto& b) { return (xxh3_64(a) & 15) < (xxh3_64(b) & 15); });
  GraphWriter w;
  for (const auto& r : rels) add_file(w, "/r/" + r, {"f", "g"});
  for (uint32_t i = 1; i + 3 < w.node_count(); i += 3)
    writer_push_edge(w, i, i + 3, make_edge_kind(EdgeRelation::Calls, 90));
  return std::move(*seal_graph(std::move(w)));
}

struct Saved {
  std::string dir;
  ~Saved() { (void)remove_tree_no_follow(dir); }
  std::string operator/(const std::string& rel) const { return path_join(dir, rel); }
};

void save_bucketed(const KnowledgeGraph& g, uint64_t files, const std::string& dir,
                   std::vector<EvidenceRecord> evidence = {}) {
  KgSaveJob job;
  job.dir = dir;
  job.graph = &g;
  job.plan = BucketSaveRequest{"/r", files};
  auto map = bucket_map_for_save(g, job.plan);
  ASSERT_TRUE(map) << map.error().message;
  job.map = *map;
  job.evidence = std::move(evidence);
  auto out = save_kg_parallel(std::move(job));
  ASSERT_TRUE(out.first_error()) << out.first_error().error().message;
}

std::vector<uint8_t> bytes_of(const std::string& path) {
  auto s = read_file_no_follow(path, 1ull << 30);
  EXPECT_TRUE(s) << path;
  if (!s) return {};
  return std::vector<uint8_t>(s->begin(), s->end());
}
void put_bytes(const std::string& path, const std::vector<uint8_t>& b) { ASSERT_TRUE(write_file_atomic(path, b)); }
template <class T>
void patch(std::vector<uint8_t>& b, size_t at, T v) {
  ASSERT_LE(at + sizeof(T), b.size());
  std::memcpy(b.data() + at, &v, sizeof v);
}
template <class T>
T peek(const std::vector<uint8_t>& b, size_t at) {
  T v{};
  if (at + sizeof(T) <= b.size()) std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

ino_t inode(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}

template <class T>
std::vector<T> values(const ColumnArray<T>& a) {
  return std::vector<T>(a.span().begin(), a.span().end());
}

void expect_same_graph(const KnowledgeGraph& a, const KnowledgeGraph& b) {
  ASSERT_EQ(a.node_count, b.node_count);
  for (uint64_t id = 0; id < a.node_count; ++id) {
    auto x = node_row(a, id), y = node_row(b, id);
    ASSERT_TRUE(x && y) << id;
    EXPECT_EQ(x->name, y->name) << id;
    EXPECT_EQ(x->path, y->path) << id;
    EXPECT_EQ(x->signature, y->signature) << id;
  }
  EXPECT_EQ(values(a.forward.offsets), values(b.forward.offsets));
  EXPECT_EQ(values(a.forward.targets), values(b.forward.targets));
  EXPECT_EQ(values(a.forward.kinds), values(b.forward.kinds));
  // A reverse adjacency rebuilt from the edge store lists a node's sources
  // in source order, the sealed one in the order the edges were written: the
  // same in-edges either way.
  ASSERT_EQ(values(a.reverse.offsets), values(b.reverse.offsets));
  for (uint64_t id = 0; id < a.node_count; ++id) {
    auto in_edges = [id](const CsrAdjacency& r) {
      std::vector<std::pair<uint32_t, uint16_t>> out;
      auto t = *csr_targets(r, id);
      auto k = *csr_kinds(r, id);
      for (size_t i = 0; i < t.size(); ++i) out.emplace_back(t[i], k[i]);
      std::sort(out.begin(), out.end());
      return out;
    };
    EXPECT_EQ(in_edges(a.reverse), in_edges(b.reverse)) << id;
  }
}

TEST(GenerationLoad, BucketedRoundTripKeepsNodesEdgesNamesAndEvidence) {
  const int files = 5;  // most of the 16 buckets stay empty
  KnowledgeGraph g = sample_graph(files);
  ASSERT_GT(g.forward.targets.size(), 0u);
  EvidenceRecord ev;
  ev.from = 1;
  ev.to = 4;
  ev.relation = 1;
  ev.grade = 90;
  Saved gen{make_temp_dir()};
  save_bucketed(g, files, gen.dir, {ev});
  ASSERT_EQ(entry_type(gen / "graph.bin"), EntryType::Regular);
  ASSERT_EQ(entry_type(gen / "nodes.tseg"), EntryType::Missing);

  auto loaded = load_generation(gen.dir);
  ASSERT_TRUE(loaded) << loaded.error().message();
  expect_same_graph(g, *loaded);
  EXPECT_EQ(loaded->slabs.size(), 16u);
  EXPECT_EQ(loaded->heaps.size(), 16u);
  // One entry per non-empty bucket, contiguous from 0.
  EXPECT_LT(loaded->buckets.size(), 16u);
  uint64_t next = 0;
  for (const BucketEntry& b : loaded->buckets) {
    EXPECT_EQ(b.base, next);
    EXPECT_GT(b.rows, 0u);
    EXPECT_EQ(loaded->slabs[b.slab].row_count(), b.rows);
    next += b.rows;
  }
  EXPECT_EQ(next, g.node_count);
  EXPECT_TRUE(loaded->names);
  ASSERT_TRUE(loaded->evidence);
  EXPECT_EQ(loaded->evidence->kind, EvidenceBacking::Kind::Bucketed);
  auto rows = evidence_for_node(*loaded->evidence, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].to, 4u);
  EXPECT_EQ(loaded->generation_dir, gen.dir);
}

// The cache a load writes for `g` saved bucketed when it finds none: the
// graph rebuilt from the edge store (whose reverse lists may be ordered
// otherwise than the saved ones) and its stamp.
struct Cache {
  std::vector<uint8_t> graph, stamp;
};
Cache rebuilt_cache(const KnowledgeGraph& g, uint64_t files) {
  Saved gen{make_temp_dir()};
  save_bucketed(g, files, gen.dir);
  EXPECT_TRUE(remove_file_no_follow(gen / "graph.bin"));
  EXPECT_TRUE(remove_file_no_follow(gen / "graph.stamp"));
  EXPECT_TRUE(load_generation(gen.dir));
  return {bytes_of(gen / "graph.bin"), bytes_of(gen / "graph.stamp")};
}

TEST(GenerationLoad, MissingGraphFileIsRebuiltAndRewrittenTheSameWithOneOrManyThreads) {
  const int files = 7;
  KnowledgeGraph g = sample_graph(files);
  Saved gen{make_temp_dir()};
  save_bucketed(g, files, gen.dir);
  const std::vector<uint8_t> saved_stamp = bytes_of(gen / "graph.stamp");
  std::vector<uint8_t> rebuilt_graph, rebuilt_stamp;
  for (size_t threads : {size_t{1}, size_t{4}}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    ASSERT_TRUE(remove_file_no_follow(gen / "graph.bin"));
    ASSERT_TRUE(remove_file_no_follow(gen / "graph.stamp"));
    auto loaded = load_generation(gen.dir);
    ASSERT_TRUE(loaded) << loaded.error().message();
    expect_same_graph(g, *loaded);
    if (rebuilt_graph.empty()) rebuilt_graph = bytes_of(gen / "graph.bin");
    if (rebuilt_stamp.empty()) rebuilt_stamp = bytes_of(gen / "graph.stamp");
    EXPECT_EQ(bytes_of(gen / "graph.bin"), rebuilt_graph) << threads;
    EXPECT_EQ(bytes_of(gen / "graph.stamp"), rebuilt_stamp) << threads;
  }
  // The same stores' digests as the saved stamp, the rebuilt file's own.
  ASSERT_EQ(rebuilt_stamp.size(), 32u);
  EXPECT_TRUE(std::equal(saved_stamp.begin(), saved_stamp.begin() + 24, rebuilt_stamp.begin()));
  EXPECT_EQ(peek<uint64_t>(rebuilt_stamp, 24), XXH3_64bits(rebuilt_graph.data(), rebuilt_graph.size()));
  // The rewritten cache is used as it stands by the next load.
  const ino_t cached = inode(gen / "graph.bin");
  ASSERT_TRUE(load_generation(gen.dir));
  EXPECT_EQ(inode(gen / "graph.bin"), cached);
}

TEST(GenerationLoad, GraphFileIsTrustedOnlyUnderAMatchingStamp) {
  const int files = 6;
  KnowledgeGraph g = sample_graph(files);
  Saved gen{make_temp_dir()};
  save_bucketed(g, files, gen.dir);
  const std::vector<uint8_t> stamp = bytes_of(gen / "graph.stamp");
  ASSERT_EQ(stamp.size(), 32u);
  const GraphStamp right{peek<uint64_t>(stamp, 8), peek<uint64_t>(stamp, 16)};

  // A cache of the stores' shape but other edges (every one a loop on node
  // 0), under the right stamp, is believed: that is how a valid stamp skips
  // the edge store.
  const size_t e = g.forward.targets.size();
  const std::vector<uint32_t> zeros(e, 0);
  const std::vector<uint16_t> kinds(e, 0);
  auto loops = build_csr(g.node_count, zeros, zeros, kinds);
  ASSERT_TRUE(loops);
  ASSERT_TRUE(write_graph_bin(gen.dir, *loops, *loops, g.node_count, right));
  {
    auto loaded = load_generation(gen.dir);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->forward.offsets[1], e);
  }

  // Every other stamp is ignored: the graph comes from the edge store again.
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> stamp;
  } cases[] = {
      {"31 bytes", [&] { return std::vector<uint8_t>(stamp.begin(), stamp.end() - 1); }},
      {"33 bytes", [&] { auto s = stamp; s.push_back(0); return s; }},
      {"other magic", [&] { auto s = stamp; s[0] = 'X'; return s; }},
      {"version 3", [&] { auto s = stamp; s[4] = 3; return s; }},
      // The earlier form, which named no file digest.
      {"version 1 of 24 bytes", [&] { auto s = stamp; s[4] = 1; s.resize(24); return s; }},
      {"stale node digest", [&] { auto s = stamp; s[8] ^= 1; return s; }},
      {"stale edge digest", [&] { auto s = stamp; s[16] ^= 1; return s; }},
      // The loops' bytes are not the ones this stamp was written for.
      {"the file digest of the saved cache", [&] { return stamp; }},
  };
  const Cache rebuilt = rebuilt_cache(g, files);
  for (const Case& c : cases) {
    ASSERT_TRUE(write_graph_bin(gen.dir, *loops, *loops, g.node_count, right));
    put_bytes(gen / "graph.stamp", c.stamp());
    auto loaded = load_generation(gen.dir);
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message();
    expect_same_graph(g, *loaded);
    EXPECT_EQ(bytes_of(gen / "graph.stamp"), rebuilt.stamp) << c.name;
  }
  // A damaged cache under the right stamp is rebuilt too, never an error.
  put_bytes(gen / "graph.bin", {'j', 'u', 'n', 'k'});
  auto loaded = load_generation(gen.dir);
  ASSERT_TRUE(loaded) << loaded.error().message();
  expect_same_graph(g, *loaded);
}

TEST(GenerationLoad, ANodeSlabOfTheSameLengthFromAnotherBuildMakesTheStampStale) {
  // Two builds whose functions differ only in one letter: equal slab lengths
  // and row counts, different bytes.
  auto build = [](const char* fn) {
    GraphWriter w;
    add_file(w, "/r/e0.py", {fn});
    return std::move(*seal_graph(std::move(w)));
  };
  KnowledgeGraph a = build("f"), b = build("h");
  Saved ga{make_temp_dir()}, gb{make_temp_dir()};
  save_bucketed(a, 1, ga.dir);
  save_bucketed(b, 1, gb.dir);
  const uint32_t bucket = static_cast<uint32_t>(xxh3_64("e0.py") & 15);
  const std::string slab = "nodes/" + slab_name(bucket, ".tseg");
  ASSERT_EQ(bytes_of(ga / slab).size(), bytes_of(gb / slab).size());
  ASSERT_NE(bytes_of(ga / slab), bytes_of(gb / slab));
  const std::vector<uint8_t> stamp_before = bytes_of(ga / "graph.stamp");
  put_bytes(ga / slab, bytes_of(gb / slab));
  // With its digest in the table of contents, or the slab is damage.
  auto toc = bytes_of(ga / "nodes/toc.bin");
  patch<uint64_t>(toc, 20 + 36 * bucket + 12, peek<uint64_t>(bytes_of(gb / "nodes/toc.bin"), 20 + 36 * bucket + 12));
  put_bytes(ga / "nodes/toc.bin", toc);
  auto loaded = load_generation(ga.dir);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_NE(bytes_of(ga / "graph.stamp"), stamp_before);  // rebuilt and recached
}

// One damaged generation per row, each with the exact message it must give.
TEST(GenerationLoad, FilesOfDifferentGenerationsAreRefused) {
  const int files = 9;
  KnowledgeGraph g = sample_graph(files);
  Saved pristine{make_temp_dir()};
  save_bucketed(g, files, pristine.dir);
  auto toc = read_node_toc(bytes_of(pristine / "nodes/toc.bin"));
  ASSERT_TRUE(toc);
  std::vector<uint32_t> full_buckets, empty_buckets;
  for (uint32_t b = 0; b < toc->entries.size(); ++b)
    (toc->entries[b].rows > 0 ? full_buckets : empty_buckets).push_back(b);
  ASSERT_GE(full_buckets.size(), 2u);
  ASSERT_GE(empty_buckets.size(), 2u);
  auto edge_toc = read_edge_toc(bytes_of(pristine / "edges/toc.bin"));
  ASSERT_TRUE(edge_toc);
  uint32_t with_edges = 0;
  while (with_edges < edge_toc->size() && (*edge_toc)[with_edges].edges == 0) ++with_edges;
  ASSERT_LT(with_edges, edge_toc->size());
  const std::string edge_slab = "edges/" + slab_name(with_edges, ".bin");
  const std::string node_slab = "nodes/" + slab_name(full_buckets[0], ".tseg");
  const std::string heap_slab = "nodes/" + slab_name(full_buckets[0], ".heap");

  struct Case {
    const char* message;
    std::function<void(const std::string&)> damage;
  } cases[] = {
      {"corrupt segment: bucketed node store: unreadable TOC",
       [](const std::string& d) {
         auto b = bytes_of(path_join(d, "nodes/toc.bin"));
         b.resize(30);
         put_bytes(path_join(d, "nodes/toc.bin"), b);
       }},
      {"corrupt segment: bucketed node store: slab length disagrees with TOC (mixed generation)",
       [&](const std::string& d) {
         auto b = bytes_of(path_join(d, node_slab));
         b.push_back(0);
         put_bytes(path_join(d, node_slab), b);
       }},
      {"corrupt segment: bucketed node store: slab row count disagrees with TOC",
       [&](const std::string& d) {
         // Rows moved between two entries: the total still adds up.
         auto b = bytes_of(path_join(d, "nodes/toc.bin"));
         const size_t x = 20 + 36 * full_buckets[0], y = 20 + 36 * full_buckets[1];
         patch<uint32_t>(b, x, peek<uint32_t>(b, x) - 1);
         patch<uint32_t>(b, y, peek<uint32_t>(b, y) + 1);
         put_bytes(path_join(d, "nodes/toc.bin"), b);
       }},
      {"corrupt segment: bucketed node store: heap slab length disagrees with TOC",
       [&](const std::string& d) {
         auto b = bytes_of(path_join(d, heap_slab));
         b.push_back('x');
         put_bytes(path_join(d, heap_slab), b);
       }},
      {"bucketed edge store: unreadable TOC",
       [](const std::string& d) { put_bytes(path_join(d, "edges/toc.bin"), {'T', 'E', 'D', 'T'}); }},
      {"bucketed edge store: bucket count disagrees with the node store",
       [&](const std::string& d) {
         ByteWriter w;
         w.u32(0x54444554);
         w.u32(1);
         w.u32(15);
         w.u64(0);
         for (int i = 0; i < 15; ++i) {
           w.u64(0);
           w.u64(20);
           w.u64(0);
         }
         put_bytes(path_join(d, "edges/toc.bin"), w.take());
       }},
      {"bucketed edge store: slab disagrees with TOC (mixed generation)",
       [&](const std::string& d) {
         // An empty bucket's slab in place of another empty bucket's: same
         // length and row count, another bucket number.
         const std::string from = "edges/" + slab_name(empty_buckets[0], ".bin");
         const std::string to = "edges/" + slab_name(empty_buckets[1], ".bin");
         put_bytes(path_join(d, to), bytes_of(path_join(d, from)));
       }},
      {"bucketed edge store: slab disagrees with TOC (mixed generation)",
       [&](const std::string& d) {
         // A forged table of contents: 2^40 edges in one bucket, its length
         // consistent with that count. The arrays must not be sized by it.
         auto b = bytes_of(path_join(d, "edges/toc.bin"));
         const uint64_t forged = uint64_t{1} << 40;
         const size_t at = 20 + 24 * with_edges;
         patch<uint64_t>(b, 12, peek<uint64_t>(b, 12) - peek<uint64_t>(b, at) + forged);
         patch<uint64_t>(b, at, forged);
         patch<uint64_t>(b, at + 8, 20 + 18 * forged);
         put_bytes(path_join(d, "edges/toc.bin"), b);
       }},
      {"bucketed edge store: slab length mismatch",
       [&](const std::string& d) {
         auto b = bytes_of(path_join(d, edge_slab));
         patch<uint64_t>(b, 12, peek<uint64_t>(b, 12) + 1);
         put_bytes(path_join(d, edge_slab), b);
       }},
      {"edge destination outside the node universe",
       [&](const std::string& d) {
         auto b = bytes_of(path_join(d, edge_slab));
         patch<uint64_t>(b, 20 + 4, 0x0123456789ABCDEFull);
         put_bytes(path_join(d, edge_slab), b);
       }},
      {"edge destination outside the node universe",
       [&](const std::string& d) {
         // The destination row equal to its file's row count.
         auto b = bytes_of(path_join(d, edge_slab));
         const uint64_t key = peek<uint64_t>(b, 20 + 4);
         auto f = std::find_if(toc->files.begin(), toc->files.end(), [&](const FileTableEntry& e) { return e.key == key; });
         ASSERT_NE(f, toc->files.end());
         patch<uint32_t>(b, 20 + 12, f->rows);
         put_bytes(path_join(d, edge_slab), b);
       }},
      {"edge endpoint beyond the node universe",
       [&](const std::string& d) {
         auto b = bytes_of(path_join(d, edge_slab));
         patch<uint32_t>(b, 20, 0xFFFFFF00u);
         put_bytes(path_join(d, edge_slab), b);
       }},
      {"corrupt segment: node segment missing a required column",
       [&](const std::string& d) {
         const uint32_t rows = toc->entries[full_buckets[0]].rows;
         std::vector<uint8_t> kinds(rows, 1);
         SegmentBuilder sb;
         ASSERT_TRUE(segment_add_u8_column(sb, "kind", kinds));
         auto image = build_segment(sb);
         ASSERT_TRUE(image);
         put_bytes(path_join(d, node_slab), *image);
         auto b = bytes_of(path_join(d, "nodes/toc.bin"));
         patch<uint64_t>(b, 20 + 36 * full_buckets[0] + 4, image->size());
         patch<uint64_t>(b, 20 + 36 * full_buckets[0] + 12, XXH3_64bits(image->data(), image->size()));
         put_bytes(path_join(d, "nodes/toc.bin"), b);
       }},
      {"corrupt segment: graph and node segment describe different node universes (mixed index generation)",
       [&](const std::string& d) {
         // A cache for one node more, under the stamp of these stores.
         auto stamp = bytes_of(path_join(d, "graph.stamp"));
         auto wider = build_csr(g.node_count + 1, {}, {}, {});
         ASSERT_TRUE(wider);
         ASSERT_TRUE(write_graph_bin(d, *wider, *wider, g.node_count + 1,
                                     GraphStamp{peek<uint64_t>(stamp, 8), peek<uint64_t>(stamp, 16)}));
       }},
  };
  for (const Case& c : cases) {
    Saved gen{make_temp_dir()};
    save_bucketed(g, files, gen.dir);
    ASSERT_TRUE(load_generation(gen.dir)) << "pristine copy for " << c.message;
    ASSERT_TRUE(remove_file_no_follow(gen / "graph.bin"));  // loads go through the edge store
    c.damage(gen.dir);
    auto loaded = load_generation(gen.dir);
    ASSERT_FALSE(loaded) << c.message;
    EXPECT_EQ(loaded.error().message(), c.message);
  }
}

// A changed byte that keeps every length and structure: only the digests of
// the tables of contents tell, and the error names the store and the file.
TEST(GenerationLoad, ChangedBytesFailTheDigestsOfTheirTableOfContents) {
  const int files = 9;
  KnowledgeGraph g = sample_graph(files);
  Saved pristine{make_temp_dir()};
  save_bucketed(g, files, pristine.dir);
  auto toc = read_node_toc(bytes_of(pristine / "nodes/toc.bin"));
  ASSERT_TRUE(toc);
  uint32_t full = 0;
  while (toc->entries[full].rows == 0) ++full;
  auto edge_toc = read_edge_toc(bytes_of(pristine / "edges/toc.bin"));
  ASSERT_TRUE(edge_toc);
  uint32_t with_edges = 0;
  while ((*edge_toc)[with_edges].edges == 0) ++with_edges;
  const std::string heap = "nodes/" + slab_name(full, ".heap");
  const std::string node = "nodes/" + slab_name(full, ".tseg");
  const std::string edge = "edges/" + slab_name(with_edges, ".bin");

  struct Case {
    std::string file;
    bool keep_cache;  // false: the relations come from the edge store
    std::string message;
    std::function<void(std::vector<uint8_t>&)> damage;
  } cases[] = {
      {heap, true, "bucketed node store: {} does not match the digest its TOC gives (damaged generation)",
       [](std::vector<uint8_t>& b) { b[0] = b[0] == 'x' ? 'y' : 'x'; }},  // another letter: still valid UTF-8
      {heap, true, "bucketed node store: {} does not match the digest its TOC gives (damaged generation)",
       [](std::vector<uint8_t>& b) { b[0] = 0xFF; }},
      {node, true, "bucketed node store: {} does not match the digest its TOC gives (damaged generation)",
       [](std::vector<uint8_t>& b) { b[b.size() - 1] ^= 1; }},
      {edge, false, "bucketed edge store: {} does not match the digest its TOC gives (damaged generation)",
       [](std::vector<uint8_t>& b) { b[20 + 16] ^= 1; }},  // the first edge's kind
  };
  for (const Case& c : cases) {
    Saved gen{make_temp_dir()};
    save_bucketed(g, files, gen.dir);
    if (!c.keep_cache) {
      ASSERT_TRUE(remove_file_no_follow(gen / "graph.bin"));
    }
    auto b = bytes_of(gen / c.file);
    const size_t size = b.size();
    c.damage(b);
    ASSERT_EQ(b.size(), size);
    put_bytes(gen / c.file, b);
    auto loaded = load_generation(gen.dir);
    ASSERT_FALSE(loaded) << c.file;
    std::string want = c.message;
    want.replace(want.find("{}"), 2, gen / c.file);
    EXPECT_EQ(loaded.error().message(), want);
  }
}

// A load that skips the evidence family ends as the full load does (the same
// graph, or the same error) and keeps the None backing, whatever state the
// family is in.
TEST(GenerationLoad, SkippingTheEvidenceFamilyKeepsEveryOtherOutcome) {
  const int files = 9;
  KnowledgeGraph g = sample_graph(files);
  EvidenceRecord ev;
  ev.from = 1;
  ev.to = 4;
  ev.relation = 1;
  ev.grade = 90;
  auto flip_last = [](const std::string& path) {
    auto b = bytes_of(path);
    b.back() ^= 1;
    put_bytes(path, b);
  };
  // The evidence slab that holds the record: the largest one.
  auto evidence_slab = [](const Saved& gen) {
    std::string best;
    uint64_t best_size = 0;
    const auto names = list_dir(gen / "evidence");
    for (const std::string& name : *names)
      if (name != "toc.bin")
        if (auto size = regular_file_size(gen / ("evidence/" + name)); size && *size > best_size)
          best = gen / ("evidence/" + name), best_size = *size;
    return best;
  };
  struct Case {
    const char* what;
    std::function<void(const Saved&)> damage;
    EvidenceBacking::Kind opened;  // what the full load serves
  } cases[] = {
      {"pristine", [](const Saved&) {}, EvidenceBacking::Kind::Bucketed},
      {"evidence slab changed", [&](const Saved& gen) { flip_last(evidence_slab(gen)); }, EvidenceBacking::Kind::None},
      {"evidence table of contents removed",
       [](const Saved& gen) { ASSERT_TRUE(remove_file_no_follow(gen / "evidence/toc.bin")); },
       EvidenceBacking::Kind::None},
      {"node slab changed", [&](const Saved& gen) { flip_last(gen / ("nodes/" + slab_name(0, ".tseg"))); },
       EvidenceBacking::Kind::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Saved gen{make_temp_dir()};
    save_bucketed(g, files, gen.dir, {ev});
    c.damage(gen);
    auto full = load_generation(gen.dir);
    auto skipped = load_generation(gen.dir, EvidenceLoad::Skip);
    ASSERT_EQ(static_cast<bool>(full), static_cast<bool>(skipped));
    if (!full) {
      EXPECT_EQ(full.error().message(), skipped.error().message());
      continue;
    }
    expect_same_graph(*full, *skipped);
    EXPECT_EQ(static_cast<bool>(skipped->names), static_cast<bool>(full->names));
    EXPECT_EQ(skipped->generation_dir, gen.dir);
    EXPECT_EQ(full->evidence->kind, c.opened);
    EXPECT_EQ(skipped->evidence->kind, EvidenceBacking::Kind::None);
  }
}

// A cache changed under its stamp: each change is one that the sections
// still fit, so only the file digest tells it from the cache the stamp was
// written for. The load answers from the edge store and rewrites the cache.
TEST(GenerationLoad, ACacheChangedUnderItsStampIsRebuilt) {
  const int files = 8;
  KnowledgeGraph g = sample_graph(files);
  ASSERT_GT(g.forward.targets.size(), 1u);
  const uint64_t n = g.node_count, e = g.forward.targets.size();
  const uint64_t targets_at = 40 + 16 * n, kinds_at = targets_at + 8 * e;
  const Cache rebuilt = rebuilt_cache(g, files);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
  } cases[] = {
      {"one edge fewer in the header", [&](std::vector<uint8_t>& b) { patch<uint64_t>(b, 16, e - 1); }},
      {"a forward target moved",
       [&](std::vector<uint8_t>& b) { patch<uint32_t>(b, targets_at, (peek<uint32_t>(b, targets_at) + 1) % n); }},
      {"a reverse kind changed", [&](std::vector<uint8_t>& b) { b[kinds_at + 2 * e] ^= 1; }},
      {"a forward offset changed", [&](std::vector<uint8_t>& b) { b[24 + 8] ^= 1; }},
      {"a byte after the last array", [&](std::vector<uint8_t>& b) { b.push_back(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Saved gen{make_temp_dir()};
    save_bucketed(g, files, gen.dir);
    std::vector<uint8_t> damaged = bytes_of(gen / "graph.bin");
    c.damage(damaged);
    put_bytes(gen / "graph.bin", damaged);
    auto loaded = load_generation(gen.dir);
    ASSERT_TRUE(loaded) << loaded.error().message();
    expect_same_graph(g, *loaded);
    EXPECT_EQ(bytes_of(gen / "graph.bin"), rebuilt.graph);
    EXPECT_EQ(bytes_of(gen / "graph.stamp"), rebuilt.stamp);
  }
}

// 1 GiB of sparse zeros after the cache's arrays: the length is not the one
// its header gives, so the cache is rebuilt without being hashed.
TEST(GenerationLoad, ACacheWithAHugeSparseTailIsRebuiltUnread) {
  const int files = 5;
  KnowledgeGraph g = sample_graph(files);
  Saved gen{make_temp_dir()};
  save_bucketed(g, files, gen.dir);
  append_sparse_zeros(gen / "graph.bin", uint64_t{1} << 30);
  const ThreadPageFaults faults;
  auto loaded = load_generation(gen.dir);
  EXPECT_LT(faults.taken(), kFewPages);
  ASSERT_TRUE(loaded) << loaded.error().message();
  expect_same_graph(g, *loaded);
  EXPECT_EQ(bytes_of(gen / "graph.bin"), rebuilt_cache(g, files).graph);
}

// Bytes after the node table of contents' file table are not part of it:
// 1 GiB of them (sparse on disk) are never read, by the loader or by the
// other readers of the table.
TEST(GenerationLoad, TrailingBytesOfTheNodeTocAreNotRead) {
  const int files = 5;
  KnowledgeGraph g = sample_graph(files);
  Saved gen{make_temp_dir()};
  save_bucketed(g, files, gen.dir);
  const std::vector<uint8_t> toc = bytes_of(gen / "nodes/toc.bin");
  append_sparse_zeros(gen / "nodes/toc.bin", uint64_t{1} << 30);
  struct Case {
    const char* name;
    std::function<void()> read;
  } cases[] = {
      {"load_generation",
       [&] {
         auto loaded = load_generation(gen.dir);
         ASSERT_TRUE(loaded) << loaded.error().message();
         expect_same_graph(g, *loaded);
       }},
      {"current_node_count",
       [&] {
         auto count = current_node_count(gen.dir);
         ASSERT_TRUE(count) << count.error().message;
         EXPECT_EQ(*count, g.node_count);
       }},
      {"read_bucket_map", [&] { EXPECT_TRUE(read_bucket_map(gen.dir)); }},
      {"read_node_toc_file", [&] { EXPECT_EQ(read_node_toc_file(gen.dir), toc); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ThreadPageFaults faults;
    c.read();
    EXPECT_LT(faults.taken(), kFewPages);
  }
}

// A file count above the total rows cannot be: every file's block holds at
// least its File row.
TEST(GenerationLoad, ANodeTocWithMoreFilesThanRowsIsUnreadable) {
  const int files = 3;
  KnowledgeGraph g = sample_graph(files);
  Saved gen{make_temp_dir()};
  save_bucketed(g, files, gen.dir);
  std::vector<uint8_t> toc = bytes_of(gen / "nodes/toc.bin");
  const uint32_t buckets = peek<uint32_t>(toc, 8);
  const uint64_t count_at = 20 + 36 * uint64_t{buckets};
  ASSERT_EQ(peek<uint64_t>(toc, count_at), uint64_t{files});
  // The extra entries are present, zero rows each, at the last file's row.
  const uint64_t extra = g.node_count + 1 - files;
  patch<uint64_t>(toc, count_at, g.node_count + 1);
  std::vector<uint8_t> last(toc.end() - 20, toc.end());
  patch<uint32_t>(last, 16, 0);
  for (uint64_t i = 0; i < extra; ++i) toc.insert(toc.end(), last.begin(), last.end());
  EXPECT_FALSE(read_node_toc(toc));
  patch<uint64_t>(toc, count_at, g.node_count);
  toc.resize(toc.size() - 20);
  EXPECT_TRUE(read_node_toc(toc));
}

// A planted sparse file of 16 GiB (a few KiB on disk) in place of a table of
// contents or the stamp is refused by its size before anything is read.
TEST(GenerationLoad, HugeSparseStoreFilesAreRefusedByTheirSize) {
  const int files = 5;
  KnowledgeGraph g = sample_graph(files);
  const off_t huge = off_t{16} << 30;
  struct Case {
    const char* file;
    bool loads;
    const char* message;
  } cases[] = {
      {"nodes/toc.bin", false, "corrupt segment: bucketed node store: unreadable TOC"},
      {"edges/toc.bin", false, "bucketed edge store: unreadable TOC"},
      {"graph.stamp", true, ""},  // a stale stamp: the cache is rebuilt and rewritten
      {"evidence/toc.bin", true, ""},  // optional: the graph has no evidence
  };
  for (const Case& c : cases) {
    Saved gen{make_temp_dir()};
    save_bucketed(g, files, gen.dir);
    ASSERT_EQ(::truncate((gen / c.file).c_str(), huge), 0) << c.file;
    auto loaded = load_generation(gen.dir);
    ASSERT_EQ(static_cast<bool>(loaded), c.loads) << c.file;
    if (!c.loads) {
      EXPECT_EQ(loaded.error().message(), c.message);
      continue;
    }
    expect_same_graph(g, *loaded);
    if (std::string(c.file) == "graph.stamp") {
      EXPECT_EQ(bytes_of(gen / "graph.stamp").size(), 32u);
    }
  }
  Saved gen{make_temp_dir()};
  save_bucketed(g, files, gen.dir);
  ASSERT_EQ(::truncate((gen / "nodes/toc.bin").c_str(), huge), 0);
  auto count = current_node_count(gen.dir);  // falls back to the flat file, which is missing
  ASSERT_FALSE(count);
  EXPECT_NE(count.error().message.find("nodes.tseg"), std::string::npos) << count.error().message;
  auto read = read_file_no_follow(gen / "nodes/toc.bin", kMaxNodeTocBytes);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "refusing to read " + (gen / "nodes/toc.bin") + ": 17179869184 bytes, more than the " +
                                      std::to_string(kMaxNodeTocBytes) + " its format allows");
}

TEST(GenerationLoad, TraceLinesComeInOrderAndDonePrecedesTheNodeCountCheck) {
  KnowledgeGraph g = sample_graph(2);
  Saved gen{make_temp_dir()};
  save_bucketed(g, 2, gen.dir);
  auto stamp = bytes_of(gen / "graph.stamp");
  auto wider = build_csr(g.node_count + 1, {}, {}, {});
  ASSERT_TRUE(wider);
  ASSERT_TRUE(write_graph_bin(gen.dir, *wider, *wider, g.node_count + 1,
                              GraphStamp{peek<uint64_t>(stamp, 8), peek<uint64_t>(stamp, 16)}));
  ScopedEnv trace("TEMBIC_PHASE_TRACE", "1");
  testing::internal::CaptureStderr();
  auto loaded = load_generation(gen.dir);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(loaded);
  const size_t a = out.find("] kg load: nodes\n"), b = out.find("] kg load: map graph\n"),
               c = out.find("] kg load: done\n");
  ASSERT_NE(a, std::string::npos) << out;
  ASSERT_NE(b, std::string::npos) << out;
  ASSERT_NE(c, std::string::npos) << out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST(GenerationLoad, NameIndexThatDoesNotMatchIsDropped) {
  const int files = 4;
  KnowledgeGraph g = sample_graph(files);
  Saved gen{make_temp_dir()};
  save_bucketed(g, files, gen.dir);
  ASSERT_TRUE(load_generation(gen.dir)->names);
  // A well-formed index of one node fewer.
  auto b = bytes_of(gen / "names.idx");
  const uint32_t n = peek<uint32_t>(b, 4);
  ASSERT_EQ(n, g.node_count);
  std::vector<uint8_t> shorter(b.begin(), b.begin() + 8);
  shorter.insert(shorter.end(), b.begin() + 8, b.begin() + 8 + 8 * (n - 1));
  shorter.insert(shorter.end(), b.begin() + 8 + 8 * n, b.begin() + 8 + 8 * n + 8 * (n - 1));
  patch<uint32_t>(shorter, 4, n - 1);
  put_bytes(gen / "names.idx", shorter);
  auto loaded = load_generation(gen.dir);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_FALSE(loaded->names);
  EXPECT_EQ(loaded->node_count, g.node_count);
}

TEST(GenerationLoad, FlatGenerationLoadsAndNeedsItsGraphFile) {
  KnowledgeGraph g = sample_graph(3);
  Saved gen{make_temp_dir()};
  KgSaveJob job;
  job.dir = gen.dir;
  job.graph = &g;
  ASSERT_TRUE(save_kg_parallel(std::move(job)).first_error());
  EXPECT_EQ(entry_type(gen / "sigs"), EntryType::Missing);  // no signature family when flat
  auto loaded = load_generation(gen.dir);
  ASSERT_TRUE(loaded) << loaded.error().message();
  expect_same_graph(g, *loaded);
  ASSERT_EQ(loaded->buckets.size(), 1u);
  EXPECT_EQ(loaded->buckets[0].rows, g.node_count);
  EXPECT_EQ(loaded->evidence->kind, EvidenceBacking::Kind::Flat);

  ASSERT_TRUE(remove_file_no_follow(gen / "graph.bin"));
  auto missing = load_generation(gen.dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, SegmentError::Kind::Io);
  EXPECT_EQ(entry_type(gen / "graph.bin"), EntryType::Missing);  // a flat cache is never rebuilt
}

TEST(GenerationLoad, NodeCountFallsBackToTheFlatFileWhenTheTocIsDamaged) {
  KnowledgeGraph g = sample_graph(3);
  Saved gen{make_temp_dir()};
  save_bucketed(g, 3, gen.dir);
  EXPECT_EQ(*current_node_count(gen.dir), g.node_count);
  put_bytes(gen / "nodes/toc.bin", {'T', 'N', 'T', 'C'});
  auto none = current_node_count(gen.dir);
  ASSERT_FALSE(none);  // neither source readable: the flat file's error
  EXPECT_NE(none.error().message.find("nodes.tseg"), std::string::npos) << none.error().message;
  ASSERT_TRUE(save_nodes_flat(g, gen.dir));
  EXPECT_EQ(*current_node_count(gen.dir), g.node_count);
}

}  // namespace
}  // namespace tembic
