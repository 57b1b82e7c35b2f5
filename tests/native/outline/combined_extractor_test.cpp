// Compiling outline rules: parent checks before any compilation, the rule
// families' kind indexes, predicates, the filter, and names read through
// transforms.
#include "outline/combined_extractor.h"

#include <gtest/gtest.h>

#include <string>

#include "language/qz_lang.h"
#include "outline_fixtures.h"

namespace tembic {
namespace {

using testing::compile_outline_yaml;
using testing::item_names;
using testing::Names;
using testing::outline_source;

// These tests build YAML rules from small string helpers, compile them into an extractor and then
// inspect its rule lists and indexes, or run it over a line of Python. The helpers differ mainly
// in role, so a test states just the keys it is about through `extra`, which is pasted in before
// `rule:` and must end with a newline when it is not empty. Compiled items and members live in
// separate lists, and the indexes refer to them by position, so the order of the documents in a
// YAML text decides the expected numbers.
std::string item_rule(const std::string& id, const std::string& extra = "",
                      const std::string& rule = "{kind: function_definition, has: {field: name, pattern: $NAME}}") {
  return "role: item\nid: " + id + "\nlanguage: Python\nsymbolType: function\nname: $NAME\n" + extra +
         "rule: " + rule + "\n";
}

// `parents` is pasted in as YAML flow text, so callers write the brackets themselves, as in
// `[plain, swallow]`, or `[]` for no parents.
std::string member_rule(const std::string& id, const std::string& parents, const std::string& extra = "") {
  return "role: member\nid: " + id + "\nparentRuleIds: " + parents +
         "\nlanguage: Python\nsymbolType: method\nname: $NAME\n" + extra +
         "rule: {kind: function_definition, has: {field: name, pattern: $NAME}}\n";
}

// An empty string stands for success, which lets callers compare good and bad YAML with the same
// expression.
std::string compile_error(const std::string& yaml) {
  auto ex = compile_outline_yaml(yaml);
  return ex.ok() ? std::string() : ex.error();
}

// The first two cases share one broken item rule. Alone it gives the missing-kind message; next to
// a member with an unknown parent it gives the parent message, which pins the order of the checks.
// In the last case the parent `f` exists, though later in the text, so the parent check passes and
// the unbalanced regex is what gets reported.
TEST(OutlineCompile, Errors) {
  struct Case {
    std::string yaml;
    std::string message;
  } cases[] = {
      // The parent check runs before the first rule is compiled.
      {item_rule("bad", "", "{pattern: $A}") + "---\n" + member_rule("m", "[nope]"),
       "Member rule `m` references unknown parent rule `nope`"},
      {item_rule("bad", "", "{pattern: $A}"),
       "Rule must specify a set of AST kinds to match. Try adding `kind` rule."},
      {member_rule("m", "[m]"), "Member rule `m` cannot use member rule `m` as a parent"},
      // The later rule of a shared id decides its role.
      {item_rule("x") + "---\n" + member_rule("m", "[x]") + "---\n" + member_rule("x", "[]"),
       "Member rule `m` cannot use member rule `x` as a parent"},
      {item_rule("f", "isExported: {kind: no_such_kind_anywhere}\n"), "Predicate rule is not correctly configured"},
      {member_rule("m", "[f]", "isPublic: {regex: \"(\"}\n") + "---\n" + item_rule("f"),
       "Predicate rule is not correctly configured"},
  };
  for (const Case& c : cases) EXPECT_EQ(compile_error(c.yaml), c.message) << c.yaml;
  // A member whose parent only comes later is fine.
  EXPECT_EQ(compile_error(member_rule("m", "[f]") + "---\n" + item_rule("f")), "");
}

TEST(OutlineCompile, NoRulesGiveAnEmptyExtractor) {
  // Compiling no rules succeeds, and the result can still be walked: it yields no items for a file
  // that does contain a function.
  auto ex = compile_outline_rules({}, keep_everything_filter(), std::make_shared<GlobalUtilMap>(),
                                  std::make_shared<ParameterizedUtilMap>());
  ASSERT_TRUE(ex.ok());
  // Even the kind index has no entries here, so lookups must cope with an index shorter than the
  // kind id they ask for.
  EXPECT_TRUE(ex->items.empty() && ex->members.empty() && ex->walk_rules.empty() && ex->members_by_parent.empty());
  auto out = outline_source(*ex, SupportLang::Python, "def f(): pass\n");
  EXPECT_TRUE(out.items.empty());
}

TEST(OutlineCompile, FamiliesAndIndexes) {
  // Item positions follow the text: `plain` is 0, `nested-only` 1, `swallow` 2 and `recovery` 3.
  // The member `m` is 0 in its own list.
  const std::string yaml = item_rule("plain") + "---\n" + item_rule("nested-only", "nested: true\nrecoveryOnly: true\n") +
                           "---\n" + item_rule("swallow", "swallowRecovery: true\n") + "---\n" +
                           item_rule("recovery", "recoveryOnly: true\n") + "---\n" +
                           member_rule("m", "[plain, swallow]");
  auto ex = compile_outline_yaml(yaml);
  ASSERT_TRUE(ex.ok()) << ex.error();
  // The kind id comes from the grammar, so it is looked up by name instead of being written as a
  // number; a 0 stops the test before it is used as an index.
  const uint16_t fd = kind_id_for_name(QzLang::builtin(SupportLang::Python), "function_definition");
  ASSERT_NE(fd, 0);
  // The families overlap. Rule 2 is in both the walk and the swallow index, and rule 1, which sets
  // both flags, is in the nested and the recovery index but not in the walk index.
  EXPECT_EQ(rules_for_kind(ex->walk_rules, fd), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(rules_for_kind(ex->nested_rules, fd), (std::vector<uint32_t>{1}));
  EXPECT_EQ(rules_for_kind(ex->swallow_rules, fd), (std::vector<uint32_t>{2}));
  EXPECT_EQ(rules_for_kind(ex->recovery_rules, fd), (std::vector<uint32_t>{1, 3}));
  // The index is a vector addressed by kind id and reaches just as far as the highest kind in use,
  // here function_definition, hence the plus one. An id beyond its end, such as 60000, must give
  // an empty list.
  EXPECT_EQ(ex->walk_rules.size(), static_cast<std::size_t>(fd) + 1);
  EXPECT_TRUE(rules_for_kind(ex->walk_rules, 60000).empty());
  ASSERT_EQ(ex->members_by_parent.size(), 2u);
  // The outer key is the parent's rule id and the inner position is the kind id. The stored 0
  // points into the members, not the items.
  EXPECT_EQ(ex->members_by_parent.at("swallow").at(fd), (std::vector<uint32_t>{0}));
  // None of these rules sets a predicate, so these are the defaults: exported, not an import,
  // public. `std::get<bool>` would throw if a default were held as a rule instead of a constant.
  EXPECT_TRUE(std::get<bool>(ex->items[0].is_exported));
  EXPECT_FALSE(std::get<bool>(ex->items[0].is_import));
  EXPECT_TRUE(std::get<bool>(ex->members[0].is_public));
}

TEST(OutlineCompile, FilterDropsRulesByConstants) {
  // One rule is exported by default, one is constantly unexported, and one depends on a rule
  // predicate whose answer is known only for a matched node.
  const std::string yaml = item_rule("exported") + "---\n" + item_rule("hidden", "isExported: false\n") + "---\n" +
                           item_rule("ruled", "isExported: {has: {kind: identifier}}\n") + "---\n" +
                           member_rule("m", "[exported]");
  OutlineFilter only_exported;
  only_exported.exported = BoolFilter::OnlyTrue;
  // With `members` unset no member rule is kept, although the parent of `m` passes the filter.
  only_exported.members.reset();
  auto ex = compile_outline_yaml(yaml, only_exported);
  ASSERT_TRUE(ex.ok()) << ex.error();
  ASSERT_EQ(ex->items.size(), 2u);  // a rule predicate never drops a rule
  EXPECT_EQ(ex->items[0].rule.id, "exported");
  EXPECT_EQ(ex->items[1].rule.id, "ruled");
  EXPECT_TRUE(ex->members.empty());

  // The symbol type filter removes all three function items, yet the member rule stays although
  // its parent is gone: this filter does not look at member rules.
  OutlineFilter classes;
  classes.symbol_types = std::vector<SymbolKind>{SymbolKind::Class};
  auto none = compile_outline_yaml(yaml, classes);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->items.empty());
  EXPECT_EQ(none->members.size(), 1u);
}

TEST(OutlineCompile, AcceptOutlineItem) {
  // The item is an unexported method, and its name does not contain the word `widget` while its
  // signature does.
  OutlineItem item;
  item.entry.name = "render";
  item.entry.signature = "def render(self, widget):";
  item.entry.symbol_type = SymbolKind::Method;
  item.is_exported = false;
  EXPECT_TRUE(accept_outline_item(keep_everything_filter(), item));
  OutlineFilter f;
  f.name_pattern = std::make_shared<re2::RE2>("widget");
  EXPECT_TRUE(accept_outline_item(f, item));  // found in the signature
  // This pattern is found in neither the name nor the signature, so the item is refused.
  f.name_pattern = std::make_shared<re2::RE2>("^missing");
  EXPECT_FALSE(accept_outline_item(f, item));
  OutlineFilter g;
  g.exported = BoolFilter::OnlyFalse;
  EXPECT_TRUE(accept_outline_item(g, item));
  // `g` is changed step by step, and all its conditions must hold together. The item passes as
  // unexported but fails here because it is not an import.
  g.imports = BoolFilter::OnlyTrue;
  EXPECT_FALSE(accept_outline_item(g, item));
  // Imports go back to `Any` first; otherwise the last refusal would not show that the symbol
  // type, Method against Function, is what decides.
  g.imports = BoolFilter::Any;
  g.symbol_types = std::vector<SymbolKind>{SymbolKind::Function};
  EXPECT_FALSE(accept_outline_item(g, item));
}

TEST(OutlineCompile, NameNamingATransformIsRendered) {
  // The first rule captures the name as $RAW and derives NAME from it by dropping the first
  // character, so `xname` becomes `name`. The second captures $NAME directly.
  const std::string yaml = item_rule("f",
                                     "transform:\n  NAME: {substring: {source: $RAW, startChar: 1}}\n",
                                     "{kind: function_definition, has: {field: name, pattern: $RAW}}") +
                           "---\n" + item_rule("g", "", "{kind: class_definition, has: {field: name, pattern: $NAME}}");
  auto ex = compile_outline_yaml(yaml);
  ASSERT_TRUE(ex.ok()) << ex.error();
  // A name made by a transform has to be rendered for each match and is held as a template; a name
  // captured directly stays a plain string.
  EXPECT_TRUE(std::holds_alternative<FixTemplate>(ex->items[0].rule.name));
  EXPECT_TRUE(std::holds_alternative<std::string>(ex->items[1].rule.name));
  auto out = outline_source(*ex, SupportLang::Python, "def xname(): pass\nclass K: pass\n");
  EXPECT_EQ(item_names(out.items), (Names{"name", "K"}));
  auto rules = parse_outline_rule_documents(yaml);
  ASSERT_TRUE(rules.ok());
  // The keys are the variables the transform produces, so NAME is listed and its source RAW is
  // not.
  auto keys = collect_map_keys(rules->front());
  EXPECT_EQ(keys, (std::optional<std::vector<std::string>>{std::vector<std::string>{"NAME"}}));
}

}  // namespace
}  // namespace tembic
