// Reading outline rule documents: keys, value forms, defaults and which
// error wins.
#include "outline/outline_rule.h"

#include <gtest/gtest.h>

#include <string>

namespace tembic {
namespace {

// Parses small YAML rule documents and checks the records or the exact error text that come back.
// The shared text here leaves out the role key, so each test that uses it adds the role itself,
// before or after, along with the keys it is about. Successful single-item reads go through
// only_item, and failing ones through read_error, which reduces a result to its message. The error
// table also pins down which problem is reported when a document has more than one.
constexpr const char* kItem =
    "id: f\nlanguage: Go\nsymbolType: function\nname: $NAME\nrule: {kind: function_declaration}\n";

// Success gives an empty string, so a text that parses when it should fail shows up as a mismatch
// with its expected message.
std::string read_error(const std::string& text) {
  auto r = parse_outline_rule_documents(text);
  return r.ok() ? std::string() : r.error().display();
}

// The reference points into r, so the caller has to keep the result in a variable for as long as
// it uses the item. std::get throws if the record is a member, which fails the test.
const SerializableItemRule& only_item(const Result<std::vector<SerializableOutlineRule>, YamlReadError>& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  EXPECT_EQ(r->size(), 1u);
  return std::get<SerializableItemRule>(r->front());
}

TEST(OutlineRuleReader, ItemWithDefaultsAndRoleAnywhere) {
  // role is the tag that selects the record type, so it has to be found whether it is the first
  // key or the last.
  for (std::string text : {std::string("role: item\n") + kItem, std::string(kItem) + "role: item\n"}) {
    auto r = parse_outline_rule_documents(text);
    const SerializableItemRule& item = only_item(r);
    EXPECT_EQ(item.common.id, "f");
    EXPECT_EQ(item.common.name, "$NAME");
    EXPECT_EQ(item.common.symbolType, SymbolKind::Function);
    EXPECT_TRUE(item.common.language == QzLang::builtin(SupportLang::Go));
    // Absent keys leave these optionals empty, which differs from an explicit false; the next test
    // checks that difference.
    EXPECT_FALSE(item.isImport || item.isExported || item.nested || item.transparent || item.memberOf);
    EXPECT_FALSE(item.common.signature.has_value());
    EXPECT_TRUE(item.common.core.rule.kind.has_value());
  }
}

TEST(OutlineRuleReader, PredicatesFlagsAndIgnoredKeys) {
  // An empty value and ~ are both YAML null and count as an absent key. parentRuleIds and isPublic
  // are read for members, and an item passes over them just as it does over a misspelt key or the
  // integer key 7.
  auto r = parse_outline_rule_documents(std::string("role: item\n") + kItem +
                                        "isExported: false\nisImport:\nnested: ~\ntransparent: true\n"
                                        "memberOf: $RECV\nsignature: ~\nparentRuleIds: [x]\nisPublic: 3\n"
                                        "misspelt: {a: b}\n7: ignored\n");
  const SerializableItemRule& item = only_item(r);
  ASSERT_TRUE(item.isExported.has_value());
  // The predicate holds either a bool or a rule, and a written false is kept as a value instead of
  // being dropped.
  EXPECT_EQ(std::get<bool>(*item.isExported), false);
  EXPECT_FALSE(item.isImport.has_value());
  EXPECT_FALSE(item.nested.has_value());
  EXPECT_EQ(item.transparent, std::optional<bool>(true));
  EXPECT_EQ(item.memberOf, std::optional<std::string>("$RECV"));

  // A mapping in the same place is read as the rule alternative of the predicate.
  auto with_rule = parse_outline_rule_documents(std::string("role: item\n") + kItem +
                                                "isExported: {has: {kind: identifier}}\n");
  const SerializableItemRule& ruled = only_item(with_rule);
  ASSERT_TRUE(ruled.isExported.has_value());
  EXPECT_TRUE(std::holds_alternative<SerializableRule>(*ruled.isExported));
}

TEST(OutlineRuleReader, SymbolTypeForms) {
  // A map with one key and a null value means the same as the plain scalar. The error table below
  // rejects the near misses: two keys, or a value other than null.
  auto r = parse_outline_rule_documents(
      "role: item\nid: f\nlanguage: Go\nsymbolType: {function: ~}\nname: x\nrule: {kind: identifier}\n");
  EXPECT_EQ(only_item(r).common.symbolType, SymbolKind::Function);
}

TEST(OutlineRuleReader, MemberRecord) {
  // The first document has an empty parent list, which is accepted, while a missing or null list
  // is an error in the table below. Its nested key causes no error either.
  auto r = parse_outline_rule_documents(
      "role: member\nid: m\nlanguage: Go\nsymbolType: field\nname: $NAME\nparentRuleIds: []\n"
      "isPublic: true\nnested: true\nrule: {kind: field_declaration}\n---\n"
      "role: member\nid: m\nlanguage: Go\nsymbolType: field\nname: $NAME\nparentRuleIds: [a, b]\n"
      "rule: {kind: field_declaration}\n");
  // ASSERT ends the test here on failure, because the checks below index into the parsed vector.
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_EQ(r->size(), 2u);  // two documents with one id are both returned
  const auto& m0 = std::get<SerializableMemberRule>((*r)[0]);
  EXPECT_TRUE(m0.parentRuleIds.empty());
  EXPECT_EQ(std::get<bool>(*m0.isPublic), true);
  const auto& m1 = std::get<SerializableMemberRule>((*r)[1]);
  EXPECT_EQ(m1.parentRuleIds, (std::vector<std::string>{"a", "b"}));
  // The second document leaves isPublic out, so the reader reports no value and picks no default
  // itself.
  EXPECT_FALSE(m1.isPublic.has_value());
}

// Each case pairs a text with the one message it must give. Several texts have more than one
// problem: the member with a null parentRuleIds also lacks a language and a name, yet the null
// list is what gets reported. Reordering the checks in the reader would therefore change these
// results.
TEST(OutlineRuleReader, Errors) {
  // A std::string copy lets the table put literals in front with +, which two char pointers do not
  // support.
  const std::string item_keys = kItem;
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "invalid type: Option value, expected internally tagged enum SerializableOutlineRule"},
      {"# only a comment\n", "invalid type: Option value, expected internally tagged enum SerializableOutlineRule"},
      {"hello\n", "invalid type: string \"hello\", expected internally tagged enum SerializableOutlineRule"},
      {"[item, x]\n", "invalid type: sequence, expected struct SerializableItemRule"},
      {"[member]\n", "invalid type: sequence, expected struct SerializableMemberRule"},
      {"[]\n", "missing field `role`"},
      {item_keys, "missing field `role`"},
      {"role: item\nrole: item\n" + item_keys, "duplicate field `role`"},
      {"role: thing\n" + item_keys, "unknown variant `thing`, expected `item` or `member`"},
      {"role: item\n" + item_keys + "nested: yes\n", "invalid type: string \"yes\", expected a boolean"},
      {"role: item\n" + item_keys + "nested: true\nnested: false\n", "duplicate field `nested`"},
      {"role: item\n" + item_keys + "id: g\n", "duplicate field `id`"},
      {"role: item\n" + item_keys + "memberOf: [a]\n", "invalid type: sequence, expected a string"},
      {"role: item\n" + item_keys + "isImport: {nope: 1}\n",
       "data did not match any variant of untagged enum SerializablePredicate"},
      {"role: item\nid: 42\nlanguage: Go\nsymbolType: function\nname: x\nrule: {kind: a}\n",
       "invalid type: integer `42`, expected a string"},
      {"role: item\nid: f\nlanguage: Go\nsymbolType: Function\nname: x\nrule: {kind: a}\n",
       "unknown variant `Function`, expected one of `file`, `module`, `namespace`, `package`, `class`, `method`, "
       "`property`, `field`, `constructor`, `enum`, `interface`, `function`, `variable`, `constant`, `string`, "
       "`number`, `boolean`, `array`, `object`, `key`, `null`, `enumMember`, `struct`, `event`, `operator`, "
       "`typeParameter`, `route`, `channel`, `macro`, `union`, `typeAlias`"},
      {"role: item\nid: f\nlanguage: Go\nsymbolType: [function]\nname: x\nrule: {kind: a}\n",
       "invalid type: sequence, expected string or map"},
      {"role: item\nid: f\nlanguage: Go\nsymbolType: {function: ~, class: ~}\nname: x\nrule: {kind: a}\n",
       "invalid value: map, expected map with a single key"},
      {"role: item\nid: f\nlanguage: Go\nsymbolType: {function: 1}\nname: x\nrule: {kind: a}\n",
       "invalid type: integer `1`, expected unit"},
      {"role: item\nid: f\nlanguage: Klingon\nsymbolType: function\nname: x\nrule: {kind: a}\n",
       "data did not match any variant of untagged enum QzLang"},
      {"role: item\nname: x\nrule: {kind: a}\n", "missing field `id`"},
      {"role: item\nid: f\nname: x\nsymbolType: function\nrule: {kind: a}\n", "missing field `language`"},
      {"role: item\nid: f\nlanguage: Go\nname: x\nrule: {kind: a}\n", "missing field `symbolType`"},
      {"role: item\nid: f\nlanguage: Go\nsymbolType: function\nrule: {kind: a}\n", "missing field `name`"},
      {"role: item\nid: f\nlanguage: Go\nsymbolType: function\nname: x\n", "missing field `rule`"},
      {"role: item\nid: ~\nlanguage: Go\nsymbolType: function\nname: x\nrule: {kind: a}\n",
       "invalid type: unit value, expected a string"},
      // The member's own keys are read before the shared ones.
      {"role: member\nlanguage: Go\nname: x\nrule: {kind: a}\n", "missing field `parentRuleIds`"},
      {"role: member\nparentRuleIds: ~\nid: m\n", "invalid type: unit value, expected a sequence"},
      {"role: member\nparentRuleIds: [1]\nid: m\n", "invalid type: integer `1`, expected a string"},
      {"role: item\n" + item_keys + "rewriters: 5\n", "invalid type: integer `5`, expected a sequence"},
      // The second document fails: nothing is returned.
      {"role: item\n" + item_keys + "---\nrole: item\nid: g\nlanguage: Go\nsymbolType: function\nrule: {kind: a}\n",
       "missing field `name`"},
  };
  // The whole message is compared, so an added position would fail a case as well. The text is
  // printed on failure to show which case it was.
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

// Position text depends on where and when the problem is found. In the table above, an unknown
// role in a lone document gives a message without a position, whereas here the bad role in a
// second document must carry one.
TEST(OutlineRuleReader, StepOneErrorsCarryPositionsLaterOnesDoNot) {
  // The second document's `role` problem is located; a later step's is not.
  std::string first = std::string("role: item\n") + kItem;
  // Only the presence of a position is checked, not the line it names.
  EXPECT_NE(read_error(first + "---\nrole: bogus\n").find(" at line "), std::string::npos);
  // This document also lacks id, language, name and rule, but the bad nested value is reported
  // first, so the item's own keys are read before the shared ones.
  EXPECT_EQ(read_error(first + "---\nrole: item\nnested: 3\n"), "invalid type: integer `3`, expected a boolean");
  // A trailing separator leaves an empty last document, which fails.
  EXPECT_NE(read_error(first + "---\n"), "");
}

}  // namespace
}  // namespace tembic
