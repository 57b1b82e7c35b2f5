#include "core/parser_allocator.h"

#include <dlfcn.h>
#include <tree_sitter/api.h>

#include <cstdio>
#include <cstdlib>

namespace tembic {

namespace {

// The entry points of the thread-caching allocator.
struct ThreadCaching {
  void* (*malloc)(size_t) = nullptr;
  void* (*calloc)(size_t, size_t) = nullptr;
  void* (*realloc)(void*, size_t) = nullptr;
  void (*free)(void*) = nullptr;
  void (*collect)(bool force) = nullptr;  // optional
};

ThreadCaching g_alloc;
void (*g_free)(void*) = std::free;

// Like the runtime's own defaults, a failed allocation stops the process: the
// runtime has no path that survives a null block.
[[noreturn]] void out_of_memory(size_t bytes) {
  std::fprintf(stderr, "the parser runtime failed to allocate %zu bytes\n", bytes);
  std::abort();
}

void* allocate(size_t n) {
  void* p = g_alloc.malloc(n);
  if (p == nullptr && n > 0) out_of_memory(n);
  return p;
}

void* allocate_zeroed(size_t count, size_t size) {
  void* p = g_alloc.calloc(count, size);
  if (p == nullptr && count > 0 && size > 0) out_of_memory(count * size);
  return p;
}

void* reallocate(void* block, size_t n) {
  void* p = g_alloc.realloc(block, n);
  if (p == nullptr && n > 0) out_of_memory(n);
  return p;
}

template <class F>
bool bind(void* lib, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(lib, name));
  return slot != nullptr;
}

// The allocator library also exports malloc and operator new. Loaded with
// RTLD_LOCAL, none of its symbols joins the process's global scope, so the
// interpreter and the rest of this library keep the allocator they have in
// every kind of executable; only the runtime is handed its entry points.
// Without the library the runtime keeps its default allocator.
bool load_thread_caching() {
  void* lib = ::dlopen(kParserAllocatorLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return false;
  ThreadCaching a;
  if (!bind(lib, "mi_malloc", a.malloc) || !bind(lib, "mi_calloc", a.calloc) || !bind(lib, "mi_realloc", a.realloc) ||
      !bind(lib, "mi_free", a.free))
    return false;
  (void)bind(lib, "mi_collect", a.collect);
  g_alloc = a;
  return true;
}

// Installed while the library is loaded, before anything can create a parser,
// so no block the runtime frees comes from another allocator.
const bool installed = [] {
  if (!load_thread_caching()) return false;
  ts_set_allocator(allocate, allocate_zeroed, reallocate, g_alloc.free);
  g_free = g_alloc.free;
  return true;
}();

}  // namespace

void parser_free(void* p) { g_free(p); }

void parser_release_free_memory() {
  if (installed && g_alloc.collect != nullptr) g_alloc.collect(true);
}

bool parser_allocator_is_thread_caching() { return installed; }

}  // namespace tembic
