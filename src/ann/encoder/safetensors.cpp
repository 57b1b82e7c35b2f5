/*
 * Turns a weights file into a table of named float tensors. Opening maps the file, parses the
 * length-prefixed JSON header and vets each description against the data region, and the table
 * then records each tensor's slot by name. An all-F16 table stays pending until the widening step
 * copies its values out, rewrites its slots from byte ranges to value indexes and drops the
 * mapping. The lookups read those slots, so they refuse a pending table. The header-only reader
 * stands apart and copies the leading bytes without parsing them.
 */
#include "ann/encoder/safetensors.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <nlohmann/json.hpp>

#include "ann/encoder/json_document.h"
#include "base/byte_io.h"
#include "base/half_float.h"

namespace tembic {
namespace {

using nlohmann::json;

// A JSON integer from 0 to 2^64 - 1 written without fraction or exponent.
bool non_negative_integer(const json& v, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return true;
  }
  // Negative integers also reach this test and are refused by the comparison with zero; 3.0 is
  // held as a float and fails both tests.
  if (v.is_number_integer() && v.get<int64_t>() == 0) {  // "-0"
    out = 0;
    return true;
  }
  return false;
}

Unexpected<Error> tensor_error(const std::string& name, const std::string& what) {
  return fail_msg("safetensors: tensor " + name + " " + what);
}

// The checks of one description, in order; `data_len` is D.
Result<TensorEntry> check_tensor(const std::string& name, const json& desc, uint64_t data_start, uint64_t data_len) {
  TensorEntry e;
  e.name = name;
  const json* dtype = nullptr;
  if (desc.is_object()) {
    auto it = desc.find("dtype");
    if (it != desc.end() && it->is_string()) dtype = &*it;
  }
  if (!dtype) return tensor_error(name, "has no dtype");
  e.dtype = dtype->get<std::string>();
  uint64_t element_size = 0;
  if (e.dtype == "F32")
    element_size = 4;
  else if (e.dtype == "F16")
    element_size = 2;
  else
    return tensor_error(name, "has unsupported dtype " + e.dtype);

  // A non-null dtype has already shown that desc is an object, so its members can be looked up
  // directly from here on.
  auto shape = desc.find("shape");
  if (shape == desc.end() || !shape->is_array()) return tensor_error(name, "has no shape");
  e.shape.reserve(shape->size());
  for (const json& dim : *shape) {
    uint64_t d = 0;
    if (!non_negative_integer(dim, d)) return tensor_error(name, "has a bad dimension");
    e.shape.push_back(d);
  }

  auto offsets = desc.find("data_offsets");
  if (offsets == desc.end() || !offsets->is_array() || offsets->size() != 2)
    return tensor_error(name, "has no data_offsets");
  if (!non_negative_integer((*offsets)[0], e.begin) || !non_negative_integer((*offsets)[1], e.end))
    return tensor_error(name, "has a bad offset");
  // Testing begin against end first keeps the later end - begin from wrapping. Equal offsets pass
  // here, as a tensor with a zero dimension needs them.
  if (e.begin > e.end || e.end > data_len) return tensor_error(name, "spans outside the data region");

  // Starting at 1 gives the empty shape one element, so an F32 scalar needs 4 bytes. Once a
  // product overflows, count stays empty, and a later zero cannot rescue it: [0, 2^33, 2^33]
  // counts 0 elements, but [2^33, 2^33, 0] is refused.
  std::optional<uint64_t> count = 1;
  for (uint64_t d : e.shape)
    if (count) count = checked_mul(*count, d);
  if (!count) return tensor_error(name, "shape overflows");
  const std::optional<uint64_t> bytes = checked_mul(*count, element_size);
  // An F32 tensor of shape [2, 3] needs 24 bytes, so offsets [8, 32] pass and [8, 30] do not.
  if (!bytes || *bytes != e.end - e.begin) return tensor_error(name, "bytes disagree with its shape");
  // Alignment is judged from the start of the file, not of the data region: with data_start 98, an
  // F32 tensor at begin 0 is refused while one at begin 2 lands on 100 and passes.
  const std::optional<uint64_t> file_offset = checked_add(data_start, e.begin);
  if (!file_offset || *file_offset % element_size != 0)
    return tensor_error(name, "is not " + std::to_string(element_size) + "-aligned (malformed writer)");
  return e;
}

}  // namespace

