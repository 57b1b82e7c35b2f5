// Who a file is, from one lstat: an edit in place changes its size or
// modification time, a replacement its inode.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tembic {

// The change time is left out: a hard link to the file (as the next commit
// makes to the files it carries over) moves it on a file that did not change.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;

  bool operator==(const FileIdentity&) const = default;
};

// Nanoseconds since the epoch.
inline int64_t timespec_ns(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

inline FileIdentity file_identity_of(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<uint64_t>(st.st_size), timespec_ns(st.st_mtim)};
}

// The identity of the regular file at `path` (a link is not followed); none
// when there is none.
std::optional<FileIdentity> file_identity(const std::string& path);

}  // namespace tembic
