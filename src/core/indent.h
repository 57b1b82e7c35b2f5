// Indentation helpers used when captured or transformed text is re-indented.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tembic {

// A text without line feed (OneLine), or one with at least one line feed and
// the indentation, in spaces, that it currently has (Lines).
struct TextBlock {
  std::string_view text;
  bool lines = false;
  uint32_t indent = 0;

  static TextBlock one_line(std::string_view t) { return {t, false, 0}; }
  static TextBlock multi_line(std::string_view t, uint32_t current) { return {t, true, current}; }
};

// The number of spaces that begin the line holding byte `offset`, counted up
// to the offset; at most the 512 bytes before it are examined, and a line
// start further back than that gives 0. A tab or other byte resets the count.
uint32_t line_indent_before(std::string_view text, size_t offset);

// The block with its indentation changed to `target`: a view of the input when
// nothing changes, otherwise a new text. De-indenting strips (current - target)
// spaces from each line that has them; indenting adds spaces to every line
// after the first.
std::variant<std::string_view, std::string> reindent_lines(uint32_t target, const TextBlock& block);

// The result of reindent_lines as an owned text.
std::string reindented_text(uint32_t target, const TextBlock& block);

}  // namespace tembic
