// "dataflow.bin" ("TDFL", version 1): the argument bindings of a generation's
// resolved calls, one 28-byte row per argument in a fixed order, with every
// distinct argument expression stored once in a shared pool.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/patched_bytes.h"
#include "base/result.h"

namespace tembic {

struct DataflowRow {
  uint32_t caller = 0;
  uint32_t callee = 0;
  uint32_t site_start = 0;
  uint32_t site_end = 0;
  uint16_t arg_index = 0;
  uint16_t param_index = 0xFFFF;  // 65535: unknown
  uint8_t arg_kind = 0;
  std::optional<std::string> expression;
  bool operator==(const DataflowRow&) const = default;
};

// The row order: the integer fields in order, then the expression bytes (an
// absent expression compares as the empty text).
bool dataflow_row_less(const DataflowRow& a, const DataflowRow& b);

// The file image of rows already in row order.
Result<std::vector<uint8_t>> encode_dataflow(std::span<const DataflowRow> sorted_rows);
// Sorts the rows, then writes dir/dataflow.bin through "dataflow.bin.tmp",
// renamed into place; the commit of the generation flushes it
// (FileFlush::ByCommit).
Status<> save_dataflow(const std::string& gen_dir, std::vector<DataflowRow> rows);
// The rows in file order; none when the file is missing or invalid in any way.
std::optional<std::vector<DataflowRow>> decode_dataflow(std::span<const uint8_t> bytes);
std::optional<std::vector<DataflowRow>> read_dataflow(const std::string& gen_dir);

// A file image that passed every check decode_dataflow makes, read in place
// (borrowed): the integer fields of a row without decoding the others.
class DataflowImage {
 public:
  static std::optional<DataflowImage> check(std::span<const uint8_t> bytes);
  uint32_t rows() const { return rows_; }
  uint32_t caller(uint32_t row) const { return field(row, 0); }
  uint32_t site_start(uint32_t row) const { return field(row, 8); }
  uint32_t site_end(uint32_t row) const { return field(row, 12); }
  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  uint32_t field(uint32_t row, uint64_t at) const;
  std::span<const uint8_t> bytes_;
  uint32_t rows_ = 0;
};

// New call-site span of one row of an image, by row index.
struct DataflowSitePatch {
  uint32_t row = 0;
  uint32_t site_start = 0, site_end = 0;
};

// The image of `image`'s rows with the sites of `patches` (rows ascending,
// each at most once) replaced, when it can be made by changing those fields
// in place: the patched rows are still in row order and the image is the one
// encode_dataflow writes for them (expressions pooled first seen first, zero
// padding). None otherwise; decoding, patching and save_dataflow then give
// the file.
std::optional<PatchedBytes> patch_dataflow_sites(const DataflowImage& image,
                                                 std::span<const DataflowSitePatch> patches);

// The image save_dataflow writes for `image`'s rows less those whose caller
// `drop` accepts, with `added` merged in: the kept rows are taken as they
// lie (in row order already) rather than decoded and sorted, and each pooled
// text is looked up once. None when the kept and added rows are not in row
// order together, when two rows tie in that order but differ in bytes (an
// absent and an empty expression), or when encode_dataflow would refuse the
// rows; decoding, filtering and save_dataflow then give the file.
std::optional<std::vector<uint8_t>> splice_dataflow_rows(const DataflowImage& image,
                                                         const std::function<bool(uint32_t)>& drop,
                                                         std::span<const DataflowRow> added);

// Writes an image made by encode_dataflow (or patched from one) as
// save_dataflow writes its own.
Status<> write_dataflow_image(const std::string& gen_dir, std::span<const uint8_t> image);
Status<> write_dataflow_image(const std::string& gen_dir, const PatchedBytes& image);

}  // namespace tembic
