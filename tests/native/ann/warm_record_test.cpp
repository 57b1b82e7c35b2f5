// The warm record's text: the layout it is written in, every damaged form
// the parser refuses (each with a check line that matches, so that the
// damage itself is what is refused), and the temporary-name rule that the
// parser and the settle step share; the digest of a file, which a large one
// takes part by part.
#include "ann/warm_record.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/hex_text.h"
#include "base/xxh3.h"
#include "fs_fixture.h"

namespace tembic {
namespace {

// First line of an accepted text. One refused case puts a 2 in place of the 1 and still carries a
// matching check line, so the refusal comes from the number itself.
constexpr std::string_view kHead = "tembic warm set 1\n";
// Sixteen lower-case digits, the leading zero included. It is the text of the stamp
// 0x0123456789abcdef that the layout test puts in its record.
const std::string kStampLine = "stamp 0123456789abcdef\n";
// Thirty-two hex digits, the width of a 128-bit digest. The parentheses matter: with braces the
// string would hold two characters, the one with code 32 and an 'a'.
const std::string kDigest(32, 'a');

// `body` closed by the check line that covers it.
std::string checked(const std::string& body) { return body + "check " + hex64(xxh3_64(body)) + "\n"; }

TEST(WarmRecordText, IsWrittenInItsLayoutAndReadBack) {
  WarmRecord record;
  record.stamp = 0x0123456789abcdefULL;
  // The digest holds 1 in its high half and 2 in its low half, so halves written in the wrong
  // order would show. It must come out as 0000000000000001 followed by 0000000000000002.
  record.files.push_back({"postings.bin", 5, (static_cast<unsigned __int128>(1) << 64) | 2, {}});
  // A size and a digest of zero are still written, the digest at its full 32 digits. The temporary
  // name becomes a fifth field; where it is empty, as in the entry above, the line ends right
  // after the digest with no trailing space.
  record.files.push_back({"ann.bin", 0, 0, "ann.bin.tmp.77.3"});
  const std::string body = std::string(kHead) + kStampLine +
                           "file postings.bin 5 00000000000000010000000000000002\n"
                           "file ann.bin 0 00000000000000000000000000000000 ann.bin.tmp.77.3\n";
  const std::string text = warm_record_text(record);
  EXPECT_EQ(text, checked(body));
  EXPECT_EQ(parse_warm_record(text), record);

  // A record without files is valid too: the head, a stamp of sixteen zeros and the check line,
  // with nothing between the last two.
  WarmRecord empty;
  EXPECT_EQ(warm_record_text(empty), checked(std::string(kHead) + "stamp 0000000000000000\n"));
  EXPECT_EQ(parse_warm_record(warm_record_text(empty)), empty);
}

TEST(WarmRecordText, EveryDamagedFormIsRefused) {
  const std::string head(kHead);
  const std::string file = "file ann.calib 12 " + kDigest;
  const std::string good = checked(head + kStampLine + file + "\n");
  // The cases below are mostly small changes to this text. If it were refused itself, they would
  // pass without showing anything, so the test stops here in that case.
  ASSERT_TRUE(parse_warm_record(good));
  std::string flipped_check = good;
  // The last character is the line feed, so size() - 2 is the last digit of the check value. A '0'
  // becomes '1' and anything else becomes '0': the digit differs from the right one and is still a
  // hex digit.
  flipped_check[flipped_check.size() - 2] = flipped_check[flipped_check.size() - 2] == '0' ? '1' : '0';
  // This is the right check value for the head and the stamp line, so the case that uses it
  // differs from a valid text in letter case alone. That needs at least one letter among its
  // digits; a value of decimal digits would pass through the loop unchanged and the text would be
  // valid.
  std::string upper_check = hex64(xxh3_64(head + kStampLine));
  for (char& c : upper_check) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* what;
    std::string text;
  };
  // Worked values: 18446744073709551616 is 2^64, one more than a uint64_t can hold, and
  // kDigest.substr(1) leaves 31 digits. A file line has at most five fields, so the x after a
  // temporary name makes six. The name ann.model.json.tmp counts as temporary in the test below,
  // yet a file line that carries it is refused.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"another version", checked("tembic warm set 2\n" + kStampLine)},
      {"no final line feed", good.substr(0, good.size() - 1)},
      {"check value off", flipped_check},
      {"no check line", head + kStampLine + file + "\n"},
      {"check in upper case", head + kStampLine + "check " + upper_check + "\n"},
      {"no stamp line", checked(head)},
      {"a file before the stamp", checked(head + file + "\n" + kStampLine)},
      {"stamp of 15 digits", checked(head + "stamp 0123456789abcde\n")},
      {"stamp in upper case", checked(head + "stamp 0123456789ABCDEF\n")},
      {"a second stamp", checked(head + kStampLine + kStampLine)},
      {"not a warm file's name", checked(head + kStampLine + "file graph.bin 12 " + kDigest + "\n")},
      {"a name twice", checked(head + kStampLine + file + "\n" + file + "\n")},
      {"size with a leading zero", checked(head + kStampLine + "file ann.calib 012 " + kDigest + "\n")},
      {"size past 64 bits", checked(head + kStampLine + "file ann.calib 18446744073709551616 " + kDigest + "\n")},
      {"size negative", checked(head + kStampLine + "file ann.calib -1 " + kDigest + "\n")},
      {"digest of 31 digits", checked(head + kStampLine + "file ann.calib 12 " + kDigest.substr(1) + "\n")},
      {"two spaces", checked(head + kStampLine + "file ann.calib  12 " + kDigest + "\n")},
      {"a trailing space", checked(head + kStampLine + file + " \n")},
      {"six fields", checked(head + kStampLine + file + " ann.calib.tmp.1.2 x\n")},
      {"temporary name of another file", checked(head + kStampLine + file + " ann.bin.tmp.1.2\n")},
      {"temporary name of one number", checked(head + kStampLine + file + " ann.calib.tmp.1\n")},
      {"the tier record's fixed temporary name",
       checked(head + kStampLine + "file ann.model.json 12 " + kDigest + " ann.model.json.tmp\n")},
      {"an unknown line", checked(head + kStampLine + "note warmed by hand\n")},
  };
  for (const Case& c : cases) EXPECT_FALSE(parse_warm_record(c.text)) << c.what;
}

