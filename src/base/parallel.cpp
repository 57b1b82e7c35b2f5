#include "base/parallel.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <tbb/global_control.h>
#include <unistd.h>

#include <mutex>

namespace tembic::par {

namespace detail {
std::atomic<bool> g_started{false};
bool g_serial = false;
}  // namespace detail

namespace {

void serial_in_child() {
  if (detail::g_started.load()) detail::g_serial = true;
}

// The scheduler library and its allocator tear themselves down at exit: they
// take their own locks and wait for their workers. In a child whose parent
// had started them, those locks may be held and those workers do not exist,
// so the teardown would never end: such a child ends here, with the status
// it exits with, before their handlers run (exit handlers run last
// registered first, and this one is registered after the pool's first use,
// which loads the allocator and registers theirs). Python has finalized by
// then; only C's buffered streams are left to flush.
void end_child_before_pool_teardown(int status, void* /*unused*/) {
  if (!detail::g_serial) return;
  fflush(nullptr);
  _exit(status);
}

[[maybe_unused]] const int g_registered = pthread_atfork(nullptr, nullptr, serial_in_child);

}  // namespace

namespace detail {
void start_pool() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_started.store(true);
    tbb::parallel_for(0, 1, [](int) {});
    on_exit(end_child_before_pool_teardown, nullptr);
  });
}
}  // namespace detail

bool finish_workers() {
  // The copied scheduler of a child is never touched; its workers are the parent's.
  if (detail::g_serial || !detail::g_started.load()) return true;
  tbb::task_scheduler_handle handle{tbb::attach{}};
  return tbb::finalize(handle, std::nothrow);
}

}  // namespace tembic::par
