// The f16 weights: the converted file's exact bytes, the header test, the
// refusal of a source that is not all F32, and the flush of the converted
// file before it can be renamed into place.
#include "index/encoder_install/f16_weights.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ann/encoder/safetensors.h"
#include "base/half_float.h"
#include "base/mapped_file.h"
#include "index/test_hooks.h"
#include "fs_fixture.h"

namespace tembic {
namespace {

// A safetensors file: the header text as given (padded to 8), then `data`.
std::string safetensors_file(const std::string& header, const std::string& data) {
  std::string text = header;
  // The outer `% 8` turns a remainder-free length into zero padding instead of eight spaces; 13
  // characters get three. The fill is spaces because JSON allows whitespace after the value.
  text.append((8 - text.size() % 8) % 8, ' ');
  std::string out(8, '\0');
  const uint64_t n = text.size();
  // The length field is little-endian and counts the padding too, so the tensor data starts at 8 +
  // n.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(n >> (8 * i));
  return out + text + data;
}

// Appends the raw IEEE bits low byte first, so the sign of -0.0f survives: 1.0f is 0x3F800000 and
// comes out as 00 00 80 3F.
std::string f32_bytes(std::initializer_list<float> values) {
  std::string out;
  for (float v : values) {
    const uint32_t bits = std::bit_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) out += static_cast<char>(bits >> (8 * i));
  }
  return out;
}

// The span only borrows the string's memory. Passing a temporary works below because it lives
// until the end of the full expression that contains the call.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads a little-endian half; `at + 1` must lie inside the vector, which is not checked here.
uint16_t u16_at(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// The output is reordered by tensor name, so offsets cannot simply be halved: `b` moves from
// [0,12] to [4,10] and `a` from [12,20] to [0,4]. The metadata entry is dropped.
TEST(ConvertWeightsToF16, TwoTensorsInNameOrder) {
  // b (shape [3]) comes first in the file; the output puts a first.
  const std::string source = safetensors_file(
      R"({"__metadata__":{"format":"pt"},"b":{"dtype":"F32","shape":[3],"data_offsets":[0,12]},)"
      R"("a":{"dtype":"F32","shape":[2],"data_offsets":[12,20]}})",
      f32_bytes({1.0f, 65504.0f, 65520.0f, -0.0f, 0.5f}));
  auto out = convert_weights_to_f16(bytes_of(source));
  ASSERT_TRUE(out) << out.error().message;
  const std::string header =
      R"({"a":{"data_offsets":[0,4],"dtype":"F16","shape":[2]},"b":{"data_offsets":[4,10],"dtype":"F16","shape":[3]}})";
  // The 108 header characters are padded to 112, and 5 values take 2 bytes each, so the file is 8
  // + 112 + 10 = 130 bytes. Asserting the size first keeps the indexing below in bounds.
  ASSERT_EQ(header.size(), 108u);
  ASSERT_EQ(out->size(), 130u);
  uint64_t n = 0;
  // Walks from byte 7 down to byte 0 so that the most significant byte of the little-endian length
  // is shifted in first.
  for (int i = 7; i >= 0; --i) n = (n << 8) | (*out)[i];
  EXPECT_EQ(n, 112u);
  EXPECT_EQ(std::string(out->begin() + 8, out->begin() + 120), header + "    ");
  // 65504 is the largest finite half, 0x7BFF. 65520 lies halfway between it and 65536, and
  // rounding to even carries it up to infinity, 0x7C00.
  const uint16_t expected[] = {0x8000, 0x3800, 0x3C00, 0x7BFF, 0x7C00};  // a = (-0, 0.5), then b
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(u16_at(*out, 120 + 2 * i), expected[i]) << i;

  // The weights reader loads the result, widened back to f32.
  TempTree t;
  t.write("model.safetensors", std::string(out->begin(), out->end()));
  auto table = load_safetensors(t / "model.safetensors");
  ASSERT_TRUE(table) << table.error().message;
  auto a = tensor_by_name(*table, "a");
  auto b = tensor_by_name(*table, "b");
  ASSERT_TRUE(a && b);
  // Float comparison treats -0.0 and 0.0 as equal, so this line alone would accept a lost sign;
  // the signbit check after it closes that gap.
  EXPECT_EQ(std::vector<float>(a->values.begin(), a->values.end()), (std::vector<float>{-0.0f, 0.5f}));
  EXPECT_TRUE(std::signbit(a->values[0]));
  EXPECT_EQ(b->values[0], 1.0f);
  EXPECT_EQ(b->values[1], 65504.0f);
  EXPECT_TRUE(std::isinf(b->values[2]));
}

// Two refusals from different depths: a well-formed header with one F16 tensor gets the
// converter's own message, while three bytes, too few for the 8-byte length field, get the
// safetensors message.
TEST(ConvertWeightsToF16, RefusesAnythingButAllF32) {
  const std::string mixed = safetensors_file(
      R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"b":{"dtype":"F16","shape":[2],"data_offsets":[4,8]}})",
      std::string(8, '\0'));
  auto out = convert_weights_to_f16(bytes_of(mixed));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "f16 conversion: source is not an all-F32 safetensors file");
  // The explicit count is needed because the literal contains zero bytes; without it the string
  // would end after the first character.
  auto short_file = convert_weights_to_f16(bytes_of(std::string("\x10\0\0", 3)));
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error().message, "safetensors: shorter than its header length field");
}

