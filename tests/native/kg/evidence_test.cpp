#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/atomic_file.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"
#include "kg/evidence.h"
#include "kg/kg_fixtures.h"
#include "kg/node_store.h"
#include "kg/store_conventions.h"
#include "kg/usage_family.h"

namespace tembic {
namespace {


ino_t inode(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}

// A generation directory with a bucketed node toc: two buckets, files 11
// (rows 0-2) and 22 (rows 3-4) in bucket 0, file 33 (rows 5-9) in bucket 1.
std::string gen_with_nodes() {
  std::string gen = make_temp_dir();
  NodeToc toc;
  toc.bucket_count = 2;
  toc.total_rows = 10;
  toc.entries = {{5, 0, 0, 0, 0}, {5, 0, 0, 0, 0}};
  toc.files = {{11, 0, 3}, {22, 3, 2}, {33, 5, 5}};
  EXPECT_TRUE(make_dirs(path_join(gen, "nodes")));
  EXPECT_TRUE(write_file_atomic(path_join(gen, "nodes/toc.bin"), encode_node_toc(toc)));
  return gen;
}

EvidenceRecord ev(uint32_t from, uint32_t to, uint8_t outcome = 0, std::vector<uint32_t> cands = {}) {
  EvidenceRecord e;
  e.from = from;
  e.to = to;
  e.relation = 1;
  e.grade = to == kNoNode ? 0 : 90;
  e.outcome = outcome;
  e.name_hash = 77 + from;
  e.candidate_count = static_cast<uint32_t>(cands.size());
  for (uint32_t c : cands) e.candidates[e.candidate_len++] = c;
  return e;
}

TEST(Evidence, EmptyBucketedSave) {
  std::string gen = gen_with_nodes();
  auto map = read_bucket_map(gen);
  ASSERT_TRUE(save_evidence(gen, {}, map.get(), std::nullopt));
  EXPECT_EQ(read_file_no_follow(path_join(gen, "evidence/0001.bin"), 1ull << 30)->size(), 28u);
  auto b = open_evidence(gen);
  ASSERT_EQ(b.kind, EvidenceBacking::Kind::Bucketed);
  EXPECT_FALSE(b.buckets[0]);
  EXPECT_TRUE(open_usage(gen));  // the usage family comes with it
  ASSERT_TRUE(remove_tree_no_follow(gen));
}

TEST(Evidence, BucketedRoundTripCarryAndMoves) {
  std::string a = gen_with_nodes(), b = gen_with_nodes();
  auto map = read_bucket_map(a);
  std::vector<EvidenceRecord> rows = {ev(6, 1, 0, {1, 7}), ev(1, kNoNode, 1), ev(1, 9, 0), ev(7, kNoNode, 2, {3})};
  rows[0].outcome = 255;  // an unknown stored outcome reads as 0
  ASSERT_TRUE(save_evidence(a, rows, map.get(), std::nullopt));
  auto back = open_evidence(a);
  ASSERT_EQ(back.kind, EvidenceBacking::Kind::Bucketed);
  auto six = evidence_for_node(back, 6);
  ASSERT_EQ(six.size(), 1u);
  EXPECT_EQ(six[0].to, 1u);
  EXPECT_EQ(six[0].outcome, 0u);
  EXPECT_EQ(std::vector<uint32_t>(six[0].candidate_list().begin(), six[0].candidate_list().end()),
            (std::vector<uint32_t>{1, 7}));
  auto one = evidence_for_node(back, 1);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].to, 9u);  // slab order: target identity, with "none" (all ones) last
  EXPECT_EQ(one[1].to, kNoNode);
  EXPECT_TRUE(evidence_for_node(back, 2).empty());
  EXPECT_TRUE(evidence_for_node(back, kNoNode).empty());
  EXPECT_EQ(decode_evidence_slab(back, 1).size(), 2u);

  ASSERT_TRUE(save_evidence(b, rows, map.get(), a));
  for (uint32_t i = 0; i < 2; ++i)
    EXPECT_EQ(inode(path_join(a, "evidence/" + slab_name(i, ".bin"))), inode(path_join(b, "evidence/" + slab_name(i, ".bin"))));

  // A changed byte that keeps the slab's structure fails its digest.
  {
    const std::string slab = path_join(b, "evidence/0001.bin");
    const std::string kept = *read_file_no_follow(slab, 1ull << 30);
    std::string changed = kept;
    changed.back() ^= 1;
    ASSERT_TRUE(write_file_atomic(slab, changed));  // a new file: the one linked into `a` stays
    EXPECT_EQ(open_evidence(b).kind, EvidenceBacking::Kind::None);
    ASSERT_TRUE(write_file_atomic(slab, kept));
    EXPECT_EQ(open_evidence(b).kind, EvidenceBacking::Kind::Bucketed);
  }

