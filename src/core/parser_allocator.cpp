#include "core/parser_allocator.h"

#include <mimalloc.h>
#include <tree_sitter/api.h>

#include <cstdio>
#include <cstdlib>

namespace tembic {

namespace {

// Like the runtime's own defaults, a failed allocation stops the process: the
// runtime has no path that survives a null block.
[[noreturn]] void out_of_memory(size_t bytes) {
  std::fprintf(stderr, "tree-sitter failed to allocate %zu bytes", bytes);
  std::abort();
}

void* allocate(size_t n) {
  void* p = mi_malloc(n);
  if (p == nullptr && n > 0) out_of_memory(n);
  return p;
}

void* allocate_zeroed(size_t count, size_t size) {
  void* p = mi_calloc(count, size);
  if (p == nullptr && count > 0 && size > 0) out_of_memory(count * size);
  return p;
}

void* reallocate(void* block, size_t n) {
  void* p = mi_realloc(block, n);
  if (p == nullptr && n > 0) out_of_memory(n);
  return p;
}

// Installed while the library is loaded, before anything can create a parser,
// so no block the runtime frees comes from another allocator.
const bool installed = [] {
  ts_set_allocator(allocate, allocate_zeroed, reallocate, mi_free);
  return true;
}();

}  // namespace

void parser_free(void* p) { mi_free(p); }

}  // namespace tembic
