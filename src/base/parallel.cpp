#include "base/parallel.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <tbb/global_control.h>
#include <unistd.h>

namespace tembic::par {

namespace detail {
std::atomic<bool> g_started{false};
bool g_serial = false;
}  // namespace detail

namespace {

void serial_in_child() {
  if (detail::g_started.load()) detail::g_serial = true;
}

// The scheduler library tears itself down at exit: it takes its own locks and
// waits for its workers. In a child whose parent had started them, those
// locks may be held and those workers do not exist, so the teardown would
// never end: such a child ends here, with the status it exits with, before
// the library's handler runs (exit handlers run last registered first, and
// this one is registered after the library has loaded). Python has finalized
// by then; only C's buffered streams are left to flush.
void end_child_before_pool_teardown(int status, void* /*unused*/) {
  if (!detail::g_serial) return;
  fflush(nullptr);
  _exit(status);
}

struct Registration {
  Registration() {
    pthread_atfork(nullptr, nullptr, serial_in_child);
    on_exit(end_child_before_pool_teardown, nullptr);
  }
};
const Registration g_registration;

}  // namespace

bool finish_workers() {
  // The copied scheduler of a child is never touched; its workers are the parent's.
  if (detail::g_serial || !detail::g_started.load()) return true;
  tbb::task_scheduler_handle handle{tbb::attach{}};
  return tbb::finalize(handle, std::nothrow);
}

}  // namespace tembic::par
