// The test hooks of the binding: the failure points that the module's
// internal test functions arm (module.cpp lists those functions), as the
// engine code of the binding reads them. Disarmed, each changes nothing;
// nothing in production arms one.
#pragma once

#include <cstdint>

namespace tembic::py {

// From now on, the `n`-th creation or insertion of a Python object by the
// converters of py_records.h (0 the next) fails as the interpreter's
// allocation failure does; a negative `n` disarms. Touched only under the
// lock. Armed by _fail_record_object_after.
void set_record_failure_test_hook(int64_t n);

// The error code of an armed worker-start failure of the asynchronous pool
// (consumed), or 0. Armed by _fail_async_worker_starts.
int take_injected_spawn_failure();

// Whether the search_many job at `position` of a batch is to fault
// (consumed). Armed by _fault_search_many_query.
bool take_search_many_fault(uint64_t position);

}  // namespace tembic::py
