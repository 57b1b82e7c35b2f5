/*
 * Decodes and encodes three formats: a JSON fill record, a matrix file with a 32-byte head and
 * four sections, and a 32-byte record that ends in a checksum. The two binary readers compare the
 * caller's stamp with the one in the bytes, while the JSON parser just returns the stamp it finds.
 * A matrix is opened in steps: the head is read, the section offsets are derived from N and W with
 * overflow checks, and only then is the file mapped and its size compared. The writers repeat the
 * same layouts by hand, so a format change must be made on both sides.
 */
#include "ann/dense_files.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ann/model_tier_record.h"
#include "base/buffered_reader.h"
#include "base/buffered_writer.h"
#include "base/byte_io.h"
#include "base/hex_text.h"
#include "base/safe_fs.h"
#include "base/utf8.h"
#include "base/xxh3.h"

namespace tembic {

namespace {

using nlohmann::json;

constexpr uint64_t kDenseHeadSize = 32;
constexpr uint32_t kDenseMagic = 0x534E4454;  // "TDNS"
constexpr uint32_t kCalibMagic = 0x4C414354;  // "TCAL"
constexpr uint64_t kCalibSize = 32;

// The member `key` when it has the type `is_type` accepts; a member of
// another type counts as absent.
template <typename Pred>
const json* typed(const json& object, const char* key, Pred is_type) {
  // The pointer returned points into `object`, so it may be used only while that document lives
  // unchanged.
  auto it = object.find(key);
  return it != object.end() && is_type(*it) ? &*it : nullptr;
}

// The JSON parser stores 5 as unsigned but -5 as signed and 5.0 as floating point, so the last two
// count as absent. An integer too large for 64 bits is stored as floating point and is absent as
// well.
const json* unsigned_member(const json& o, const char* key) {
  return typed(o, key, [](const json& v) { return v.is_number_unsigned(); });
}
const json* string_member(const json& o, const char* key) {
  return typed(o, key, [](const json& v) { return v.is_string(); });
}
// Takes integers as well as fractions, so both 10 and 10.0 can be read as a double.
const json* number_member(const json& o, const char* key) {
  return typed(o, key, [](const json& v) { return v.is_number(); });
}
std::optional<unsigned __int128> hex128_member(const json& o, const char* key) {
  const json* v = string_member(o, key);
  return v ? parse_hex128(v->get_ref<const std::string&>()) : std::nullopt;
}

// `value` rounded up to a multiple of 8, or none past 2^64 - 8.
std::optional<uint64_t> round_up8(uint64_t value) {
  // Without this test the addition below would wrap round to a small number. In range, 68 becomes
  // 75 and then 72, while 72 becomes 79 and stays 72.
  if (value > UINT64_MAX - 7) return std::nullopt;
  return (value + 7) & ~uint64_t{7};
}

// 2^64 - 8, the largest multiple of 8 that 64 bits can hold.
constexpr uint64_t kMaxOffset = UINT64_MAX - 7;

// The outer remainder turns a gap of 8 into 0: a size of 68 gets 4 zeros, a size of 72 gets none.
void pad_to8(ByteWriter& w) { w.zeros((8 - w.size() % 8) % 8); }

}  // namespace

std::optional<DenseFillRecord> parse_dense_fill_record(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error gives a discarded value, which is not an object either, so
  // this one test covers both cases.
  if (!doc.is_object()) return std::nullopt;
  DenseFillRecord r;
  // Writes `out` only when the key is usable and reports whether it was, so calls can be chained
  // with || and stop at the first missing key.
  auto required_unsigned = [&doc](const char* key, uint64_t& out) {
    const json* v = unsigned_member(doc, key);
    if (v) out = v->get<uint64_t>();
    return v != nullptr;
  };
  auto unsigned_or = [&doc](const char* key, uint64_t fallback) {
    const json* v = unsigned_member(doc, key);
    return v ? v->get<uint64_t>() : fallback;
  };

  if (!required_unsigned("coverage", r.coverage) || !required_unsigned("population", r.population))
    return std::nullopt;
  // The fallbacks form a chain: `referenced` falls back to `population`, and `eligible` further
  // down falls back to `referenced`. Each must be set before the next one uses it.
  r.referenced = unsigned_or("referenced", r.population);
  const json* surface = string_member(doc, "surface");
  if (!surface) return std::nullopt;
  r.surface = surface->get<std::string>();
  const json* rerank = string_member(doc, "rerank_surface");
  r.rerank_surface = rerank ? rerank->get<std::string>() : r.surface;
  if (!required_unsigned("stamp", r.stamp)) return std::nullopt;
  const std::optional<unsigned __int128> identity = hex128_member(doc, "model_identity");
  const std::optional<unsigned __int128> weights = hex128_member(doc, "weights_digest");
  if (!identity || !weights) return std::nullopt;
  r.model_identity = *identity;
  r.weights_digest = *weights;
  const json* gemm_path = string_member(doc, "gemm_path");
  if (!gemm_path) return std::nullopt;
  r.gemm_path = gemm_path->get<std::string>();
  r.eligible = unsigned_or("eligible", r.referenced);
  const json* exported_only = unsigned_member(doc, "exported_only");
  r.exported_only = exported_only ? exported_only->get<uint64_t>() : 0;
  const json* rule = string_member(doc, "coverage_rule");
  // A record that names no rule gets one from its counts: `exported_only` of 3 gives
  // "referenced-or-exported", while 0 or an absent key gives "referenced".
  r.coverage_rule = rule ? rule->get<std::string>()
                         : (exported_only && r.exported_only != 0 ? "referenced-or-exported" : "referenced");
  const json* complete = typed(doc, "complete", [](const json& v) { return v.is_boolean(); });
  // Without the flag, completeness follows from the counts: coverage 90 of population 100 is not
  // complete, 100 of 100 is.
  r.complete = complete ? complete->get<bool>() : r.population == r.coverage;
  // `cap_secs` wins when both keys are present; with neither, the optional stays empty, which
  // differs from a cap of 0.
  if (const json* cap = number_member(doc, "cap_secs"))
    r.cap_secs = cap->get<double>();
  else if (const json* budget = number_member(doc, "budget_secs"))
    r.cap_secs = budget->get<double>();
  const json* per_token = number_member(doc, "measured_s_per_token");
  if (!per_token) return std::nullopt;
  r.measured_s_per_token = per_token->get<double>();
  if (!required_unsigned("covered_tokens", r.covered_tokens)) return std::nullopt;
  r.surface_fallbacks = unsigned_or("surface_fallbacks", 0);
  r.surface_truncations = unsigned_or("surface_truncations", 0);
  const json* fill = number_member(doc, "fill_secs");
  if (!fill) fill = number_member(doc, "build_secs");
  if (!fill) return std::nullopt;
  r.fill_secs = fill->get<double>();
  r.checkpoints = unsigned_or("checkpoints", 0);
  return r;
}

std::optional<std::pair<uint64_t, uint32_t>> read_file_head32(const std::string& path, uint64_t stamp) {
  // A special file (a pipe could block the open) is never opened.
  if (!regular_file_size(path)) return std::nullopt;
  auto reader = BufferedFileReader::open(path, kDenseHeadSize);
  if (!reader) return std::nullopt;
  uint8_t head[kDenseHeadSize];
  if (!reader->read_exact(head, kDenseHeadSize)) return std::nullopt;
  const std::span<const uint8_t> bytes(head);
  // The head holds the magic at 0, the version at 4, the stamp at 8, N at 16 and W at 24. Bytes 28
  // to 31 are not looked at.
  if (*read_le_at<uint32_t>(bytes, 0) != kDenseMagic || *read_le_at<uint32_t>(bytes, 4) != 1 ||
      *read_le_at<uint64_t>(bytes, 8) != stamp)
    return std::nullopt;
  return std::pair<uint64_t, uint32_t>{*read_le_at<uint64_t>(bytes, 16), *read_le_at<uint32_t>(bytes, 24)};
}

std::optional<DenseMatrix> map_dense_matrix(const std::string& path, uint64_t stamp) {
  const auto head = read_file_head32(path, stamp);
  if (!head) return std::nullopt;
  const auto [n, w] = *head;
  // This bound lets `section2` below be computed without a checked operation: at N = 2^61 - 5, 32
  // + 8 N is exactly 2^64 - 8, and one more row would wrap it to 0.
  if (n > (uint64_t{1} << 61) - 5) return std::nullopt;
  DenseMatrix m;
  m.rows = n;
  m.width = w;
  m.section1 = kDenseHeadSize;
  m.section2 = kDenseHeadSize + 8 * n;
  // An overflow in one step leaves the later ones empty, so few tests are needed. For N = 3 and W
  // = 5, section 2 starts at 56 and ends at 68, section 3 runs from 72 to 87, section 4 from 88 to
  // 118, and the file needs 120 bytes.
  const std::optional<uint64_t> twelve_n = checked_mul(n, 12);
  const std::optional<uint64_t> s2_end = twelve_n ? checked_add(kDenseHeadSize, *twelve_n) : std::nullopt;
  const std::optional<uint64_t> s3 = s2_end ? round_up8(*s2_end) : std::nullopt;
  const std::optional<uint64_t> nw = checked_mul(n, w);
  if (!s3 || !nw || *nw > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  const std::optional<uint64_t> s3_end = checked_add(*s3, *nw);
  const std::optional<uint64_t> s4 = s3_end ? round_up8(*s3_end) : std::nullopt;
  const std::optional<uint64_t> f16_bytes = checked_mul(*nw, 2);
  const std::optional<uint64_t> end = s4 && f16_bytes ? checked_add(*s4, *f16_bytes) : std::nullopt;
  const std::optional<uint64_t> needed = end ? round_up8(*end) : std::nullopt;
  if (!needed || *end > kMaxOffset) return std::nullopt;
  m.section3 = *s3;
  m.section4 = *s4;
  m.end = *end;
  auto mapped = MappedFile::open(path);
  // The size is taken from the mapping itself. Extra bytes after the last section are accepted; a
  // shorter file is refused, because the offsets would then reach past the mapping.
  if (!mapped || mapped->size() < *needed) return std::nullopt;
  m.file = std::move(*mapped);
  return m;
}

std::optional<uint64_t> read_ann_calib(std::string_view bytes, uint64_t stamp, uint64_t node_count) {
  if (bytes.size() != kCalibSize) return std::nullopt;
  const std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // The size test above keeps these fixed offsets inside the buffer. The checksum covers the 24
  // bytes in front of it, just as encode_ann_calib computes it.
  if (*read_le_at<uint32_t>(b, 0) != kCalibMagic || *read_le_at<uint32_t>(b, 4) != 1 ||
      *read_le_at<uint64_t>(b, 8) != stamp || *read_le_at<uint64_t>(b, 24) != xxh3_64(bytes.substr(0, 24)))
    return std::nullopt;
  const uint64_t value = *read_le_at<uint64_t>(b, 16);
  if (value == 0) return 1;
  // The inner max keeps the upper limit at 1 or more: a value of 500 gives 200 for 200 nodes, and
  // 1 for no nodes.
  return std::min(value, std::max<uint64_t>(node_count, 1));
}

std::string dense_fill_record_text(const DenseFillRecord& record) {
  // The ordered type keeps the keys in insertion order, where the plain json type would sort them
  // by name. The strings must be valid UTF-8, since dump() throws on others.
  nlohmann::ordered_json j;
  j["coverage"] = record.coverage;
  j["population"] = record.population;
  j["surface"] = record.surface;
  j["rerank_surface"] = record.rerank_surface;
  j["stamp"] = record.stamp;
  j["model_identity"] = hex128(record.model_identity);
  j["weights_digest"] = hex128(record.weights_digest);
  j["gemm_path"] = record.gemm_path;
  j["coverage_rule"] = record.coverage_rule;
  j["complete"] = record.complete;
  j["measured_s_per_token"] = record.measured_s_per_token;
  j["covered_tokens"] = record.covered_tokens;
  j["surface_truncations"] = record.surface_truncations;
  j["fill_secs"] = record.fill_secs;
  return j.dump() + "\n";
}

// The spans must agree with each other: one scale for each id, and ids.size() × width codes and
// halves. The lengths are not compared here, and the head records only the id count and the width.
Status<> write_dense_matrix(uint64_t stamp, uint32_t width, std::span<const uint64_t> ids,
                            std::span<const float> scales, std::span<const int8_t> codes,
                            std::span<const uint16_t> halves, BufferedFileWriter& out) {
  ByteWriter w;
  // These four bytes, read as a little-endian u32, are the kDenseMagic that read_file_head32
  // expects.
  w.bytes(std::string_view("TDNS"));
  w.u32(1);
  w.u64(stamp);
  w.u64(ids.size());
  w.u32(width);
  // Fills the head up to 32 bytes, so that the ids start at offset 32 as map_dense_matrix assumes.
  w.u32(0);
  for (const uint64_t id : ids) w.u64(id);
  for (const float s : scales) w.put(s);
  pad_to8(w);
  if (auto s = out.write(w.buffer()); !s) return s;
  // `at` is the offset just after the codes, counted from the start of the head. With 3 rows of
  // width 5 it is 72 + 15 = 87, so one zero byte follows and the last section starts at 88.
  const uint64_t at = w.size() + codes.size();
  if (auto s = out.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(codes.data()), codes.size())); !s)
    return s;
  const std::vector<uint8_t> pad((8 - at % 8) % 8, 0);
  if (auto s = out.write(pad); !s) return s;
  ByteWriter tail;
  for (const uint16_t h : halves) tail.u16(h);
  pad_to8(tail);  // the section ends at E; the file is E rounded up to 8
  return out.write(tail.buffer());
}

std::vector<uint8_t> encode_ann_calib(uint64_t stamp, uint64_t value) {
  ByteWriter w;
  w.bytes(std::string_view("TCAL"));
  w.u32(1);
  w.u64(stamp);
  w.u64(value);
  const std::vector<uint8_t>& b = w.buffer();
  // The hash is computed before its own 8 bytes are appended, so it covers just the 24 bytes
  // written so far. Any new field must go in before this line and changes what the reader has to
  // hash.
  w.u64(xxh3_64(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
  return w.take();
}

}  // namespace tembic
