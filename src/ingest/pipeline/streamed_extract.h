// Streamed extraction: extract_file's product of one file, encoded with the
// caller's two header values into the caller's buffer. The stream workers of
// a build use it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "outline/rule_set.h"

namespace tembic {

// The caller's two header values (file size, modification time in
// nanoseconds as its 64-bit pattern) and the buffer the record is appended to.
struct ProductSink {
  const uint64_t& file_size;
  const uint64_t& modified_ns;
  std::vector<uint8_t>& out;
};

struct StreamedExtraction {
  uint8_t tag = 0;  // 0 no product (buffer unchanged), 1 a record was appended
  uint64_t error_bytes = 0;
  uint32_t error_count = 0;
};

// Appends the record of extract_file's product of the same inputs, with the
// sink's two header values. Tag 0 when there is no product, and also when a
// position does not fit the record's 32 bits (the buffer is then left as it
// was, so no partial record is left).
StreamedExtraction extract_file_streamed(const CompiledRules& rules, std::string_view path, std::string_view text,
                                         const ProductSink& sink);

}  // namespace tembic
