/*
 * Cuts a node's body and the comment above it out of a file's bytes, both as views that live no
 * longer than those bytes.
 */
#include "index/warm/node_text.h"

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
  // In "x\n// a\n// b\nf()" with the span at 12, end is 11; begin moves to 7, then to 2, and the
  // line "x" ends the run, giving "// a\n// b".
  size_t begin = end;
  size_t line_end = end;  // the line feed ending the line looked at
  for (size_t lines = 0; lines < kDocLines; ++lines) {
    const size_t prev = line_end == 0 ? std::string_view::npos : text.rfind('\n', line_end - 1);
    const size_t from = prev == std::string_view::npos ? 0 : prev + 1;
    // The bytes are counted from the start of the line looked at down to end, so a line that would
    // pass the limit is left out whole, not cut.
    if (end - from > kDocBytes || !opens_comment(text.substr(from, line_end - from))) break;
    begin = from;
    if (prev == std::string_view::npos) break;
    line_end = prev;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tembic
