// Hostile large files that cost nothing on disk, and a count of the memory
// pages a call touches, so a test can tell a reader that refuses such a file
// from its header from one that reads it whole (without timing anything).
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace tembic {

// Extends the regular file at `path` with `extra` zero bytes that occupy no
// disk blocks.
inline void append_sparse_zeros(const std::string& path, uint64_t extra) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(static_cast<uint64_t>(st.st_size) + extra)), 0) << path;
}

// Page faults of the calling thread since construction: a call that reads a
// file of N pages whole (into a buffer or through a mapping) takes about N.
class ThreadPageFaults {
 public:
  ThreadPageFaults() : start_(now()) {}
  uint64_t taken() const { return now() - start_; }

 private:
  static uint64_t now() {
    struct rusage u {};
    ::getrusage(RUSAGE_THREAD, &u);
    return static_cast<uint64_t>(u.ru_minflt) + static_cast<uint64_t>(u.ru_majflt);
  }
  uint64_t start_;
};

// Generous: the pages a refusal may touch (headers, tables, allocator and
// sanitizer bookkeeping), far below the 2^18 pages of 1 GiB.
inline constexpr uint64_t kFewPages = 4096;

}  // namespace tembic
