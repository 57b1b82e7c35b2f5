// Setting and reading files' times in tests. Times are nanoseconds since the
// epoch, as a manifest entry keeps them; a setter sets the access and the
// modification time alike, and `flags` go to utimensat (AT_SYMLINK_NOFOLLOW
// dates a link itself). The setters' results say which call failed and why.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "ingest/pipeline/manifest.h"

namespace tembic {

namespace file_times_detail {

constexpr int64_t kNsPerSecond = 1'000'000'000;

inline ::testing::AssertionResult set_times(const std::string& path, struct timespec at, int flags) {
  const struct timespec times[2] = {at, at};
  if (::utimensat(AT_FDCWD, path.c_str(), times, flags) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "utimensat " << path << ": " << std::strerror(errno);
}

}  // namespace file_times_detail

// The wall clock an hour back, in whole seconds.
inline int64_t hour_ago_ns() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return (static_cast<int64_t>(now.tv_sec) - 3600) * file_times_detail::kNsPerSecond;
}

// Dates `path` at `ns`; a time before the epoch must be whole seconds.
[[nodiscard]] inline ::testing::AssertionResult set_mtime(const std::string& path, int64_t ns, int flags = 0) {
  struct timespec at;
  at.tv_sec = ns / file_times_detail::kNsPerSecond;
  at.tv_nsec = ns % file_times_detail::kNsPerSecond;
  return file_times_detail::set_times(path, at, flags);
}

// Dates `path` `seconds` before the wall clock (negative: in the future).
[[nodiscard]] inline ::testing::AssertionResult set_age(const std::string& path, int64_t seconds, int flags = 0) {
  struct timespec at;
  ::clock_gettime(CLOCK_REALTIME, &at);
  at.tv_sec -= seconds;
  return file_times_detail::set_times(path, at, flags);
}

// The modification time of a stat record.
inline int64_t mtime_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * file_times_detail::kNsPerSecond + st.st_mtim.tv_nsec;
}

// `path`'s modification time (following links); 0 where it cannot be read.
inline int64_t mtime_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return mtime_ns(st);
}

// The manifest entry of `path` as it stands: its size and modification time.
// A failing stat is a test failure (and an entry of zeros).
inline ManifestEntry manifest_entry(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {path, static_cast<uint64_t>(st.st_size), mtime_ns(st)};
}

}  // namespace tembic
