/*
 * Measures and changes the indentation of text blocks by counting, stripping and adding plain
 * spaces, so a tab is treated as ordinary content.
 */
#include "core/indent.h"

namespace tembic {

uint32_t line_indent_before(std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  constexpr size_t kWindow = 512;
  uint32_t count = 0;
  size_t examined = 0;
  for (size_t i = offset; i > 0 && examined < kWindow; --i, ++examined) {
    char c = text[i - 1];
    if (c == '\n') return count;
    // The scan runs backwards, so a non-space discards the spaces seen to its right: for "  a b"
    // with offset 4, the count goes 1, 0, 1, 2.
    count = c == ' ' ? count + 1 : 0;
  }
  return offset <= kWindow ? count : 0;
}

std::variant<std::string_view, std::string> reindent_lines(uint32_t target, const TextBlock& block) {
  if (!block.lines || block.indent == target) return block.text;
  std::string_view text = block.text;
  std::string out;
  out.reserve(text.size());
  if (block.indent > target) {
    const size_t strip = block.indent - target;
    size_t start = 0;
    for (;;) {
      size_t nl = text.find('\n', start);
      std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      size_t spaces = 0;
      while (spaces < strip && spaces < line.size() && line[spaces] == ' ') ++spaces;
      // A line with fewer than `strip` leading spaces is kept whole, not partly stripped: going
      // from 4 to 0, "  x" keeps its two spaces.
      out += spaces == strip ? line.substr(strip) : line;
      if (nl == std::string_view::npos) break;
      out += '\n';
      start = nl + 1;
    }
    return out;
  }
  const std::string pad(target - block.indent, ' ');
  for (char c : text) {
    out += c;
    if (c == '\n') out += pad;
  }
  return out;
}

std::string reindented_text(uint32_t target, const TextBlock& block) {
  auto r = reindent_lines(target, block);
  if (auto* v = std::get_if<std::string_view>(&r)) return std::string(*v);
  return std::get<std::string>(std::move(r));
}

}  // namespace tembic
