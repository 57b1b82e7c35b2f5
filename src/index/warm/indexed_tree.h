// The files of the indexed tree as a generation saw them: the source text a
// warm-up reads for node bodies comes from a file only while its size and
// modification time are those the generation's manifest lists, so a file
// edited since the build gives no text rather than text at the wrong spans.
// The files are read, not mapped: another program may cut or rewrite one
// while it is read, which then only makes it count as changed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <vector>

#include "ingest/pipeline/manifest.h"
#include "kg/node_access.h"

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

// The bytes of `node`'s span in `file`; empty when the span is empty or does
// not lie inside the file.
std::string_view span_text(std::span<const uint8_t> file, const NodeRecord& node);

// The comment lines written directly above the line where `node`'s span
// starts: the run of lines, nearest first upwards, whose first non-blank
// characters open a line or block comment ("//", "/*", "*", "#", "--",
// ";"), at most 32 lines and 2048 bytes, in file order. Empty without such
// a line or when the span lies outside the file.
std::string_view doc_comment_above(std::span<const uint8_t> file, const NodeRecord& node);

}  // namespace tembic
