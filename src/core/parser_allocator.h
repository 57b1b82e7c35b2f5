// The parser runtime's own allocator: a thread-caching allocator handed to the
// runtime through its allocator hook when the library is loaded, before any
// parser exists. Only the runtime's allocations go through it; the interpreter
// and the rest of the process keep the allocator they have.
#pragma once

namespace tembic {

// The shared library of the thread-caching allocator, loaded privately.
inline constexpr const char* kParserAllocatorLibrary = "libmimalloc.so.2";

// Whether the runtime allocates from the thread-caching allocator (false when
// its library is not installed: the runtime then keeps its default).
bool parser_allocator_is_thread_caching();

// Hands the free memory the thread-caching allocator still holds back to the
// system, that of threads which have ended included: freed pages stay
// resident until their thread allocates again, which an ended parsing thread
// never does. A no-op without the allocator.
void parser_release_free_memory();

// Frees memory that the parser runtime allocated and handed to the caller
// (a changed-range list, a node's text). Never pass it other memory.
void parser_free(void* p);

}  // namespace tembic
