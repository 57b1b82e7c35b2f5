// The limits of 32-bit node ids and heap offsets, as the build reports them.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "kg/graph_writer.h"

namespace tembic {

// The "split the corpus" error of a heap of `bytes` bytes.
std::string string_heap_limit_message(uint64_t bytes);

// The node-limit and string-heap-limit errors of a filled writer.
Status<> check_writer_limits(const GraphWriter& w);

}  // namespace tembic
