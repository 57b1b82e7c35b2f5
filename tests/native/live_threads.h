// The threads of this process by name, to check that work gave back every
// thread it started.
#pragma once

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

}  // namespace tembic
