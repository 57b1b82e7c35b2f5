/*
 * Checks the decoders that turn spill bytes back into records, and the steps that sort or condense
 * those records afterwards. The bytes come from the pipeline's own writer through write_spills, or
 * are built by hand where a test needs exact or malformed content. A side spill is decoded
 * together with the record count its writer reported, and a disagreement between the two fails the
 * whole decode with a message naming the spill. Reference records carry no such count here, and
 * are instead checked for zero ids and out-of-range codes.
 */
#include "resolve/spill_records.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/byte_io.h"
#include "base/safe_fs.h"
#include "fs_fixture.h"
#include "ingest/pipeline/pending_rows.h"

namespace tembic {
namespace {

// Yields an empty vector when the file cannot be opened, so a lost spill shows up later as a
// decode or count failure.
std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes the side spills with the pipeline's own writer and returns their bytes.
struct WrittenSpills {
  // Entry i comes from writer i + 1, because writer 0 is skipped; counts uses the same index.
  std::vector<std::vector<uint8_t>> bytes;  // args, params, rets, sigs, reqs
  std::vector<uint64_t> counts;
};

// Everything is read into memory before the TempTree goes out of scope, so the result does not
// depend on the directory.
WrittenSpills write_spills(PendingRows rows) {
  WrittenSpills w;
  TempTree tree;
  auto set = SpillSet::create(tree.path(".refs.spill"));
  EXPECT_TRUE(set);
  // The last argument is a base added to the node numbers in the rows: caller 5 comes back as 1005
  // and signature node 9 as 1009. Spans, positions and kinds are stored unchanged.
  EXPECT_TRUE(write_pending_rows(*set, std::move(rows), 1000));
  // Closing comes before reading, since bytes still buffered in a writer would be absent from the
  // file.
  for (auto& writer : set->writers) EXPECT_TRUE(writer.close());
  for (size_t i = 1; i < 6; ++i) {
    w.bytes.push_back(file_bytes(set->writers[i].path()));
    w.counts.push_back(set->writers[i].records());
  }
  return w;
}

TEST(SpillRecords, SideSpillsRoundTripFromThePipelineWriter) {
  PendingRows rows;
  // Each of the two rows has one optional text and lacks the other, so a decoder that swapped
  // expression and keyword, or turned an absent text into an empty one, would be caught.
  rows.args.push_back({std::string("x + 1"), std::nullopt, 5, 10, 20, 0, 3, 1});
  rows.args.push_back({std::nullopt, std::string("key"), 6, 11, 21, 2, 1, 0});
  rows.params.push_back({{"self", "a", "b"}, 7});
  // A record with no names still counts as a record and must not be dropped.
  rows.params.push_back({{}, 8});
  rows.rets.push_back({"make", "Widget"});
  SigRow sig;
  sig.node = 9;
  sig.value = 33;
  // The values run from 0 to 189 without wrapping, so all 64 bytes differ and a shifted or
  // reordered signature cannot compare equal.
  for (size_t i = 0; i < 64; ++i) sig.signature[i] = static_cast<uint8_t>(i * 3);
  rows.sigs.push_back(sig);
  rows.reqs.push_back({"GET", "/users/{id}", 4, 1, 2});
  auto w = write_spills(rows);

  auto args = decode_arg_spill(w.bytes[0], w.counts[0]);
  ASSERT_TRUE(args) << args.error().message;
  ASSERT_EQ(args->size(), 2u);
  EXPECT_EQ((*args)[0].expression, "x + 1");
  EXPECT_FALSE((*args)[0].keyword);
  EXPECT_EQ((*args)[0].caller, 1005u);
  EXPECT_EQ((*args)[0].span_start, 10u);
  EXPECT_EQ((*args)[0].kind, 3);
  EXPECT_TRUE((*args)[0].receiver);
  EXPECT_FALSE((*args)[1].expression);
  EXPECT_EQ((*args)[1].keyword, "key");
  EXPECT_EQ((*args)[1].position, 2);

  auto params = decode_param_spill(w.bytes[1], w.counts[1]);
  ASSERT_TRUE(params);
  ASSERT_EQ(params->size(), 2u);
  EXPECT_EQ((*params)[0].node, 1007u);
  EXPECT_EQ((*params)[0].names, (std::vector<std::string>{"self", "a", "b"}));
  EXPECT_TRUE((*params)[1].names.empty());

  auto rets = decode_ret_spill(w.bytes[2], w.counts[2]);
  ASSERT_TRUE(rets);
  ASSERT_EQ(rets->size(), 1u);
  EXPECT_EQ((*rets)[0].type, "Widget");

  auto sigs = decode_sig_spill(w.bytes[3], w.counts[3]);
  ASSERT_TRUE(sigs);
  ASSERT_EQ(sigs->size(), 1u);
  EXPECT_EQ((*sigs)[0].node, 1009u);
  EXPECT_EQ((*sigs)[0].value, 33u);
  EXPECT_EQ((*sigs)[0].signature, sig.signature);

  auto reqs = decode_request_spill(w.bytes[4], w.counts[4]);
  ASSERT_TRUE(reqs);
  EXPECT_EQ(*reqs, (std::vector<RequestRecord>{{"GET", "/users/{id}", 1004, 1, 2}}));
}

TEST(SpillRecords, TruncatedTornAndNonUtf8Spills) {
  PendingRows rows;
  rows.args.push_back({std::string("e"), std::string("k"), 1, 0, 0, 0, 0, 0});
  rows.params.push_back({{"p"}, 1});
  rows.rets.push_back({"n", "t"});
  rows.reqs.push_back({"POST", "/x", 1, 0, 0});
  auto w = write_spills(rows);
  using Decode = std::function<Status<>(std::span<const uint8_t>, uint64_t)>;
  // The decoders return different record types; dropping the value and keeping only the error lets
  // one table drive them all.
  auto st = [](auto r) { return r ? Status<>(Unit{}) : Status<>(fail(r.error())); };
  struct Case {
    size_t spill;
    const char* name;
    Decode decode;
    const char* truncated;
  };
  // Spill 3, the signatures, is left out: its length is checked against the count as a whole, with
  // a different message, in the next test.
  const Case cases[] = {
      {0, "arg", [&](auto b, auto c) { return st(decode_arg_spill(b, c)); }, "arg spill truncated"},
      {1, "param", [&](auto b, auto c) { return st(decode_param_spill(b, c)); }, "param spill truncated"},
      {2, "ret", [&](auto b, auto c) { return st(decode_ret_spill(b, c)); }, "ret spill truncated"},
      {4, "request", [&](auto b, auto c) { return st(decode_request_spill(b, c)); }, "request spill truncated"},
  };
  for (const Case& c : cases) {
    const auto& bytes = w.bytes[c.spill];
    // The intact bytes must decode first, otherwise the failures below would prove nothing about
    // the damage.
    ASSERT_TRUE(c.decode(bytes, 1)) << c.name;
    // A record cut in the middle.
    auto cut = c.decode(std::span<const uint8_t>(bytes).first(bytes.size() - 1), 1);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, c.truncated);
    // More and fewer complete records than the count.
    std::vector<uint8_t> twice = bytes;
    // Both copies are well formed, so only the comparison with the expected count can reject them.
    twice.insert(twice.end(), bytes.begin(), bytes.end());
    auto more = c.decode(twice, 1);
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().message,
              std::string(c.name) + " spill holds 2 records, absorber wrote 1 \xE2\x80\x94 torn scratch");
    // Empty input is not reported as truncated: no record was cut, so the count check gives the
    // error.
    auto fewer = c.decode({}, 3);
    ASSERT_FALSE(fewer);
    EXPECT_EQ(fewer.error().message,
              std::string(c.name) + " spill holds 0 records, absorber wrote 3 \xE2\x80\x94 torn scratch");
  }
  // Texts that are not UTF-8, one per field.
  auto bad = [](std::vector<uint8_t> b, size_t at) {
    // The byte 0xFF cannot occur in valid UTF-8, and overwriting one byte in place leaves lengths
    // and record boundaries intact.
    b[at] = 0xFF;
    return b;
  };
  const auto& a = w.bytes[0];  // 22 header bytes, "e", K, "k"
  EXPECT_EQ(decode_arg_spill(bad(a, 22), 1).error().message, "arg spill: non-utf8 expression");
  EXPECT_EQ(decode_arg_spill(bad(a, 24), 1).error().message, "arg spill: non-utf8 keyword");
  EXPECT_EQ(decode_param_spill(bad(w.bytes[1], 11), 1).error().message, "param spill: non-utf8 name");
  EXPECT_EQ(decode_ret_spill(bad(w.bytes[2], 1), 1).error().message, "ret spill: non-utf8 name");
  EXPECT_EQ(decode_ret_spill(bad(w.bytes[2], 3), 1).error().message, "ret spill: non-utf8 type");
  // The method "POST" fills bytes 17 to 20, two more bytes follow, and the path begins at 23, the
  // offset used in the next check.
  EXPECT_EQ(decode_request_spill(bad(w.bytes[4], 17), 1).error().message, "request spill: non-utf8 method");
  EXPECT_EQ(decode_request_spill(bad(w.bytes[4], 23), 1).error().message, "request spill: non-utf8 path");
}

