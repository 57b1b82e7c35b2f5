#include "core/indent.h"

#include <gtest/gtest.h>

#include <string>

namespace tembic {
namespace {

TEST(LineIndentBefore, Table) {
  struct Case {
    std::string text;
    size_t offset;
    uint32_t want;
  } cases[] = {
      {"    x", 4, 4},                          // first line, counted from the start
      {"a\n  b", 4, 2},                         // after a line feed
      {"a\n \t b", 5, 1},                       // a tab resets the count
      {"a\n  bc", 5, 2},                        // only the spaces that begin the line
      {std::string(600, ' ') + "x", 600, 0},    // no line feed within 512 bytes
      {std::string(512, ' ') + "x", 512, 512},  // the scan reached the start
      {"", 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(line_indent_before(c.text, c.offset), c.want) << c.text.size();
}

TEST(ReindentLines, Table) {
  struct Case {
    uint32_t target;
    TextBlock block;
    std::string want;
  } cases[] = {
      {2, TextBlock::multi_line("a\n\nb", 0), "a\n  \n  b"},
      {0, TextBlock::multi_line("a\n    b\n  c", 4), "a\nb\n  c"},
      {3, TextBlock::one_line("abc"), "abc"},
      {4, TextBlock::multi_line("a\n    b", 4), "a\n    b"},
      {1, TextBlock::multi_line("   a\n  b\n c", 3), " a\nb\n c"},
  };
  for (const Case& c : cases) EXPECT_EQ(reindented_text(c.target, c.block), c.want) << c.block.text;
  // Unchanged blocks come back as views of the input.
  std::string text = "a\nb";
  auto same = reindent_lines(2, TextBlock::multi_line(text, 2));
  ASSERT_TRUE(std::holds_alternative<std::string_view>(same));
  EXPECT_EQ(std::get<std::string_view>(same).data(), text.data());
}

}  // namespace
}  // namespace tembic
