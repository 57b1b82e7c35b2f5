// RespanRow: the new span and content hash of one node row. A span rewrite
// replaces exactly these three columns of a row and keeps every other one.
#pragma once

#include <cstdint>

namespace tembic {

struct RespanRow {
  uint32_t span_start = 0;
  uint32_t span_end = 0;
  uint64_t content_hash = 0;
  bool operator==(const RespanRow&) const = default;
};

}  // namespace tembic
