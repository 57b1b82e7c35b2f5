/*
 * Serves the text of indexed files by holding the live file against its manifest entry. One call
 * loads the manifest; each open then finds the path, checks the file, reads it whole and checks it
 * again, and a mismatch gives nothing.
 */
#include "ingest/pipeline/indexed_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

namespace tembic {

IndexedTree IndexedTree::of_generation(const std::string& generation_dir) {
  IndexedTree tree;
  if (std::optional<Manifest> m = read_manifest(generation_dir + "/manifest.bin")) tree.manifest_ = std::move(*m);
  return tree;
}

std::optional<TreeFile> IndexedTree::open(std::string_view path) const {
  const auto& entries = manifest_.entries;
  const auto it = std::lower_bound(entries.begin(), entries.end(), path,
                                   [](const ManifestEntry& e, std::string_view p) { return e.path < p; });
  if (it == entries.end() || it->path != path || it->size > kMaxTreeFileBytes) return std::nullopt;
  // A time before 1970 is compared as 0 because the scan lists it so: a file at -5 ns matches a
  // listed 0.
  auto as_listed = [&](const struct stat& st) {
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == it->size &&
           std::max<int64_t>(mtime, 0) == it->mtime;
  };
  struct stat st;
  if (::lstat(it->path.c_str(), &st) != 0 || !as_listed(st)) return std::nullopt;
  // The path may have changed since lstat, so O_NOFOLLOW refuses a link, O_NONBLOCK keeps a FIFO
  // from stalling the open, and fstat checks the file actually opened.
  const int fd = ::open(it->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::vector<uint8_t> bytes(it->size);
  bool ok = ::fstat(fd, &st) == 0 && as_listed(st);
  for (uint64_t at = 0; ok && at < bytes.size();) {
    const ssize_t got = ::pread(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes means the file ended before its listed size, which fails the read.
    ok = got > 0;
    if (ok) at += static_cast<uint64_t>(got);
  }
  // A file cut or rewritten while it was read no longer has its listed
  // size and time, or read short: it counts as changed.
  ok = ok && ::fstat(fd, &st) == 0 && as_listed(st);
  ::close(fd);
  if (!ok) return std::nullopt;
  return TreeFile(std::move(bytes));
}

}  // namespace tembic
