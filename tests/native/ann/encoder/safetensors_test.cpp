// The weights file reader: every header check with its exact text, the
// byte order of the names, F32 views inside the mapping, F16 widening in file
// order, the refusal of overlapping F16 tensors before any allocation, and
// headers made to exhaust a careless reader.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ann/encoder/safetensors.h"
#include "base/half_float.h"
#include "fs_fixture.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tembic {
namespace {

// Copies the host's own byte order, so the result is the little-endian length field of the format
// only on a little-endian host; there le64(3) is 03 and seven zero bytes.
std::string le64(uint64_t v) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &v, 8);
  return out;
}

// A whole file: the header padded with spaces so the data region starts at
// `residue` modulo 8, then `data`.
std::string st_file(const std::string& header, const std::string& data, size_t residue = 0) {
  // The padding counts towards the header length: "{}" with residue 0 gets six spaces, so the
  // length field holds 8 and the data starts at byte 16. `residue` must be below 8, or the loop
  // would not end.
  std::string h = header;
  while ((8 + h.size()) % 8 != residue) h += ' ';
  return le64(h.size()) + h + data;
}

std::string f32_bytes(const std::vector<float>& values) {
  std::string out(values.size() * 4, '\0');
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

std::string f16_bytes(const std::vector<uint16_t>& values) {
  std::string out(values.size() * 2, '\0');
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// `shape` is pasted in as JSON text, so a case can write [1.0], [-1] or 2^64 where a typed
// argument could not. The offsets count from the start of the data region, and nothing here checks
// them against the shape.
std::string desc(const std::string& dtype, const std::string& shape, uint64_t begin, uint64_t end) {
  return R"({"dtype":")" + dtype + R"(","shape":)" + shape + R"(,"data_offsets":[)" + std::to_string(begin) + "," +
         std::to_string(end) + "]}";
}

// Each call writes the same file name, so it replaces the file an earlier table was loaded from.
// The tests finish with one table before loading the next into the same tree.
Result<TensorTable> load_bytes(const TempTree& dir, const std::string& bytes) {
  dir.write("model.safetensors", bytes);
  return load_safetensors(dir.path("model.safetensors"));
}

// `error` selects one of three comparisons: empty means the load succeeds and `check`, if set,
// sees the table; a text ending in ": " is only the start of the message; anything else is the
// whole message.
struct LoadCase {
  const char* name;
  std::string file;
  std::string error;                                  // empty: the file loads
  std::function<void(const TensorTable&)> check = {};  // run on a loaded table
};

// Some cases break two rules at once, and the expected text then tells which check runs first.
// Shape [4294967296,4294967296] over bytes [0, 4] has a product beyond 64 bits and a wrong byte
// count, and must be reported as an overflow.
TEST(Safetensors, HeaderChecksInOrder) {
  const std::string d24(24, '\0');  // a data region of 24 bytes
  // The large numbers are those where unchecked 64-bit arithmetic wraps to a plausible result. N =
  // 2^64 - 8 makes 8 + N wrap to 0. 2^32 * 2^32 wraps to 0 elements, and 2^62 F32 values take 2^64
  // bytes, which wraps to 0 and would agree with offsets [0, 0]. A zero after a huge dimension is
  // valid: the true product is 0.
  const std::vector<LoadCase> cases = {
      {"a 7-byte file", std::string(7, '\0'), "safetensors: shorter than its header length field"},
      {"N = 0: an empty header is no JSON value", le64(0), "safetensors header parse: "},
      {"N = 2^64 - 8", le64(UINT64_MAX - 7) + "{}", "safetensors: header length outside the file"},
      {"8 + N one past the file", le64(3) + "{}", "safetensors: header length outside the file"},
      {"an array header", st_file("[]", ""), "safetensors: header is not an object"},
      {"an empty object", st_file("{}", ""), "", [](const TensorTable& t) { EXPECT_EQ(t.size(), 0u); }},
      {"white space around the value", le64(6) + "  {}  ", "",
       [](const TensorTable& t) { EXPECT_EQ(t.size(), 0u); }},
      {"only __metadata__", st_file(R"({"__metadata__":{"format":"pt"}})", ""), "",
       [](const TensorTable& t) { EXPECT_EQ(t.size(), 0u); }},
      {"__metadata__ of any value", st_file(R"({"__metadata__":7,"w":)" + desc("F32", "[1]", 0, 4) + "}", d24), "",
       [](const TensorTable& t) { EXPECT_EQ(t.size(), 1u); }},
      {"description not an object", st_file(R"({"w":[1]})", d24), "safetensors: tensor w has no dtype"},
      {"no dtype", st_file(R"({"w":{"shape":[1],"data_offsets":[0,4]}})", d24), "safetensors: tensor w has no dtype"},
      {"dtype not a string", st_file(R"({"w":{"dtype":4,"shape":[1],"data_offsets":[0,4]}})", d24),
       "safetensors: tensor w has no dtype"},
      {"BF16", st_file(R"({"w":)" + desc("BF16", "[1]", 0, 2) + "}", d24),
       "safetensors: tensor w has unsupported dtype BF16"},
      {"lower-case f32", st_file(R"({"w":)" + desc("f32", "[1]", 0, 4) + "}", d24),
       "safetensors: tensor w has unsupported dtype f32"},
      {"no shape", st_file(R"({"w":{"dtype":"F32","data_offsets":[0,4]}})", d24), "safetensors: tensor w has no shape"},
      {"shape an object", st_file(R"({"w":{"dtype":"F32","shape":{},"data_offsets":[0,4]}})", d24),
       "safetensors: tensor w has no shape"},
      {"negative dimension", st_file(R"({"w":)" + desc("F32", "[-1]", 0, 4) + "}", d24),
       "safetensors: tensor w has a bad dimension"},
      {"dimension with a fraction", st_file(R"({"w":)" + desc("F32", "[1.0]", 0, 4) + "}", d24),
       "safetensors: tensor w has a bad dimension"},
      {"dimension with an exponent", st_file(R"({"w":)" + desc("F32", "[1e0]", 0, 4) + "}", d24),
       "safetensors: tensor w has a bad dimension"},
      {"dimension 2^64", st_file(R"({"w":)" + desc("F32", "[18446744073709551616]", 0, 4) + "}", d24),
       "safetensors: tensor w has a bad dimension"},
      {"no data_offsets", st_file(R"({"w":{"dtype":"F32","shape":[1]}})", d24),
       "safetensors: tensor w has no data_offsets"},
      {"three data_offsets", st_file(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[0,4,8]}})", d24),
       "safetensors: tensor w has no data_offsets"},
      {"negative offset", st_file(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[-4,0]}})", d24),
       "safetensors: tensor w has a bad offset"},
      {"offset 2^64", st_file(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[0,18446744073709551616]}})", d24),
       "safetensors: tensor w has a bad offset"},
      {"shape [] is one value", st_file(R"({"w":)" + desc("F32", "[]", 0, 4) + "}", f32_bytes({2.5f})), "",
       [](const TensorTable& t) {
         auto v = tensor_by_name(t, "w");
         // An ASSERT inside a lambda leaves only the lambda: the lines below are not run on a
         // failed result, but the loop goes on to the next case.
         ASSERT_TRUE(v.ok()) << v.error().message;
         ASSERT_EQ(v->values.size(), 1u);
         EXPECT_EQ(v->values[0], 2.5f);
         EXPECT_TRUE(v->shape.empty());
       }},
      {"offsets [8, 4]", st_file(R"({"w":)" + desc("F32", "[0]", 8, 4) + "}", d24),
       "safetensors: tensor w spans outside the data region"},
      {"offsets [0, D + 1]", st_file(R"({"w":)" + desc("F32", "[0]", 0, 25) + "}", d24),
       "safetensors: tensor w spans outside the data region"},
      {"offsets [0, D] fit", st_file(R"({"w":)" + desc("F32", "[6]", 0, 24) + "}", d24), "",
       [](const TensorTable& t) { EXPECT_EQ(t.size(), 1u); }},
      {"offsets near 2^64", st_file(R"({"w":)" + desc("F32", "[1]", UINT64_MAX - 3, UINT64_MAX) + "}", d24),
       "safetensors: tensor w spans outside the data region"},
      {"[2, 3] over [0, 20]", st_file(R"({"w":)" + desc("F32", "[2,3]", 0, 20) + "}", d24),
       "safetensors: tensor w bytes disagree with its shape"},
      {"dimension product overflows", st_file(R"({"w":)" + desc("F32", "[4294967296,4294967296]", 0, 4) + "}", d24),
       "safetensors: tensor w shape overflows"},
      {"dimensions near 2^64", st_file(R"({"w":)" + desc("F16", "[18446744073709551615,2]", 0, 4) + "}", d24),
       "safetensors: tensor w shape overflows"},
      {"byte count overflows", st_file(R"({"w":)" + desc("F32", "[4611686018427387904]", 0, 0) + "}", d24),
       "safetensors: tensor w bytes disagree with its shape"},
      {"a zero dimension after a huge one", st_file(R"({"w":)" + desc("F32", "[18446744073709551615,0]", 4, 4) + "}",
                                                    d24),
       "", [](const TensorTable& t) { EXPECT_EQ(tensor_by_name(t, "w")->values.size(), 0u); }},
      {"F32 at 2 mod 4", st_file(R"({"w":)" + desc("F32", "[1]", 2, 6) + "}", d24),
       "safetensors: tensor w is not 4-aligned (malformed writer)"},
      {"F32 whose header length puts it at 2 mod 4", st_file(R"({"w":)" + desc("F32", "[1]", 0, 4) + "}", d24, 2),
       "safetensors: tensor w is not 4-aligned (malformed writer)"},
      {"F16 at 4 mod 8 is aligned", st_file(R"({"w":)" + desc("F16", "[1]", 0, 2) + "}", d24, 4), "",
       [](const TensorTable& t) { EXPECT_EQ(t.size(), 1u); }},
      {"F16 at an odd offset", st_file(R"({"w":)" + desc("F16", "[1]", 1, 3) + "}", d24),
       "safetensors: tensor w is not 2-aligned (malformed writer)"},
      {"of two bad tensors the first by name", st_file(R"({"b":)" + desc("BF16", "[1]", 0, 2) + R"(,"a":)" +
                                                           desc("F32", "[1]", 9, 4) + "}",
                                                       d24),
       "safetensors: tensor a spans outside the data region"},
      {"a name with bytes above 0x7F sorts after ASCII",
       st_file("{\"\xc3\xa9\":" + desc("BF16", "[1]", 0, 2) + R"(,"z":)" + desc("F32", "[1]", 9, 4) + "}", d24),
       "safetensors: tensor z spans outside the data region"},
      {"mixed dtypes", st_file(R"({"a":)" + desc("F32", "[1]", 0, 4) + R"(,"b":)" + desc("F16", "[2]", 4, 8) + "}", d24),
       "safetensors: mixed F16/F32 dtypes (the installer never writes this)"},
      {"unknown description keys ignored",
       st_file(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[0,4],"extra":[[[]]]}})", d24), "",
       [](const TensorTable& t) { EXPECT_EQ(t.size(), 1u); }},
  };
  TempTree dir;
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = load_bytes(dir, c.file);
    if (c.error.empty()) {
      ASSERT_TRUE(table.ok()) << table.error().message;
      if (c.check) c.check(*table);
    } else if (c.error.ends_with(": ")) {
      // The tail of a parse message is the JSON reader's own wording, so only the prefix is fixed,
      // and some text must follow it.
      ASSERT_FALSE(table.ok());
      EXPECT_TRUE(table.error().message.starts_with(c.error)) << table.error().message;
      EXPECT_GT(table.error().message.size(), c.error.size());
    } else {
      ASSERT_FALSE(table.ok());
      EXPECT_EQ(table.error().message, c.error);
    }
  }
}

