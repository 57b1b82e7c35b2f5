// The postings reader against damaged and hostile files: every case is a
// file a cloned repository could ship, and none may be read past its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ann/postings.h"
#include "ann_fixtures.h"
#include "sparse_file.h"

namespace tembic {
namespace {

constexpr uint64_t kStamp = 0x5eed'0000'0000'0042;
// The node count of the generation the images are read for.
constexpr uint64_t kNodes = 4;

// Two terms over nodes 0 and 2 of four: "node" at record 0, "parse" at 1-2.
PostingsImage valid_image() {
  return postings_of_documents(kStamp, kNodes, {{0, {"parse", "node"}}, {2, {"parse", "parse"}}});
}

std::optional<Postings> read_bytes(const std::vector<uint8_t>& bytes, uint64_t nodes = kNodes,
                                   uint64_t stamp = kStamp) {
  return read_postings(SharedBytes::owned(bytes), stamp, nodes);
}

std::map<std::string, TermRange> terms_of(const Postings& p) { return {p.terms.begin(), p.terms.end()}; }

struct ReaderCase {
  const char* name;
  std::function<std::vector<uint8_t>()> file;
  // The term map read, or none when the file is refused.
  std::optional<std::map<std::string, TermRange>> terms;
  uint64_t nodes = kNodes;
};

std::vector<uint8_t> with_image(const std::function<void(PostingsImage&)>& edit) {
  PostingsImage img = valid_image();
  edit(img);
  return img.bytes();
}

// A record of the postings data.
void put_record(std::vector<uint8_t>& data, uint32_t node, uint8_t tf) {
  ByteWriter w;
  w.u32(node);
  w.u8(tf);
  const std::vector<uint8_t> b = w.take();
  data.insert(data.end(), b.begin(), b.end());
}

TEST(Postings, ReaderCases) {
  const std::map<std::string, TermRange> valid_terms{{"node", {0, 1}}, {"parse", {1, 2}}};
  const std::vector<ReaderCase> cases = {
      {"the valid file", [] { return valid_image().bytes(); }, valid_terms},
      {"48 bytes with B = T = 0 is empty", [] { return PostingsImage{.stamp = kStamp}.bytes(); },
       std::map<std::string, TermRange>{}},
      {"a generation without nodes reads the empty file", [] { return PostingsImage{.stamp = kStamp}.bytes(); },
       std::map<std::string, TermRange>{}, 0},
      {"another stamp", [] { return with_image([](PostingsImage& i) { i.stamp = kStamp + 1; }); }, std::nullopt},
      {"47 bytes",
       [] {
         auto b = PostingsImage{.stamp = kStamp}.bytes();
         b.pop_back();
         return b;
       },
       std::nullopt},
      {"another magic", [] { return with_image([](PostingsImage& i) { i.magic = "TPSU"; }); }, std::nullopt},
      {"version 1", [] { return with_image([](PostingsImage& i) { i.version = 1; }); }, std::nullopt},
      {"version 3", [] { return with_image([](PostingsImage& i) { i.version = 3; }); }, std::nullopt},
      {"T one above length / 18",
       [] {
         PostingsImage img = valid_image();
         img.term_count = img.bytes().size() / kMinTermEntrySize + 1;
         return img.bytes();
       },
       std::nullopt},
      {"T of 2^63 reserves nothing",
       [] { return with_image([](PostingsImage& i) { i.term_count = uint64_t{1} << 63; }); }, std::nullopt},
      {"T one above the entries present, nothing after them",
       [] {
         return with_image([](PostingsImage& i) {
           i.term_count = i.entries.size() + 1;
           i.data.clear();
         });
       },
       std::nullopt},
      {"T one below the entries present", [] { return with_image([](PostingsImage& i) { i.term_count = 1; }); },
       std::nullopt},
      {"a document table past the end",
       [] {
         PostingsImage img = valid_image();
         img.table_len = img.bytes().size() - kPostingsHeaderSize + 1;
         return img.bytes();
       },
       std::nullopt, 1000},
      {"48 + B overflows",
       [] { return with_image([](PostingsImage& i) { i.table_len = std::numeric_limits<uint64_t>::max() - 10; }); },
       std::nullopt, std::numeric_limits<uint64_t>::max()},
      {"a document table longer than the node count",
       [] { return with_image([](PostingsImage& i) { i.table.push_back(0); }); }, std::nullopt},
      {"a document table shorter than the node count",
       [] { return with_image([](PostingsImage& i) { i.table.pop_back(); }); }, valid_terms},
      {"a term entry with L = 0 maps the empty term",
       [] { return postings_of_documents(kStamp, kNodes, {{0, {"", "parse", "node"}}, {2, {"parse"}}}).bytes(); },
       std::map<std::string, TermRange>{{"", {0, 1}}, {"node", {1, 1}}, {"parse", {2, 2}}}},
      {"a term that is not UTF-8",
       [] { return with_image([](PostingsImage& i) { i.entries[0].term = "no\xC3"; }); }, std::nullopt},
      {"a repeated term keeps its second range",
       [] {
         return with_image([](PostingsImage& i) {
           i.entries.push_back({"node", 3, 1});
           put_record(i.data, 1, 1);
         });
       },
       std::map<std::string, TermRange>{{"node", {3, 1}}, {"parse", {1, 2}}}},
      // The records the entries announce fill the data exactly.
      {"a range past the data", [] { return with_image([](PostingsImage& i) { i.entries[0] = {"node", 1000, 5}; }); },
       std::nullopt},
      {"the last entry cut inside its count",
       [] {
         PostingsImage img = valid_image();
         img.data.clear();
         auto b = img.bytes();
         b.resize(b.size() - 3);
         return b;
       },
       std::nullopt},
      {"cut to half its length",
       [] {
         auto b = valid_image().bytes();
         b.resize(b.size() / 2);
         return b;
       },
       std::nullopt},
      {"the last record missing",
       [] { return with_image([](PostingsImage& i) { i.data.erase(i.data.end() - 5, i.data.end()); }); },
       std::nullopt},
      {"a record no entry announces", [] { return with_image([](PostingsImage& i) { put_record(i.data, 3, 1); }); },
       std::nullopt},
      {"one byte after the records", [] { return with_image([](PostingsImage& i) { i.data.push_back(0); }); },
       std::nullopt},
      {"a gap before an entry's records",
       [] {
         return with_image([](PostingsImage& i) {
           i.entries[1].first = 2;
           i.entries[1].count = 1;
         });
       },
       std::nullopt},
      {"two entries sharing records", [] { return with_image([](PostingsImage& i) { i.entries[1].first = 0; }); },
       std::nullopt},
      {"the first entry not at record 0",
       [] {
         return with_image([](PostingsImage& i) {
           i.entries[0].first = 1;
           i.entries[1].first = 2;
           i.data.erase(i.data.begin(), i.data.begin() + 5);
         });
       },
       std::nullopt},
      {"an entry without records",
       [] { return with_image([](PostingsImage& i) { i.entries.insert(i.entries.begin(), {"empty", 0, 0}); }); },
       std::nullopt},
      {"an entry with more records than nodes",
       [] {
         PostingsImage img = postings_of_documents(kStamp, kNodes, {{0, {"a"}}, {1, {"a"}}, {2, {"a"}}, {3, {"a"}}});
         img.entries[0].count = kNodes + 1;
         put_record(img.data, 3, 1);
         return img.bytes();
       },
       std::nullopt},
      {"a list out of node order",
       [] {
         return with_image(
             [](PostingsImage& i) { std::swap_ranges(i.data.begin() + 5, i.data.begin() + 10, i.data.begin() + 10); });
       },
       std::nullopt},
      {"a node twice in one list",
       [] { return with_image([](PostingsImage& i) { std::copy_n(i.data.begin() + 5, 5, i.data.begin() + 10); }); },
       std::nullopt},
      {"a record of a node past the node count",
       [] { return with_image([](PostingsImage& i) { i.data[10] = static_cast<uint8_t>(kNodes); }); }, std::nullopt},
      // The header's statistics agree with the document table.
      {"one document more", [] { return with_image([](PostingsImage& i) { ++i.doc_count; }); }, std::nullopt},
      {"one document fewer", [] { return with_image([](PostingsImage& i) { --i.doc_count; }); }, std::nullopt},
      {"another average length", [] { return with_image([](PostingsImage& i) { i.avg_doc_len += 0.5; }); },
       std::nullopt},
      {"an average length that is not a number",
       [] { return with_image([](PostingsImage& i) { i.avg_doc_len = std::nan(""); }); }, std::nullopt},
      {"an average length off below float precision",
       [] { return with_image([](PostingsImage& i) { i.avg_doc_len += 1e-12; }); }, valid_terms},
      {"a document length changed", [] { return with_image([](PostingsImage& i) { i.table[0] = 3; }); },
       std::nullopt},
      {"a document added to the table", [] { return with_image([](PostingsImage& i) { i.table[1] = 2; }); },
       std::nullopt},
      {"an average length without documents",
       [] {
         PostingsImage img{.stamp = kStamp};
         img.avg_doc_len = 1.0;
         return img.bytes();
       },
       std::nullopt},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Postings> p = read_bytes(c.file(), c.nodes);
    ASSERT_EQ(p.has_value(), c.terms.has_value());
    if (p) {
      EXPECT_EQ(terms_of(*p), *c.terms);
    }
  }
}

TEST(Postings, KeepsTheTablesAndStatisticsOfTheFile) {
  PostingsImage img = valid_image();
  const auto p = read_bytes(img.bytes());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->stamp, kStamp);
  EXPECT_EQ(p->doc_count, 2u);
  EXPECT_EQ(p->avg_doc_len, 2.0f);
  EXPECT_EQ(std::vector<uint8_t>(p->doc_lengths.begin(), p->doc_lengths.end()), (std::vector<uint8_t>{2, 0, 2, 0}));
  EXPECT_EQ(std::vector<uint8_t>(p->records.begin(), p->records.end()), img.data);

