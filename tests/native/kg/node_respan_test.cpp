// The node slab span rewrite over generations made by the full build: plans
// come from a real span-only edit, the file re-extracted and sealed as the
// fast paths do it, and the rewritten store is compared with the node store
// of a full build of the edited tree.
#include "kg/node_respan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/storage_identity.h"
#include "base/xxh3.h"
#include "builtin_test_rules.h"
#include "file_times.h"
#include "fs_fixture.h"
#include "index/rebuild_harness.h"
#include "index/driver/build_driver.h"
#include "index/generation/generation.h"
#include "index/incremental/frame/file_passes.h"
#include "kg/edge_store.h"
#include "kg/generation_load.h"
#include "kg/graph_file.h"
#include "kg/node_access.h"
#include "kg/node_store.h"
#include "kg/store_conventions.h"
#include "outline/builtin_rules.h"
#include "segment/segment.h"
#include "watchdog.h"

namespace tembic {
namespace {

// The order matters as well as the names: rebuilt_slab lays the columns down in this order by
// default, and the image tests compare its bytes with a rewritten slab. Reversing the list is how
// a slab in another layout is made, and leaving out one name is how a slab with a missing column
// is made.
constexpr const char* kColumns[14] = {"kind",    "name_off",     "name_len", "path_off", "path_len",
                                      "sig_off", "sig_len",      "content_hash", "eid_lo", "eid_hi",
                                      "flags",   "span_start",   "span_end", "scc_size"};

// File i gets i % 3 + 1 functions and one class with a method, so the files do not all hold the
// same number of definitions. File 3 gets one function, f3_0, and file 5 gets three. The differing
// sizes help the tests that need buckets with unequal row counts.
std::string sources(int i) {
  std::string text;
  for (int k = 0; k <= i % 3; ++k)
    text += "def f" + std::to_string(i) + "_" + std::to_string(k) + "(x):\n    return x + " + std::to_string(k) +
            "\n\n\n";
  text += "class C" + std::to_string(i) + ":\n    def m(self):\n        return " + std::to_string(i) + "\n";
  return text;
}

ino_t inode_of(const std::string& path) {
  // lstat does not follow a symbolic link, so a link reports its own inode and can't pass for the
  // file it points to. The zeroed struct makes a failed call return 0 after the failure has been
  // recorded.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

std::vector<uint8_t> file_bytes(const std::string& path) {
  // A file that can't be read fails the test but still returns an empty vector, so callers can go
  // on to their comparisons without a check of their own.
  auto text = read_file_no_follow(path, 1ull << 32);
  EXPECT_TRUE(text) << path;
  return text ? std::vector<uint8_t>(text->begin(), text->end()) : std::vector<uint8_t>{};
}

// Every file of `from` hard-linked into `to`, except the "nodes" directory.
void link_generation_without_nodes(const std::string& from, const std::string& to) {
  // The ASSERT macros return from this function only, so a failure here is recorded while the
  // caller runs on. Hard links share the inode with the source: a test that wants to damage a
  // linked file must remove the name and write a new file, since a write in place would change the
  // source generation too.
  ASSERT_TRUE(make_dirs(to));
  auto names = list_dir(from);
  ASSERT_TRUE(names);
  for (const std::string& name : *names) {
    const std::string src = path_join(from, name), dst = path_join(to, name);
    if (entry_type(src) == EntryType::Directory) {
      // The name is tested at each level of the recursion, so a directory called "nodes" is
      // skipped wherever it stands, not just at the top.
      if (name != "nodes") link_generation_without_nodes(src, dst);
    } else {
      ASSERT_TRUE(hard_link_no_follow(src, dst));
    }
  }
}

// Every file of `from` hard-linked into `to`, "nodes" included.
void link_generation(const std::string& from, const std::string& to) {
  // The first pass leaves "nodes" out, so it is made and filled here. Its entries are linked
  // directly without recursion, which relies on the directory holding plain files only.
  link_generation_without_nodes(from, to);
  ASSERT_TRUE(make_dirs(path_join(to, "nodes")));
  auto names = list_dir(path_join(from, "nodes"));
  ASSERT_TRUE(names);
  for (const std::string& name : *names)
    ASSERT_TRUE(hard_link_no_follow(path_join(from, "nodes/" + name), path_join(to, "nodes/" + name)));
}

// A tree of twelve Python files built once, and a span-only edit of one of
// them with its plan as the defs-stable pass gives it.
struct RespanTree {
  static constexpr int kFiles = 12;
  // Members are destroyed in reverse order, so the loaded graph and the bucket map are gone before
  // the trees that hold their files.
  TempTree src, index, work;
  std::string prior;
  std::shared_ptr<const BucketMap> map;
  std::optional<KnowledgeGraph> graph;
  std::string edited_rel = "f3.py";
  std::optional<EditedFileResult> edit;

  // A constructor can't use the ASSERT macros, because they return a value-less result, so
  // failures are recorded with EXPECT and the graph simply stays unset. That is why each test
  // starts by asserting t.graph before it uses the fixture.
  RespanTree() {
    for (int i = 0; i < kFiles; ++i) put_old(src.path("f" + std::to_string(i) + ".py"), sources(i));
    auto built = run_build(src.root(), index.root());
    EXPECT_TRUE(built) << built.error().message;
    prior = current_generation_dir(index.root());
    map = read_bucket_map(prior);
    EXPECT_TRUE(map);
    auto loaded = load_generation_graph(prior);
    EXPECT_TRUE(loaded) << loaded.error().message;
    if (loaded) graph = std::move(*loaded);
  }

  // Blank lines above the file's definitions, re-extracted and sealed.
  void edit_spans() {
    const std::string path = src.path(edited_rel);
    // The text must be that of file 3, matching edited_rel. With only blank lines put in front,
    // the definitions and their number stay the same and only their positions move, which is the
    // condition for a respan: a differing row count is refused.
    put_old(path, "\n\n\n" + sources(3));
    const ManifestEntry e = manifest_entry(path);
    auto pack = open_products(prior, src.root());
    ASSERT_TRUE(pack);
    ShardedInterner interner;
    // The pass reads the prior generation's map and graph through this context, so both must have
    // loaded before edit_spans is called.
    FilePassContext ctx{builtin_test_rules(), *pack, interner, src.root(), *map, *graph};
    auto r = defs_stable_file_pass(e, ctx);
    ASSERT_TRUE(r) << r.error();
    // Set only when the pass succeeds. ASSERT leaves this function early on failure, so callers
    // check t.edit before they call plan or edited_bucket, which both dereference it.
    edit = std::move(*r);
  }

  std::vector<RespanPlanFile> plan() const { return {{edit->file_key, edit->rows}}; }
  uint32_t edited_bucket() const {
    for (const FileTableEntry& f : map->files())
      if (f.key == edit->file_key) {
        // The bases hold one more entry than there are buckets, the last being the total row
        // count, and the search leaves that entry out so the result is a real bucket. With bases
        // 0, 3, 3, 8 and first row 3, upper_bound over 0, 3, 3 gives position 3, less one is
        // bucket 2: the empty bucket 1 is passed over.
        auto at = std::upper_bound(map->bases().begin(), map->bases().end() - 1, f.first_row);
        return static_cast<uint32_t>(at - map->bases().begin()) - 1;
      }
    // The key came from the prior generation's own tree, so a miss means the fixture is broken.
    // The 0 returned afterwards only lets the function finish.
    ADD_FAILURE() << "edited file not in the table";
    return 0;
  }
  Result<uint64_t> respan(const std::string& staging, std::span<const RespanPlanFile> p,
                          std::optional<std::span<const uint32_t>> scc = std::nullopt,
                          const std::string* prior_dir = nullptr, std::span<const Segment> loaded = {}) const {
    // The file table, bases and total row count come from the built generation even when prior_dir
    // names another directory. That directory therefore has to be a copy of the same generation,
    // damaged or not.
    return respan_node_slabs(staging, prior_dir ? *prior_dir : prior, map->files(), map->bases(), p, scc,
                             map->total_rows(), loaded);
  }
  // The stored scc_size column of the whole store.
  std::vector<uint32_t> stored_scc() const {
    std::vector<uint32_t> out;
    // Slabs are appended in bucket order, so the index in the result is the row number in the
    // whole store. The tests rely on this when they address values through bases().
    for (uint32_t h = 0; h < map->bucket_count(); ++h) {
      auto seg = map_segment_file(path_join(prior, "nodes/" + slab_name(h, ".tseg")));
      EXPECT_TRUE(seg);
      auto at = find_segment_column(*seg, "scc_size");
      EXPECT_TRUE(at);
      auto values = column_as_u32_slice(*segment_column(*seg, *at));
      EXPECT_TRUE(values);
      out.insert(out.end(), values->begin(), values->end());
    }
    return out;
  }
};

uint64_t concatenated_slab_digest(const std::string& gen, uint32_t buckets) {
  // The expected value of the digest a respan returns: one XXH3 stream over the bytes of the slab
  // files in bucket order. Heap files and the TOC take no part in it.
  Xxh3Stream s;
  for (uint32_t h = 0; h < buckets; ++h) {
    std::vector<uint8_t> b = file_bytes(path_join(gen, "nodes/" + slab_name(h, ".tseg")));
    s.bytes(b.data(), b.size());
  }
  return s.digest();
}

// The buckets whose slab in `staging` is not the prior file.
std::vector<uint32_t> rewritten_slabs(const std::string& staging, const std::string& prior, uint32_t buckets) {
  std::vector<uint32_t> out;
  for (uint32_t h = 0; h < buckets; ++h) {
    const std::string rel = "nodes/" + slab_name(h, ".tseg");
    // A carried slab is a hard link to the prior file, so an equal inode means it was not written.
    // A new file with identical bytes would still count as rewritten, which is what lets the tests
    // show that untouched buckets are skipped.
    if (inode_of(path_join(staging, rel)) != inode_of(path_join(prior, rel))) out.push_back(h);
    // Heap runs are expected to be carried in each case, since a respan changes no string. They
    // are checked here so that each caller gets the check along with the slab list.
    EXPECT_EQ(inode_of(path_join(staging, "nodes/" + slab_name(h, ".heap"))),
              inode_of(path_join(prior, "nodes/" + slab_name(h, ".heap"))))
        << h;
  }
  return out;
}

// The values of one column of a slab file, widened to u64.
std::vector<uint64_t> column_values(const std::string& slab, const char* name) {
  auto seg = map_segment_file(slab);
  EXPECT_TRUE(seg) << slab;
  if (!seg) return {};
  auto at = find_segment_column(*seg, name);
  EXPECT_TRUE(at) << name;
  if (!at) return {};
  auto view = *segment_column(*seg, *at);
  std::vector<uint64_t> out;
  for (uint64_t r = 0; r < seg->row_count(); ++r) {
    // The width is taken from the column's directory entry. A stride other than 1, 4 or 8 leaves
    // the value unset, which fails the test and adds a 0, so the result keeps one entry per row.
    std::optional<uint64_t> v;
    if (view.entry.stride == 1) v = segment_read_u8(view, r);
    if (view.entry.stride == 4) v = segment_read_u32(view, r);
    if (view.entry.stride == 8) v = segment_read_u64(view, r);
    EXPECT_TRUE(v);
    out.push_back(v.value_or(0));
  }
  return out;
}

TEST(NodeRespan, EmptyPlanLinksEverySlabAndKeepsTheToc) {
  Watchdog dog("respan with an empty plan");
  RespanTree t;
  ASSERT_TRUE(t.graph);
  const std::string staging = t.work.path("stage");
  // Only the staging root is made. The respan itself has to fill "nodes", and here it should do so
  // with links alone.
  ASSERT_TRUE(make_dirs(staging));
  auto digest = t.respan(staging, {});
  ASSERT_TRUE(digest) << digest.error().message;
  const uint32_t B = t.map->bucket_count();
  EXPECT_EQ(file_bytes(path_join(staging, "nodes/toc.bin")), file_bytes(path_join(t.prior, "nodes/toc.bin")));
  EXPECT_TRUE(rewritten_slabs(staging, t.prior, B).empty());
  EXPECT_EQ(*digest, concatenated_slab_digest(t.prior, B));
  // The loader's digest of the prior store is the one its graph stamp holds.
  auto stamp = compute_graph_stamp(t.prior, *digest);
  ASSERT_TRUE(stamp);
  EXPECT_TRUE(graph_stamp_matches(t.prior, *stamp));
}

TEST(NodeRespan, SpanOnlyEditMatchesAFullBuildOfTheEditedTree) {
  Watchdog dog("respan of a span-only edit");
  RespanTree t;
  ASSERT_TRUE(t.graph);
  t.edit_spans();
  ASSERT_TRUE(t.edit);
  // Taken before the respan because staging shares inodes with the prior generation: a write in
  // place through one of the links would show up as a change in the prior.
  const auto prior_files = rebuild::snapshot_generation(t.prior);
  const std::string staging = t.work.path("stage");
  // "nodes" is left out because the respan produces it; the other files are needed later, when the
  // loader opens staging as a generation.
  link_generation_without_nodes(t.prior, staging);
  const std::vector<RespanPlanFile> plan = t.plan();
  auto digest = t.respan(staging, plan);
  ASSERT_TRUE(digest) << digest.error().message;
  const uint32_t B = t.map->bucket_count(), h = t.edited_bucket();

  // Only the edited file's bucket has a new slab; its heap run is the prior
  // file, and the prior generation is untouched.
  EXPECT_EQ(rewritten_slabs(staging, t.prior, B), std::vector<uint32_t>{h});
  EXPECT_EQ(rebuild::snapshot_generation(t.prior), prior_files);
  EXPECT_EQ(*digest, concatenated_slab_digest(staging, B));
  const std::string slab = "nodes/" + slab_name(h, ".tseg");
  // The columns left out are span_start, span_end and content_hash, the three values a plan row
  // brings. The rest must come through a rewrite unchanged.
  for (const char* c : {"kind", "name_off", "name_len", "path_off", "path_len", "sig_off", "sig_len", "eid_lo",
                        "eid_hi", "flags", "scc_size"})
    EXPECT_EQ(column_values(path_join(staging, slab), c), column_values(path_join(t.prior, slab), c)) << c;
  EXPECT_NE(column_values(path_join(staging, slab), "span_start"),
            column_values(path_join(t.prior, slab), "span_start"));

  // Every column of every slab equals the full build's of the edited tree.
  TempTree fresh_index;
  // The source tree already holds the edited file at this point, so a second build into an empty
  // index gives the expected result independently of the respan.
  ASSERT_TRUE(run_build(t.src.root(), fresh_index.root()));
  const std::string fresh = current_generation_dir(fresh_index.root());
  for (uint32_t b = 0; b < B; ++b)
    for (const char* c : kColumns)
      EXPECT_EQ(column_values(path_join(staging, "nodes/" + slab_name(b, ".tseg")), c),
                column_values(path_join(fresh, "nodes/" + slab_name(b, ".tseg")), c))
          << b << " " << c;

  // The TOC differs from the prior one only in the rewritten entry's slab
  // length and digest; the loader takes a stamp made from the digest and
  // keeps the carried graph cache.
  std::vector<uint8_t> toc = file_bytes(path_join(staging, "nodes/toc.bin"));
  std::vector<uint8_t> before = file_bytes(path_join(t.prior, "nodes/toc.bin"));
  ASSERT_EQ(toc.size(), before.size());
  for (size_t i = 0; i < toc.size(); ++i) {
    // The entry's 16 changed bytes are the slab length, a u64 at 24 + 36h, and the slab digest, a
    // u64 at 32 + 36h. For bucket 2 they are bytes 96 to 111; a difference at any other byte is a
    // failure.
    const bool patched = i >= 24 + 36 * h && i < 40 + 36 * h;
    if (!patched) {
      EXPECT_EQ(toc[i], before[i]) << i;
    }
  }
  auto stamp = compute_graph_stamp(staging, *digest);
  ASSERT_TRUE(stamp);
  // The stamp has to be written before the load, since it is what lets the loader accept the
  // carried graph.bin for slabs that have changed.
  ASSERT_TRUE(write_graph_stamp(staging, *stamp));
  // Read before the load, so that a cache file replaced during loading shows as another inode
  // afterwards.
  const ino_t cache = inode_of(path_join(staging, "graph.bin"));
  auto loaded = load_generation_graph(staging);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(inode_of(path_join(staging, "graph.bin")), cache) << "the graph cache was rebuilt";
  auto full = load_generation_graph(fresh);
  ASSERT_TRUE(full);
  ASSERT_EQ(loaded->node_count, full->node_count);
  for (uint64_t id = 0; id < full->node_count; ++id) {
    auto a = node_row(*loaded, id), b = node_row(*full, id);
    ASSERT_TRUE(a && b) << id;
    // The column check above compared string offsets and lengths; this compares the names, paths
    // and signatures the rows give through the loaded graphs, so it also covers the carried heap
    // runs.
    EXPECT_EQ(std::tie(a->name, a->path, a->signature, a->kind, a->exported, a->content_hash, a->span_start,
                       a->span_end),
              std::tie(b->name, b->path, b->signature, b->kind, b->exported, b->content_hash, b->span_start,
                       b->span_end))
        << id;
  }
}

// A given scc_size column rewrites only the buckets whose values it changes.
TEST(NodeRespan, SccColumnRewritesOnlyTheBucketsItChanges) {
  Watchdog dog("respan with an scc_size column");
  RespanTree t;
  ASSERT_TRUE(t.graph);
  const uint32_t B = t.map->bucket_count();
  std::vector<uint32_t> scc = t.stored_scc();
  ASSERT_EQ(scc.size(), t.map->total_rows());
  {
    const std::string staging = t.work.path("same");
    ASSERT_TRUE(make_dirs(staging));
    // The column passed is equal to the stored one. Being given a column is not enough to rewrite
    // a slab: the values have to differ.
    auto digest = t.respan(staging, {}, scc);
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_TRUE(rewritten_slabs(staging, t.prior, B).empty());
    EXPECT_EQ(file_bytes(path_join(staging, "nodes/toc.bin")), file_bytes(path_join(t.prior, "nodes/toc.bin")));
    EXPECT_EQ(*digest, concatenated_slab_digest(t.prior, B));
  }
  // One value of a row in the middle of the store.
  const uint64_t row = t.map->total_rows() / 2;
  // Steps forward until the bucket's end lies past the row, which also steps over empty buckets.
  // With bases 0, 3, 3, 8 and row 4, the ends 3 and 3 are passed and bucket 2 is left.
  uint32_t h = 0;
  while (t.map->bases()[h + 1] <= row) ++h;
  scc[row] += 1;
  const std::string staging = t.work.path("changed");
  ASSERT_TRUE(make_dirs(staging));
  auto digest = t.respan(staging, {}, scc);
  ASSERT_TRUE(digest) << digest.error().message;
  EXPECT_EQ(rewritten_slabs(staging, t.prior, B), std::vector<uint32_t>{h});
  EXPECT_EQ(*digest, concatenated_slab_digest(staging, B));
  const std::string slab = "nodes/" + slab_name(h, ".tseg");
  const uint64_t base = t.map->bases()[h];
  // The given column covers the whole store while a slab holds only its own rows, so the expected
  // values are the slice from this bucket's base to the next. They are widened to u64 to match
  // column_values.
  std::vector<uint64_t> want(scc.begin() + base, scc.begin() + t.map->bases()[h + 1]);
  EXPECT_EQ(column_values(path_join(staging, slab), "scc_size"), want);
  for (const char* c : kColumns)
    if (std::string_view(c) != "scc_size") {
      EXPECT_EQ(column_values(path_join(staging, slab), c), column_values(path_join(t.prior, slab), c)) << c;
    }
}

// The slab bytes of `slab` with the directory entry of column `name` changed.
std::vector<uint8_t> with_column_entry(std::vector<uint8_t> bytes, const char* name,
                                       const std::function<void(uint8_t* entry)>& change) {
  auto parsed = parse_segment_footer(bytes);
  EXPECT_TRUE(parsed);
  if (!parsed) return bytes;
  // Directory entries are 64 bytes each, starting at dir_offset, and are found by the XXH3 hash of
  // the column name. Entry 2 begins at dir_offset + 128. The change works on the byte copy taken
  // by value, so the caller's bytes stay as they were, and a name not in the directory changes
  // nothing.
  for (uint32_t i = 0; i < parsed->header.column_count; ++i)
    if (parsed->dir[i].id == xxh3_64(name)) change(bytes.data() + parsed->header.dir_offset + 64 * i);
  return bytes;
}

// These helpers copy bytes instead of casting the pointer, because the TOC fields stand at offsets
// such as 20 + 36h + 4 in a byte vector, where alignment for a u64 is not given.
void put_u32_at(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put_u64_at(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
uint64_t u64_at(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The slab file `slab` as the rebuild makes it: its 14 columns in the
// rebuild's order, with `change` applied to the values first.
std::vector<uint8_t> rebuilt_slab(const std::string& slab,
                                  const std::function<void(std::map<std::string, std::vector<uint64_t>>&)>& change,
                                  const std::vector<const char*>& order = std::vector<const char*>(std::begin(kColumns),
                                                                                                   std::end(kColumns))) {
  auto seg = map_segment_file(slab);
  EXPECT_TRUE(seg) << slab;
  if (!seg) return {};
  // Values are held as u64 whatever their width, so one kind of change function fits all columns.
  // The strides are kept beside them to narrow each column back to its stored width when the image
  // is built.
  std::map<std::string, std::vector<uint64_t>> values;
  std::map<std::string, uint32_t> stride;
  for (const char* c : kColumns) {
    values[c] = column_values(slab, c);
    stride[c] = segment_column(*seg, *find_segment_column(*seg, c))->entry.stride;
  }
  // An empty function is allowed and means that only the layout is rebuilt.
  if (change) change(values);
  SegmentBuilder b;
  std::vector<std::vector<uint8_t>> u8s;
  std::vector<std::vector<uint32_t>> u32s;
  std::vector<std::vector<uint64_t>> u64s;
  // The builder is handed columns that live in these vectors until build_segment runs. With room
  // for all 14 up front the outer vectors do not grow, so no column vector is moved after it has
  // been added.
  u8s.reserve(14);
  u32s.reserve(14);
  u64s.reserve(14);
  // The order given here is the order of the columns in the image. A name left out is not added,
  // and slab_without makes its slab in just that way.
  for (const char* c : order) {
    const std::vector<uint64_t>& v = values[c];
    if (stride[c] == 1) {
      u8s.emplace_back(v.begin(), v.end());
      EXPECT_TRUE(segment_add_u8_column(b, c, u8s.back()));
    } else if (stride[c] == 4) {
      u32s.emplace_back(v.begin(), v.end());
      EXPECT_TRUE(segment_add_u32_column(b, c, u32s.back()));
    } else {
      u64s.push_back(v);
      EXPECT_TRUE(segment_add_u64_column(b, c, u64s.back()));
    }
  }
  auto image = build_segment(b);
  EXPECT_TRUE(image);
  return image ? *image : std::vector<uint8_t>{};
}

// The slab file `slab` rebuilt from its columns without `dropped`.
std::vector<uint8_t> slab_without(const std::string& slab, const char* dropped) {
  // Names are compared as string_view, by content; comparing the char pointers would not reliably
  // match a literal passed by the caller.
  std::vector<const char*> order;
  for (const char* c : kColumns)
    if (std::string_view(c) != dropped) order.push_back(c);
  return rebuilt_slab(slab, {}, order);
}

// Every rewritten slab is the image the rebuild makes from the prior
// slab's columns, whether the prior slab is patched where it lies (it is in
// the rebuild's layout) or rebuilt (its columns stand in another order).
TEST(NodeRespan, RewrittenSlabsAreTheRebuildsImage) {
  Watchdog dog("respan slab images");
  RespanTree t;
  ASSERT_TRUE(t.graph);
  t.edit_spans();
  ASSERT_TRUE(t.edit);
  const uint32_t B = t.map->bucket_count(), h = t.edited_bucket();
  const auto& bases = t.map->bases();
  const FileTableEntry* edited = nullptr;
  for (const FileTableEntry& f : t.map->files())
    if (f.key == t.edit->file_key) edited = &f;
  ASSERT_TRUE(edited);
  // The loop keeps the last match. The bucket must have rows, because a changed scc_size value has
  // to be placed in it.
  std::optional<uint32_t> other;  // another bucket with rows
  for (uint32_t b = 0; b < B; ++b)
    if (b != h && bases[b + 1] > bases[b]) other = b;
  ASSERT_TRUE(other);
  const std::vector<uint32_t> stored = t.stored_scc();
  std::vector<uint32_t> scc_here = stored, scc_there = stored;
  // The two changes sit at the edges of their buckets: the last row of the edited file's bucket
  // and the first row of the other one. A slice taken one row off would change the wrong slab or
  // miss the change.
  scc_here[bases[h + 1] - 1] += 5;
  scc_there[bases[*other]] += 7;
  std::vector<const char*> reversed(std::rbegin(kColumns), std::rend(kColumns));

  // The plan's rows written over the edited file's rows.
  auto spans = [&](std::map<std::string, std::vector<uint64_t>>& v) {
    for (size_t r = 0; r < t.edit->rows.size(); ++r) {
      const uint64_t local = edited->first_row - bases[h] + r;
      v["span_start"][local] = t.edit->rows[r].span_start;
      v["span_end"][local] = t.edit->rows[r].span_end;
      v["content_hash"][local] = t.edit->rows[r].content_hash;
    }
  };
  struct Case {
    const char* what;
    bool planned;
    const std::vector<uint32_t>* scc;
    bool reordered_prior;  // the edited bucket's prior slab with its columns reversed
    // Must be in ascending order, as rewritten_slabs lists buckets that way; the case with two
    // buckets uses min and max for this reason.
    std::vector<uint32_t> rewritten;
  } cases[] = {
      {"the span-only edit", true, nullptr, false, {h}},
      {"the edit and a changed scc_size in its bucket", true, &scc_here, false, {h}},
      {"the edit and a changed scc_size elsewhere", true, &scc_there, false, {std::min(h, *other), std::max(h, *other)}},
      {"the edit over a slab in another layout", true, nullptr, true, {h}},
      {"a changed scc_size over a slab in another layout", false, &scc_here, true, {h}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both directories are reused by all cases, so they are removed first. Files left from the
    // case before would make the hard links fail.
    const std::string copy = t.work.path("copy"), staging = t.work.path("stage");
    (void)remove_tree_no_follow(copy);
    (void)remove_tree_no_follow(staging);
    link_generation(t.prior, copy);
    const std::string slab = "nodes/" + slab_name(h, ".tseg");
    if (c.reordered_prior) {
      const std::string path = path_join(copy, slab);
      std::vector<uint8_t> other_layout = rebuilt_slab(path_join(t.prior, slab), {}, reversed);
      // The name is a hard link to the prior generation's slab, so it is removed before the new
      // layout is written. The copy's TOC still describes the old bytes of this bucket, which does
      // not matter here because both cases of this kind rewrite the bucket and so replace its
      // entry.
      ASSERT_TRUE(remove_file_no_follow(path));
      ASSERT_TRUE(write_file_atomic(path, other_layout));
    }
    // Linked from the copy and not from t.prior, so that the copy is the prior generation in the
    // inode comparison below.
    link_generation_without_nodes(copy, staging);
    const std::vector<RespanPlanFile> plan = c.planned ? t.plan() : std::vector<RespanPlanFile>{};
    // Unset means that no scc_size column is given and the stored values stand; it is not the same
    // as an empty column.
    std::optional<std::span<const uint32_t>> scc;
    if (c.scc) scc = std::span<const uint32_t>(*c.scc);
    auto digest = t.respan(staging, plan, scc, &copy);
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(rewritten_slabs(staging, copy, B), c.rewritten);
    EXPECT_EQ(*digest, concatenated_slab_digest(staging, B));
    for (uint32_t b : c.rewritten) {
      const std::string rel = "nodes/" + slab_name(b, ".tseg");
      // The expected image is built from the copy's slab but in the order of kColumns, so a slab
      // with reversed columns must come out in the usual order. The plan's rows go into the edited
      // bucket only, the scc_size slice into each rewritten one.
      std::vector<uint8_t> want = rebuilt_slab(path_join(copy, rel), [&](std::map<std::string, std::vector<uint64_t>>& v) {
        if (c.planned && b == h) spans(v);
        if (c.scc)
          for (uint64_t r = bases[b]; r < bases[b + 1]; ++r) v["scc_size"][r - bases[b]] = (*c.scc)[r];
      });
      EXPECT_EQ(file_bytes(path_join(staging, rel)), want) << b;
      // The table's entry of the bucket gives the new slab's length and digest.
      std::vector<uint8_t> toc = file_bytes(path_join(staging, "nodes/toc.bin"));
      // Makes sure the entry's last field, which ends at 40 + 36b, lies inside the file before the
      // two reads. For bucket 1 the length is read from byte 60 and the digest from byte 68.
      ASSERT_GE(toc.size(), 40 + 36 * b);
      EXPECT_EQ(u64_at(toc.data() + 24 + 36 * b), want.size());
      EXPECT_EQ(u64_at(toc.data() + 32 + 36 * b), XXH3_64bits(want.data(), want.size()));
    }
  }
}

// The slabs of the loaded prior graph stand for the slab files: the same
// digest and the same files as reading them, and a set that does not match
// the store (another bucket count) is passed over. The files are still
// opened, so a slab file that is a link is refused all the same.
TEST(NodeRespan, LoadedSlabsGiveWhatTheFilesGive) {
  Watchdog dog("respan over loaded slabs");
  RespanTree t;
  ASSERT_TRUE(t.graph);
  t.edit_spans();
  ASSERT_TRUE(t.edit);
  const uint32_t B = t.map->bucket_count(), h = t.edited_bucket();
  ASSERT_EQ(t.graph->slabs.size(), B);
  // One slab less than there are buckets, so the set can't be matched to the store by position.
  const std::vector<Segment> fewer(t.graph->slabs.begin(), t.graph->slabs.end() - 1);
  const std::vector<RespanPlanFile> plan = t.plan();
  // Each run gets a staging directory of its own name, because the one made from the files alone
  // is compared with the later ones. The lambda returns a value, so it records failures with
  // EXPECT and gives 0 as the digest.
  auto run = [&](const std::string& name, std::span<const Segment> loaded) {
    const std::string staging = t.work.path(name);
    link_generation_without_nodes(t.prior, staging);
    auto digest = t.respan(staging, plan, std::nullopt, nullptr, loaded);
    EXPECT_TRUE(digest) << digest.error().message;
    return std::pair(digest ? *digest : 0, staging);
  };
  const auto [files_digest, files_stage] = run("files", {});
  for (const auto& [what, loaded] : {std::pair<const char*, std::span<const Segment>>{"loaded", t.graph->slabs},
                                     std::pair<const char*, std::span<const Segment>>{"fewer", fewer}}) {
    SCOPED_TRACE(what);
    const auto [digest, stage] = run(what, loaded);
    EXPECT_EQ(digest, files_digest);
    EXPECT_EQ(digest, concatenated_slab_digest(stage, B));
    for (const char* rel : {"nodes/toc.bin"})
      EXPECT_EQ(file_bytes(path_join(stage, rel)), file_bytes(path_join(files_stage, rel)));
    EXPECT_EQ(file_bytes(path_join(stage, "nodes/" + slab_name(h, ".tseg"))),
              file_bytes(path_join(files_stage, "nodes/" + slab_name(h, ".tseg"))));
  }

  const std::string copy = t.work.path("linked");
  link_generation(t.prior, copy);
  const std::string slab = path_join(copy, "nodes/" + slab_name(h, ".tseg"));
  ASSERT_TRUE(remove_file_no_follow(slab));
  // The link points to the intact prior slab, and the same contents are also passed in as loaded.
  // What is refused is therefore the kind of file, not its bytes.
  ASSERT_EQ(::symlink(path_join(t.prior, "nodes/" + slab_name(h, ".tseg")).c_str(), slab.c_str()), 0);
  const std::string staging = t.work.path("refused");
  ASSERT_TRUE(make_dirs(staging));
  auto refused = t.respan(staging, plan, std::nullopt, &copy, t.graph->slabs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "refusing to open " + slab + ": it is a symbolic link");
}

// Each refusal on a damaged copy of the prior generation or a damaged plan;
// a refusal never writes a prior file.
TEST(NodeRespan, Refusals) {
  Watchdog dog("respan refusals");
  RespanTree t;
  ASSERT_TRUE(t.graph);
  t.edit_spans();
  ASSERT_TRUE(t.edit);
  const uint32_t h = t.edited_bucket();
  const std::string slab = "nodes/" + slab_name(h, ".tseg");
  // Read once from the prior generation; the cases that change a directory entry start from these
  // bytes.
  const std::vector<uint8_t> slab_bytes = file_bytes(path_join(t.prior, slab));
  // Another non-empty bucket with another row count.
  std::optional<uint32_t> other;
  const auto& bases = t.map->bases();
  for (uint32_t b = 0; b < t.map->bucket_count(); ++b)
    if (bases[b + 1] - bases[b] != bases[h + 1] - bases[h] && bases[b + 1] > bases[b]) other = b;
  ASSERT_TRUE(other);
  const FileTableEntry* edited_entry = nullptr;
  for (const FileTableEntry& f : t.map->files())
    if (f.key == t.edit->file_key) edited_entry = &f;
  ASSERT_TRUE(edited_entry);

  // One row more than the file has in the table, with the last row repeated, so only the count is
  // wrong.
  std::vector<RespanRow> one_more = t.edit->rows;
  one_more.push_back(one_more.back());
  // As many rows as the file and its whole bucket together, so the file runs past the bucket's end
  // wherever it starts. A file of 3 rows in a bucket of 8 gets 11.
  std::vector<RespanRow> crossing_rows(edited_entry->rows + (bases[h + 1] - bases[h]), t.edit->rows.front());
  // The table is changed to the same count as the plan. Without that the case would be refused for
  // its differing row count and never reach the check for crossing a bucket.
  std::vector<FileTableEntry> crossing_table = t.map->files();
  for (FileTableEntry& f : crossing_table)
    if (f.key == t.edit->file_key) f.rows = static_cast<uint32_t>(crossing_rows.size());
  // The lost value is the last row of the store, so the slice of the last bucket with rows comes
  // out one short.
  std::vector<uint32_t> short_scc = t.stored_scc();
  short_scc.pop_back();

  using Damage = std::function<void(const std::string& nodes)>;
  struct Case {
    const char* name;
    std::vector<RespanPlanFile> plan;
    Damage damage;  // applied to the copy's "nodes" directory
    std::string message;
    // Set when only the start of the message is compared; the other cases have to match in full.
    bool prefix = false;
    std::optional<std::span<const uint32_t>> scc = std::nullopt;
    // Empty means the generation's own file table is used.
    std::span<const FileTableEntry> table = {};
  };
  const std::vector<RespanPlanFile> plan = t.plan();
  // The copy's files are hard links, so the old name is removed before writing and the prior
  // generation's file keeps its contents.
  auto replace = [](const std::string& path, std::span<const uint8_t> bytes) {
    ASSERT_TRUE(remove_file_no_follow(path));
    ASSERT_TRUE(write_file_atomic(path, bytes));
  };
  // Each case breaks one thing and leaves the rest valid, because the messages are compared
  // exactly and an additional fault could be reported in place of the one meant.
  std::vector<Case> cases = {
      {"a file named twice", {plan[0], plan[0]}, {}, "respan: duplicate file in plan"},
      {"a file missing from the table", {{t.edit->file_key ^ 1, t.edit->rows}}, {},
       "respan: a planned file is not in the prior generation"},
      {"a TOC cut before the rewritten entry", plan,
       [&](const std::string& nodes) {
         std::vector<uint8_t> toc = file_bytes(path_join(nodes, "toc.bin"));
         // The cut falls inside the edited bucket's entry, at 30 + 36h. For bucket 2 that is 102
         // bytes, in the middle of the length field at bytes 96 to 103.
         toc.resize(20 + 36 * h + 10);
         replace(path_join(nodes, "toc.bin"), toc);
       },
       "respan: node TOC too short"},
      {"a slab without span_end", plan,
       [&](const std::string& nodes) {
         replace(path_join(nodes, slab_name(h, ".tseg")), slab_without(path_join(t.prior, slab), "span_end"));
       },
       "respan: prior slab missing column span_end"},
      {"a misaligned column", plan,
       [&](const std::string& nodes) {
         // Raises the u64 at byte 16 of the column's entry by one, which puts the column out of
         // alignment while the slab's size and its other columns stay the same.
         replace(path_join(nodes, slab_name(h, ".tseg")),
                 with_column_entry(slab_bytes, "span_start", [](uint8_t* e) { put_u64_at(e + 16, u64_at(e + 16) + 1); }));
       },
       "respan: column not sliceable"},
      {"a column shorter than the rows", plan,
       [&](const std::string& nodes) {
         replace(path_join(nodes, slab_name(h, ".tseg")), with_column_entry(slab_bytes, "span_end", [](uint8_t* e) {
                   put_u32_at(e + 12, 0);
                   // Lowers the u64 at byte 24 of the entry by 4, which leaves span_end short of
                   // the slab's row count. The message is the same as for the misaligned column.
                   put_u64_at(e + 24, u64_at(e + 24) - 4);
                 }));
       },
       "respan: column not sliceable"},
      {"a plan with one row too many", {{t.edit->file_key, one_more}}, {},
       "respan: fresh row count differs from prior — not a respan edit"},
      {"a slab of another bucket's row count", plan,
       [&](const std::string& nodes) {
         // The slab comes from the same copy and is valid in itself; it disagrees only with the
         // row range the bases give for this bucket.
         replace(path_join(nodes, slab_name(h, ".tseg")), file_bytes(path_join(nodes, slab_name(*other, ".tseg"))));
       },
       "respan: prior slab row count disagrees with its bucket"},
      {"an scc_size column one short", {}, {}, "respan: scc_size slice disagrees with the bucket", false,
       std::span<const uint32_t>(short_scc)},
      {"a planned file crossing its bucket", {{t.edit->file_key, crossing_rows}}, {},
       "respan: planned file crosses its bucket", false, std::nullopt, crossing_table},
      {"a slab that does not parse", plan,
       [&](const std::string& nodes) {
         replace(path_join(nodes, slab_name(h, ".tseg")), std::vector<uint8_t>(10, 0));
       },
       "respan: prior node slab: segment too small: 10 bytes"},
      {"a TOC that is a link", plan,
       [&](const std::string& nodes) {
         ASSERT_TRUE(remove_file_no_follow(path_join(nodes, "toc.bin")));
         // The target is the intact prior TOC, so following the link would succeed. The refusal
         // shows that it is not followed.
         ASSERT_EQ(::symlink(path_join(t.prior, "nodes/toc.bin").c_str(), path_join(nodes, "toc.bin").c_str()), 0);
       },
       "respan: prior node TOC unreadable"},
      {"a planned slab that is a link", plan,
       [&](const std::string& nodes) {
         ASSERT_TRUE(remove_file_no_follow(path_join(nodes, slab_name(h, ".tseg"))));
         ASSERT_EQ(::symlink(path_join(t.prior, slab).c_str(), path_join(nodes, slab_name(h, ".tseg")).c_str()), 0);
       },
       "refusing to open " + path_join(t.work.path("copy"), "nodes/" + slab_name(h, ".tseg")) +
           ": it is a symbolic link"},
      {"a heap run that is a link", plan,
       [&](const std::string& nodes) {
         // The heap run is not rewritten but carried into staging, so the refusal comes from the
         // carrying step and its message starts differently from that of a slab that is a link.
         const std::string heap = path_join(nodes, slab_name(h, ".heap"));
         ASSERT_TRUE(remove_file_no_follow(heap));
         ASSERT_EQ(::symlink(path_join(t.prior, "nodes/" + slab_name(h, ".heap")).c_str(), heap.c_str()), 0);
       },
       "cannot carry ", true},
  };
  // Compared again after the last case, so it covers all the refusals together as well as the
  // damage done to the copies, whose files start as links to the prior ones.
  const auto prior_files = rebuild::snapshot_generation(t.prior);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = t.work.path("copy"), staging = t.work.path("stage");
    (void)remove_tree_no_follow(copy);
    (void)remove_tree_no_follow(staging);
    link_generation(t.prior, copy);
    if (c.damage) c.damage(path_join(copy, "nodes"));
    ASSERT_TRUE(make_dirs(staging));
    // Called directly and not through t.respan, because that helper always passes the generation's
    // own file table and one case needs a changed one.
    auto got = respan_node_slabs(staging, copy, c.table.empty() ? std::span<const FileTableEntry>(t.map->files()) : c.table,
                                 t.map->bases(), c.plan, c.scc, t.map->total_rows());
    // Ends the test if the respan succeeds, since there is then no error to read in the comparison
    // below.
    ASSERT_FALSE(got);
    if (c.prefix)
      EXPECT_TRUE(got.error().message.starts_with(c.message)) << got.error().message;
    else
      EXPECT_EQ(got.error().message, c.message);
  }
  EXPECT_EQ(rebuild::snapshot_generation(t.prior), prior_files);
}

}  // namespace
}  // namespace tembic
