/*
 * Checks a filled writer against the 32-bit limits, nodes before heap: a count of 4294967295 still
 * passes, 4294967296 fails.
 */
#include "index/full_build/writer_limits.h"

#include "kg/store_conventions.h"

namespace tembic {

std::string string_heap_limit_message(uint64_t bytes) { return heap_limit_message(bytes); }

Status<> check_writer_limits(const GraphWriter& w) {
  if (w.node_count() > 0xFFFFFFFFull) return fail_msg(node_limit_message(w.node_count()));
  if (w.heap.length() > 0xFFFFFFFFull) return fail_msg(heap_limit_message(w.heap.length()));
  return Unit{};
}

}  // namespace tembic