  ASSERT_EQ(PostingsImage{.stamp = kStamp}.bytes().size(), kPostingsHeaderSize);
  const auto empty = read_bytes(PostingsImage{.stamp = kStamp}.bytes());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->doc_lengths.empty());
  EXPECT_TRUE(empty->records.empty());
}

TEST(Postings, LookupFindsOnlyRangesInsideTheData) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const std::vector<uint8_t> data(20, 7);  // 4 records
  Postings p;
  p.records = data;
  for (const auto& [term, range] : std::vector<std::pair<std::string, TermRange>>{
           {"all", {0, 4}},          {"middle", {1, 2}},      {"empty at end", {4, 0}},
           {"one past", {3, 2}},     {"far", {1000, 1}},      {"first overflows", {kMax / 5 + 1, 0}},
           {"sum overflows", {1, kMax}}, {"end overflows", {0, kMax / 5 + 1}}})
    p.terms.emplace(term, range);
  const std::vector<std::pair<std::string, std::optional<std::pair<uint64_t, uint64_t>>>> cases = {
      {"all", std::pair{0, 20}},
      {"middle", std::pair{5, 15}},
      {"empty at end", std::pair{20, 20}},
      {"one past", std::nullopt},
      {"far", std::nullopt},
      {"first overflows", std::nullopt},
      {"sum overflows", std::nullopt},
      {"end overflows", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const auto& [term, range] : cases) {
    SCOPED_TRACE(term);
    const auto found = postings_lookup(p, term);
    ASSERT_EQ(found.has_value(), range.has_value());
    if (!found) continue;
    EXPECT_EQ(found->data() - p.records.data(), static_cast<std::ptrdiff_t>(range->first));
    EXPECT_EQ(found->size(), range->second - range->first);
  }
}

