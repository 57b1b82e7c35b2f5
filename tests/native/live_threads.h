// The threads of this process by name, to check that work gave back every
// thread it started.
#pragma once

#include <tbb/parallel_for.h>

#include <fstream>
#include <string>
#include <string_view>

#include "base/safe_fs.h"

namespace tembic {

// Threads of this process whose name (as the OS keeps it, 15 bytes at most)
// begins with `prefix`.
inline size_t live_threads_named(std::string_view prefix) {
  size_t n = 0;
  if (auto tasks = list_dir("/proc/self/task"))
    for (const std::string& task : *tasks) {
      std::string name;
      std::getline(std::ifstream("/proc/self/task/" + task + "/comm"), name);
      if (name.rfind(prefix, 0) == 0) ++n;
    }
  return n;
}

// Pool workers take the name of the thread that first started the pool, which
// may have been a stage thread (a pack writer, a pairing) of an earlier test.
// The pool is started here, and the workers already carrying `name` are the
// baseline a stage must leave.
inline size_t started_pool_named(std::string_view name) {
  tbb::parallel_for(0, 64, [](int) {});
  return live_threads_named(name);
}

}  // namespace tembic
