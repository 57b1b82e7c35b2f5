// The text of a node in a file of the indexed tree (ingest/pipeline/
// indexed_tree.h): its span, and the comment lines written above it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "ingest/pipeline/indexed_tree.h"
#include "kg/node_access.h"

namespace tembic {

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
