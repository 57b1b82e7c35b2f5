// "dataflow.bin" ("TDFL", version 1): the argument bindings of a generation's
// resolved calls, one 28-byte row per argument in a fixed order, with every
// distinct argument expression stored once in a shared pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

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
// flushed to stable storage before the rename.
Status<> save_dataflow(const std::string& gen_dir, std::vector<DataflowRow> rows);
// The rows in file order; none when the file is missing or invalid in any way.
std::optional<std::vector<DataflowRow>> decode_dataflow(std::span<const uint8_t> bytes);
std::optional<std::vector<DataflowRow>> read_dataflow(const std::string& gen_dir);

}  // namespace tembic
