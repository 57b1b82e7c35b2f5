// The small files that decide whether a generation's dense channel can be
// used and how the vector channel chooses between its index and a row scan:
// the dense fill record "ann.dense.json", the dense-row file "ann.dense",
// and the calibration record "ann.calib" (the index's "dense.channel" switch
// is read with the other switch files, switch_file.h). All of them may come
// from outside the module, so every reader gives none for anything it
// cannot use, without a message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mapped_file.h"
#include "base/result.h"

namespace tembic {

class BufferedFileWriter;

// The record is small; a larger file is not one.
inline constexpr uint64_t kMaxDenseFillRecordBytes = uint64_t{1} << 20;

// "ann.dense.json": how the warm-up step filled "ann.dense". Only the
// loader's acceptance of the row file reads it.
struct DenseFillRecord {
  uint64_t coverage = 0;
  uint64_t population = 0;
  uint64_t referenced = 0;
  std::string surface;
  std::string rerank_surface;
  uint64_t stamp = 0;
  unsigned __int128 model_identity = 0;
  unsigned __int128 weights_digest = 0;
  std::string gemm_path;
  uint64_t eligible = 0;
  uint64_t exported_only = 0;
  std::string coverage_rule;
  bool complete = false;
  std::optional<double> cap_secs;
  double measured_s_per_token = 0.0;
  uint64_t covered_tokens = 0;
  uint64_t surface_fallbacks = 0;
  uint64_t surface_truncations = 0;
  double fill_secs = 0.0;
  uint64_t checkpoints = 0;
};

// The record in `text`, or none: the text must be UTF-8 and one JSON object
// with only white space after it. A key of another type counts as absent;
// `coverage`, `population`, `surface`, `stamp`, `model_identity`,
// `weights_digest`, `gemm_path`, `measured_s_per_token`, `covered_tokens`
// and `fill_secs` (or, in its place, `build_secs`) must be present; the rest
// take their defaults.
std::optional<DenseFillRecord> parse_dense_fill_record(std::string_view text);

// The written form of a fill record: one line of JSON and a line feed, the
// keys coverage, population, surface, rerank_surface, stamp, model_identity,
// weights_digest (both as 32 lower-case hex digits), gemm_path,
// coverage_rule, complete, measured_s_per_token, covered_tokens,
// surface_truncations and fill_secs, in that order.
std::string dense_fill_record_text(const DenseFillRecord& record);

// The mapped "ann.dense": N rows of width W in four sections (a u64 and a
// u32 per row, the rows as int8 codes, the rows as f16), at the offsets
// below, all inside `file`.
struct DenseMatrix {
  MappedFile file;
  uint64_t rows = 0;
  uint32_t width = 0;
  uint64_t section1 = 0;  // 32
  uint64_t section2 = 0;  // 32 + 8 N
  uint64_t section3 = 0;  // 32 + 12 N, up to a multiple of 8
  uint64_t section4 = 0;  // S3 + N W, up to a multiple of 8
  uint64_t end = 0;       // S4 + 2 N W
};

// (N, W) from the 32-byte head of the regular file `path` (magic "TDNS",
// version 1, generation stamp `stamp`), or none. A special file is never
// opened.
std::optional<std::pair<uint64_t, uint32_t>> read_file_head32(const std::string& path, uint64_t stamp);

// "ann.dense" at `path` mapped read-only when its head names `stamp`, every
// section offset and length fits in 64 bits (N at most 2^61 - 5, each
// offset at most 2^64 - 8, N W within signed 64 bits) and the file holds at
// least E rounded up to a multiple of 8 bytes; else none.
std::optional<DenseMatrix> map_dense_matrix(const std::string& path, uint64_t stamp);

// Writes "ann.dense" for `stamp` to `out`: N = ids.size() rows of `width`,
// the node ids, each row's scale, its int8 codes (N × width) and its f16
// values (N × width), each section padded to a multiple of 8 bytes.
Status<> write_dense_matrix(uint64_t stamp, uint32_t width, std::span<const uint64_t> ids,
                            std::span<const float> scales, std::span<const int8_t> codes,
                            std::span<const uint16_t> halves, BufferedFileWriter& out);

// "ann.calib" (32 bytes) for `stamp` and crossover `value`.
std::vector<uint8_t> encode_ann_calib(uint64_t stamp, uint64_t value);

// The crossover of "ann.calib" given its bytes, or none unless they are
// exactly 32 with magic "TCAL", version 1, stamp `stamp` and the XXH3-64 of
// bytes 0..23 as the check value. A value of 0 gives 1, else the smaller of
// the value and max(node_count, 1).
std::optional<uint64_t> read_ann_calib(std::string_view bytes, uint64_t stamp, uint64_t node_count);

}  // namespace tembic
