/*
 * Gives source text only from files that still match what a generation's manifest lists. A tree is
 * made from the manifest, open() finds a path in it and reads the file between checks of size and
 * time, and from the bytes it returns the two free functions cut a node's body and the comment
 * above it. Those functions return views into the caller's bytes, so the TreeFile must outlive
 * them.
 */
#include "index/warm/indexed_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

namespace tembic {

namespace {

constexpr size_t kDocLines = 32;
constexpr size_t kDocBytes = 2048;

bool opens_comment(std::string_view line) {
  const size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return false;
  const std::string_view rest = line.substr(first);
  for (std::string_view mark : {"//", "/*", "*", "#", "--", ";"})
    if (rest.starts_with(mark)) return true;
  return false;
}

}  // namespace

IndexedTree IndexedTree::of_generation(const std::string& generation_dir) {
  IndexedTree tree;
  if (std::optional<Manifest> m = read_manifest(generation_dir + "/manifest.bin")) tree.manifest_ = std::move(*m);
  return tree;
}

std::optional<TreeFile> IndexedTree::open(std::string_view path) const {
  const auto& entries = manifest_.entries;
  // The binary search needs the manifest's entries sorted by path in byte order.
  const auto it = std::lower_bound(entries.begin(), entries.end(), path,
                                   [](const ManifestEntry& e, std::string_view p) { return e.path < p; });
  if (it == entries.end() || it->path != path || it->size > kMaxTreeFileBytes) return std::nullopt;
  auto as_listed = [&](const struct stat& st) {
    // Whole nanoseconds since the epoch; a time before 1970 is negative and is compared as 0.
    const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == it->size &&
           std::max<int64_t>(mtime, 0) == it->mtime;
  };
  struct stat st;
  if (::lstat(it->path.c_str(), &st) != 0 || !as_listed(st)) return std::nullopt;
  // The path may be replaced after the lstat: O_NOFOLLOW refuses a link put there, and O_NONBLOCK
  // keeps the open from waiting on a FIFO, which the fstat below then turns away.
  const int fd = ::open(it->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::vector<uint8_t> bytes(it->size);
  bool ok = ::fstat(fd, &st) == 0 && as_listed(st);
  for (uint64_t at = 0; ok && at < bytes.size();) {
    const ssize_t got = ::pread(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes before the listed size mean an early end, which fails like a read error; an empty
    // file skips the loop.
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

std::string_view span_text(std::span<const uint8_t> file, const NodeRecord& node) {
  if (node.span_start >= node.span_end || node.span_end > file.size()) return {};
  return {reinterpret_cast<const char*>(file.data()) + node.span_start, node.span_end - node.span_start};
}

std::string_view doc_comment_above(std::span<const uint8_t> file, const NodeRecord& node) {
  if (node.span_start == 0 || node.span_start > file.size()) return {};
  const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  // The line feed that ends the line above the span's line.
  const size_t end = text.rfind('\n', node.span_start - 1);
  if (end == std::string_view::npos) return {};
  size_t begin = end;
  size_t line_end = end;  // the line feed ending the line looked at
  for (size_t lines = 0; lines < kDocLines; ++lines) {
    // At line_end 0 the subtraction would wrap and search the whole text, so a line feed at offset
    // 0 is handled apart.
    const size_t prev = line_end == 0 ? std::string_view::npos : text.rfind('\n', line_end - 1);
    const size_t from = prev == std::string_view::npos ? 0 : prev + 1;
    if (end - from > kDocBytes || !opens_comment(text.substr(from, line_end - from))) break;
    begin = from;
    if (prev == std::string_view::npos) break;
    line_end = prev;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tembic
