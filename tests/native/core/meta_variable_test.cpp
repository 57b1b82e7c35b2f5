/*
 * Runs tables of texts through the meta variable parser and compares form, name and named-only
 * flag, once for a one-byte meta character and once for a two-byte one. Both tables share one
 * checker.
 */
#include "core/meta_variable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tembic {
namespace {

struct MetaCase {
  std::string text;
  // When this is false the remaining fields are placeholders and are not compared.
  bool some;
  MetaVarForm form;
  std::string name;
  bool named_only;
};

void check_cases(const std::vector<MetaCase>& cases, char32_t meta) {
  for (const MetaCase& c : cases) {
    auto m = parse_meta_var(c.text, meta);
    // ASSERT_EQ returns from this helper at the first wrong row, which also keeps m from being
    // read when it is empty.
    ASSERT_EQ(m.has_value(), c.some) << c.text;
    if (!m) continue;
    EXPECT_EQ(m->form, c.form) << c.text;
    EXPECT_EQ(m->name, c.name) << c.text;
    // The flag is compared for one-node forms only, so its value in rows with a many form has no
    // effect.
    if (c.form == MetaVarForm::CaptureOne || c.form == MetaVarForm::IgnoreOne) {
      EXPECT_EQ(m->named_only, c.named_only) << c.text;
    }
  }
}

TEST(ParseMetaVar, DollarTable) {
  using F = MetaVarForm;
  // A digit may begin a name after three meta characters but not after one: "$$$1" captures, "$1"
  // does not.
  check_cases(
      {
          {"$A", true, F::CaptureOne, "A", true},
          {"$$A", true, F::CaptureOne, "A", false},
          {"$_", true, F::IgnoreOne, "", true},
          {"$_X", true, F::IgnoreOne, "", true},
          {"$$_X", true, F::IgnoreOne, "", false},
          {"$$$", true, F::IgnoreMany, "", false},
          {"$$$_X", true, F::IgnoreMany, "", false},
          {"$$$ARGS", true, F::CaptureMany, "ARGS", false},
          {"$$$1", true, F::CaptureMany, "1", false},
          {"$A1_", true, F::CaptureOne, "A1_", true},
          {"$", false, F::CaptureOne, "", false},
          {"$$", false, F::CaptureOne, "", false},
          {"$a", false, F::CaptureOne, "", false},
          {"$1", false, F::CaptureOne, "", false},
          {"$A-B", false, F::CaptureOne, "", false},
          {"$$$a", false, F::CaptureOne, "", false},
          {"$$$$A", false, F::CaptureOne, "", false},
          {"A", false, F::CaptureOne, "", false},
          {"", false, F::CaptureOne, "", false},
          {"$\xC3\x89", false, F::CaptureOne, "", false},
      },
      U'$');
}

TEST(ParseMetaVar, TwoByteMetaCharacterCountsAsOneCharacter) {
  const std::string mu = "\xC2\xB5";
  using F = MetaVarForm;
  // The last row is a lone lead byte followed by A; its literal is split because \xC2A would be
  // read as one longer hex escape.
  check_cases(
      {
          {mu + "A", true, F::CaptureOne, "A", true},
          {mu + mu + "A", true, F::CaptureOne, "A", false},
          {mu + mu + mu, true, F::IgnoreMany, "", false},
          {mu + mu + mu + "ARGS", true, F::CaptureMany, "ARGS", false},
          {mu + mu, false, F::CaptureOne, "", false},
          {mu, false, F::CaptureOne, "", false},
          {"$A", false, F::CaptureOne, "", false},
          {"\xC2" "A", false, F::CaptureOne, "", false},
      },
      U'\u00B5');
}

}  // namespace
}  // namespace tembic