TEST(Safetensors, OpenAndMappingFailuresNameThePath) {
  TempTree dir;
  const std::string missing = dir.path("absent.safetensors");
  auto r = load_safetensors(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "weights " + missing + ": No such file or directory");
  // On POSIX a directory can be opened for reading, so a successful open does not prove that there
  // is a file to map; the file type has to be checked as well.
  dir.mkdir("folder");
  r = load_safetensors(dir.path("folder"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "weights " + dir.path("folder") + ": not a regular file");
}

// Parses bytes in memory, without a file or a mapping. b stands before a in the JSON text, so
// entries returned in text order would fail here.
TEST(Safetensors, ParseReturnsEntriesInNameOrder) {
  const std::string file =
      st_file(R"({"b":)" + desc("F32", "[2, 1]", 8, 16) + R"(,"a":)" + desc("F32", "[2]", 0, 8) + "}",
              std::string(16, '\0'));
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(file.data()), file.size());
  auto header = parse_safetensors_header(bytes);
  ASSERT_TRUE(header.ok()) << header.error().message;
  // data_start counts from the start of the file, past the length field, the header and its
  // padding, while begin and end below stay relative to the data region.
  EXPECT_EQ(header->data_start, file.size() - 16);
  ASSERT_EQ(header->tensors.size(), 2u);
  EXPECT_EQ(header->tensors[0].name, "a");
  EXPECT_EQ(header->tensors[1].name, "b");
  EXPECT_EQ(header->tensors[1].dtype, "F32");
  EXPECT_EQ(header->tensors[1].shape, (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(header->tensors[1].begin, 8u);
  EXPECT_EQ(header->tensors[1].end, 16u);
}

// a covers bytes [0, 8) and b covers [4, 16) of four floats, so both contain the float at byte 4.
// F32 needs no conversion, so views suffice and overlap costs no memory.
TEST(Safetensors, F32ViewsPointIntoTheMapping) {
  TempTree dir;
  auto table = load_bytes(dir, st_file(R"({"a":)" + desc("F32", "[2]", 0, 8) + R"(,"b":)" + desc("F32", "[3]", 4, 16) +
                                           "}",
                                       f32_bytes({1.0f, -2.0f, 3.0f, 4.0f})));
  ASSERT_TRUE(table.ok()) << table.error().message;
  ASSERT_TRUE(table->is_mapped());
  const auto map = table->mapping();
  for (const char* name : {"a", "b"}) {
    auto v = tensor_by_name(*table, name);
    ASSERT_TRUE(v.ok());
    const auto* first = reinterpret_cast<const uint8_t*>(v->values.data());
    EXPECT_GE(first, map.data());
    // b runs up to the end of the data, which is the end of the file, so its end pointer may equal
    // the mapping's end.
    EXPECT_LE(first + v->values.size_bytes(), map.data() + map.size());
  }
  // Overlapping F32 tensors share bytes.
  EXPECT_EQ(tensor_by_name(*table, "b")->values[0], -2.0f);
  // Compares addresses and not just values: b begins 4 bytes, one float, after a, which would not
  // hold if either tensor had been copied.
  EXPECT_EQ(tensor_by_name(*table, "b")->values.data(), tensor_by_name(*table, "a")->values.data() + 1);
}

TEST(Safetensors, LookupsOfAnEmptyTableFail) {
  TempTree dir;
  auto table = load_bytes(dir, st_file("{}", ""));
  ASSERT_TRUE(table.ok());
  for (const char* name : {"", "w", "embeddings.word_embeddings.weight"}) {
    auto t = tensor_by_name(*table, name);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message, std::string("safetensors: no tensor named ") + name);
    auto v = vector_by_name(*table, name, 4);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message, std::string("safetensors: no tensor named ") + name);
  }
}

