// The files of the indexed tree as a generation saw them: the source text a
// warm-up reads for node bodies comes from a file only while its size and
// modification time are those the generation's manifest lists, so a file
// edited since the build gives no text rather than text at the wrong spans.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/mapped_file.h"
#include "ingest/pipeline/manifest.h"
#include "kg/node_access.h"

namespace tembic {

class IndexedTree {
 public:
  // The tree of "manifest.bin" in `generation_dir`; an unreadable manifest
  // lists no file.
  static IndexedTree of_generation(const std::string& generation_dir);

  // `path` mapped read-only when the manifest lists it with the size and
  // modification time the file has now, and it is a regular file (never a
  // link); none otherwise.
  std::optional<MappedFile> open(std::string_view path) const;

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
