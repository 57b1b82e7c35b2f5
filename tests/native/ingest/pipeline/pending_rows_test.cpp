/*
 * Checks how rows collected for one batch are merged in memory or spilled to six files, with node
 * ids shifted by a base in both cases. The sample rows go through append_pending_rows or
 * write_pending_rows, and the spilled files are compared with bytes built field by field. A spill
 * test first creates the set, then writes, then closes every writer, and only then reads the files
 * back.
 */
#include "ingest/pipeline/pending_rows.h"

#include <gtest/gtest.h>

#include "base/mapped_file.h"
#include "fs_fixture.h"

namespace tembic {
namespace {

// The marker text keeps an unreadable file from passing as an empty one, which matters where empty
// files are expected.
std::string file_bytes(const std::string& path) {
  auto r = read_file_no_follow(path, 1ull << 30);
  return r ? *r : std::string("<unreadable>");
}

// Appends the value's bytes in host order, which is little-endian on the usual targets. The width
// comes from T, so calls with plain literals name the type.
template <class T>
void le(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Field values mostly differ within a row so that swapped fields show up, and the two argument
// rows cover absent and present texts.
PendingRows sample() {
  PendingRows p;
  RefRow call;
  call.owner = 1;
  call.pos1 = 10;
  call.pos2 = 20;
  call.second_text_id = 3;
  call.fourth_text_id = 4;
  call.first_text_id = 5;
  call.path_id = 6;
  call.name_id = 7;
  call.tag = 9;
  call.kind = 2;
  call.flag = 1;
  p.refs.push_back(call);
  RefRow plain = call;
  plain.kind = 0;
  p.refs.push_back(plain);
  p.args.push_back({std::nullopt, std::nullopt, 2, 1, 2, 3, 1, 0});
  p.args.push_back({std::string("x + 1"), std::string("k"), 0, 4, 5, 6, 0, 1});
  p.params.push_back({{"self", "a"}, 1});
  p.rets.push_back({"int", "str"});
  SigRow sig;
  for (int i = 0; i < 64; ++i) sig.signature[i] = static_cast<uint8_t>(i);
  sig.node = 2;
  sig.value = 0xAABBCCDD;
  p.sigs.push_back(sig);
  p.reqs.push_back({"GET", "/api", 1, 7, 8});
  return p;
}

TEST(PendingRows, InMemorySinkMovesNodeIds) {
  PendingRows into;
  append_pending_rows(into, sample(), 0);
  EXPECT_EQ(into, sample());
  append_pending_rows(into, sample(), 100);
  // Index 2 is the first reference of the second batch: owner 1 plus base 100. Return rows carry
  // no node id and stay as they were.
  EXPECT_EQ(into.refs[2].owner, 101u);
  EXPECT_EQ(into.args[2].owner, 102u);
  EXPECT_EQ(into.params[1].node, 101u);
  EXPECT_EQ(into.sigs[1].node, 102u);
  EXPECT_EQ(into.reqs[1].node, 101u);
  EXPECT_EQ(into.rets[1], sample().rets[0]);
}

TEST(PendingRows, SpillRecordLayouts) {
  TempTree t;
  auto set = SpillSet::create(t.path(".refs.spill"));
  ASSERT_TRUE(set.ok()) << set.error().message;
  ASSERT_TRUE(write_pending_rows(*set, sample(), 1000).ok());
  for (auto& w : set->writers) ASSERT_TRUE(w.close().ok());

  std::string refs;
  // Each record takes 8 + 5 * 4 + 1 + 1 + 4 + 4 + 1 + 2 = 41 bytes, hence 82 for two. The field
  // order differs from the order in which sample() sets them.
  for (uint8_t kind : {uint8_t{2}, uint8_t{0}}) {
    le<uint64_t>(refs, 1001);
    for (uint32_t v : {7u, 6u, 3u, 10u, 20u}) le(refs, v);
    le<uint8_t>(refs, kind);
    le<uint8_t>(refs, 1);
    le<uint32_t>(refs, 5);
    le<uint32_t>(refs, 4);
    le<uint8_t>(refs, 9);
    le<uint16_t>(refs, 0xFFFF);  // arguments not known
  }
  EXPECT_EQ(refs.size(), 82u);
  EXPECT_EQ(file_bytes(t.path(".refs.spill")), refs);
  ASSERT_EQ(set->refs().side_list().size(), 1u);  // the kind-2 reference, rebased
  EXPECT_EQ(set->refs().side_list()[0].owner, 1001u);
  EXPECT_EQ(set->refs().records(), 2u);

  std::string args;
  le<uint64_t>(args, 1002);
  le<uint32_t>(args, 1);
  le<uint32_t>(args, 2);
  le<uint16_t>(args, 3);
  le<uint8_t>(args, 1);
  le<uint8_t>(args, 0);
  le<uint16_t>(args, 0);  // no expression
  le<uint8_t>(args, 0);   // no keyword
  le<uint64_t>(args, 1000);
  le<uint32_t>(args, 4);
  le<uint32_t>(args, 5);
  le<uint16_t>(args, 6);
  le<uint8_t>(args, 0);
  le<uint8_t>(args, 1);
  le<uint16_t>(args, 5);
  args += "x + 1";
  le<uint8_t>(args, 1);
  args += "k";
  EXPECT_EQ(file_bytes(t.path(".refs.args")), args);

  std::string params;
  le<uint64_t>(params, 1001);
  le<uint16_t>(params, 2);
  // The literal is split because \x01a would be read as the single byte 0x1A. Its 7 bytes are two
  // length-prefixed names.
  params += std::string("\x04self\x01" "a", 7);
  EXPECT_EQ(file_bytes(t.path(".refs.params")), params);
  EXPECT_EQ(file_bytes(t.path(".refs.rets")), std::string("\x03int\x03str"));
  std::string sigs;
  le<uint64_t>(sigs, 1002);
  le<uint32_t>(sigs, 0xAABBCCDD);
  for (int i = 0; i < 64; ++i) sigs += static_cast<char>(i);
  EXPECT_EQ(file_bytes(t.path(".refs.sigs")), sigs);
  std::string reqs;
  le<uint64_t>(reqs, 1001);
  le<uint32_t>(reqs, 7);
  le<uint32_t>(reqs, 8);
  reqs += "\x03GET";
  le<uint16_t>(reqs, 4);
  reqs += "/api";
  EXPECT_EQ(file_bytes(t.path(".refs.reqs")), reqs);
}

TEST(PendingRows, NothingWrittenLeavesSixEmptyFiles) {
  TempTree t;
  auto set = SpillSet::create(t.path(".refs.spill"));
  ASSERT_TRUE(set.ok());
  ASSERT_TRUE(write_pending_rows(*set, PendingRows{}, 0).ok());
  for (auto& w : set->writers) ASSERT_TRUE(w.close().ok());
  for (const char* name : {".refs.spill", ".refs.args", ".refs.params", ".refs.rets", ".refs.sigs", ".refs.reqs"}) {
    EXPECT_EQ(file_bytes(t.path(name)), "") << name;
  }
  // The last extension of the file name is replaced. Dots in directories and a leading dot do not
  // count as one, so in those cases the new part is appended.
  EXPECT_EQ(spill_companion_path("/g/.refs.spill", "args"), "/g/.refs.args");
  EXPECT_EQ(spill_companion_path("/g.d/spill", "sigs"), "/g.d/spill.sigs");
  EXPECT_EQ(spill_companion_path("/g/.spill", "sigs"), "/g/.spill.sigs");
}

TEST(PendingRows, LongTextsAreCutAtACharacterBoundary) {
  TempTree t;
  auto set = SpillSet::create(t.path(".refs.spill"));
  ASSERT_TRUE(set.ok());
  std::string two_byte_chars;
  for (int i = 0; i < 200; ++i) two_byte_chars += "\xC3\xA9";  // 400 bytes
  PendingRows p;
  p.rets.push_back({two_byte_chars, "b"});
  p.params.push_back({std::vector<std::string>(70000, "n"), 0});
  ASSERT_TRUE(write_pending_rows(*set, std::move(p), 0).ok());
  for (auto& w : set->writers) ASSERT_TRUE(w.close().ok());
  std::string rets = file_bytes(t.path(".refs.rets"));
  // A one-byte length allows 255 bytes, but that would split a two-byte character, so the text
  // ends at 254.
  ASSERT_EQ(rets.size(), 1u + 254u + 2u);
  EXPECT_EQ(static_cast<uint8_t>(rets[0]), 254u);
  EXPECT_EQ(rets.substr(1, 254), two_byte_chars.substr(0, 254));
  EXPECT_EQ(rets.substr(255), "\x01" "b");
  std::string params = file_bytes(t.path(".refs.params"));
  // The two-byte count caps the 70000 names at 65535, each stored as a length byte and one letter.
  EXPECT_EQ(params.size(), 8u + 2u + 65535u * 2u);
}

TEST(PendingRows, WriteErrorIsReturned) {
  SpillSet set;
  for (int i = 0; i < 6; ++i) {
    // On Linux /dev/full opens normally and fails on writing. The rows come to 41,000 bytes, and
    // the error must surface without any close.
    auto w = SpillWriter::create("/dev/full");
    ASSERT_TRUE(w.ok());
    set.writers.push_back(std::move(*w));
  }
  PendingRows many;
  for (int i = 0; i < 1000; ++i) many.refs.push_back(RefRow{});
  auto st = write_pending_rows(set, std::move(many), 0);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("/dev/full"), std::string::npos);
}

}  // namespace
}  // namespace tembic