  // A slab moved to another bucket's name no longer opens.
  ASSERT_EQ(::rename(path_join(b, "evidence/0001.bin").c_str(), path_join(b, "evidence/0000.bin").c_str()), 0);
  EXPECT_EQ(open_evidence(b).kind, EvidenceBacking::Kind::None);

  auto bad = save_evidence(a, {ev(10, kNoNode, 1)}, map.get(), std::nullopt);
  EXPECT_EQ(bad.error().message, "evidence row beyond the node id space");
  EXPECT_EQ(save_evidence(a, {ev(1, 12)}, map.get(), std::nullopt).error().message,
            "evidence id outside the node universe");
  for (const auto& d : {a, b}) ASSERT_TRUE(remove_tree_no_follow(d));
}

TEST(Evidence, FlatLayoutAndSwitchingLayouts) {
  std::string gen = gen_with_nodes();
  auto map = read_bucket_map(gen);
  std::vector<EvidenceRecord> rows = {ev(3, 4, 0, {4, 5}), ev(3, 2), ev(0, kNoNode, 1)};
  ASSERT_TRUE(save_evidence(gen, rows, map.get(), std::nullopt));
  ASSERT_TRUE(save_evidence(gen, rows, nullptr, std::nullopt));  // flat after bucketed
  EXPECT_EQ(entry_type(path_join(gen, "evidence")), EntryType::Missing);
  auto flat = open_evidence(gen);
  ASSERT_EQ(flat.kind, EvidenceBacking::Kind::Flat);
  auto three = evidence_for_node(flat, 3);
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(three[0].to, 2u);
  EXPECT_EQ(three[1].candidate_len, 2u);
  EXPECT_EQ(evidence_for_node(flat, 0)[0].outcome, 1u);
  ASSERT_TRUE(save_evidence(gen, rows, map.get(), std::nullopt));  // bucketed after flat
  EXPECT_EQ(entry_type(path_join(gen, "evidence.bin")), EntryType::Missing);
  // A flat file one byte short opens as none.
  ASSERT_TRUE(save_evidence(gen, rows, nullptr, std::nullopt));
  auto bytes = *read_file_no_follow(path_join(gen, "evidence.bin"), 1ull << 30);
  bytes.pop_back();
  ASSERT_TRUE(write_file_atomic(path_join(gen, "evidence.bin"), bytes));
  EXPECT_EQ(open_evidence(gen).kind, EvidenceBacking::Kind::None);
  for (const char* yes : {"evidence/toc.bin", "evidence/0.bin", "evidence/12345.bin"})
    EXPECT_TRUE(is_evidence_family_file(yes)) << yes;
  for (const char* no : {"evidence/123456.bin", "evidence/toc.tmp", "evidence.bin"})
    EXPECT_FALSE(is_evidence_family_file(no)) << no;
  ASSERT_TRUE(remove_tree_no_follow(gen));
}

// Rows that tie on every field but their candidates, rows with none, and
// rows from every bucket, in the order the save writes them.
std::vector<EvidenceRecord> save_order_rows() {
  std::vector<EvidenceRecord> rows = {ev(1, 9), ev(1, 9, 0, {2}), ev(1, 9, 0, {2, 3}), ev(1, 9, 0, {3}),
                                      ev(1, kNoNode, 1), ev(4, 4, 0, {5, 6, 7, 8, 9, 1, 2, 3}),
                                      ev(6, kNoNode, 2, {7}), ev(9, 0)};
  for (size_t i = 1; i < 4; ++i) rows[i].candidate_count = 4;  // equal fields: the lists alone decide
  return rows;
}

