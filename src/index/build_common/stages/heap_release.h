// Handing the heap's free pages back to the system between the steps of a
// full build. Work spread over many threads leaves freed memory resident in
// each thread's part of the heap; without this it stays beneath everything
// the next step allocates, and the build's peak is their sum.
#pragma once

namespace tembic {

// Returns the free pages of every part of the heap, and those the parser
// runtime's allocator keeps, to the system (a no-op where the C library
// offers no way to). Safe from any thread; results and files never depend on
// it.
void release_free_heap();

}  // namespace tembic
