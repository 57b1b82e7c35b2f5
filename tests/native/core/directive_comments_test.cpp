// Which block comments the C-family parser input masks: those inside a
// directive with more of the directive after them, nothing else.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/directive_comments.h"

namespace tembic {
namespace {

// Passes preprocessor text through the comment mask and compares the complete result, or expects
// nothing when there is no comment to mask. The rows pair directives that continue after a comment
// with cases that must stay as they are, such as comments in strings or ordinary code.
struct MaskCase {
  const char* name;
  const char* text;
  std::optional<std::string> masked;  // nothing: the text is parsed as it is
};

class DirectiveComments : public ::testing::TestWithParam<MaskCase> {};

TEST_P(DirectiveComments, MasksOnlyCommentsInsideADirective) {
  const MaskCase& c = GetParam();
  EXPECT_EQ(mask_directive_comments(c.text), c.masked) << c.text;
}

const MaskCase kCases[] = {
    {"comment_line_in_a_macro", "#define F(x) \\\n  do { \\\n  /* c */ \\\n  } while (0)\nint f;\n",
     "#define F(x) \\\n  do { \\\n          \\\n  } while (0)\nint f;\n"},
    {"comment_mid_line", "#define A 1 /* one */ + 2\n", "#define A 1           + 2\n"},
    {"crlf_splices", "#define A \\\r\n /* c */ \\\r\n 1\r\n", "#define A \\\r\n         \\\r\n 1\r\n"},
    {"two_comments_then_content", "#define A /*a*/ /*b*/ 1\n", "#define A             1\n"},
    {"comment_at_the_end_stays", "#define A 1 /* one */\n#define B 2 /* x */ \\\n\nint b;\n", std::nullopt},
    {"multi_line_comment_stays", "#define A 1 /* one\n two */ + 2\n", std::nullopt},
    {"line_comment_ends_the_scan", "#define A 1 // c /* d */ e\n", std::nullopt},
    {"comment_inside_a_string", "#define S \"/* no */\" x\n", std::nullopt},
    {"not_a_directive", "int a = 1; /* c */ int b;\nx # y /* c */ z\n", std::nullopt},
    {"hash_inside_a_comment", "/*\n# define X /* y */ 1\n*/\n", std::nullopt},
    {"indented_directive", "  #  if A /* c */ && B\n#endif\n", "  #  if A         && B\n#endif\n"},
    {"unclosed_comment", "#define A /* never closed", std::nullopt},
};

// The row's `name` becomes part of the test name, so a failure can be traced to its row and run
// alone.
INSTANTIATE_TEST_SUITE_P(Cases, DirectiveComments, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tembic