// The right number of values is not enough; the shape must be the single dimension asked for. m
// holds 2 * 4 = 8 values and s holds 1, yet asking for 8 and for 1 fails.
TEST(Safetensors, VectorByNameWantsExactlyOneDimension) {
  TempTree dir;
  // 768 F32 values take 3072 bytes. The other two tensors start at byte 0 as well, which F32 files
  // may do, so the data is only as long as bias.
  auto table = load_bytes(dir, st_file(R"({"bias":)" + desc("F32", "[768]", 0, 3072) + R"(,"m":)" +
                                           desc("F32", "[2, 4]", 0, 32) + R"(,"s":)" + desc("F32", "[]", 0, 4) + "}",
                                       std::string(3072, '\0')));
  ASSERT_TRUE(table.ok()) << table.error().message;
  struct Case {
    const char* name;
    uint64_t expected;
    const char* error;
  };
  for (const Case& c : {Case{"bias", 1024, "safetensors: bias has shape [768], expected [1024]"},
                        Case{"m", 8, "safetensors: m has shape [2, 4], expected [8]"},
                        Case{"s", 1, "safetensors: s has shape [], expected [1]"}}) {
    auto v = vector_by_name(*table, c.name, c.expected);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message, c.error);
  }
  auto ok = vector_by_name(*table, "bias", 768);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 768u);
}