TEST(Evidence, LeanRowsKeepEveryRecord) {
  std::vector<EvidenceRecord> records = save_order_rows();
  records[0].candidates[5] = 42;  // past the list's length: not part of the record
  EvidenceRecord wide = ev(2, 3, 0, {1, 2, 3, 4, 5, 6, 7, 8});
  wide.candidate_len = 9;  // kept, so the save can refuse it
  records.push_back(wide);
  const EvidenceRows rows(records);
  ASSERT_EQ(rows.size(), records.size());
  const std::vector<EvidenceRecord> back = rows;
  ASSERT_EQ(back.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_TRUE(back[i] == records[i]) << i;
    EXPECT_TRUE(rows[i] == records[i]) << i;
  }
  EXPECT_EQ(back.back().candidate_len, 9u);
  EXPECT_EQ(rows.candidates_of(rows.rows().back()).size(), 8u);

  EvidenceRows appended;
  EvidenceSink sink(appended);
  sink.append(std::span<const EvidenceRecord>(records).first(3));
  sink.append(std::span<const EvidenceRecord>(records).subspan(3));
  EXPECT_TRUE(appended == rows);
  EXPECT_FALSE(EvidenceRows(std::span<const EvidenceRecord>(records).first(3)) == rows);

  std::string gen = gen_with_nodes();
  auto map = read_bucket_map(gen);
  for (const BucketMap* layout : {map.get(), static_cast<const BucketMap*>(nullptr)})
    EXPECT_EQ(save_evidence(gen, rows, layout, std::nullopt).error().message,
              "evidence row with more than 8 candidates (invariant violation)");
  ASSERT_TRUE(remove_tree_no_follow(gen));
}

// Whatever order the rows come in, both layouts hold the same bytes, in the
// save order of the records.
TEST(Evidence, SaveOrderDoesNotDependOnInputOrder) {
  const std::vector<EvidenceRecord> sorted = save_order_rows();
  ASSERT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), evidence_less));
  std::vector<EvidenceRecord> reversed(sorted.rbegin(), sorted.rend());
  std::vector<EvidenceRecord> rotated = sorted;
  std::rotate(rotated.begin(), rotated.begin() + 3, rotated.end());
  const std::vector<EvidenceRecord>* orders[] = {&sorted, &reversed, &rotated};
  std::vector<std::string> gens;
  for (const std::vector<EvidenceRecord>* order : orders) {
    std::string gen = gen_with_nodes();
    ASSERT_TRUE(save_evidence(gen, *order, nullptr, std::nullopt));
    auto flat = open_evidence(gen);
    ASSERT_EQ(flat.kind, EvidenceBacking::Kind::Flat);
    std::vector<EvidenceRecord> read;
    for (uint32_t node = 0; node < 10; ++node)
      for (const EvidenceRecord& r : evidence_for_node(flat, node)) read.push_back(r);
    ASSERT_EQ(read.size(), sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) EXPECT_TRUE(read[i] == sorted[i]) << i;
    gens.push_back(gen);
  }
  auto bytes = [](const std::string& gen, const char* rel) { return *read_file_no_follow(path_join(gen, rel), 1ull << 30); };
  for (size_t g = 1; g < gens.size(); ++g) EXPECT_EQ(bytes(gens[g], "evidence.bin"), bytes(gens[0], "evidence.bin"));
  for (size_t g = 0; g < gens.size(); ++g) {
    auto map = read_bucket_map(gens[g]);
    ASSERT_TRUE(save_evidence(gens[g], *orders[g], map.get(), std::nullopt));
  }
  for (size_t g = 1; g < gens.size(); ++g)
    for (const char* rel : {"evidence/toc.bin", "evidence/0000.bin", "evidence/0001.bin", "usage/toc.bin", "usage/0000.idx"})
      EXPECT_EQ(bytes(gens[g], rel), bytes(gens[0], rel)) << rel;
  for (const std::string& gen : gens) ASSERT_TRUE(remove_tree_no_follow(gen));
}

