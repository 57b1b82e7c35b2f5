// The test hooks of base: process-wide replacements that tests set to watch
// a step or make it fail. nullptr restores the plain behaviour; nothing in
// production sets one. Each is defined in the .cpp file that calls it.
#pragma once

namespace tembic {

// Replaces the call start_writeback (atomic_file.h) makes; returns 0, or -1
// with errno set, as the system call does.
using WritebackTestHook = int (*)(int fd);
void set_writeback_test_hook(WritebackTestHook hook);

}  // namespace tembic
