// Images of "ann.dense", "ann.calib" and "ann.dense.json" for tests and
// benches: sound row files and calibration records written by the module's
// writers (write_dense_matrix, encode_ann_calib), damaged ones field by
// field, and a fill record as JSON text, so a test can splice members into
// it. No test framework here, so bench programs can include it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ann/dense_files.h"
#include "ann/product_image.h"
#include "base/byte_io.h"
#include "base/half_float.h"
#include "base/hex_text.h"
#include "base/xxh3.h"

namespace tembic {

// "ann.dense": N rows of width W, each with a node id, a scale, W int8 codes
// and W f16 values. `rows` overrides N in the head, and without `pad_end`
// the file ends where the data does instead of at a multiple of 8. An image
// with none of these changes (nor another magic or version) is written by
// the module's writer, any other field by field.
struct DenseRowsImage {
  std::string magic = "TDNS";
  uint32_t version = 1;
  uint64_t stamp = 0;
  uint32_t width = 0;
  std::vector<uint64_t> node_ids;
  std::vector<float> scales;
  std::vector<int8_t> codes;     // N × W
  std::vector<uint16_t> halves;  // N × W
  std::optional<uint64_t> rows;
  bool pad_end = true;
};

inline void pad_to8(ByteWriter& w) { w.zeros((8 - w.size() % 8) % 8); }

// The image field by field, whatever it holds.
inline std::vector<uint8_t> dense_rows_field_bytes(const DenseRowsImage& img) {
  ByteWriter w;
  w.bytes(img.magic);
  w.u32(img.version);
  w.u64(img.stamp);
  w.u64(img.rows.value_or(img.node_ids.size()));
  w.u32(img.width);
  w.u32(0);
  for (uint64_t id : img.node_ids) w.u64(id);
  for (float s : img.scales) w.put(s);
  pad_to8(w);
  for (int8_t c : img.codes) w.put(c);
  pad_to8(w);
  for (uint16_t h : img.halves) w.u16(h);
  if (img.pad_end) pad_to8(w);
  return w.take();
}

inline std::vector<uint8_t> dense_rows_bytes(const DenseRowsImage& img) {
  if (img.magic != "TDNS" || img.version != 1 || img.rows || !img.pad_end) return dense_rows_field_bytes(img);
  return product_image([&](BufferedFileWriter& out) {
    return write_dense_matrix(img.stamp, img.width, img.node_ids, img.scales, img.codes, img.halves, out);
  });
}

// A row image from f32 rows: each row's codes quantised by its largest
// magnitude (scale m / 127), its f16 values rounded to nearest.
inline DenseRowsImage dense_rows_from(uint64_t stamp, uint32_t width, const std::vector<uint64_t>& node_ids,
                                      const std::vector<float>& rows) {
  DenseRowsImage img;
  img.stamp = stamp;
  img.width = width;
  img.node_ids = node_ids;
  for (size_t r = 0; r < node_ids.size(); ++r) {
    float m = 0;
    for (uint32_t j = 0; j < width; ++j) m = std::max(m, std::abs(rows[r * width + j]));
    img.scales.push_back(m / 127.0f);
    for (uint32_t j = 0; j < width; ++j) {
      const float v = rows[r * width + j];
      const float q = m == 0 ? 0.0f : std::round(v * 127.0f / m);
      img.codes.push_back(static_cast<int8_t>(std::clamp(q, -127.0f, 127.0f)));
      img.halves.push_back(f32_to_f16_bits(v));
    }
  }
  return img;
}

// "ann.calib" as the module writes it, its check value over bytes 0..23; or,
// damaged, with the check value over `checked` bytes.
inline std::string ann_calib_bytes(uint64_t stamp, uint64_t value, uint64_t checked = 24) {
  if (checked == 24) {
    const std::vector<uint8_t> written = encode_ann_calib(stamp, value);
    return std::string(written.begin(), written.end());
  }
  ByteWriter w;
  w.bytes(std::string_view("TCAL"));
  w.u32(1);
  w.u64(stamp);
  w.u64(value);
  w.u64(0);
  std::string out(w.buffer().begin(), w.buffer().end());
  const uint64_t check = xxh3_64(std::string_view(out).substr(0, checked));
  for (int i = 0; i < 8; ++i) out[24 + static_cast<size_t>(i)] = static_cast<char>(check >> (8 * i));
  return out;
}

// An "ann.dense.json" the loader accepts for `coverage` rows of a
// generation of `stamp` filled by the encoder of `identity`; `extra` is
// spliced in before the closing brace (after a comma when not empty).
inline std::string dense_fill_record_json(uint64_t stamp, uint64_t coverage, unsigned __int128 identity,
                                          const std::string& extra = "") {
  std::string out = "{\"coverage\":" + std::to_string(coverage) + ",\"population\":" + std::to_string(coverage) +
                    ",\"surface\":\"name signature basename doc body\",\"rerank_surface\":\"name signature basename\"" +
                    ",\"stamp\":" + std::to_string(stamp) + ",\"model_identity\":\"" + hex128(identity) +
                    "\",\"weights_digest\":\"" + hex128(identity) + "\",\"gemm_path\":\"fixed-order\"" +
                    ",\"measured_s_per_token\":0.001,\"covered_tokens\":10,\"fill_secs\":1.5";
  if (!extra.empty()) out += "," + extra;
  return out + "}";
}

}  // namespace tembic
