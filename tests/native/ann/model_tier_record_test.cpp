// The model tier record: which keys refuse a record and which fall back to
// their defaults, the written line byte for byte, and records damaged or
// hostile in every way a cloned repository could ship them.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ann/model_tier_record.h"
#include "ann_fixtures.h"
#include "base/mapped_file.h"
#include "base/utf8.h"

namespace tembic {
namespace {

// Feeds JSON texts to parse_ann_model_json and compares each result, an optional record, with one
// built from lexical_tier_record() plus a small edit. The later tests go the other way:
// ann_model_json_line or a fixture file is written from a record and read back. The writing side
// takes the bm25 answer from a separate verdict, so the tests set it apart from the record's own
// field. File tests work in a temporary tree, where read_ann_model_json is given a directory and
// not a file. The text below holds the five required keys without braces, so that cases can add to
// it.
constexpr const char* kIdentity = R"("model_id":"lexical-hash","dim":256,"normalization":"l2","version":2,"learned":false)";

// Whatever is added must begin with a comma, or be empty, because the closing brace follows it
// directly.
std::string with(const std::string& more) { return "{" + std::string(kIdentity) + more + "}"; }

// The high half is widened before the shift, since shifting a 64-bit value by 64 is undefined.
constexpr unsigned __int128 u128(uint64_t hi, uint64_t lo) { return static_cast<unsigned __int128>(hi) << 64 | lo; }

struct RecordCase {
  const char* name;
  std::string text;
  // The record read, or none when refused.
  std::function<std::optional<ModelTierRecord>()> expect;
};

// The starting point of each accepted case. Its fields must agree with kIdentity, or the case that
// gives the identity alone would fail.
ModelTierRecord base() { return lexical_tier_record(); }

// An empty optional stands for a refusal, so refused and accepted cases go through the same
// comparison.
std::function<std::optional<ModelTierRecord>()> refused() {
  return [] { return std::optional<ModelTierRecord>(); };
}
// The edit is captured by value because the returned function outlives this call. Each run edits a
// fresh base record, so cases can't affect one another.
std::function<std::optional<ModelTierRecord>()> base_with(std::function<void(ModelTierRecord&)> edit) {
  return [edit] {
    ModelTierRecord r = base();
    edit(r);
    return std::optional<ModelTierRecord>(r);
  };
}
// The edit that changes nothing, for texts whose extra keys must leave the defaults in place.
void same(ModelTierRecord&) {}

// 32 hex digits, the first 16 being the high half of the value below.
const std::string kHash = "0123456789abcdef0fedcba987654321";
const unsigned __int128 kHashValue = u128(0x0123456789abcdefULL, 0x0fedcba987654321ULL);

TEST(ModelTierRecord, ReaderCases) {
  // Rows that spell out model_id "m" are refusals, so the name is never compared; accepted rows
  // need "lexical-hash" to equal the base record. Integers differ in width: dim takes 2^64 - 1 and
  // refuses 2^64, while version 4294967298 is 2^32 + 2 and keeps its low 32 bits, 2. A hash is
  // bounded by its value and not its length: 72 digits with 40 leading zeros pass, but a 1
  // followed by 32 zeros is 2^128 and is refused.
  const std::vector<RecordCase> cases = {
      {"the identity alone takes every default", with(""), base_with(same)},
      {"no model_id", R"({"dim":256,"normalization":"l2","version":2,"learned":false})", refused()},
      {"no dim", R"({"model_id":"m","normalization":"l2","version":2,"learned":false})", refused()},
      {"no normalization", R"({"model_id":"m","dim":256,"version":2,"learned":false})", refused()},
      {"no version", R"({"model_id":"m","dim":256,"normalization":"l2","learned":false})", refused()},
      {"no learned", R"({"model_id":"m","dim":256,"normalization":"l2","version":2})", refused()},
      {"model_id a number", R"({"model_id":1,"dim":256,"normalization":"l2","version":2,"learned":false})",
       refused()},
      {"normalization null", R"({"model_id":"m","dim":256,"normalization":null,"version":2,"learned":false})",
       refused()},
      {"dim 256.0", R"({"model_id":"m","dim":256.0,"normalization":"l2","version":2,"learned":false})", refused()},
      {"dim 2.56e2", R"({"model_id":"m","dim":2.56e2,"normalization":"l2","version":2,"learned":false})",
       refused()},
      {"dim -1", R"({"model_id":"m","dim":-1,"normalization":"l2","version":2,"learned":false})", refused()},
      {"dim -0", R"({"model_id":"m","dim":-0,"normalization":"l2","version":2,"learned":false})", refused()},
      {"dim as text", R"({"model_id":"m","dim":"256","normalization":"l2","version":2,"learned":false})",
       refused()},
      {"dim 2^64", R"({"model_id":"m","dim":18446744073709551616,"normalization":"l2","version":2,"learned":false})",
       refused()},
      {"dim 2^64 - 1",
       R"({"model_id":"lexical-hash","dim":18446744073709551615,"normalization":"l2","version":2,"learned":false})",
       base_with([](ModelTierRecord& r) { r.dim = UINT64_MAX; })},
      {"version 4294967298 reads as 2",
       R"({"model_id":"lexical-hash","dim":256,"normalization":"l2","version":4294967298,"learned":false})",
       base_with(same)},
      {"version 2.0", R"({"model_id":"m","dim":256,"normalization":"l2","version":2.0,"learned":false})", refused()},
      {"learned 0", R"({"model_id":"m","dim":256,"normalization":"l2","version":2,"learned":0})", refused()},
      {"learned as text", R"({"model_id":"m","dim":256,"normalization":"l2","version":2,"learned":"false"})",
       refused()},
      {"tier learned", with(R"(,"tier":"learned")"), base_with([](ModelTierRecord& r) { r.tier = "learned"; })},
      {"tier of another type is lexical", with(R"(,"tier":7)"), base_with(same)},
      {"retrofit and train_kinds of another type take defaults", with(R"(,"retrofit":1,"train_kinds":["x"])"),
       base_with(same)},
      {"descriptive texts are kept", with(R"(,"retrofit":"graph","train_kinds":"fn","note":"tuned")"),
       base_with([](ModelTierRecord& r) {
         // These two fall back to their defaults when they have another type, as the row above
         // shows, whereas a note that is a number refuses the record.
         r.retrofit = "graph";
         r.train_kinds = "fn";
         r.note = "tuned";
       })},
      {"note null", with(R"(,"note":null)"), base_with(same)},
      {"note a number", with(R"(,"note":3)"), refused()},
      {"bm25 null is no decision", with(R"(,"bm25":null)"), base_with(same)},
      {"bm25 true", with(R"(,"bm25":true)"), base_with([](ModelTierRecord& r) { r.bm25 = true; })},
      {"bm25 1", with(R"(,"bm25":1)"), refused()},
      {"bm25_gate and other keys are ignored", with(R"(,"bm25_gate":{"a":[1]},"extra":null)"), base_with(same)},
      {"weights_hash null", with(R"(,"weights_hash":null)"), base_with(same)},
      {"weights_hash of 32 digits", with(R"(,"weights_hash":")" + kHash + "\""),
       base_with([](ModelTierRecord& r) { r.weights_hash = kHashValue; })},
      {"weights_hash in upper case", with(R"(,"weights_hash":"0123456789ABCDEF0FEDCBA987654321")"),
       base_with([](ModelTierRecord& r) { r.weights_hash = kHashValue; })},
      {"weights_hash with 40 leading zeros", with(R"(,"weights_hash":")" + std::string(40, '0') + kHash + "\""),
       base_with([](ModelTierRecord& r) { r.weights_hash = kHashValue; })},
      {"weights_hash with a plus", with(R"(,"weights_hash":"+aB")"),
       base_with([](ModelTierRecord& r) { r.weights_hash = 0xab; })},
      {"weights_hash 2^128 - 1", with(R"(,"weights_hash":")" + std::string(32, 'f') + "\""),
       base_with([](ModelTierRecord& r) { r.weights_hash = ~static_cast<unsigned __int128>(0); })},
      {"weights_hash of 33 digits", with(R"(,"weights_hash":"1)" + std::string(32, '0') + "\""), refused()},
      {"weights_hash empty", with(R"(,"weights_hash":"")"), refused()},
      {"weights_hash a lone plus", with(R"(,"weights_hash":"+")"), refused()},
      {"weights_hash a lone minus", with(R"(,"weights_hash":"-")"), refused()},
      {"weights_hash negative", with(R"(,"weights_hash":"-1")"), refused()},
      {"weights_hash with 0x", with(R"(,"weights_hash":"0x1f")"), refused()},
      {"weights_hash with a blank", with(R"(,"weights_hash":"1f ")"), refused()},
      {"weights_hash a number", with(R"(,"weights_hash":12)"), refused()},
      {"white space after the object", with("") + " \n\t\r\n", base_with(same)},
      {"text after the object", with("") + " x", refused()},
      {"a second object after it", with("") + "{}", refused()},
      {"an array", "[" + with("") + "]", refused()},
      {"a string", R"("lexical-hash")", refused()},
      {"nothing", "", refused()},
      {"an unclosed object", with("").substr(0, with("").size() - 1), refused()},
      {"deeply nested note", with(R"(,"note":)" + std::string(100000, '[') + std::string(100000, ']')), refused()},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the optionals checks both whether the text was accepted and which record came out.
    // A mismatch is reported and the remaining cases still run.
    EXPECT_EQ(parse_ann_model_json(c.text), c.expect());
  }
}

