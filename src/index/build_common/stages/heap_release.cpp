#include "index/build_common/stages/heap_release.h"

#include <cstdlib>  // defines __GLIBC__ where the C library is glibc

#include "core/parser_allocator.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tembic {

void release_free_heap() {
  parser_release_free_memory();
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace tembic