// The slab of bucket 0 patched in place against the same rows decoded,
// given the new spans and encoded anew: equal bytes whenever the patch is
// taken, and no patch exactly when the new spans move a row.
TEST(Evidence, SpansPatchedInPlaceAreTheEncodersSlab) {
  std::string gen = gen_with_nodes();
  auto map = read_bucket_map(gen);
  auto spanned = [](EvidenceRecord e, uint32_t start, uint32_t end) {
    e.span_start = start;
    e.span_end = end;
    return e;
  };
  // Node 3 refers to node 4 three times, the first two tying on all but the
  // span and the last two on all but the candidates.
  std::vector<EvidenceRecord> rows = {spanned(ev(1, 9), 5, 6),
                                      spanned(ev(3, 4), 10, 20),
                                      spanned(ev(3, 4, 0, {1}), 30, 40),
                                      spanned(ev(3, 4, 0, {2}), 30, 40),
                                      spanned(ev(4, kNoNode, 1), 50, 60)};
  rows[2].name_hash = rows[3].name_hash = rows[1].name_hash;
  rows[2].candidate_count = rows[3].candidate_count = 1;
  ASSERT_TRUE(std::is_sorted(rows.begin(), rows.end(), evidence_less));
  ASSERT_TRUE(save_evidence(gen, rows, map.get(), std::nullopt));
  const EvidenceBacking prior = open_evidence(gen);
  ASSERT_EQ(prior.kind, EvidenceBacking::Kind::Bucketed);
  std::optional<EvidenceSlabImage> image = EvidenceSlabImage::of(prior, 0);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->rows(), rows.size());
  for (uint64_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(image->from(i), rows[i].from) << i;
    EXPECT_EQ(image->name_hash(i), rows[i].name_hash) << i;
    EXPECT_EQ(std::pair(image->span_start(i), image->span_end(i)), std::pair(rows[i].span_start, rows[i].span_end));
  }

  struct Case {
    const char* what;
    std::vector<EvidenceSpanPatch> patches;
    bool in_place;
  } cases[] = {
      {"no patch", {}, true},
      {"every row of file 22 moved down alike", {{1, 110, 120}, {2, 130, 140}, {3, 130, 140}, {4, 150, 160}}, true},
      {"a row moved up to its neighbour's span", {{1, 30, 40}}, true},
      {"a row of file 11 only", {{0, 7, 8}}, true},
      {"a row moved past its neighbour", {{1, 35, 36}}, false},
      {"the candidates' tie broken the other way", {{2, 30, 41}}, false},
      {"a row moved before its neighbour", {{2, 9, 40}}, false},
      {"two tied rows moved apart in order", {{2, 31, 40}, {3, 32, 40}}, true},
      {"two tied rows swapped by their spans", {{2, 32, 40}, {3, 31, 40}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<EvidenceRecord> patched = decode_evidence_slab(prior, 0);
    ASSERT_EQ(patched.size(), rows.size());
    for (const EvidenceSpanPatch& p : c.patches) {
      patched[p.row].span_start = p.span_start;
      patched[p.row].span_end = p.span_end;
    }
    auto encoded = encode_evidence_slab(0, 0, patched, *map);
    ASSERT_TRUE(encoded);
    std::optional<PatchedBytes> in_place = patch_evidence_spans(*image, c.patches);
    EXPECT_EQ(in_place.has_value(), c.in_place);
    if (in_place) {
      EXPECT_EQ(in_place->bytes(), encoded->bytes);
    } else {
      // The encoder did reorder the rows.
      EXPECT_FALSE(std::is_sorted(patched.begin(), patched.end(), evidence_less));
    }
  }
  // Patches out of order or past the rows are no patch.
  for (std::vector<EvidenceSpanPatch> bad : {std::vector<EvidenceSpanPatch>{{2, 30, 40}, {1, 10, 20}},
                                             std::vector<EvidenceSpanPatch>{{1, 10, 20}, {1, 10, 20}},
                                             std::vector<EvidenceSpanPatch>{{5, 1, 2}}})
    EXPECT_FALSE(patch_evidence_spans(*image, bad));

  // A slab the encoder would not write as it stands is read by decoding: a
  // stored outcome the reader does not keep, or candidate entries that do
  // not follow each other.
  const std::string slab = path_join(gen, "evidence/0000.bin");
  const std::string kept = *read_file_no_follow(slab, 1ull << 30);
  auto reopened = [&](size_t at, uint8_t value) {
    std::string changed = kept;
    changed[at] = static_cast<char>(value);
    std::string toc = *read_file_no_follow(path_join(gen, "evidence/toc.bin"), 1ull << 20);
    const uint64_t digest = XXH3_64bits(changed.data(), changed.size());
    std::memcpy(toc.data() + 20 + 24, &digest, 8);
    EXPECT_TRUE(write_file_atomic(slab, changed));
    EXPECT_TRUE(write_file_atomic(path_join(gen, "evidence/toc.bin"), toc));
    EvidenceBacking b = open_evidence(gen);
    EXPECT_EQ(b.kind, EvidenceBacking::Kind::Bucketed);
    return EvidenceSlabImage::of(b, 0).has_value();
  };
  EXPECT_TRUE(reopened(28 + 42 * 4 + 24, 2));
  EXPECT_FALSE(reopened(28 + 42 * 4 + 24, 3));                   // outcome
  EXPECT_FALSE(reopened(28 + 42 * 3 + 38, 0));                   // first candidate entry
  EXPECT_FALSE(reopened(28 + 42 * 3 + 25, 9));                   // candidate length
  EXPECT_FALSE(EvidenceSlabImage::of(prior, 1));                 // an empty bucket has no slab to patch
  ASSERT_TRUE(remove_tree_no_follow(gen));
}

}  // namespace
}  // namespace tembic
