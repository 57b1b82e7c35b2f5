// The postings reader against damaged and hostile files: every case is a
// file a cloned repository could ship, and none may be read past its end.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ann/postings.h"
#include "ann_fixtures.h"

namespace tembic {
namespace {

constexpr uint64_t kStamp = 0x5eed'0000'0000'0042;

// Two terms over three nodes, with a record past the last entry's range.
PostingsImage valid_image() {
  PostingsImage img = postings_of_documents(kStamp, 4, {{0, {"parse", "node"}}, {2, {"parse", "parse"}}});
  img.data.insert(img.data.end(), {9, 0, 0, 0, 1});
  return img;
}

std::map<std::string, TermRange> terms_of(const Postings& p) { return {p.terms.begin(), p.terms.end()}; }

struct ReaderCase {
  const char* name;
  std::function<std::vector<uint8_t>()> file;
  // The term map read, or none when the file is refused.
  std::optional<std::map<std::string, TermRange>> terms;
};

std::vector<uint8_t> with_image(const std::function<void(PostingsImage&)>& edit) {
  PostingsImage img = valid_image();
  edit(img);
  return img.bytes();
}

TEST(Postings, ReaderCases) {
  const std::vector<ReaderCase> cases = {
      {"the valid file", [] { return valid_image().bytes(); },
       std::map<std::string, TermRange>{{"node", {0, 1}}, {"parse", {1, 2}}}},
      {"48 bytes with B = T = 0 is empty", [] { return PostingsImage{.stamp = kStamp}.bytes(); },
       std::map<std::string, TermRange>{}},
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
      {"a document table past the end",
       [] {
         PostingsImage img = valid_image();
         img.table_len = img.bytes().size() - kPostingsHeaderSize + 1;
         return img.bytes();
       },
       std::nullopt},
      {"48 + B overflows",
       [] { return with_image([](PostingsImage& i) { i.table_len = std::numeric_limits<uint64_t>::max() - 10; }); },
       std::nullopt},
      {"a term entry with L = 0 maps the empty term",
       [] { return with_image([](PostingsImage& i) { i.entries.insert(i.entries.begin(), {"", 7, 1}); }); },
       std::map<std::string, TermRange>{{"", {7, 1}}, {"node", {0, 1}}, {"parse", {1, 2}}}},
      {"a term that is not UTF-8",
       [] { return with_image([](PostingsImage& i) { i.entries[0].term = "no\xC3"; }); }, std::nullopt},
      {"a repeated term keeps its second range",
       [] { return with_image([](PostingsImage& i) { i.entries.push_back({"node", 3, 1}); }); },
       std::map<std::string, TermRange>{{"node", {3, 1}}, {"parse", {1, 2}}}},
      {"a range past the data is accepted",
       [] { return with_image([](PostingsImage& i) { i.entries[0] = {"node", 1000, 5}; }); },
       std::map<std::string, TermRange>{{"node", {1000, 5}}, {"parse", {1, 2}}}},
      {"the last entry cut inside its count",
       [] {
         PostingsImage img = valid_image();
         img.data.clear();
         auto b = img.bytes();
         b.resize(b.size() - 3);
         return b;
       },
       std::nullopt},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = c.file();
    const std::optional<Postings> p = read_postings(bytes, kStamp);
    ASSERT_EQ(p.has_value(), c.terms.has_value());
    if (p) {
      EXPECT_EQ(terms_of(*p), *c.terms);
    }
  }
}

TEST(Postings, KeepsTheTablesAndStatisticsOfTheFile) {
  PostingsImage img = valid_image();
  img.avg_doc_len = 0.1;
  const auto p = read_postings(img.bytes(), kStamp);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->stamp, kStamp);
  EXPECT_EQ(p->doc_count, 2u);
  EXPECT_EQ(p->avg_doc_len, 0.1f);
  EXPECT_EQ(p->doc_lengths, (std::vector<uint8_t>{2, 0, 2, 0}));
  EXPECT_EQ(p->records, img.data);

  ASSERT_EQ(PostingsImage{.stamp = kStamp}.bytes().size(), kPostingsHeaderSize);
  const auto empty = read_postings(PostingsImage{.stamp = kStamp}.bytes(), kStamp);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->doc_lengths.empty());
  EXPECT_TRUE(empty->records.empty());
}

TEST(Postings, LookupFindsOnlyRangesInsideTheData) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  PostingsImage img = valid_image();  // 4 records
  img.entries = {{"all", 0, 4},          {"middle", 1, 2},      {"empty at end", 4, 0},
                 {"one past", 3, 2},     {"far", 1000, 1},      {"first overflows", kMax / 5 + 1, 0},
                 {"sum overflows", 1, kMax}, {"end overflows", 0, kMax / 5 + 1}};
  const auto p = read_postings(img.bytes(), kStamp);
  ASSERT_TRUE(p);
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
    const auto found = postings_lookup(*p, term);
    ASSERT_EQ(found.has_value(), range.has_value());
    if (!found) continue;
    EXPECT_EQ(found->data() - p->records.data(), static_cast<std::ptrdiff_t>(range->first));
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

TEST(Postings, TruncatedAtEveryLengthReadsOnlyWhenEveryEntryIsWhole) {
  const PostingsImage img = valid_image();
  const std::vector<uint8_t> full = img.bytes();
  for (size_t len = 0; len <= full.size(); ++len) {
    SCOPED_TRACE(len);
    const std::vector<uint8_t> cut(full.begin(), full.begin() + len);
    const auto p = read_postings(cut, kStamp);
    ASSERT_EQ(p.has_value(), len >= img.entries_end());
    if (!p) continue;
    EXPECT_EQ(p->records.size(), len - img.entries_end());
    (void)read_all_terms(*p);
  }
}

// A file with one byte flipped, read and looked up term by term: what the
// reader keeps fits in the file beside its header, and every list a lookup
// hands out is the term's own record range inside the records read (a range
// outside them is refused). Running under the address sanitizer, the reads
// themselves are checked too.
TEST(Postings, FlippedBytesNeverReadOutsideTheFile) {
  const std::vector<uint8_t> full = valid_image().bytes();
  uint64_t read = 0, refused = 0, lists = 0, lists_refused = 0;
  for (size_t at = 0; at < full.size(); ++at)
    for (uint8_t mask : {0x01, 0x10, 0x80, 0xFF}) {
      SCOPED_TRACE(testing::Message() << "byte " << at << " ^ " << int{mask});
      std::vector<uint8_t> bytes = full;
      bytes[at] ^= mask;
      // The stamp of the damaged file, so the reader gets past that check.
      const uint64_t stamp = *read_le_at<uint64_t>(bytes, 8);
      const auto p = read_postings(bytes, stamp);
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
        const bool inside = range.first <= p->records.size() / kPostingRecordSize &&
                            range.count <= p->records.size() / kPostingRecordSize - range.first;
        ASSERT_EQ(list.has_value(), inside) << term;
        if (!list) {
          ++lists_refused;
          continue;
        }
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
  EXPECT_GT(lists_refused, 0u);
}

TEST(Postings, FileReaderRefusesMissingFilesAndLinks) {
  TempTree t;
  EXPECT_FALSE(read_postings_file(t.root(), kStamp));
  write_postings_fixture(t.root(), valid_image());
  EXPECT_TRUE(read_postings_file(t.root(), kStamp));
  t.mkdir("linked");
  t.symlink(t / "postings.bin", "linked/postings.bin");
  EXPECT_FALSE(read_postings_file(t / "linked", kStamp));
}

}  // namespace
}  // namespace tembic