TEST(SpillRecords, SignatureSpillLengthAndFileHandling) {
  TempTree tree;
  const std::string path = tree.path(".refs.sigs");
  // A record takes 76 bytes: 8 for the node, 4 for the value and 64 for the signature. One byte
  // less must be refused.
  tree.write(".refs.sigs", std::string(75, 'x'));
  auto torn = read_sig_spill(path, 1);
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error().message, "sig spill holds 75 bytes for 1 records of 76 \xE2\x80\x94 torn scratch");
  EXPECT_EQ(entry_type(path), EntryType::Missing);  // read, then removed

  tree.write(".refs.sigs", std::string(152, '\0'));
  auto two = read_sig_spill(path, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  // The successful read above also removed the file, so the same path can no longer be opened.
  auto missing = read_sig_spill(path, 2);
  EXPECT_FALSE(missing);  // the open error, passed on
  discard_spill_file(path);  // a missing file is fine
}

TEST(SpillRecords, ReferenceRecordsDecodeFieldByField) {
  // The lambda below captures this writer by reference, so swapping in a fresh one further down
  // redirects it to an empty buffer.
  ByteWriter w;
  auto record = [&](uint32_t name, uint32_t path, uint8_t kind, uint8_t mode, uint16_t arguments) {
    w.u64(77);
    w.u32(name);
    w.u32(path);
    w.u32(3);  // qualifier
    w.u32(10);
    w.u32(20);
    w.u8(kind);
    w.u8(mode);
    w.u32(4);  // alias
    w.u32(5);  // receiver
    w.u8(1);
    w.u16(arguments);
  };
  // Kind 7 and mode 9 are not known codes; the decoder falls back to kRefReference and mode 0
  // rather than failing. The second record has known codes, which pass through.
  record(1, 2, 7, 9, 3);
  // An argument count of 0xFFFF is a marker and decodes to kArgumentsUnknown, not to 65535
  // arguments.
  record(1, 2, 2, 3, 0xFFFF);
  auto bytes = w.take();
  bytes.push_back(0);  // a trailing remainder is ignored
  auto items = decode_reference_records(bytes);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  const ReferenceItem& r = (*items)[0];
  EXPECT_EQ(r.source, 77u);
  EXPECT_EQ(r.qualifier_id, 3u);
  EXPECT_EQ(r.span_start, 10u);
  EXPECT_EQ(r.span_end, 20u);
  EXPECT_EQ(r.kind, kRefReference);
  EXPECT_EQ(r.mode, 0);
  EXPECT_EQ(r.alias_id, 4u);
  EXPECT_EQ(r.receiver_id, 5u);
  EXPECT_EQ(r.arguments, 3u);
  EXPECT_EQ((*items)[1].arguments, kArgumentsUnknown);
  EXPECT_EQ(r.receiver_origin, 1);
  EXPECT_EQ((*items)[1].kind, kRefImport);
  EXPECT_EQ((*items)[1].mode, 3);

  ByteWriter zero;
  std::swap(w, zero);
  record(0, 2, 0, 0, 0);
  EXPECT_EQ(decode_reference_records(w.buffer()).error().message, "spill wrote a valid name id");
  ByteWriter zero_path;
  // Without a second fresh writer the record with name id 0 would still come first and its error
  // would hide the path error.
  std::swap(w, zero_path);
  record(1, 0, 0, 0, 0);
  EXPECT_EQ(decode_reference_records(w.buffer()).error().message, "spill wrote a valid path id");
}

