// The node-slab splice and the successor bucket map over generations made by
// the full build: edited files' fresh seals spliced into their bucket of the
// first generation decode equal to that bucket in a full build of the edited
// tree, and the identity's successor map equals that build's map.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/mapped_file.h"
#include "base/storage_identity.h"
#include "base/xxh3.h"
#include "builtin_test_rules.h"
#include "file_times.h"
#include "fs_fixture.h"
#include "index/driver/build_driver.h"
#include "index/generation/generation.h"
#include "index/incremental/frame/compose_frame.h"
#include "index/incremental/frame/file_passes.h"
#include "index/incremental/defs_changed/row_identity.h"
#include "kg/node_access.h"
#include "kg/node_splice.h"
#include "kg/node_store.h"
#include "kg/store_conventions.h"
#include "outline/builtin_rules.h"
#include "watchdog.h"

namespace tembic {
namespace {

// One decoded node row: every column, texts read from the heap run.
using DecodedRow = std::tuple<uint8_t, std::string, std::string, std::string, uint64_t, uint64_t, uint64_t, uint8_t,
                              uint32_t, uint32_t, uint32_t>;

// Copies the named column into a vector with one element per row. T has to match the stored width,
// since the size check only notices a column that is too short. A missing column is recorded as a
// test failure and gives an empty vector.
template <class T>
std::vector<T> column(const Segment& s, const char* name) {
  auto at = find_segment_column(s, name);
  EXPECT_TRUE(at) << name;
  if (!at) return {};
  auto view = segment_column(s, *at);
  std::vector<T> out(static_cast<size_t>(s.row_count()));
  EXPECT_GE(view->data.size(), out.size() * sizeof(T)) << name;
  if (!out.empty()) std::memcpy(out.data(), view->data.data(), out.size() * sizeof(T));
  return out;
}

// Resolves each row's offset and length pairs into text, so two slabs whose strings lie at
// different heap offsets still decode equal. Heap layout is therefore not compared here; the test
// covers it with the heap size and the digests.
std::vector<DecodedRow> decode(const Segment& s, std::span<const uint8_t> heap) {
  auto text = [&](uint32_t off, uint32_t len) {
    // An empty text returns before its offset is looked at, so whatever offset is stored with it
    // plays no part in the comparison.
    if (len == 0) return std::string();
    // The sum is taken in 64 bits because it could wrap in 32: offset 4294967295 with length 1
    // would come out as 0 and pass the check.
    EXPECT_LE(uint64_t{off} + len, heap.size());
    if (uint64_t{off} + len > heap.size()) return std::string("<outside the heap>");
    return std::string(reinterpret_cast<const char*>(heap.data()) + off, len);
  };
  auto kind = column<uint8_t>(s, "kind"), flags = column<uint8_t>(s, "flags");
  auto no = column<uint32_t>(s, "name_off"), nl = column<uint32_t>(s, "name_len");
  auto po = column<uint32_t>(s, "path_off"), pl = column<uint32_t>(s, "path_len");
  auto so = column<uint32_t>(s, "sig_off"), sl = column<uint32_t>(s, "sig_len");
  auto hash = column<uint64_t>(s, "content_hash"), lo = column<uint64_t>(s, "eid_lo"), hi = column<uint64_t>(s, "eid_hi");
  auto start = column<uint32_t>(s, "span_start"), end = column<uint32_t>(s, "span_end");
  auto scc = column<uint32_t>(s, "scc_size");
  std::vector<DecodedRow> rows;
  for (size_t r = 0; r < s.row_count(); ++r)
    rows.emplace_back(kind[r], text(no[r], nl[r]), text(po[r], pl[r]), text(so[r], sl[r]), hash[r], lo[r], hi[r],
                      flags[r], start[r], end[r], scc[r]);
  return rows;
}

// A bucket's slab and heap run of a generation.
struct BucketFiles {
  // The slab's text offsets only have meaning against the heap of the same bucket and generation,
  // so the two travel together.
  Segment slab;
  MappedFile heap;
};
std::optional<BucketFiles> open_bucket(const std::string& gen, uint32_t bucket) {
  auto slab = map_segment_file(gen + "/nodes/" + slab_name(bucket, ".tseg"));
  auto heap = MappedFile::open(gen + "/nodes/" + slab_name(bucket, ".heap"));
  // ASSERT macros need a function returning void, so the failure is recorded with EXPECT and the
  // empty optional lets the caller stop.
  EXPECT_TRUE(slab && heap);
  if (!slab || !heap) return std::nullopt;
  return BucketFiles{std::move(*slab), std::move(*heap)};
}

uint32_t bucket_of_row(const BucketMap& m, uint64_t row) {
  const auto& b = m.bases();
  // The last base is the end of the final bucket and is left out of the search. With bases 0, 3,
  // 3, 7 and row 3, the search over 0, 3, 3 ends at index 3, giving bucket 2: the empty bucket 1
  // is passed over.
  return static_cast<uint32_t>(std::upper_bound(b.begin(), b.end() - 1, row) - b.begin()) - 1;
}

// The pointer leads into the map's own file table, so the map has to outlive it.
const FileTableEntry* block_of(const BucketMap& m, uint64_t key) {
  for (const FileTableEntry& e : m.files())
    if (e.key == key) return &e;
  return nullptr;
}

// Names of Python files that share bucket `bucket` of 16, the first `count`.
std::vector<std::string> names_in_bucket(uint32_t bucket, size_t count) {
  std::vector<std::string> out;
  // Candidates are tried in a fixed order, so each run picks the same names. With 16 buckets,
  // about one name in 16 fits, and the loop goes on until enough are found.
  for (int i = 0; out.size() < count; ++i) {
    std::string rel = "pkg/m" + std::to_string(i) + ".py";
    if (bucket_of(file_key(rel), 16) == bucket) out.push_back(rel);
  }
  return out;
}

std::string module(const std::string& stem, int functions) {
  std::string text = "import os\n\n";
  // The functions call each other in a ring: with 3 of them f0 calls f1, f1 calls f2 and f2 calls
  // f0, while a single one calls itself. A different count thus changes the ring's length as well
  // as the number of definitions.
  for (int f = 0; f < functions; ++f)
    text += "def " + stem + "_f" + std::to_string(f) + "(x, y=" + std::to_string(f) + "):\n    return os.path.join(x, " +
            stem + "_f" + std::to_string((f + 1) % functions) + ")\n\n\n";
  text += "class " + stem + "_Box:\n    def put(self, v):\n        return v\n";
  return text;
}

TEST(NodeSpliceGeneration, SplicedBucketDecodesAsAFullBuild) {
  Watchdog dog("node splice over full builds", std::chrono::seconds(300));
  // Three files share bucket 5 (two of them edited, one carried between or
  // around them); others fill other buckets.
  const std::vector<std::string> same = names_in_bucket(5, 3);
  std::map<std::string, std::string> tree;
  for (size_t i = 0; i < same.size(); ++i) tree[same[i]] = module("s" + std::to_string(i), 3);
  for (int i = 0; i < 4; ++i) tree["other/o" + std::to_string(i) + ".py"] = module("o" + std::to_string(i), 2);

  // Edits may only name files from `same`, because the splice below works on one bucket and
  // asserts that every edited block lies in it.
  struct Case {
    const char* name;
    std::map<std::string, std::string> edits;
  } cases[] = {
      {"one file grows", {{same[1], module("s1", 5)}}},
      {"one file shrinks", {{same[0], module("s0", 1)}}},
      {"two files, one grows and one shrinks", {{same[0], module("s0", 6)}, {same[2], module("s2", 1)}}},
      {"renamed definitions", {{same[2], module("t2", 3)}}},
      {"emptied file", {{same[1], ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree src, index, fresh_index;
    for (const auto& [rel, text] : tree) put_old(src.path(rel), text);
    auto built = run_build(src.root(), index.root());
    ASSERT_TRUE(built) << built.error().message;
    const std::string gen = current_generation_dir(index.root());
    std::optional<PriorGraph> prior = load_graph_with_toc(gen);
    ASSERT_TRUE(prior);
    auto pack = open_products(gen, src.root());
    ASSERT_TRUE(pack);
    ShardedInterner interner;
    FilePassContext ctx{builtin_test_rules(), *pack, interner, src.root(), *prior->bucket_map, prior->graph};

    std::vector<DefsChangedFileRecord> records;
    for (const auto& [rel, text] : c.edits) {
      put_old(src.path(rel), text);
      auto record = defs_changed_file_pass(manifest_entry(src.path(rel)), ctx);
      ASSERT_TRUE(record) << record.error();
      records.push_back(std::move(*record));
    }
    // This build waits until all edits are on disk, and its separate index root leaves `gen` as
    // the unedited generation to splice into.
    ASSERT_TRUE(run_build(src.root(), fresh_index.root()));
    const std::string fresh_gen = current_generation_dir(fresh_index.root());
    std::shared_ptr<const BucketMap> fresh_map = read_bucket_map(fresh_gen);
    ASSERT_TRUE(fresh_map);

    // The successor map is the fresh build's map.
    std::vector<IdentityBlockInput> inputs;
    // Each input pairs the block's prior rows with its fresh row count, the difference being what
    // moves later rows: a block growing from 5 rows to 7 pushes those after it down by 2.
    for (const DefsChangedFileRecord& r : records)
      inputs.push_back({r.unmoved_mask, r.prior_first_row, r.prior_rows, static_cast<uint32_t>(r.seal.node_count),
                        r.file_key});
    RowIdentity identity = build_row_identity(inputs);
    auto successor = successor_bucket_map(identity, *prior->bucket_map);
    ASSERT_TRUE(successor) << successor.error().message;
    EXPECT_EQ((*successor)->bases(), fresh_map->bases());
    EXPECT_EQ((*successor)->files(), fresh_map->files());

    // The edited blocks of bucket 5, spliced in row order.
    const uint32_t bucket = bucket_of(file_key(same[0]), 16);
    const uint64_t base = prior->bucket_map->bases()[bucket];
    std::vector<RawNodeColumns> blocks;
    // The splices keep pointers to elements of `blocks`. Without the reserve, a later push_back
    // could reallocate the vector and leave the earlier pointers dangling.
    blocks.reserve(records.size());
    std::vector<SpliceEntry> splices;
    for (const DefsChangedFileRecord& r : records) {
      const FileTableEntry* e = block_of(*prior->bucket_map, r.file_key);
      ASSERT_TRUE(e);
      ASSERT_EQ(bucket_of_row(*prior->bucket_map, e->first_row), bucket);
      auto raw = raw_node_columns(r.seal);
      ASSERT_TRUE(raw) << raw.error().message;
      blocks.push_back(std::move(*raw));
      // The range is half open, counts prior rows and is relative to the bucket: with base 40, a
      // block of 5 rows at row 46 becomes 6 to 11. The fresh block may have a different number of
      // rows.
      splices.push_back({e->first_row - base, e->first_row - base + e->rows, &blocks.back()});
    }
    // The records follow the path order of the edits map, which need not be the order of the
    // blocks in the bucket.
    std::sort(splices.begin(), splices.end(), [](const SpliceEntry& a, const SpliceEntry& b) { return a.start < b.start; });

    std::optional<BucketFiles> ours = open_bucket(gen, bucket), theirs = open_bucket(fresh_gen, bucket);
    ASSERT_TRUE(ours && theirs);
    // Sizes depend on the call graph and not on a block alone, so they are taken from the full
    // build. The test thereby checks the splice and not the computing of sizes.
    auto scc_view = segment_column(theirs->slab, *find_segment_column(theirs->slab, "scc_size"));
    std::optional<std::vector<uint32_t>> scc = copy_u32_column(*scc_view);
    ASSERT_TRUE(scc);
    auto spliced = splice_node_slabs(ours->slab, ours->heap.bytes(), splices, *scc);
    ASSERT_TRUE(spliced) << spliced.error().message;
    auto slab = read_segment_directory(spliced->slab);
    ASSERT_TRUE(slab);
    EXPECT_EQ(decode(*slab, spliced->heap), decode(theirs->slab, theirs->heap.bytes()));
    EXPECT_EQ(spliced->heap.size(), theirs->heap.size());
    // The edit did change the bucket.
    EXPECT_NE(decode(ours->slab, ours->heap.bytes()), decode(theirs->slab, theirs->heap.bytes()));
    // The digests reported by the splice are held against hashes of the full build's whole files,
    // which also covers string placement and column layout that the decoded rows do not show.
    EXPECT_EQ(spliced->heap_digest, XXH3_64bits(theirs->heap.data(), theirs->heap.size()));
    EXPECT_EQ(spliced->slab_digest, XXH3_64bits(theirs->slab.backing.bytes().data(), theirs->slab.backing.bytes().size()));
  }
}

}  // namespace
}  // namespace tembic
