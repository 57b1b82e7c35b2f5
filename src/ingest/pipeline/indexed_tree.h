// The files of the indexed tree as a generation saw them: a file's text
// comes from it only while its size and modification time are those the
// generation's manifest lists, so a file edited since the build gives no
// text rather than text the build never read. The files are read, not
// mapped: another program may cut or rewrite one while it is read, which
// then only makes it count as changed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/pipeline/manifest.h"

namespace tembic {

inline constexpr uint64_t kMaxTreeFileBytes = uint64_t{1} << 30;

// The bytes of one file of the tree, read whole.
class TreeFile {
 public:
  explicit TreeFile(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

class IndexedTree {
 public:
  // The tree of "manifest.bin" in `generation_dir`; an unreadable manifest
  // lists no file.
  static IndexedTree of_generation(const std::string& generation_dir);

  // The bytes of `path` when the manifest lists it with the size and
  // modification time the file has before and after it is read, it is a
  // regular file (never a link) and it reads whole at that size; none
  // otherwise (a file larger than kMaxTreeFileBytes included).
  std::optional<TreeFile> open(std::string_view path) const;

 private:
  Manifest manifest_;
};

}  // namespace tembic