TEST(WarmTemporaryName, OnlyTheNamesItsWritersUse) {
  struct Case {
    const char* name;
    bool temporary;
  };
  // The accepted shape is a known name, then .tmp. and two runs of digits parted by one dot; 0.0
  // will do. The whole name has to match, so an x in front or a third number is refused. Here
  // ann.model.json.tmp is the one accepted name without numbers, and the same ending after ann.bin
  // or ann.stamp is refused.
  const std::vector<Case> cases = {
      {"postings.bin.tmp.1.2", true},
      {"ann.dense.tmp.12.345", true},
      {"ann.dense.json.tmp.0.0", true},
      {"warm.set.tmp.3.4", true},
      {"ann.model.json.tmp", true},
      {"ann.bin", false},
      {"warm.set", false},
      {"ann.bin.tmp", false},
      {"ann.bin.tmp.1", false},
      {"ann.bin.tmp.1.", false},
      {"ann.bin.tmp..2", false},
      {"ann.bin.tmp.a.2", false},
      {"ann.bin.tmp.1.2.3", false},
      {"ann.bin.tmp.-1.2", false},
      {"ann.stamp.tmp", false},
      {"ann.model.bin.tmp.1.2", false},
      {"encoder.dir.tmp", false},
      {"notes.tmp.1.2", false},
      {"xann.bin.tmp.1.2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_warm_temporary_name(c.name), c.temporary) << c.name;
}

// A file's digest is that of its bytes whatever its length, around the
// boundaries of the parts a large file is hashed in.
TEST(WarmFileDigest, IsTheDigestOfTheBytesAtEveryLength) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  const TempTree tree;
  // A fixed seed gives the same bytes on every run. The state carries on from one size to the
  // next, so the files do not merely extend one another.
  uint64_t x = 0x9e3779b97f4a7c15ull;
  // An empty file must have a digest as well. The other sizes lie one byte under, on and one byte
  // over 8 MiB, and 4097 bytes past 16 MiB, so the last one ends off any round boundary.
  for (const uint64_t size : {uint64_t{0}, uint64_t{1}, 8 * kMiB - 1, 8 * kMiB, 8 * kMiB + 1, 16 * kMiB + 4097}) {
    std::string bytes(size, '\0');
    // The top byte of the state is taken because the low byte of such a generator repeats after
    // 256 steps. Stretches of 8 MiB would then be equal, and hashing them in the wrong order would
    // go unseen.
    for (char& c : bytes) x = x * 6364136223846793005ull + 1442695040888963407ull, c = static_cast<char>(x >> 56);
    tree.write("ann.bin", bytes);
    const std::optional<unsigned __int128> digest = warm_file_digest(tree / "ann.bin", size);
    ASSERT_TRUE(digest) << size;
    // The expected value comes from hashing the same bytes in memory in one call, which makes this
    // a comparison of two routes rather than with stored constants.
    EXPECT_TRUE(*digest == warm_bytes_digest(bytes)) << size;
  }
}

}  // namespace
}  // namespace tembic