Result<SafetensorsHeader> parse_safetensors_header(std::span<const uint8_t> file) {
  const auto n = read_le_at<uint64_t>(file, 0);
  if (!n) return fail_msg("safetensors: shorter than its header length field");
  // N comes from the file and may be close to 2^64, so the sum is checked before it is compared. A
  // 1000-byte file with N = 120 gives data_start 128 and data_len 872.
  const std::optional<uint64_t> data_start = checked_add(8, *n);
  if (!data_start || *data_start > file.size()) return fail_msg("safetensors: header length outside the file");
  const uint64_t data_len = file.size() - *data_start;

  auto parsed = parse_json_document(std::string_view(reinterpret_cast<const char*>(file.data()) + 8, *n));
  if (!parsed) return fail_msg("safetensors header parse: " + parsed.error().message);
  const json& doc = *parsed;
  if (!doc.is_object()) return fail_msg("safetensors: header is not an object");

  SafetensorsHeader header;
  header.data_start = *data_start;
  header.tensors.reserve(doc.size());
  // The library keeps an object's keys in std::string order, which compares
  // bytes as unsigned: the ascending bytewise order the checks follow.
  for (const auto& [name, desc] : doc.items()) {
    // This entry describes no tensor and would fail the dtype check.
    if (name == "__metadata__") continue;
    auto entry = check_tensor(name, desc, *data_start, data_len);
    if (!entry) return fail(std::move(entry).error());
    header.tensors.push_back(std::move(entry).value());
  }
  return header;
}

const TensorTable::Slot* TensorTable::find(std::string_view name) const {
  // The transparent hash and equality let the map be searched by the view without building a
  // std::string.
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

std::vector<std::string_view> TensorTable::names() const {
  std::vector<std::string_view> out;
  out.reserve(tensors_.size());
  // The views borrow the map's keys, so they must not outlive the table. The map's own order is
  // unspecified, hence the sort.
  for (const auto& [name, slot] : tensors_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

Result<TensorTable> open_safetensors(const std::string& path) {
  auto mapped = MappedFile::open_staged(path);
  if (!mapped) {
    const MapFailure& f = mapped.error();
    return fail_msg(std::string(f.stage == MapFailure::Stage::Open ? "weights " : "mapping ") + path + ": " +
                    f.reason);
  }
  MappedFile mapping = std::move(mapped).value();
  auto header = parse_safetensors_header(mapping.bytes());
  if (!header) return fail(std::move(header).error());
  std::vector<TensorEntry>& entries = header->tensors;

  const auto f16_count =
      static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](const TensorEntry& e) {
        return e.dtype == "F16";
      }));
  // Every entry is F32 or F16 by now, so a count of zero means all F32 or no tensors at all.
  if (f16_count != 0 && f16_count != entries.size())
    return fail_msg("safetensors: mixed F16/F32 dtypes (the installer never writes this)");

  if (f16_count != 0) {
    // Overlapping tensors could name the same bytes many times over; the
    // buffer is sized by their sum, so it may not exceed what the file holds.
    const uint64_t data_len = mapping.size() - header->data_start;
    uint64_t total_bytes = 0;
    for (const TensorEntry& e : entries) {
      // In a 100-byte region, two tensors both spanning [0, 60) sum to 120 and are refused. Two
      // spanning [0, 40) sum to 80 and pass, each later getting its own copy.
      const std::optional<uint64_t> sum = checked_add(total_bytes, e.end - e.begin);
      if (!sum || *sum > data_len)
        return fail_msg("safetensors: F16 tensors overlap beyond the data region (malformed writer)");
      total_bytes = *sum;
    }
  }

  TensorTable table;
  table.tensors_.reserve(entries.size());
  for (TensorEntry& e : entries)
    table.tensors_.emplace(std::move(e.name), TensorTable::Slot{e.begin, e.end - e.begin, std::move(e.shape)});
  table.mapped_ = true;
  table.pending_f16_ = f16_count != 0;
  table.data_start_ = header->data_start;
  table.mapping_ = std::move(mapping);
  return table;
}