TEST(ModelTierRecord, FileReaderRefusesWhatIsNotAUtf8RegularFileWithinItsBound) {
  TempTree t;
  EXPECT_FALSE(read_ann_model_json(t.root()));
  t.write("ok/ann.model.json", with(R"(,"note":"caf\u00e9")"));
  EXPECT_EQ(read_ann_model_json(t / "ok")->note, "caf\xC3\xA9");
  // Here the compiler puts the single byte E9 in the file. In UTF-8 it would need two continuation
  // bytes, and a quote follows instead.
  t.write("latin1/ann.model.json", with(",\"note\":\"caf\xE9\""));
  EXPECT_FALSE(read_ann_model_json(t / "latin1"));
  t.mkdir("linked");
  // The target is the record accepted above, so the link itself is the reason for the refusal.
  t.symlink(t / "ok/ann.model.json", "linked/ann.model.json");
  EXPECT_FALSE(read_ann_model_json(t / "linked"));
  const std::string padding(kMaxAnnModelJsonBytes, ' ');
  // White space after the object is allowed, so this file can fail by its size alone.
  t.write("big/ann.model.json", with("") + padding);
  EXPECT_FALSE(read_ann_model_json(t / "big"));
  // Dropping as many blanks as the object has bytes makes the file exactly kMaxAnnModelJsonBytes
  // long, which is still accepted.
  t.write("at_bound/ann.model.json", with("") + padding.substr(with("").size()));
  EXPECT_TRUE(read_ann_model_json(t / "at_bound"));
}