// Touches every byte a lookup hands out, so a range outside the data shows
// under the address sanitizer.
uint64_t read_all_terms(const Postings& p) {
  uint64_t sum = 0;
  for (const auto& [term, range] : p.terms)
    if (auto records = postings_lookup(p, term))
      for (uint8_t b : *records) sum += b;
  return sum;
}

TEST(Postings, OnlyTheWholeFileReads) {
  const std::vector<uint8_t> full = valid_image().bytes();
  for (size_t len = 0; len <= full.size(); ++len) {
    SCOPED_TRACE(len);
    const std::vector<uint8_t> cut(full.begin(), full.begin() + len);
    const auto p = read_bytes(cut);
    ASSERT_EQ(p.has_value(), len == full.size());
  }
}

// A file with one byte flipped, read and looked up term by term: what the
// reader keeps fits in the file beside its header, and every list a lookup
// hands out is the term's own record range inside the records read. Running under the address sanitizer, the reads
// themselves are checked too.
TEST(Postings, FlippedBytesNeverReadOutsideTheFile) {
  const std::vector<uint8_t> full = valid_image().bytes();
  uint64_t read = 0, refused = 0, lists = 0;
  for (size_t at = 0; at < full.size(); ++at)
    for (uint8_t mask : {0x01, 0x10, 0x80, 0xFF}) {
      SCOPED_TRACE(testing::Message() << "byte " << at << " ^ " << int{mask});
      std::vector<uint8_t> bytes = full;
      bytes[at] ^= mask;
      // The stamp of the damaged file, so the reader gets past that check.
      const uint64_t stamp = *read_le_at<uint64_t>(bytes, 8);
      const auto p = read_bytes(bytes, kNodes, stamp);
      if (!p) {
        ++refused;
        continue;
      }
      ++read;
      ASSERT_LE(kPostingsHeaderSize + p->doc_lengths.size() + p->records.size(), bytes.size());
      const uint8_t* first = p->records.data();
      const uint8_t* last = first + p->records.size();
      for (const auto& [term, range] : p->terms) {
        const auto list = postings_lookup(*p, term);
        // A file that reads has every announced list inside its records.
        ASSERT_TRUE(list.has_value()) << term;
        ++lists;
        ASSERT_GE(list->data(), first);
        ASSERT_LE(list->data() + list->size(), last);
        EXPECT_EQ(list->data(), first + range.first * kPostingRecordSize);
        EXPECT_EQ(list->size(), range.count * kPostingRecordSize);
      }
      (void)read_all_terms(*p);
    }
  // Both sides of every check were reached.
  EXPECT_GT(read, 0u);
  EXPECT_GT(refused, 0u);
  EXPECT_GT(lists, 0u);
}