TEST(SpillRecords, ReturnTypeMapAndSorts) {
  ShardedInterner in;
  std::vector<ReturnRecord> rets{{"make", "A"}, {"make", "B"}, {"make", "A"}, {"get", "C"}, {"get", "C"}};
  ReturnTypeMap map;
  ASSERT_TRUE(build_return_type_map(in, rets, map));
  // "make" was seen with both A and B, so its entry becomes 0, and the later repeat of A does not
  // restore it. "get" repeats the same type and keeps it.
  EXPECT_EQ(map.at(in.intern_find("make")), 0u);
  EXPECT_EQ(map.at(in.intern_find("get")), in.intern_find("C"));

  // Long lists sort in parallel runs, stably, as one stable sort would.
  std::vector<ArgumentRecord> args;
  // The sort key depends only on i modulo 195 (13 callers, 5 starts, 3 positions), so about 46
  // records share each key. The expression holds the original index, which reveals any change of
  // order among equals.
  for (uint32_t i = 0; i < 9001; ++i) {
    ArgumentRecord a;
    a.caller = (i * 7919) % 13;
    a.span_start = (i * 31) % 5;
    a.span_end = 1;
    a.position = static_cast<uint16_t>(i % 3);
    a.expression = std::to_string(i);
    args.push_back(a);
  }
  auto want = args;
  std::stable_sort(want.begin(), want.end(), [](const ArgumentRecord& a, const ArgumentRecord& b) {
    return std::tie(a.caller, a.span_start, a.span_end, a.position) <
           std::tie(b.caller, b.span_start, b.span_end, b.position);
  });
  sort_argument_records(args);
  for (size_t i = 0; i < args.size(); ++i) ASSERT_EQ(args[i].expression, want[i].expression) << i;

  std::vector<ParameterRecord> params{{3, {"a"}}, {1, {"b"}}, {3, {"c"}}};
  // Node 1 moves to the front, while the two records of node 3 keep their input order, "a" before
  // "c".
  sort_parameter_records(params);
  EXPECT_EQ(params[0].names[0], "b");
  EXPECT_EQ(params[1].names[0], "a");
  EXPECT_EQ(params[2].names[0], "c");
}

}  // namespace
}  // namespace tembic