TEST(ModelTierRecord, WrittenLineHasTheKeyOrderAndStandardEscapes) {
  ModelTierRecord r = base();
  r.model_id = "m\"1\\";
  r.weights_hash = 0xab;
  r.tier = "learned";
  r.note = "line\nbreak\x01 caf\xC3\xA9";
  r.bm25 = false;  // replaced by the verdict
  EXPECT_EQ(ann_model_json_line(r, Bm25Verdict{true, "gain 0.12\t> 0.05"}),
            "{\"model_id\":\"m\\\"1\\\\\",\"dim\":256,\"normalization\":\"l2\",\"version\":2,\"learned\":false,"
            "\"tier\":\"learned\",\"weights_hash\":\"000000000000000000000000000000ab\",\"retrofit\":\"none\","
            "\"train_kinds\":\"all\",\"bm25\":true,\"bm25_gate\":\"gain 0.12\\t> 0.05\","
            "\"note\":\"line\\nbreak\\u0001 caf\xC3\xA9\"}\n");

  ModelTierRecord plain = base();
  plain.learned = true;
  plain.bm25 = true;  // no verdict: not written
  // With no verdict both bm25 keys are left out. An unset hash is written as null, but an unset
  // note has no key.
  EXPECT_EQ(ann_model_json_line(plain, std::nullopt),
            "{\"model_id\":\"lexical-hash\",\"dim\":256,\"normalization\":\"l2\",\"version\":2,\"learned\":true,"
            "\"tier\":\"lexical\",\"weights_hash\":null,\"retrofit\":\"none\",\"train_kinds\":\"all\"}\n");
}

