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
#include <thread>
#include <vector>

#include "ann/postings.h"
#include "ann_fixtures.h"
#include "sparse_file.h"

namespace tembic {
namespace {

// Builds small postings images, damages one part or one byte, and checks what two readers make of
// them. The whole reader, behind read_bytes, checks everything at once and refuses a bad file. The
// opener, behind open_bytes, refuses little up front and leaves the rest to lookups, which answer
// with a list, "absent" or "damaged". Flip tests hold the two against each other, and later ones
// add threads, a precheck started ahead of the open, and files on disk. An image is read with the
// stamp and node count it was made for, unless a case is about those.
constexpr uint64_t kStamp = 0x5eed'0000'0000'0042;
// The node count of the generation the images are read for.
constexpr uint64_t kNodes = 4;

// Two terms over nodes 0 and 2 of four: "node" at record 0, "parse" at 1-2.
PostingsImage valid_image() {
  // The image is 112 bytes: header 48, document table 4, entries 18 + 4 and 18 + 5, and three
  // records of 5. The repeated "parse" of node 2 makes one record but counts twice in its length,
  // so the table is 2, 0, 2, 0. In the data, bytes 0-4 belong to "node", 5-9 and 10-14 to "parse";
  // the edits below rely on these offsets.
  return postings_of_documents(kStamp, kNodes, {{0, {"parse", "node"}}, {2, {"parse", "parse"}}});
}

std::optional<Postings> read_bytes(const std::vector<uint8_t>& bytes, uint64_t nodes = kNodes,
                                   uint64_t stamp = kStamp) {
  // Callers pass temporaries and go on using the result, so it must keep its bytes alive by
  // itself.
  return read_postings(SharedBytes::owned(bytes), stamp, nodes);
}

// Copied into an ordered map, so that the comparison doesn't depend on the order in which the
// reader keeps its terms.
std::map<std::string, TermRange> terms_of(const Postings& p) { return {p.terms.begin(), p.terms.end()}; }

struct ReaderCase {
  const char* name;
  std::function<std::vector<uint8_t>()> file;
  // The term map read, or none when the file is refused.
  std::optional<std::map<std::string, TermRange>> terms;
  // Last and with a default, so that rows can leave it out. A few raise it to get past the node
  // count check and reach a later one.
  uint64_t nodes = kNodes;
};

// The file is laid out after the edit, so a part that grows or shrinks moves what follows it.
std::vector<uint8_t> with_image(const std::function<void(PostingsImage&)>& edit) {
  PostingsImage img = valid_image();
  edit(img);
  return img.bytes();
}

// A record of the postings data.
void put_record(std::vector<uint8_t>& data, uint32_t node, uint8_t tf) {
  // A record takes five bytes, a 32-bit node and an 8-bit tf, which is why edits step through the
  // data in fives.
  ByteWriter w;
  w.u32(node);
  w.u8(tf);
  const std::vector<uint8_t> b = w.take();
  data.insert(data.end(), b.begin(), b.end());
}

TEST(Postings, ReaderCases) {
  const std::map<std::string, TermRange> valid_terms{{"node", {0, 1}}, {"parse", {1, 2}}};
  // Where damage would break several rules at once, a row repairs the others, for example by
  // adding the record that an extra entry announces. The average is compared at float precision:
  // adding 1e-12 to 2.0 still gives 2.0f and reads, while adding 0.5 is refused.
  const std::vector<ReaderCase> cases = {
      {"the valid file", [] { return valid_image().bytes(); }, valid_terms},
      {"48 bytes with B = T = 0 is empty", [] { return PostingsImage{.stamp = kStamp}.bytes(); },
       std::map<std::string, TermRange>{}},
      {"a generation without nodes reads the empty file", [] { return PostingsImage{.stamp = kStamp}.bytes(); },
       std::map<std::string, TermRange>{}, 0},
      {"another stamp", [] { return with_image([](PostingsImage& i) { i.stamp = kStamp + 1; }); }, std::nullopt},
      {"47 bytes",
       [] {
         // An empty image is exactly the 48-byte header, so this is one byte too short for it.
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
         // For 112 bytes this gives 112 / 18 + 1 = 7 entries, which need at least 126 bytes.
         PostingsImage img = valid_image();
         img.term_count = img.bytes().size() / kMinTermEntrySize + 1;
         return img.bytes();
       },
       std::nullopt},
      {"T of 2^63 reserves nothing",
       [] { return with_image([](PostingsImage& i) { i.term_count = uint64_t{1} << 63; }); }, std::nullopt},
      {"T one above the entries present, nothing after them",
       [] {
         // The data is emptied so that no record bytes follow the second entry and pass for a
         // third.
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
         // The length becomes 112 - 48 + 1 = 65, one byte more than follows the header. A node
         // count of 1000 keeps the table from being refused as longer than the nodes. The overflow
         // row below does the same with the largest count: 48 + (2^64 - 11) wraps to 37, which
         // would seem to lie inside the file.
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
         // The new record is number 3, so the ranges 0, 1-2 and 3 still fill the data without a
         // gap. It names node 1, whose length in the table is 0, and the file reads all the same:
         // records are not checked against document lengths.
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
         // Without data the file ends in the last entry, so dropping three bytes cuts into that
         // entry's count.
         PostingsImage img = valid_image();
         img.data.clear();
         auto b = img.bytes();
         b.resize(b.size() - 3);
         return b;
       },
       std::nullopt},
      {"cut to half its length",
       [] {
         // Half of 112 is 56: the header, the table and the first four bytes of an entry.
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
         // The range of "parse" shrinks from records 1-2 to record 2. It still ends where the data
         // ends, which leaves the unclaimed record 1 as the only fault.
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
         // A fifth record is added so that the larger count still matches the data. Four nodes
         // can't give five records without repeating one.
         PostingsImage img = postings_of_documents(kStamp, kNodes, {{0, {"a"}}, {1, {"a"}}, {2, {"a"}}, {3, {"a"}}});
         img.entries[0].count = kNodes + 1;
         put_record(img.data, 3, 1);
         return img.bytes();
       },
       std::nullopt},
      {"a list out of node order",
       [] {
         // Swaps the two records of "parse", so its list names node 2 before node 0.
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
         // The header and the empty table agree on zero documents, so the average alone is wrong.
         PostingsImage img{.stamp = kStamp};
         img.avg_doc_len = 1.0;
         return img.bytes();
       },
       std::nullopt},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Postings> p = read_bytes(c.file(), c.nodes);
    // Stops the test on a mismatch, because the comparison below dereferences both optionals.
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
  // The lengths 2 and 2 over two documents. Nodes 1 and 3, with length 0, don't count as
  // documents.
  EXPECT_EQ(p->avg_doc_len, 2.0f);
  EXPECT_EQ(std::vector<uint8_t>(p->doc_lengths.begin(), p->doc_lengths.end()), (std::vector<uint8_t>{2, 0, 2, 0}));
  EXPECT_EQ(std::vector<uint8_t>(p->records.begin(), p->records.end()), img.data);

  // Shows that the image called "48 bytes" in the cases is nothing but a header. It is read for
  // four nodes, so a table may be shorter than the node count, even empty.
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
  // The ranges are set by hand, since the reader would refuse a file holding the bad ones. The
  // overflow rows are chosen to wrap to harmless-looking numbers: kMax / 5 + 1 records times 5
  // bytes is 2^64 + 4, which wraps to 4 and would lie inside the 20 bytes, and 1 + kMax wraps to
  // 0.
  for (const auto& [term, range] : std::vector<std::pair<std::string, TermRange>>{
           {"all", {0, 4}},          {"middle", {1, 2}},      {"empty at end", {4, 0}},
           {"one past", {3, 2}},     {"far", {1000, 1}},      {"first overflows", {kMax / 5 + 1, 0}},
           {"sum overflows", {1, kMax}}, {"end overflows", {0, kMax / 5 + 1}}})
    p.terms.emplace(term, range);
  // Expected results are byte offsets, begin and end: two records from record 1 are bytes 5 to 15.
  // An empty range at the very end is found as an empty list, not reported as missing.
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
    // Comparing addresses shows that the lookup hands out a part of the records themselves and not
    // a copy of them.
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

// Each prefix is a vector of its own and not a shorter view of the full file, so the bytes past
// the cut aren't there to be read by mistake. The loop includes the full length, the one case that
// must read.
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
      // One flip per copy. Some leave a sound file: "node" with its first byte ^ 0x01 becomes
      // "oode", a term like any other.
      bytes[at] ^= mask;
      // The stamp of the damaged file, so the reader gets past that check.
      const uint64_t stamp = *read_le_at<uint64_t>(bytes, 8);
      const auto p = read_bytes(bytes, kNodes, stamp);
      if (!p) {
        ++refused;
        continue;
      }
      ++read;
      // Header, table and records are separate parts of the file, so together they can't exceed
      // it. The entries lie between them and make up the rest.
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
        // Being inside the records isn't enough: the list must be this term's own. For "parse",
        // with range {1, 2}, that is 10 bytes starting at byte 5.
        EXPECT_EQ(list->data(), first + range.first * kPostingRecordSize);
        EXPECT_EQ(list->size(), range.count * kPostingRecordSize);
      }
      (void)read_all_terms(*p);
    }
  // Both sides of every check were reached.
  EXPECT_GT(read, 0u);
  // Without these counts the loop could pass by refusing every file, or by reading files that hold
  // no terms.
  EXPECT_GT(refused, 0u);
  EXPECT_GT(lists, 0u);
}

// ---- postings opened for lookup: checked at the first lookup, lists when looked up ----

std::optional<Postings> open_bytes(const std::vector<uint8_t>& bytes, uint64_t nodes = kNodes,
                                   uint64_t stamp = kStamp) {
  // Takes the same arguments as read_bytes, so that a test can give one image to both. A result
  // here means less: damage to entries, statistics or lists may still show up at a lookup.
  return open_postings(SharedBytes::owned(bytes), stamp, nodes);
}

// What a lookup of the opened file gives: the list as its offset in the
// file and its length, or "absent" or "damaged".
std::string found_of(const Postings& p, std::string_view term) {
  const PostingsHit hit = postings_find(p, term);
  switch (hit.found) {
    case PostingsFound::Absent: return "absent";
    case PostingsFound::Damaged: return "damaged";
    case PostingsFound::List: break;
  }
  // The offset counts from the start of the file, so answers from separately loaded copies can be
  // compared as text.
  return std::to_string(hit.list.data() - p.file.data()) + "+" + std::to_string(hit.list.size());
}

TEST(PostingsOpened, LookupCases) {
  // "node" is record 0 (node 0), "parse" records 1 and 2 (nodes 0 and 2);
  // the records begin at byte 48 + 4 + 2 entries (18 + 4, 18 + 5) = 97.
  const std::string node = "97+5", parse = "102+10";
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> file;
    bool opens;
    // Left empty for files that don't open, as there is nothing to look up in them.
    std::map<std::string, std::string> found;  // term -> found_of
  };
  const std::vector<Case> cases = {
      {"the valid file", [] { return valid_image().bytes(); }, true,
       {{"node", node}, {"parse", parse}, {"nod", "absent"}, {"nodes", "absent"}, {"", "absent"}, {"zzz", "absent"}}},
      {"48 bytes with B = T = 0", [] { return PostingsImage{.stamp = kStamp}.bytes(); }, true, {{"node", "absent"}}},
      {"another stamp is refused at once",
       [] { return with_image([](PostingsImage& i) { i.stamp = kStamp + 1; }); }, false, {}},
      {"a document table past the end is refused at once",
       [] {
         PostingsImage img = valid_image();
         img.table_len = img.bytes().size() - kPostingsHeaderSize + 1;
         return img.bytes();
       },
       false, {}},
      {"a term entry with L = 0 finds the empty term",
       [] { return postings_of_documents(kStamp, kNodes, {{0, {"", "parse", "node"}}, {2, {"parse"}}}).bytes(); },
       true, {{"", "115+5"}, {"node", "120+5"}, {"parse", "125+10"}}},
      // Terms out of byte order: found all the same, the later range of a
      // term given twice.
      {"a repeated term keeps its second range",
       [] {
         // The third entry takes 18 + 4 bytes, which moves the records from 97 to 119. Record 3 is
         // then at 119 + 15 = 134 and "parse" at 119 + 5 = 124.
         return with_image([](PostingsImage& i) {
           i.entries.push_back({"node", 3, 1});
           put_record(i.data, 1, 1);
         });
       },
       true, {{"node", "134+5"}, {"parse", "124+10"}, {"nodes", "absent"}}},
      {"terms in descending order",
       [] {
         // The entries change places and their records move with them: rotating by five bytes puts
         // the record of "node" last. The ranges still start at 0 and leave no gap, so the order
         // of the terms is the only thing unusual. "parse" is now at 97 and "node" at 97 + 10.
         return with_image([](PostingsImage& i) {
           std::swap(i.entries[0], i.entries[1]);
           i.entries[0].first = 0;
           i.entries[1].first = 2;
           std::rotate(i.data.begin(), i.data.begin() + 5, i.data.end());
         });
       },
       true, {{"node", "107+5"}, {"parse", "97+10"}}},
      // A damaged list is found when its term is looked up; the others serve.
      {"a list out of node order",
       [] {
         // The whole reader refuses this same image. Here the damage stays with "parse", because a
         // list is checked when its own term is looked up.
         return with_image(
             [](PostingsImage& i) { std::swap_ranges(i.data.begin() + 5, i.data.begin() + 10, i.data.begin() + 10); });
       },
       true, {{"node", node}, {"parse", "damaged"}}},
      {"a node twice in one list",
       [] { return with_image([](PostingsImage& i) { std::copy_n(i.data.begin() + 5, 5, i.data.begin() + 10); }); },
       true, {{"node", node}, {"parse", "damaged"}}},
      {"a record of a node past the node count",
       [] { return with_image([](PostingsImage& i) { i.data[0] = static_cast<uint8_t>(kNodes); }); }, true,
       {{"node", "damaged"}, {"parse", parse}}},
      // Damage to the entries or the statistics: every lookup finds it.
      {"one document more", [] { return with_image([](PostingsImage& i) { ++i.doc_count; }); }, true,
       {{"node", "damaged"}, {"parse", "damaged"}, {"absent", "damaged"}}},
      {"a document length changed", [] { return with_image([](PostingsImage& i) { i.table[0] = 3; }); }, true,
       {{"node", "damaged"}, {"parse", "damaged"}}},
      {"T one below the entries present", [] { return with_image([](PostingsImage& i) { i.term_count = 1; }); },
       true, {{"node", "damaged"}, {"parse", "damaged"}}},
      {"a term that is not UTF-8",
       [] { return with_image([](PostingsImage& i) { i.entries[0].term = "no\xC3"; }); }, true,
       {{"parse", "damaged"}}},
      {"a gap before an entry's records",
       [] {
         // Neither list has a bad record, but the entries no longer cover the data, so "node" is
         // reported as damaged too.
         return with_image([](PostingsImage& i) {
           i.entries[1].first = 2;
           i.entries[1].count = 1;
         });
       },
       true, {{"node", "damaged"}, {"parse", "damaged"}}},
      {"the last record missing",
       [] { return with_image([](PostingsImage& i) { i.data.erase(i.data.end() - 5, i.data.end()); }); }, true,
       {{"node", "damaged"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Postings> p = open_bytes(c.file());
    ASSERT_EQ(p.has_value(), c.opens);
    // The assertion above has already confirmed that this refusal was expected.
    if (!p) continue;
    for (const auto& [term, want] : c.found) EXPECT_EQ(found_of(*p, term), want) << term;
  }
}

// Every file with one byte flipped, read whole and opened for lookup: an
// opened file answers each term as the reader's map does when the reader
// takes the file; when it refuses it, the opened file is refused too, or a
// lookup finds the damage (every lookup when it lies outside the lists).
TEST(PostingsOpened, AnswersAsTheWholeReaderOrFindsTheDamage) {
  const std::vector<uint8_t> full = valid_image().bytes();
  // Present terms, their near neighbours, the empty term and one that sorts after both. "parsd" is
  // "parse" with its last byte ^ 0x01, so one of the damaged files really contains it.
  const std::vector<std::string> terms = {"node", "parse", "", "nodf", "parsd", "z"};
  uint64_t same = 0, found_damage = 0, refused = 0;
  for (size_t at = 0; at < full.size(); ++at)
    for (uint8_t mask : {0x01, 0x10, 0x80, 0xFF}) {
      SCOPED_TRACE(testing::Message() << "byte " << at << " ^ " << int{mask});
      std::vector<uint8_t> bytes = full;
      bytes[at] ^= mask;
      // Takes the stamp as it stands in the damaged file, so flips in the stamp's own bytes don't
      // end in a refusal by both readers.
      const uint64_t stamp = *read_le_at<uint64_t>(bytes, 8);
      const std::optional<Postings> whole = read_bytes(bytes, kNodes, stamp);
      const std::optional<Postings> opened = open_bytes(bytes, kNodes, stamp);
      if (whole) {
        // The opener may not refuse what the whole reader accepts.
        ASSERT_TRUE(opened);
        ++same;
        std::vector<std::string> asked = terms;
        // A flip inside a term's text makes a new term, which the fixed list may lack, so the
        // terms actually read are asked for as well.
        for (const auto& [term, range] : whole->terms) asked.push_back(term);
        for (const std::string& term : asked) {
          const auto list = postings_lookup(*whole, term);
          const std::string want =
              list ? std::to_string(list->data() - whole->file.data()) + "+" + std::to_string(list->size())
                   : "absent";
          EXPECT_EQ(found_of(*opened, term), want) << term;
        }
        EXPECT_EQ(opened->doc_count, whole->doc_count);
        EXPECT_EQ(opened->avg_doc_len, whole->avg_doc_len);
        continue;
      }
      // The whole reader has refused this file already, so a refusal at opening agrees with it.
      if (!opened) {
        ++refused;
        continue;
      }
      ++found_damage;
      std::vector<std::string> found;
      for (const std::string& term : terms) found.push_back(found_of(*opened, term));
      // Sound entries mean the fault is in a list. A single flip can't change both a record and a
      // term's text, so the bad list still belongs to "node" or "parse", and both were looked up.
      if (postings_structure_sound(*opened)) {
        // A list is damaged, and a lookup of its term says so.
        EXPECT_NE(std::find(found.begin(), found.end(), "damaged"), found.end());
      } else {
        // With unsound entries nothing can be trusted to be absent either, so the terms that
        // aren't in the file must also answer "damaged".
        EXPECT_EQ(found, std::vector<std::string>(terms.size(), "damaged"));
      }
    }
  EXPECT_GT(same, 0u);
  EXPECT_GT(found_damage, 0u);
  EXPECT_GT(refused, 0u);
}

// The first lookup checks the file for every copy and thread at once: all
// of them get the answers one thread alone gets.
TEST(PostingsOpened, ConcurrentFirstLookupsAgree) {
  std::vector<PostingsDocument> docs;
  // Gives eight terms: "all" lists the 64 nodes, and "t0" to "t6" share them out by n % 7.
  for (uint64_t n = 0; n < 64; ++n) docs.push_back({n, {"t" + std::to_string(n % 7), "all"}});
  PostingsImage img = postings_of_documents(kStamp, 64, docs);
  // The list of "t3" out of order: that term alone is damaged.
  const auto t3 = std::find_if(img.entries.begin(), img.entries.end(), [](const auto& e) { return e.term == "t3"; });
  // A range starts at a record number, so five times that is its byte offset. The list of "t3"
  // begins with nodes 3 and 10; after the swap it begins with 10 and 3.
  std::swap_ranges(img.data.begin() + 5 * t3->first, img.data.begin() + 5 * t3->first + 5,
                   img.data.begin() + 5 * t3->first + 5);
  const std::vector<uint8_t> bytes = img.bytes();
  std::vector<std::string> terms = {"all", "missing"};
  for (int t = 0; t < 7; ++t) terms.push_back("t" + std::to_string(t));
  const std::optional<Postings> alone = open_bytes(bytes, 64);
  ASSERT_TRUE(alone);
  std::vector<std::string> want;
  for (const std::string& term : terms) want.push_back(found_of(*alone, term));
  // Makes sure the damage is really seen by one thread, so that the comparison covers a damaged
  // answer as well as lists and an absent term.
  EXPECT_EQ(want[std::find(terms.begin(), terms.end(), "t3") - terms.begin()], "damaged");
  // A file has its first lookup once, so each round opens it anew to give the threads another
  // chance to collide.
  for (int round = 0; round < 20; ++round) {
    const std::optional<Postings> shared = open_bytes(bytes, 64);
    ASSERT_TRUE(shared);
    // Sized before the threads start. Each thread appends to its own element, so no lock is needed
    // and no element moves.
    std::vector<std::vector<std::string>> seen(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t)
      threads.emplace_back([&, t] {
        const Postings copy = *shared;  // copies share one directory
        for (size_t i = 0; i < terms.size(); ++i) {
          // Each thread starts at a different term: with nine terms, thread 2 asks for 2, 3 and so
          // on to 8, then 0 and 1. The first lookups therefore meet on different lists.
          const std::string& term = terms[(i + t) % terms.size()];
          seen[t].push_back(term + "=" + found_of(copy, term));
        }
        // The threads ask in different orders, so answers are sorted before comparing. The "term="
        // in front keeps each answer tied to its term.
        std::sort(seen[t].begin(), seen[t].end());
      });
    // The results may be read only after the join, when no thread is still writing.
    for (std::thread& th : threads) th.join();
    std::vector<std::string> expected;
    for (size_t i = 0; i < terms.size(); ++i) expected.push_back(terms[i] + "=" + want[i]);
    std::sort(expected.begin(), expected.end());
    for (const auto& s : seen) EXPECT_EQ(s, expected);
  }
}

TEST(PostingsOpened, PathReaderRefusesBeforeMapping) {
  TempTree t;
  EXPECT_FALSE(open_postings_path(t / "postings.bin", kStamp, kNodes));
  write_postings_fixture(t.root(), valid_image());
  const auto p = open_postings_path(t / "postings.bin", kStamp, kNodes);
  ASSERT_TRUE(p);
  EXPECT_EQ(found_of(*p, "parse"), "102+10");
  t.mkdir("linked");
  // Done while the target is still a sound file, so the refusal can come only from the link.
  t.symlink(t / "postings.bin", "linked/postings.bin");
  EXPECT_FALSE(open_postings_path(t / "linked/postings.bin", kStamp, kNodes));
  append_sparse_zeros(t / "postings.bin", uint64_t{2} << 30);
  // Counting starts after the file has grown, so that just the refused open is measured. With 4
  // KiB pages, reading 2 GiB would touch over 500,000 of them.
  const ThreadPageFaults faults;
  EXPECT_FALSE(open_postings_path(t / "postings.bin", kStamp, kNodes));
  EXPECT_LT(faults.taken(), kFewPages);
}

// The checks a precheck makes ahead of the open give the answers the first
// lookup's own checks give: for every file with one byte flipped, for an
// entry announcing more records than the generation has nodes (which only
// the open can tell), and for a precheck started for another path.
TEST(PostingsOpened, PrecheckAnswersAsTheFirstLookup) {
  TempTree t;
  // "a" is there for the image with too many records below; the flipped files don't have it as a
  // term.
  const std::vector<std::string> terms = {"node", "parse", "a", "", "nodf", "z"};
  // Turns a result into comparable text: "refused" alone, or one answer per term followed by the
  // state of the entries. The lookups come before the soundness question, so they are what sets
  // off the checks. The state must stay last, because a check below reads it with back().
  const auto answers = [&](const std::optional<Postings>& p) {
    if (!p) return std::vector<std::string>{"refused"};
    std::vector<std::string> out;
    for (const std::string& term : terms) out.push_back(found_of(*p, term));
    out.push_back(postings_structure_sound(*p) ? "sound" : "unsound");
    return out;
  };
  const std::string path = t / "postings.bin";
  // Writes the file once and opens it twice, first without and then with a precheck. The plain
  // answers are the reference.
  const auto same_with_precheck = [&](const std::vector<uint8_t>& bytes, uint64_t nodes, uint64_t stamp) {
    t.write("postings.bin", std::string(bytes.begin(), bytes.end()));
    const std::vector<std::string> want = answers(open_postings_path(path, stamp, nodes));
    EXPECT_EQ(answers(open_postings_path(path, stamp, nodes, start_postings_precheck(path))), want);
  };
  const std::vector<uint8_t> full = valid_image().bytes();
  for (size_t at = 0; at < full.size(); ++at)
    for (uint8_t mask : {0x01, 0x80, 0xFF}) {
      SCOPED_TRACE(testing::Message() << "byte " << at << " ^ " << int{mask});
      std::vector<uint8_t> bytes = full;
      bytes[at] ^= mask;
      same_with_precheck(bytes, kNodes, *read_le_at<uint64_t>(bytes, 8));
    }
  {
    SCOPED_TRACE("an entry with more records than nodes");
    PostingsImage img = postings_of_documents(kStamp, kNodes, {{0, {"a"}}, {1, {"a"}}, {2, {"a"}}, {3, {"a"}}});
    img.entries[0].count = kNodes + 1;
    put_record(img.data, 3, 1);
    same_with_precheck(img.bytes(), kNodes, kStamp);
    // Equal answers could both be wrong, so this pins the expected one for four nodes.
    EXPECT_EQ(answers(open_postings_path(path, kStamp, kNodes, start_postings_precheck(path))).back(), "unsound");
    // The same file is sound for a generation of more nodes.
    same_with_precheck(img.bytes(), kNodes + 1, kStamp);
  }
  {
    SCOPED_TRACE("a precheck of another file");
    write_postings_fixture(t.root(), valid_image());
    t.mkdir("other");
    PostingsImage other = valid_image();
    // In the other file the list of "parse" is out of order. If its precheck were used for this
    // path, "parse" would come back as "damaged" and not as "102+10".
    std::swap_ranges(other.data.begin() + 5, other.data.begin() + 10, other.data.begin() + 10);
    write_postings_fixture(t / "other", other);
    const auto p = open_postings_path(path, kStamp, kNodes, start_postings_precheck(t / "other/postings.bin"));
    ASSERT_TRUE(p);
    EXPECT_EQ(found_of(*p, "parse"), "102+10");
    // A precheck started on a path that doesn't exist must still end in a plain refusal.
    EXPECT_FALSE(open_postings_path(t / "missing.bin", kStamp, kNodes, start_postings_precheck(t / "missing.bin")));
  }
}

TEST(Postings, FileReaderRefusesMissingFilesAndLinks) {
  TempTree t;
  EXPECT_FALSE(read_postings_file(t.root(), kStamp, kNodes));
  write_postings_fixture(t.root(), valid_image());
  EXPECT_TRUE(read_postings_file(t.root(), kStamp, kNodes));
  t.mkdir("linked");
  // Links to the file accepted just above, so its content gives no reason to refuse.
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
  // 0xFFFF is 65,535 bytes, the term length the bound assumes.
  for (uint64_t n = 0; n < kNodes; ++n) docs.push_back({n, {std::string(0xFFFF, 'a'), std::string(0xFFFF, 'b')}});
  const PostingsImage img = postings_of_documents(kStamp, kNodes, docs);
  const std::vector<uint8_t> bytes = img.bytes();
  // Both sides are 48 + 4 + 2 * (18 + 65535 + 5 * 4) = 131,198, so the bound is reached exactly
  // and can't be lowered.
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
  // For two terms over four nodes the bound is 131,198 bytes, far below the first file's size. The
  // second raises the announced term count by dividing the size by the largest entry, so the size
  // check alone no longer stops it.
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
    // The edit runs before the zeros are appended, so the term count has to allow for the 2 GiB in
    // advance.
    c.edit(img);
    write_postings_fixture(t.root(), img);
    append_sparse_zeros(t / "postings.bin", kTwoGiB);
    // Created after the file is written, so the pages touched while preparing it aren't counted.
    const ThreadPageFaults faults;
    EXPECT_FALSE(read_postings_file(t.root(), kStamp, kNodes));
    EXPECT_LT(faults.taken(), kFewPages);
  }
}

}  // namespace
}  // namespace tembic
