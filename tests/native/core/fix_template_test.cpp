#include "core/fix_template.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tree_fixtures.h"

namespace tembic {
namespace {

using namespace testing_trees;

std::string render(const FixTemplate& t, const NodeMatch& m) {
  std::string out = "stale";  // rendering clears the buffer first
  render_fix_template(t, m, out);
  return out;
}

// Matches `pattern` on the first node of `kind` in `root`.
NodeMatch match_first(const ParsedRoot& root, std::string_view kind, std::string_view pattern) {
  Pattern p = compile(pattern);
  for (const NodeRef& n : nodes_of_kind(root, kind)) {
    EnvSlot slot;
    if (pattern_matches(p, n, slot)) return NodeMatch{slot.take(), n};
  }
  ADD_FAILURE() << "no match of " << pattern;
  return NodeMatch{MetaVarEnv{}, root_of(root)};
}

TEST(ParseFixTemplate, FragmentsAndSlots) {
  const std::vector<std::string_view> transforms = {"NEW"};
  struct Case {
    std::string text;
    std::vector<std::string> fragments;  // empty: Plain
    std::vector<TemplateSlot> slots;
  } cases[] = {
      {"foo($$$ARGS)", {"foo(", ")"}, {{SlotKind::MultiSlot, "ARGS", 0}}},
      {"$A + $$B", {"", " + ", ""}, {{SlotKind::SingleSlot, "A", 0}, {SlotKind::SingleSlot, "B", 0}}},
      {"$Abc", {"", "bc"}, {{SlotKind::SingleSlot, "A", 0}}},
      {"$1_x", {"", "x"}, {{SlotKind::SingleSlot, "1_", 0}}},  // x is not a name character
      {"$NEW and $$$NEW", {"", " and ", ""}, {{SlotKind::TransformSlot, "NEW", 0}, {SlotKind::MultiSlot, "NEW", 0}}},
      {"$NEWER", {"", ""}, {{SlotKind::SingleSlot, "NEWER", 0}}},
      {"if x:\n    $BODY", {"if x:\n    ", ""}, {{SlotKind::SingleSlot, "BODY", 4}}},
      {"$ $A", {"$ ", ""}, {{SlotKind::SingleSlot, "A", 0}}},  // a literal $ stays in the fragment
      {"no slots", {}, {}},
      {"$a and $$ and $$$", {}, {}},
      {"cost: $", {}, {}},
  };
  for (const Case& c : cases) {
    FixTemplate t = parse_fix_template(c.text, U'$', transforms);
    if (c.fragments.empty()) {
      ASSERT_TRUE(t.is_plain()) << c.text;
      EXPECT_EQ(std::get<FixTemplate::Plain>(t.form).text, c.text);
      EXPECT_TRUE(t.used_names().empty());
      continue;
    }
    ASSERT_FALSE(t.is_plain()) << c.text;
    const auto& s = std::get<FixTemplate::Slotted>(t.form);
    EXPECT_EQ(s.fragments, c.fragments) << c.text;
    EXPECT_EQ(s.slots, c.slots) << c.text;
  }
}

TEST(ParseFixTemplate, OtherMetaCharacter) {
  FixTemplate t = parse_fix_template("µA + $B + µµµC", U'µ');
  const auto& s = std::get<FixTemplate::Slotted>(t.form);
  EXPECT_EQ(s.fragments, (std::vector<std::string>{"", " + $B + ", ""}));
  ASSERT_EQ(s.slots.size(), 2u);
  EXPECT_EQ(s.slots[0].name, "A");
  EXPECT_EQ(s.slots[1].kind, SlotKind::MultiSlot);
  EXPECT_EQ(t.used_names(), (std::vector<std::string_view>{"A", "C"}));
}

TEST(RenderFixTemplate, MultiCaptureTakesTheWholeSpan) {
  auto root = parse("foo(a, /* c */ b);");
  NodeMatch m = match_first(*root, "call_expression", "foo($$$ARGS)");
  EXPECT_EQ(render(parse_fix_template("foo($$$ARGS)", U'$'), m), "foo(a, /* c */ b)");
  EXPECT_EQ(render(parse_fix_template("bar($$$ARGS)", U'$'), m), "bar(a, /* c */ b)");
  // Unbound names, and names bound in another form, render as nothing.
  EXPECT_EQ(render(parse_fix_template("[$ARGS|$$$NONE|$X]", U'$'), m), "[||]");
}

TEST(RenderFixTemplate, TakesTheIndentationOfTheMatchedNode) {
  auto root = parse("function f() {\n    bar(1);\n}");
  NodeMatch m = match_first(*root, "call_expression", "bar($X)");
  // Every line feed gains the node's indentation, a final one included.
  EXPECT_EQ(render(parse_fix_template("baz($X)\n", U'$'), m), "baz(1)\n    ");
  EXPECT_EQ(render(parse_fix_template("a\n\nb", U'$'), m), "a\n    \n    b");
  EXPECT_EQ(render(parse_fix_template("baz($X)", U'$'), m), "baz(1)");
}

TEST(RenderFixTemplate, NoIndentationBeyondTheLookBack) {
  auto root = parse(std::string(600, ' ') + "bar(1);");
  NodeMatch m = match_first(*root, "call_expression", "bar($X)");
  EXPECT_EQ(render(parse_fix_template("a\nb", U'$'), m), "a\nb");
}

TEST(RenderFixTemplate, CaptureMovesToTheSlotColumnFirst) {
  // The capture starts on a line indented by eight spaces; its second line
  // has twelve. The slot stands after four spaces, so four are removed.
  auto root = parse("if (x) {\n        call(a,\n            b);\n}\nz;");
  NodeRef call = nodes_of_kind(*root, "call_expression").at(0);
  NodeRef z = node_with_text(*root, "expression_statement", "z;");
  MetaVarEnv env;
  ASSERT_TRUE(env.bind_single("B", call));
  NodeMatch at_column0{env, z};
  EXPECT_EQ(render(parse_fix_template("{\n    $B\n}", U'$'), at_column0), "{\n    call(a,\n        b)\n}");

  // Then the whole result is shifted by the matched node's indentation.
  NodeMatch at_call{env, call};
  EXPECT_EQ(render(parse_fix_template("{\n    $B\n}", U'$'), at_call),
            "{\n            call(a,\n                b)\n        }");
}

TEST(RenderFixTemplate, TransformedValues) {
  auto root = parse("x;");
  MetaVarEnv env;
  MetaVariable unbound{MetaVarForm::CaptureOne, "SRC", true};
  env.insert_transformed(unbound, "NEW", "one\ntwo");
  NodeMatch m{env, root_of(*root)};
  const std::vector<std::string_view> names = {"NEW", "UNSET"};
  EXPECT_EQ(render(parse_fix_template("  [$NEW]", U'$', names), m), "  [one\n  two]");
  EXPECT_EQ(render(parse_fix_template("[$UNSET]", U'$', names), m), "[]");
  // Without the transform name the slot reads single captures only.
  EXPECT_EQ(render(parse_fix_template("[$NEW]", U'$'), m), "[]");
}

}  // namespace
}  // namespace tembic