// F16 values must be widened, so the table holds a float buffer in place of the mapping. The
// header lists a, b, c while the data holds c, a, b: the buffer must follow the data, and lookups
// must still go by name.
TEST(Safetensors, F16FileWidensInFileOrderWithEveryValueIntact) {
  // Name order a, b, c; file order c, a, b, with a gap between a and b.
  const std::vector<uint16_t> c = {0x3C00, 0xC000};     // 1, -2
  const std::vector<uint16_t> a = {0x0001, 0x8000, 0x7C00};  // 2^-24, -0, +inf
  const std::vector<uint16_t> b = {0x7C01, 0x3555};     // NaN, 0.33325
  // c lies at [0, 4), a at [4, 10), two filler bytes at [10, 12) and b at [12, 16). The filler
  // belongs to no tensor, so the buffer holds 7 values and not 8.
  const std::string data = f16_bytes(c) + f16_bytes(a) + "\x11\x22" + f16_bytes(b);
  const std::string header = R"({"a":)" + desc("F16", "[3]", 4, 10) + R"(,"b":)" + desc("F16", "[1,2]", 12, 16) +
                             R"(,"c":)" + desc("F16", "[2]", 0, 4) + "}";
  TempTree dir;
  auto table = load_bytes(dir, st_file(header, data));
  ASSERT_TRUE(table.ok()) << table.error().message;
  EXPECT_FALSE(table->is_mapped());
  EXPECT_TRUE(table->mapping().empty());
  EXPECT_EQ(table->buffer().size(), 7u);
  const std::pair<const char*, const std::vector<uint16_t>*> expected[] = {{"a", &a}, {"b", &b}, {"c", &c}};
  for (const auto& [name, bits] : expected) {
    auto v = tensor_by_name(*table, name);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v->values.size(), bits->size());
    // Compared as bits, because a NaN is unequal to itself and -0 equals +0: a float comparison
    // would fail on b's first value and miss a lost sign in a.
    for (size_t i = 0; i < bits->size(); ++i)
      EXPECT_EQ(std::bit_cast<uint32_t>(v->values[i]), std::bit_cast<uint32_t>(f16_bits_to_f32((*bits)[i])))
          << name << "[" << i << "]";
  }
  EXPECT_EQ(tensor_by_name(*table, "b")->shape.size(), 2u);
  // The buffer follows the file: c first, then a, then b.
  EXPECT_EQ(tensor_by_name(*table, "c")->values.data(), table->buffer().data());
  EXPECT_EQ(tensor_by_name(*table, "a")->values.data(), table->buffer().data() + 2);
  // Two values of c and three of a come first, so b starts at 5. Its file offset, 12 / 2 = 6, is
  // not its buffer index, since the gap is left out.
  EXPECT_EQ(tensor_by_name(*table, "b")->values.data(), table->buffer().data() + 5);
}

