// The encoder's weights file, "model.safetensors": an 8-byte little-endian
// header length N, a JSON header naming each tensor's dtype, shape and byte
// range, then the data region. Only all-F32 and all-F16 files are accepted:
// an all-F32 file is used in place through its read-only mapping, an all-F16
// file is widened once into an owned f32 buffer. The file may come from a
// cloned tree, so every length, offset and count is checked before use.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mapped_file.h"
#include "base/result.h"

namespace tembic {

// One tensor of the header as parsed.
struct TensorEntry {
  std::string name;
  std::string dtype;  // "F32" or "F16"
  std::vector<uint64_t> shape;
  uint64_t begin = 0;  // first byte, relative to the data region
  uint64_t end = 0;    // one past the last byte
};

struct SafetensorsHeader {
  uint64_t data_start = 0;  // 8 + N
  std::vector<TensorEntry> tensors;  // ascending bytewise order of the names
};

// Checks the header of a whole file's bytes and every tensor's description,
// in name order, the first failure ending the parse with its message (which
// names no path). Reads no tensor data.
Result<SafetensorsHeader> parse_safetensors_header(std::span<const uint8_t> file);

// A loaded weights file. Owns its storage (the mapping or the widened
// buffer); the views handed out by the lookups borrow it. Immutable, so any
// number of threads may read it.
class TensorTable {
 public:
  TensorTable() = default;
  TensorTable(TensorTable&&) noexcept = default;
  TensorTable& operator=(TensorTable&&) noexcept = default;
  TensorTable(const TensorTable&) = delete;
  TensorTable& operator=(const TensorTable&) = delete;

  // Where a tensor's values lie: for a mapping, `start` and `length` in
  // bytes relative to the data region; for a buffer, the index of its first
  // value and its number of values.
  struct Slot {
    uint64_t start = 0;
    uint64_t length = 0;
    std::vector<uint64_t> shape;
  };

  // The slot of the tensor named `name` (exact bytewise match), or null.
  const Slot* find(std::string_view name) const;

  bool is_mapped() const { return mapped_; }
  // Whether the table is all F16 and opened by `open_safetensors` but not
  // widened yet: its slots give byte ranges and shapes, and no value can be
  // viewed.
  bool awaits_widening() const { return pending_f16_; }
  // The names of the tensors in ascending bytewise order.
  std::vector<std::string_view> names() const;
  // The mapped file (empty for a widened table).
  std::span<const uint8_t> mapping() const { return mapping_.bytes(); }
  // The widened values (empty for a mapped table).
  std::span<const float> buffer() const { return buffer_; }
  uint64_t data_start() const { return data_start_; }
  std::size_t size() const { return tensors_.size(); }

 private:
  friend Result<TensorTable> open_safetensors(const std::string& path);
  friend Status<> widen_f16_tensors(TensorTable& table);

  bool mapped_ = true;
  bool pending_f16_ = false;
  MappedFile mapping_;
  std::vector<float> buffer_;
  uint64_t data_start_ = 0;
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Slot, NameHash, std::equal_to<>> tensors_;
};

// Opens and maps `path` ("weights {}: {}" and "mapping {}: {}" on failure,
// with the path), checks its header, and keeps the mapping (all F32, a file
// without tensors included) or widens every tensor in file order into one
// buffer and releases the mapping (all F16). Mixed dtypes, and F16 tensors
// whose bytes add up to more than the data region holds (overlaps), are
// refused before anything is allocated for them.
Result<TensorTable> load_safetensors(const std::string& path);

// `load_safetensors` up to the widening: an all-F16 table keeps its mapping
// and awaits `widen_f16_tensors`, so that a caller can check the names and
// shapes before anything is allocated for the values.
Result<TensorTable> open_safetensors(const std::string& path);

// Widens a table that awaits it into one f32 buffer (in file order) and
// releases the mapping; nothing for any other table. A buffer that cannot be
// had fails with "safetensors: no memory to widen {} F16 values".
Status<> widen_f16_tensors(TensorTable& table);

// The head of the safetensors file `path` and the file's length: one buffer
// of the 8 little-endian length bytes H followed by the H header bytes. The
// tensor data is never read. Errors name the path: "weights {}: {}" (open or
// metadata, a special file refused), "weights {}: header length: {}",
// "weights {}: header: {}", and "safetensors: header length outside the
// file" when the file is shorter than H + 8 bytes.
struct SafetensorsHead {
  std::vector<uint8_t> bytes;
  uint64_t file_length = 0;
};
Result<SafetensorsHead> read_safetensors_header_only(const std::string& path);

// A tensor's values as f32 (length: the product of its shape) and its shape.
struct TensorView {
  std::span<const float> values;
  std::span<const uint64_t> shape;
};

// The tensor named `name` (exact bytewise match), or "safetensors: no tensor
// named {}" (or, for a table that awaits widening, "safetensors: {} is not
// widened yet (invariant)").
Result<TensorView> tensor_by_name(const TensorTable& table, std::string_view name);

// A shape as its dimensions in decimal between square brackets, separated by
// a comma and a space: "[3072, 768]", "[768]", "[]".
std::string shape_text(std::span<const uint64_t> shape);

// The values of a tensor whose shape must be exactly [expected_len]; another
// shape fails with "safetensors: {} has shape {}, expected [{}]".
Result<std::span<const float>> vector_by_name(const TensorTable& table, std::string_view name, uint64_t expected_len);

}  // namespace tembic