Status<> widen_f16_tensors(TensorTable& table) {
  // Also makes a second call harmless: the slots then count values, and reading them as byte
  // ranges would be wrong.
  if (!table.pending_f16_) return Unit{};
  std::vector<std::pair<std::string_view, TensorTable::Slot*>> by_offset;
  by_offset.reserve(table.tensors_.size());
  uint64_t total_bytes = 0;  // at most the data region (checked when opened)
  for (auto& [name, slot] : table.tensors_) {
    // The pointers stay valid because nothing is inserted or erased below, and writing through
    // them updates the table itself.
    by_offset.emplace_back(name, &slot);
    total_bytes += slot.length;
  }
  // Empty or overlapping tensors can share a start; the name breaks the tie, so the buffer's
  // layout does not depend on hash order.
  std::sort(by_offset.begin(), by_offset.end(), [](const auto& a, const auto& b) {
    return a.second->start != b.second->start ? a.second->start < b.second->start : a.first < b.first;
  });
  std::vector<float> buffer;
  // Allocation comes before any slot is changed, so a failure leaves the table mapped, pending and
  // intact.
  try {
    buffer.resize(total_bytes / 2);
  } catch (const std::bad_alloc&) {
    return fail_msg("safetensors: no memory to widen " + std::to_string(total_bytes / 2) + " F16 values");
  }
  const uint8_t* data = table.mapping_.data() + table.data_start_;
  uint64_t next = 0;
  for (const auto& [name, slot] : by_offset) {
    const uint64_t count = slot->length / 2;
    for (uint64_t i = 0; i < count; ++i) {
      uint16_t h;
      std::memcpy(&h, data + slot->start + 2 * i, 2);  // little-endian hosts only
      buffer[next + i] = f16_bits_to_f32(h);
    }
    // Byte ranges [0, 12) and [12, 20) become start 0 with length 6 and start 6 with length 4,
    // filling the 10 values allocated.
    slot->start = next;
    slot->length = count;
    next += count;
  }
  table.mapped_ = false;
  table.pending_f16_ = false;
  table.data_start_ = 0;
  table.buffer_ = std::move(buffer);
  // Must follow the loop, which reads through data; spans taken earlier from mapping() end here.
  table.mapping_ = MappedFile();  // released
  return Unit{};
}

Result<TensorTable> load_safetensors(const std::string& path) {
  auto table = open_safetensors(path);
  if (!table) return table;
  if (auto widened = widen_f16_tensors(*table); !widened) return fail(std::move(widened).error());
  return table;
}

std::string shape_text(std::span<const uint64_t> shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

Result<TensorView> tensor_by_name(const TensorTable& table, std::string_view name) {
  const TensorTable::Slot* slot = table.find(name);
  if (!slot) return fail_msg("safetensors: no tensor named " + std::string(name));
  // A pending table is also mapped, so this test has to precede the next one, or half floats would
  // be viewed as f32.
  if (table.awaits_widening()) return fail_msg("safetensors: " + std::string(name) + " is not widened yet (invariant)");
  if (table.is_mapped()) {
    const uint8_t* at = table.mapping().data() + table.data_start() + slot->start;
    // The header checks make every F32 view 4-byte aligned and inside the file.
    return TensorView{{reinterpret_cast<const float*>(at), slot->length / 4}, slot->shape};
  }
  return TensorView{table.buffer().subspan(slot->start, slot->length), slot->shape};
}

Result<std::span<const float>> vector_by_name(const TensorTable& table, std::string_view name, uint64_t expected_len) {
  auto view = tensor_by_name(table, name);
  if (!view) return fail(std::move(view).error());
  // The rank must match too: [1, 768] is refused where 768 is expected, although it holds as many
  // values.
  if (view->shape.size() != 1 || view->shape[0] != expected_len) {
    return fail_msg("safetensors: " + std::string(name) + " has shape " + shape_text(view->shape) + ", expected [" +
                    std::to_string(expected_len) + "]");
  }
  // The span borrows the table's storage, not the local view, so it stays usable while the table
  // lives.
  return view->values;
}

Result<SafetensorsHead> read_safetensors_header_only(const std::string& path) {
  auto mapped = MappedFile::open_staged(path);
  if (!mapped) return fail_msg("weights " + path + ": " + mapped.error().reason);
  const std::span<const uint8_t> file = mapped->bytes();
  const std::optional<uint64_t> header_len = read_le_at<uint64_t>(file, 0);
  if (!header_len) return fail_msg("weights " + path + ": header length: failed to fill whole buffer");
  // The length field was read, so the file has at least 8 bytes and the subtraction cannot wrap;
  // this form also avoids overflow in 8 + H.
  if (*header_len > file.size() - 8) return fail_msg("safetensors: header length outside the file");
  SafetensorsHead head;
  // Copied because the mapping ends with this function.
  head.bytes.assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(8 + *header_len));
  head.file_length = file.size();
  return head;
}

}  // namespace tembic