#if defined(__x86_64__)
// The target attribute enables F16C for this one function, whatever the build's flags. It may be
// called only after the processor check in the test below, since a processor without F16C cannot
// execute the instruction.
__attribute__((target("f16c"))) float processor_f16_to_f32(uint16_t h) { return _cvtsh_ss(h); }
#endif

TEST(HalfFloat, EveryPatternWidensExactly) {
#if defined(__x86_64__)
  const bool have_f16c = __builtin_cpu_supports("f16c");
#else
  const bool have_f16c = false;
#endif
  int nans = 0;
  // The counter has 32 bits because a uint16_t would wrap from 0xFFFF to 0 and the loop would not
  // end.
  for (uint32_t p = 0; p <= 0xFFFF; ++p) {
    const auto h = static_cast<uint16_t>(p);
    const float f = f16_bits_to_f32(h);
    const uint32_t bits = std::bit_cast<uint32_t>(f);
    const bool nan = (h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0;
    if (nan) {
      ++nans;
      // The sign moves from bit 15 to bit 31, the 10-bit payload moves up 13 places to the top of
      // the 23-bit mantissa, and the quiet bit is set even if the half lacked it: 0x7C01 gives
      // 0x7FC00000 | 0x2000 = 0x7FC02000.
      EXPECT_EQ(bits, (static_cast<uint32_t>(h & 0x8000) << 16) | 0x7FC00000u | (static_cast<uint32_t>(h & 0x3FF) << 13))
          << std::hex << p;
      continue;
    }
    // Independent of the bits: sign × mantissa × 2^exponent.
    const int e = (h >> 10) & 0x1F;
    const int m = h & 0x3FF;
    // Exponent 0 has no implied leading bit, so the value is m * 2^-24; otherwise that bit adds
    // 1024. 0x3C00 has e = 15 and m = 0, giving 1024 * 2^-10 = 1. 0x3555 has e = 13 and m = 341,
    // giving 1365 * 2^-12, about 0.33325.
    const double mag = e == 0x1F ? INFINITY : e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
    EXPECT_EQ(static_cast<double>(f), (h & 0x8000) ? -mag : mag) << std::hex << p;
    // -0 equals 0 in the comparison above, so a lost sign on zero would show only here.
    EXPECT_EQ(std::signbit(f), (h & 0x8000) != 0) << std::hex << p;
#if defined(__x86_64__)
    if (have_f16c) {
      EXPECT_EQ(bits, std::bit_cast<uint32_t>(processor_f16_to_f32(h))) << std::hex << p;
    }
#endif
  }
  // For each sign, 1023 nonzero mantissas go with the full exponent; a zero mantissa there is an
  // infinity.
  EXPECT_EQ(nans, 2 * 1023);
  EXPECT_EQ(std::bit_cast<uint32_t>(f16_bits_to_f32(0x7C01)), 0x7FC02000u);
  EXPECT_EQ(std::bit_cast<uint32_t>(f16_bits_to_f32(0x8000)), 0x80000000u);
  if (!have_f16c) GTEST_LOG_(INFO) << "no F16C here: compared with the value formula only";
}

// 40 F16 tensors each naming the whole 1 KiB data region.
std::string overlapping_file(const char* dtype, uint64_t element) {
  std::string header = "{";
  for (int i = 0; i < 40; ++i) {
    if (i) header += ",";
    // Taken alone each description is valid: 512 F16 or 256 F32 values fill the 1024 bytes.
    // Together the 40 tensors name 40960 bytes of them.
    header += "\"t" + std::to_string(i) + "\":" + desc(dtype, "[" + std::to_string(1024 / element) + "]", 0, 1024);
  }
  header += "}";
  return st_file(header, std::string(1024, '\x01'));
}

// Widening gives every F16 tensor its own floats, so these 40 would need 40 * 512 * 4 = 81920
// bytes for 1 KiB of data, and more tensors would multiply that further. F32 tensors are views, so
// the same layout loads.
TEST(Safetensors, OverlappingF16TensorsAreRefusedBeforeAllocating) {
  TempTree dir;
  auto f16 = load_bytes(dir, overlapping_file("F16", 2));
  ASSERT_FALSE(f16.ok());
  EXPECT_EQ(f16.error().message, "safetensors: F16 tensors overlap beyond the data region (malformed writer)");

  auto f32 = load_bytes(dir, overlapping_file("F32", 4));
  ASSERT_TRUE(f32.ok()) << f32.error().message;
  EXPECT_EQ(f32->size(), 40u);
  EXPECT_EQ(tensor_by_name(*f32, "t39")->values.size(), 256u);

  // Tensors that tile the region exactly, and one whose overlap is hidden by
  // a gap elsewhere: the sum alone decides.
  auto exact = load_bytes(dir, st_file(R"({"a":)" + desc("F16", "[2]", 0, 4) + R"(,"b":)" + desc("F16", "[2]", 4, 8) +
                                           "}",
                                       std::string(8, '\0')));
  // 4 + 4 bytes equal the 8-byte region, so reaching the limit is allowed.
  ASSERT_TRUE(exact.ok()) << exact.error().message;
  auto one_over = load_bytes(dir, st_file(R"({"a":)" + desc("F16", "[3]", 0, 6) + R"(,"b":)" +
                                              desc("F16", "[2]", 4, 8) + "}",
                                          std::string(8, '\0')));
  // 6 + 4 = 10 bytes are claimed of 8, although each tensor fits the region on its own.
  ASSERT_FALSE(one_over.ok());
  EXPECT_EQ(one_over.error().message, "safetensors: F16 tensors overlap beyond the data region (malformed writer)");
}

TEST(Safetensors, HostileHeadersEndInMessages) {
  TempTree dir;
  const std::string d8(8, '\0');
  {
    SCOPED_TRACE("a million nested arrays");
    // 2^20 brackets, none of them closed. The depth limit must stop the reader long before the end
    // of the input shows that the text is incomplete; recursion without a limit could exhaust the
    // stack.
    auto r = load_bytes(dir, st_file(std::string(1 << 20, '['), ""));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "safetensors header parse: nesting deeper than 128 levels");
  }
  {
    SCOPED_TRACE("objects nested in __metadata__");
    std::string h = R"({"__metadata__":)";
    // The loader accepts any value for __metadata__, but it still has to parse it, so the depth
    // limit applies inside it too.
    for (int i = 0; i < 200000; ++i) h += R"({"k":)";
    auto r = load_bytes(dir, st_file(h, ""));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "safetensors header parse: nesting deeper than 128 levels");
  }
  {
    SCOPED_TRACE("nesting to the bound is a header like any other");
    // The outer object is level 1 and the 127 arrays inside it reach level 128, the deepest one
    // accepted.
    std::string h = R"({"__metadata__":)" + std::string(127, '[') + std::string(127, ']') + "}";
    auto r = load_bytes(dir, st_file(h, ""));
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
  {
    SCOPED_TRACE("a million tensors, the last one bad");
    std::string h = "{";
    char name[16];
    for (int i = 0; i < 1000000; ++i) {
      // Seven digits with leading zeros make the name order equal to the counting order, so
      // t0999999 sorts last of the million.
      std::snprintf(name, sizeof name, "t%07d", i);
      // The other 999999 tensors are valid and empty, shape [0] over [0, 0]. The last one ends at
      // byte 9 of an 8-byte region, so finding it takes a pass over the whole table.
      h += std::string(i ? "," : "") + "\"" + name + "\":" +
           (i == 999999 ? desc("F32", "[1]", 0, 9) : R"({"dtype":"F32","shape":[0],"data_offsets":[0,0]})");
    }
    h += "}";
    auto r = load_bytes(dir, st_file(h, d8));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "safetensors: tensor t0999999 spans outside the data region");
  }
  {
    SCOPED_TRACE("a million dimensions of 1");
    std::string shape = "[";
    for (int i = 0; i < 1000000; ++i) shape += i ? ",1" : "1";
    shape += "]";
    // The product of a million ones is 1, so the tensor needs 4 of the 8 data bytes; a long shape
    // is no error in itself.
    auto r = load_bytes(dir, st_file(R"({"w":)" + desc("F32", shape, 0, 4) + "}", d8));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(tensor_by_name(*r, "w")->values.size(), 1u);
    EXPECT_EQ(tensor_by_name(*r, "w")->shape.size(), 1000000u);
  }
  {
    SCOPED_TRACE("a header cut inside a string");
    // The length 4 matches the four header bytes exactly, so the length check passes and the JSON
    // reader has to find the open string.
    auto r = load_bytes(dir, le64(4) + R"({"ab)");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message.starts_with("safetensors header parse: ")) << r.error().message;
  }
  {
    SCOPED_TRACE("bytes after the value");
    // Both objects lie inside the 4-byte header. A reader that stopped after the first would
    // return an empty table; white space is accepted after the value, a second value is not.
    auto r = load_bytes(dir, le64(4) + "{}{}");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message.starts_with("safetensors header parse: ")) << r.error().message;
  }
}

}  // namespace
}  // namespace tembic