TEST(ModelTierRecord, WrittenRecordReadsBackWithBm25Set) {
  TempTree t;
  ModelTierRecord r = base();
  r.weights_hash = kHashValue;
  r.retrofit = "graph";
  r.train_kinds = "fn,class";
  r.note = "warm \"up\"";
  write_tier_record_fixture(t.root(), r, Bm25Verdict{true, "gate"});
  // The gate text is not expected back, since the reader ignores bm25_gate.
  ModelTierRecord expect = r;
  expect.bm25 = true;
  EXPECT_EQ(read_ann_model_json(t.root()), expect);
  // No file may be left under the temporary name once the record is written.
  EXPECT_EQ(entry_type(t / "ann.model.json.tmp"), EntryType::Missing);

  // Writes over the existing file with a record whose bm25 is true, to show that a false verdict
  // wins.
  write_tier_record_fixture(t.root(), *read_ann_model_json(t.root()), Bm25Verdict{false, "gate"});
  expect.bm25 = false;
  EXPECT_EQ(read_ann_model_json(t.root()), expect);
}

TEST(ModelTierRecord, TextThatIsNotUtf8IsWrittenReplaced) {
  ModelTierRecord r = base();
  // FF occurs nowhere in UTF-8, and the verdict's C3 is a lead byte without its continuation.
  r.note = "bad\xFF";
  const std::string line = ann_model_json_line(r, Bm25Verdict{true, "\xC3"});
  EXPECT_TRUE(is_valid_utf8(line));
  const auto back = parse_ann_model_json(line);
  ASSERT_TRUE(back);
  // EF BF BD is U+FFFD, the replacement character, put in for the one bad byte.
  EXPECT_EQ(back->note, "bad\xEF\xBF\xBD");
}

TEST(ModelTierRecord, DamagedWrittenRecordsNeverCrashTheReader) {
  ModelTierRecord r = base();
  r.weights_hash = kHashValue;
  r.note = "n";
  const std::string line = ann_model_json_line(r, Bm25Verdict{true, "g"});
  // Cut anywhere before its closing brace, the object is unclosed.
  for (size_t len = 0; len < line.size(); ++len) {
    SCOPED_TRACE(len);
    // The line ends in a brace and a newline, so the longest cut loses just the newline and still
    // reads.
    EXPECT_EQ(parse_ann_model_json(line.substr(0, len)).has_value(), len >= line.size() - 1);
  }
  // The results are dropped because some flips leave a valid record: the note "n" ^ 0x20 is "N".
  // What counts is that each call returns.
  for (size_t at = 0; at < line.size(); ++at)
    for (uint8_t mask : {0x01, 0x20, 0x80, 0xFF}) {
      std::string damaged = line;
      damaged[at] = static_cast<char>(static_cast<uint8_t>(damaged[at]) ^ mask);
      (void)parse_ann_model_json(damaged);
    }
}

}  // namespace
}  // namespace tembic
