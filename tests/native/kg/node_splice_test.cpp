// The node-slab splice over small slabs made here: blocks replaced, inserted
// and removed with their heap bytes, every refusal, the scc-only rebuild,
// and a splice whose new heap run would reach 4 GiB over a sparse heap run.
#include "kg/node_splice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "base/mapped_file.h"
#include "base/xxh3.h"
#include "fs_fixture.h"
#include "kg/knowledge_graph.h"

namespace tembic {
namespace {

// One expected node. The kind, ids, flags and span have no field here because block_of computes
// them from the hash and decode checks them against it, so comparing these four fields is enough
// for a test.
struct Row {
  std::string name, path, sig;
  uint64_t hash = 0;
  bool operator==(const Row&) const = default;
};

// A file block with its texts laid out in its own heap, in row order.
RawNodeColumns block_of(const std::vector<Row>& rows) {
  RawNodeColumns c;
  // The offset is read before the text is appended, so it points at the text's first byte. For
  // {"alpha", "a.py", "(a)"} the offsets are 0, 5 and 9 and the heap ends at 12. An empty text
  // gets offset 0, not the current heap size.
  auto put = [&](const std::string& text, std::vector<uint32_t>& off, std::vector<uint32_t>& len) {
    off.push_back(text.empty() ? 0 : static_cast<uint32_t>(c.heap.size()));
    len.push_back(static_cast<uint32_t>(text.size()));
    c.heap.insert(c.heap.end(), text.begin(), text.end());
  };
  for (const Row& r : rows) {
    // The numeric columns all follow from the hash, so decode can recompute them without the
    // source block. Hash 3 gives kind 3, ids 4 and 5, flag 1 and the span 30 to 35.
    c.kind.push_back(static_cast<uint8_t>(r.hash % 7));
    put(r.name, c.name_off, c.name_len);
    put(r.path, c.path_off, c.path_len);
    put(r.sig, c.sig_off, c.sig_len);
    c.content_hash.push_back(r.hash);
    c.eid_lo.push_back(r.hash + 1);
    c.eid_hi.push_back(r.hash + 2);
    c.flags.push_back(static_cast<uint8_t>(r.hash & 1));
    c.span_start.push_back(static_cast<uint32_t>(r.hash * 10));
    c.span_end.push_back(static_cast<uint32_t>(r.hash * 10 + 5));
  }
  return c;
}

// Blocks and gap texts in order, as one prior bucket: the blocks' rows with
// offsets into the joined heap.
RawNodeColumns join(const std::vector<std::variant<const RawNodeColumns*, std::string>>& parts) {
  RawNodeColumns out;
  for (const auto& part : parts) {
    // A gap adds heap bytes but no row, so no offset refers to it. It just moves the base of the
    // blocks after it.
    if (const std::string* gap = std::get_if<std::string>(&part)) {
      out.heap.insert(out.heap.end(), gap->begin(), gap->end());
      continue;
    }
    const RawNodeColumns& b = *std::get<const RawNodeColumns*>(part);
    // Must be read before the block's own heap is appended below, or its offsets would point past
    // its texts. In Bucket the base of B is 22: 20 bytes of A and 2 of gap.
    const uint32_t base = static_cast<uint32_t>(out.heap.size());
    auto rebase = [&](std::vector<uint32_t>& o, const std::vector<uint32_t>& off, const std::vector<uint32_t>& len) {
      // An empty text keeps the offset its block gave it, since it has no bytes to point at.
      for (size_t i = 0; i < off.size(); ++i) o.push_back(len[i] == 0 ? off[i] : off[i] + base);
    };
    out.kind.insert(out.kind.end(), b.kind.begin(), b.kind.end());
    rebase(out.name_off, b.name_off, b.name_len);
    rebase(out.path_off, b.path_off, b.path_len);
    rebase(out.sig_off, b.sig_off, b.sig_len);
    for (auto [o, i] : {std::pair{&out.name_len, &b.name_len}, {&out.path_len, &b.path_len},
                        {&out.sig_len, &b.sig_len}, {&out.span_start, &b.span_start}, {&out.span_end, &b.span_end}})
      o->insert(o->end(), i->begin(), i->end());
    for (auto [o, i] : {std::pair{&out.content_hash, &b.content_hash}, {&out.eid_lo, &b.eid_lo},
                        {&out.eid_hi, &b.eid_hi}})
      o->insert(o->end(), i->begin(), i->end());
    out.flags.insert(out.flags.end(), b.flags.begin(), b.flags.end());
    out.heap.insert(out.heap.end(), b.heap.begin(), b.heap.end());
  }
  return out;
}

// A node slab of the columns, without `omit`, with `as_u8` added as a u8
// column, and an `scc_size` column of its own.
Segment slab_of(const RawNodeColumns& c, const std::string& omit = "", const std::string& as_u8 = "") {
  // The value 9 appears in none of the scc lists the tests pass in, so a result that carried the
  // slab's own scc_size would fail the comparison.
  const std::vector<uint32_t> scc(c.kind.size(), 9);
  const std::vector<uint8_t> bytes(c.kind.size(), 1);
  SegmentBuilder b;
  const std::vector<uint32_t>* u32[] = {&c.name_off, &c.name_len, &c.path_off, &c.path_len, &c.sig_off, &c.sig_len};
  // The branches below rely on the order of kNodeColumnNames: kind, the offset and length pairs of
  // name, path and signature, the hash, the two ids, flags, the span, then scc_size. A change in
  // that order has to be made here too.
  for (int i = 0; i < 14; ++i) {
    const std::string name = kNodeColumnNames[i];
    if (name == omit) continue;
    Status<SegmentError> st = Unit{};
    // The replaced column keeps its row count but has one byte per row. With 5 rows, a name_len
    // stored this way has 5 bytes where a u32 reader needs 20, while the segment itself still
    // builds and opens.
    if (name == as_u8) st = segment_add_u8_column(b, name, bytes);
    else if (i == 0) st = segment_add_u8_column(b, name, c.kind);
    else if (i <= 6) st = segment_add_u32_column(b, name, *u32[i - 1]);
    else if (i == 7) st = segment_add_u64_column(b, name, c.content_hash);
    else if (i == 8) st = segment_add_u64_column(b, name, c.eid_lo);
    else if (i == 9) st = segment_add_u64_column(b, name, c.eid_hi);
    else if (i == 10) st = segment_add_u8_column(b, name, c.flags);
    else if (i == 11) st = segment_add_u32_column(b, name, c.span_start);
    else if (i == 12) st = segment_add_u32_column(b, name, c.span_end);
    else st = segment_add_u32_column(b, name, scc);
    EXPECT_TRUE(st.ok()) << name;
  }
  auto image = build_segment(b);
  EXPECT_TRUE(image);
  auto seg = read_segment_directory(std::move(*image));
  EXPECT_TRUE(seg);
  return std::move(*seg);
}

// Copies a column out by name. The byte size must equal rows times the size of T, so 5 rows read
// as uint64_t need 40 bytes. A missing column records a failure and gives an empty vector.
template <class T>
std::vector<T> column(const Segment& s, const char* name) {
  auto at = find_segment_column(s, name);
  EXPECT_TRUE(at) << name;
  if (!at) return {};
  auto view = segment_column(s, *at);
  std::vector<T> out(static_cast<size_t>(s.row_count()));
  EXPECT_EQ(view->data.size(), out.size() * sizeof(T)) << name;
  if (!out.empty()) std::memcpy(out.data(), view->data.data(), out.size() * sizeof(T));
  return out;
}

// Both flags start true and decode clears them with &=, so one bad row or column is enough and a
// later good one cannot restore them. The scc values are returned unchecked because the hash does
// not determine them.
struct Decoded {
  std::vector<Row> rows;
  std::vector<uint32_t> scc;
  bool empty_texts_at_zero = true;
  bool columns_in_order = true;
};

// The rows of a spliced slab, texts read from its heap. Checks the other
// columns against the ones `block_of` derives from the hash.
Decoded decode(const SplicedSlab& out) {
  auto seg = read_segment_directory(out.slab);
  EXPECT_TRUE(seg);
  Decoded d;
  if (!seg) return d;
  // The size test comes first in the && so that a directory with fewer than 14 entries is not
  // indexed past its end.
  for (int i = 0; i < 14; ++i)
    d.columns_in_order &= seg->dir.size() == 14 && seg->dir[i].id == xxh3_64(kNodeColumnNames[i]);
  auto kind = column<uint8_t>(*seg, "kind"), flags = column<uint8_t>(*seg, "flags");
  auto hash = column<uint64_t>(*seg, "content_hash"), lo = column<uint64_t>(*seg, "eid_lo"),
       hi = column<uint64_t>(*seg, "eid_hi");
  auto start = column<uint32_t>(*seg, "span_start"), end = column<uint32_t>(*seg, "span_end");
  std::vector<uint32_t> off[3] = {column<uint32_t>(*seg, "name_off"), column<uint32_t>(*seg, "path_off"),
                                  column<uint32_t>(*seg, "sig_off")};
  std::vector<uint32_t> len[3] = {column<uint32_t>(*seg, "name_len"), column<uint32_t>(*seg, "path_len"),
                                  column<uint32_t>(*seg, "sig_len")};
  d.scc = column<uint32_t>(*seg, "scc_size");
  for (size_t r = 0; r < seg->row_count(); ++r) {
    std::string text[3];
    for (int t = 0; t < 3; ++t) {
      // A text of length 0 is not read from the heap. Its offset must be 0 all the same, and the
      // test looks at the flag afterwards.
      if (len[t][r] == 0) {
        d.empty_texts_at_zero &= off[t][r] == 0;
        continue;
      }
      // The sum is made in 64 bits, since a 32-bit offset plus length could wrap and look small.
      // The expectation records the failure, and the check after it skips the read, leaving that
      // text empty.
      EXPECT_LE(uint64_t{off[t][r]} + len[t][r], out.heap.size());
      if (uint64_t{off[t][r]} + len[t][r] > out.heap.size()) continue;
      text[t].assign(reinterpret_cast<const char*>(out.heap.data()) + off[t][r], len[t][r]);
    }
    // These columns must come from the same source row as the hash. A column shifted by a row, or
    // taken from the wrong block, disagrees here even when the texts are right.
    const uint64_t h = hash[r];
    EXPECT_EQ(kind[r], h % 7);
    EXPECT_EQ(lo[r], h + 1);
    EXPECT_EQ(hi[r], h + 2);
    EXPECT_EQ(flags[r], h & 1);
    EXPECT_EQ(start[r], h * 10);
    EXPECT_EQ(end[r], h * 10 + 5);
    d.rows.push_back({text[0], text[1], text[2], h});
  }
  return d;
}

std::string text_of(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Distinct values from 100 upwards, so an scc column written in the wrong order, or copied from
// the prior slab with its 9s, is noticed.
std::vector<uint32_t> scc_for(size_t n) {
  std::vector<uint32_t> v;
  for (size_t i = 0; i < n; ++i) v.push_back(static_cast<uint32_t>(100 + i));
  return v;
}

// Three prior files A (rows 0-1), B (2-3), C (4), with unreferenced bytes
// between A and B and after C; replacement blocks X (3 rows), Y (1 row) and
// E (no row, two heap bytes).
struct Bucket {
  std::vector<Row> a = {{"alpha", "a.py", "(a)", 1}, {"beta", "a.py", "", 2}};
  std::vector<Row> b = {{"gamma", "b.py", "(g)", 3}, {"delta", "b.py", "", 4}};
  std::vector<Row> c = {{"eps", "c.py", "", 5}};
  std::vector<Row> x = {{"xi", "b.py", "(x)", 6}, {"omicron", "b.py", "", 7}, {"pi", "b.py", "(p)", 8}};
  std::vector<Row> y = {{"rho", "y.py", "", 9}};
  // Members are initialised in the order they are declared, so the blocks need the row lists above
  // them, `prior` takes pointers to finished blocks and `slab` reads a finished `prior`.
  // Reordering these declarations breaks the fixture.
  RawNodeColumns A = block_of(a), B = block_of(b), C = block_of(c), X = block_of(x), Y = block_of(y), E;
  // The joined heap has 52 bytes: A at 0 to 20, "##" to 22, B to 43, C to 50 and "!!" to 52, each
  // end exclusive.
  RawNodeColumns prior = join({&A, std::string("##"), &B, &C, std::string("!!")});
  Segment slab = slab_of(prior);
  // A block with heap bytes but no row shows whether a block's heap is copied whole or just where
  // a text refers to it.
  Bucket() { E.heap = {'z', 'z'}; }
  template <class... V>
  static std::vector<Row> cat(const V&... parts) {
    std::vector<Row> out;
    (out.insert(out.end(), parts.begin(), parts.end()), ...);
    return out;
  }
};

TEST(NodeSplice, BlocksReplacedInsertedAndRemoved) {
  Bucket k;
  const std::string a = text_of(k.A.heap), b = text_of(k.B.heap), c = text_of(k.C.heap), x = text_of(k.X.heap),
                    y = text_of(k.Y.heap);
  // An entry is {first row, end row, block} with the end exclusive, so {2, 2} replaces nothing and
  // inserts before row 2. The rows between entries are carried as one heap range, from their first
  // referenced byte to their last. Rows 0 to 3 carry bytes 0 to 43 with "##" inside, while rows 0
  // and 1 carry 0 to 20 and leave it behind.
  struct Case {
    const char* name;
    std::vector<SpliceEntry> splices;
    std::vector<Row> rows;
    std::string heap;
  } cases[] = {
      {"replace a middle block", {{2, 4, &k.X}}, Bucket::cat(k.a, k.x, k.c), a + x + c},
      {"insert before a row", {{2, 2, &k.X}}, Bucket::cat(k.a, k.x, k.b, k.c), a + x + b + c},
      {"empty block removes its rows", {{2, 4, &k.E}}, Bucket::cat(k.a, k.c), a + "zz" + c},
      {"touching entries", {{0, 2, &k.X}, {2, 4, &k.Y}}, Bucket::cat(k.x, k.y, k.c), x + y + c},
      // The gap inside a carried range goes with it.
      {"replace the last block", {{4, 5, &k.X}}, Bucket::cat(k.a, k.b, k.x), a + "##" + b + x},
      {"append after the last row", {{5, 5, &k.Y}}, Bucket::cat(k.a, k.b, k.c, k.y), a + "##" + b + c + y},
      {"replace every row", {{0, 5, &k.Y}}, k.y, y},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    // The scc list needs one value for each row of the result. Replacing B's two rows with the
    // three of X gives 5 - 2 + 3 = 6.
    const std::vector<uint32_t> scc = scc_for(t.rows.size());
    auto out = splice_node_slabs(k.slab, k.prior.heap, t.splices, scc);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(text_of(out->heap), t.heap);
    // Both digests are recomputed from the returned bytes, so a digest taken before the last write
    // to a slab or heap would not match.
    EXPECT_EQ(out->slab_digest, XXH3_64bits(out->slab.data(), out->slab.size()));
    EXPECT_EQ(out->heap_digest, XXH3_64bits(out->heap.data(), out->heap.size()));
    Decoded d = decode(*out);
    EXPECT_EQ(d.rows, t.rows);
    EXPECT_EQ(d.scc, scc);
    EXPECT_TRUE(d.empty_texts_at_zero);
    EXPECT_TRUE(d.columns_in_order);
  }
}

TEST(NodeSplice, EmptyPriorSlabTakesTheBlockAlone) {
  Bucket k;
  RawNodeColumns none;
  // This slab still has all 14 columns, with no row in them. The one valid position is {0, 0}, and
  // the result is the block's own rows and heap.
  const Segment empty = slab_of(none);
  const std::vector<SpliceEntry> at_zero = {{0, 0, &k.X}};
  auto out = splice_node_slabs(empty, {}, at_zero, scc_for(3));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(decode(*out).rows, k.x);
  EXPECT_EQ(out->heap, k.X.heap);
  // The result would have 0 + 3 rows, so two scc values are refused.
  auto short_scc = splice_node_slabs(empty, {}, at_zero, scc_for(2));
  ASSERT_FALSE(short_scc);
  EXPECT_EQ(short_scc.error().message, "defs-changed: scc slice disagrees with the bucket");
}

// Texts of length 0 carry no extent and are written at offset 0, whatever
// offset their source held, in carried rows and block rows alike.
TEST(NodeSplice, EmptyTextsHaveNoExtentAndOffsetZero) {
  RawNodeColumns prior = block_of({{"", "", "", 2}, {"", "", "", 4}});
  // The offsets 77 and 88 lie far outside the heap, which is emptied next. If empty texts counted
  // towards the carried extent, this splice would be refused as running past the heap.
  for (auto* off : {&prior.name_off, &prior.path_off, &prior.sig_off}) *off = {77, 88};
  prior.heap.clear();
  RawNodeColumns block = block_of({{"n", "p", "", 6}});
  // The block's heap is the two bytes "np", so 5 points past it. The signature is empty, and the
  // offset must come out as 0.
  block.sig_off = {5};
  const Segment slab = slab_of(prior);
  const std::vector<SpliceEntry> splices = {{1, 1, &block}};
  auto out = splice_node_slabs(slab, prior.heap, splices, scc_for(3));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(text_of(out->heap), "np");
  Decoded d = decode(*out);
  EXPECT_TRUE(d.empty_texts_at_zero);
  EXPECT_EQ(d.rows, (std::vector<Row>{{"", "", "", 2}, {"n", "p", "", 6}, {"", "", "", 4}}));
}

TEST(NodeSplice, RefusalsInTheirOrder) {
  Bucket k;
  // One column gets two values where the others have one. The case below passes 4 scc values,
  // which matches 5 - 2 + 1 rows, so the row count is accepted and the refusal comes from the
  // rebuild.
  RawNodeColumns ragged = k.Y;
  ragged.span_end.push_back(0);
  // Row 1's name starts inside row 0's.
  RawNodeColumns shared = block_of({{"alpha", "", "", 1}, {"habet", "", "", 2}});
  // "alphabet" holds "alpha" at 0 to 5 and "habet" at 3 to 8. With row 0 carried and row 1
  // replaced, the replaced extent starts at 3, below the carried end of 5.
  shared.heap = {'a', 'l', 'p', 'h', 'a', 'b', 'e', 't'};
  shared.name_off = {0, 3};
  const Segment shared_slab = slab_of(shared);
  // Three bytes fewer leave 49, so the heap ends one byte inside the path of C, which runs to 50.
  // Row 4 is then out of range whether it is carried or replaced.
  const std::vector<uint8_t> truncated(k.prior.heap.begin(), k.prior.heap.end() - 3);
  const std::string adjacency = "defs-changed: heap runs are not block-adjacent — premise violated";
  // The message tells which check answered. The overlap case would leave 5 - 2 - 3 + 3 + 1 = 4
  // rows but passes 6 scc values, so its message also shows that the order of blocks is checked
  // before the scc count.
  struct Case {
    const char* name;
    const Segment* slab;
    // A view of a vector declared above the table. Those vectors must outlive the loop and must
    // not be resized while it runs.
    std::span<const uint8_t> heap;
    std::vector<SpliceEntry> splices;
    size_t scc;
    std::string message;
  } cases[] = {
      {"no splice", &k.slab, k.prior.heap, {}, 5, "defs-changed: edited bucket with no splice"},
      {"overlap of one row", &k.slab, k.prior.heap, {{0, 2, &k.X}, {1, 4, &k.Y}}, 6,
       "defs-changed: splice blocks overlap or misorder"},
      {"misordered", &k.slab, k.prior.heap, {{2, 4, &k.X}, {0, 1, &k.Y}}, 6,
       "defs-changed: splice blocks overlap or misorder"},
      {"start after end", &k.slab, k.prior.heap, {{3, 2, &k.X}}, 6, "defs-changed: splice blocks overlap or misorder"},
      {"start after end later", &k.slab, k.prior.heap, {{0, 1, &k.Y}, {3, 2, &k.X}}, 6,
       "defs-changed: splice blocks overlap or misorder"},
      {"beyond the bucket", &k.slab, k.prior.heap, {{4, 6, &k.X}}, 6, "defs-changed: edited block beyond the bucket"},
      {"scc one short", &k.slab, k.prior.heap, {{2, 4, &k.X}}, 5, "defs-changed: scc slice disagrees with the bucket"},
      {"scc one long", &k.slab, k.prior.heap, {{2, 4, &k.X}}, 7, "defs-changed: scc slice disagrees with the bucket"},
      {"replaced extent below the carried end", &shared_slab, shared.heap, {{1, 2, &k.Y}}, 2, adjacency},
      {"carried extent past the heap", &k.slab, truncated, {{0, 2, &k.X}}, 6, adjacency},
      {"replaced extent past the heap", &k.slab, truncated, {{4, 5, &k.Y}}, 5, adjacency},
      {"ragged block", &k.slab, k.prior.heap, {{2, 4, &ragged}}, 4, "defs-changed: node slab rebuild failed"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    auto out = splice_node_slabs(*t.slab, t.heap, t.splices, scc_for(t.scc));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, t.message);
  }
}

TEST(NodeSplice, PriorColumnsFoundByNameAndSliceable) {
  Bucket k;
  struct Case {
    const char* name;
    Segment slab;
    std::string message;
  } cases[] = {
      {"missing kind", slab_of(k.prior, "kind"), "defs-changed: slab missing column kind"},
      {"missing span_end", slab_of(k.prior, "span_end"), "defs-changed: slab missing column span_end"},
      {"u32 column too short", slab_of(k.prior, "", "name_len"), "defs-changed: column not sliceable"},
      {"u64 column too short", slab_of(k.prior, "", "eid_hi"), "defs-changed: column not sliceable"},
  };
  // The splice gets 6 scc values and the rebuild 5, the right count for each, so the column is the
  // one thing left to refuse. Both functions have to give the same message for it.
  const std::vector<SpliceEntry> splices = {{2, 4, &k.X}};
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    auto spliced = splice_node_slabs(t.slab, k.prior.heap, splices, scc_for(6));
    ASSERT_FALSE(spliced);
    EXPECT_EQ(spliced.error().message, t.message);
    auto rebuilt = rebuild_slab_scc(t.slab, scc_for(5));
    ASSERT_FALSE(rebuilt);
    EXPECT_EQ(rebuilt.error().message, t.message);
  }
  // Its own scc_size column is never read.
  auto no_scc = splice_node_slabs(slab_of(k.prior, "scc_size"), k.prior.heap, splices, scc_for(6));
  EXPECT_TRUE(no_scc) << no_scc.error().message;
}

TEST(NodeSplice, SccRebuildKeepsTheOtherColumns) {
  Bucket k;
  const std::vector<uint32_t> scc = {3, 3, 1, 3, 2};
  auto out = rebuild_slab_scc(k.slab, scc);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->slab_digest, XXH3_64bits(out->slab.data(), out->slab.size()));
  auto seg = read_segment_directory(out->slab);
  ASSERT_TRUE(seg);
  ASSERT_EQ(seg->dir.size(), 14u);
  // The first 13 columns are compared byte for byte with the prior slab. The last, scc_size, is
  // the one the rebuild replaces, and it is checked on its own below.
  for (int i = 0; i < 13; ++i) {
    SCOPED_TRACE(kNodeColumnNames[i]);
    EXPECT_EQ(seg->dir[i].id, xxh3_64(kNodeColumnNames[i]));
    auto ours = segment_column(*seg, i);
    auto prior = segment_column(k.slab, *find_segment_column(k.slab, kNodeColumnNames[i]));
    ASSERT_TRUE(ours && prior);
    EXPECT_TRUE(std::equal(ours->data.begin(), ours->data.end(), prior->data.begin(), prior->data.end()));
  }
  EXPECT_EQ(column<uint32_t>(*seg, "scc_size"), scc);
  // One value too few and one too many for the 5 rows. The rebuild reports its general failure
  // here, not the scc message that the splice gives.
  for (size_t n : {4u, 6u}) {
    auto refused = rebuild_slab_scc(k.slab, scc_for(n));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "defs-changed: node slab rebuild failed");
  }
}