TEST(Postings, FileReaderRefusesMissingFilesAndLinks) {
  TempTree t;
  EXPECT_FALSE(read_postings_file(t.root(), kStamp, kNodes));
  write_postings_fixture(t.root(), valid_image());
  EXPECT_TRUE(read_postings_file(t.root(), kStamp, kNodes));
  t.mkdir("linked");
  t.symlink(t / "postings.bin", "linked/postings.bin");
  EXPECT_FALSE(read_postings_file(t / "linked", kStamp, kNodes));
}

TEST(Postings, SizeBoundCoversTheLargestSoundFile) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Every entry with a term of 65,535 bytes listing every node.
  EXPECT_EQ(postings_size_bound(4, 2, 10), 48 + 4 + 2 * (18 + 65535 + 5 * 10));
  EXPECT_EQ(postings_size_bound(0, 0, 0), 48u);
  EXPECT_EQ(postings_size_bound(0, uint64_t{1} << 40, uint64_t{1} << 40), kMax);
  EXPECT_EQ(postings_size_bound(kMax, 0, 0), kMax);
  // A sound file of two full-length terms over every node is within it.
  std::vector<PostingsDocument> docs;
  for (uint64_t n = 0; n < kNodes; ++n) docs.push_back({n, {std::string(0xFFFF, 'a'), std::string(0xFFFF, 'b')}});
  const PostingsImage img = postings_of_documents(kStamp, kNodes, docs);
  const std::vector<uint8_t> bytes = img.bytes();
  EXPECT_EQ(bytes.size(), postings_size_bound(kNodes, 2, kNodes));
  EXPECT_TRUE(read_bytes(bytes));
}

// Hostile files far larger than their content, sparse on disk: each is
// refused without its bytes being read.
TEST(Postings, LargeSparseFilesAreRefusedUnread) {
  constexpr uint64_t kTwoGiB = uint64_t{2} << 30;
  struct Case {
    const char* name;
    std::function<void(PostingsImage&)> edit;
  };
  const std::vector<Case> cases = {
      {"a sound file followed by 2 GiB of zeros", [](PostingsImage&) {}},
      // The header admits the size; the zeros are entries without records.
      {"a header announcing the entries of 2 GiB",
       [](PostingsImage& i) { i.term_count = (kTwoGiB + i.bytes().size()) / kMaxTermEntrySize; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    PostingsImage img = valid_image();
    c.edit(img);
    write_postings_fixture(t.root(), img);
    append_sparse_zeros(t / "postings.bin", kTwoGiB);
    const ThreadPageFaults faults;
    EXPECT_FALSE(read_postings_file(t.root(), kStamp, kNodes));
    EXPECT_LT(faults.taken(), kFewPages);
  }
}

}  // namespace
}  // namespace tembic