// The function answers with a plain bool, so malformed input and an unreadable file both have to
// come out as false, not as an error.
TEST(HoldsF16Weights, OnlyAHeaderOfF16TensorsCounts) {
  struct Case {
    std::string bytes;
    bool f16;
    const char* what;
  };
  const std::string f16_tensor = R"("w":{"dtype":"F16","shape":[1],"data_offsets":[0,2]})";
  const std::string good = safetensors_file("{" + f16_tensor + "}", "\0\0");
  // `good.substr(0, 12)` keeps the length field and only four header bytes. The row with four 0xff
  // bytes announces 4294967295 header bytes where two follow.
  const Case cases[] = {
      {good, true, "one F16 tensor"},
      {safetensors_file(R"({"__metadata__":{"x":"y"},)" + f16_tensor + "}", "\0\0"), true, "metadata skipped"},
      {safetensors_file(R"({"__metadata__":{"format":"pt"}})", ""), false, "metadata only"},
      {safetensors_file("{}", ""), false, "no tensor"},
      {safetensors_file(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", std::string(4, '\0')), false,
       "F32"},
      {safetensors_file("{" + f16_tensor + R"(,"v":{"dtype":"F32"}})", ""), false, "one F32 among F16"},
      {safetensors_file(R"({"w":{"shape":[1]}})", ""), false, "no dtype"},
      {safetensors_file(R"({"w":{"dtype":16}})", ""), false, "a dtype that is not a text"},
      {safetensors_file(R"({"w":"F16"})", ""), false, "a member that is not an object"},
      {safetensors_file("[1]", ""), false, "not an object"},
      {safetensors_file("{", ""), false, "invalid JSON"},
      {good.substr(0, 12), false, "fewer bytes than announced"},
      {std::string("\xff\xff\xff\xff\0\0\0\0{}", 10), false, "a header length beyond the file"},
      {"abc", false, "shorter than the length field"},
  };
  TempTree t;
  for (const Case& c : cases) {
    t.write("model.safetensors", c.bytes);
    EXPECT_EQ(holds_f16_weights(t / "model.safetensors"), c.f16) << c.what;
  }
  EXPECT_FALSE(holds_f16_weights(t / "missing"));
}

// What the observer saw of the converted file at its flush.
std::string g_flushed_path;
std::string g_flushed_bytes;

// Reads the file during the flush call, so the test can later compare what was on disk at that
// moment. A failed read stores an empty string, which cannot equal the 68 bytes written and so
// fails the comparison.
void record_flush(const std::string& path) {
  g_flushed_path = path;
  auto bytes = read_file_no_follow(path, 1 << 20);
  g_flushed_bytes = bytes ? *bytes : std::string();
}

TEST(WriteF16Weights, FlushesTheWholeFileToStableStorage) {
  TempTree t;
  t.write("source", safetensors_file(R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})",
                                     f32_bytes({1.0f, 2.0f})));
  set_f16_flush_test_hook(record_flush);
  // Cleared so that only a flush from this call can supply the path checked below.
  g_flushed_path.clear();
  auto st = write_f16_weights(t / "source", t / "model.safetensors.f16part");
  // The hook is removed before the first ASSERT, since a failing ASSERT returns at once and would
  // leave it set for later tests.
  set_f16_flush_test_hook(nullptr);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(g_flushed_path, t / "model.safetensors.f16part");
  auto written = read_file_no_follow(t / "model.safetensors.f16part", 1 << 20);
  ASSERT_TRUE(written);
  EXPECT_EQ(g_flushed_bytes, *written);
  // The output header has 54 characters, padded to 56; with the length field and two halves of 2
  // bytes that makes 68.
  EXPECT_EQ(written->size(), 8u + 56u + 4u);

  auto missing = write_f16_weights(t / "no-source", t / "out");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "reading " + (t / "no-source") + ": No such file or directory");
  // Here the source reads well and only the parent directory of the target is absent, so the
  // message must name the target path.
  auto unwritable = write_f16_weights(t / "source", t / "no-dir/out");
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().message, "writing " + (t / "no-dir/out") + ": No such file or directory");
}

}  // namespace
}  // namespace tembic