TEST(NodeSplice, CopyU32Column) {
  // The alignment makes `bytes` itself suitable for u32 reads, so `bytes + 1` is certain to be
  // misaligned. The 17th byte lets a full 16-byte view start there without leaving the array.
  alignas(8) const uint8_t bytes[17] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5};
  auto view = [&](size_t skip, size_t len, uint64_t rows) {
    SegmentColumnView v;
    v.data = std::span<const uint8_t>(bytes + skip, len);
    v.entry.stride = 4;
    v.rows = rows;
    return v;
  };
  // A view may be longer than its rows need: 16 bytes with 3 rows give three values and the fourth
  // is ignored. No rows give an empty vector, which is distinct from the nullopt of a refusal.
  // Five rows would need 20 bytes.
  EXPECT_EQ(copy_u32_column(view(0, 16, 3)), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(copy_u32_column(view(0, 16, 4)), (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(copy_u32_column(view(0, 0, 0)), std::vector<uint32_t>{});
  EXPECT_EQ(copy_u32_column(view(0, 16, 5)), std::nullopt);  // shorter than its rows
  EXPECT_EQ(copy_u32_column(view(1, 16, 1)), std::nullopt);  // misaligned
}

// A prior heap run of almost 4 GiB (a sparse file, mapped read-only) whose
// carried extent with a block's bytes would wrap the 32-bit offsets: refused
// before any byte is copied.
TEST(NodeSplice, HeapRunReachingFourGiBIsRefused) {
  TempTree dir;
  const std::string path = dir.path("0000.heap");
  // This is 4294967288 bytes, so one more block of eight bytes reaches 2^32, the first length that
  // 32 bits cannot hold.
  const uint64_t prior_len = (uint64_t{1} << 32) - 8;
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Extending an empty file this way sets its length without writing data, so the test does not
  // need 4 GiB of disk.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(prior_len)), 0);
  ::close(fd);
  auto heap = MappedFile::open(path);
  ASSERT_TRUE(heap) << heap.error().message;
  ASSERT_EQ(heap->size(), prior_len);

  RawNodeColumns prior = block_of({{"a", "", "", 1}, {"b", "", "", 2}});
  // The two names cover the whole run, 0 to 16 and 16 to its end. The carried extent is therefore
  // the full heap, and the second length still fits in 32 bits.
  prior.name_off = {0, 16};
  prior.name_len = {16, static_cast<uint32_t>(prior_len - 16)};
  const Segment slab = slab_of(prior);
  // Eight block bytes before the carried extent of the whole run make it
  // exactly 4 GiB long.
  RawNodeColumns block = block_of({{"n", "", "", 3}});
  block.heap.assign(8, 'x');
  // Inserting before row 0 puts the block's 8 bytes ahead of the carried run and moves each
  // carried offset up by 8. The sum is exactly 4294967296, so the limit itself is already refused.
  const std::vector<SpliceEntry> splices = {{0, 0, &block}};
  auto out = splice_node_slabs(slab, heap->bytes(), splices, scc_for(3));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "defs-changed: spliced heap run reaches 4 GiB");
}

}  // namespace
}  // namespace tembic
