// Reference-table documents: the top-level record, the six entry records,
// their value readers and every message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/yaml/reference_table_reader.h"

namespace tembic {
namespace {

// An empty result means the text was read without error, so a case that should fail but does not
// is reported as a mismatch.
std::string read_error(std::string_view yaml) {
  auto r = read_reference_table_documents(yaml);
  return r.ok() ? std::string() : r.error().display();
}

// A failure is recorded but does not end the test, because ASSERT macros cannot be used in a
// function that returns a value. The caller then gets an empty vector and must check the size
// before indexing.
std::vector<SerializableRefSpec> read_ok(std::string_view yaml) {
  auto r = read_reference_table_documents(yaml);
  EXPECT_TRUE(r.ok()) << yaml << "\n" << (r.ok() ? "" : r.error().display());
  return r.ok() ? std::move(r).value() : std::vector<SerializableRefSpec>{};
}

// For text that should hold exactly one document. When nothing was read it returns a default
// record, so the caller's checks fail instead of reading past the end.
SerializableRefSpec read_one(std::string_view yaml) {
  auto all = read_ok(yaml);
  EXPECT_EQ(all.size(), 1u) << yaml;
  return all.empty() ? SerializableRefSpec{} : std::move(all.front());
}

// Unknown-field messages list the accepted keys in this order, so adding, renaming or moving a
// top-level key means updating this text.
const std::string kTopKeys =
    "one of `language`, `calls`, `imports`, `textRules`, `types`, `implements`, `typeParams`, "
    "`typePlaceholders`, `staticCalleeKinds`, `methodCalleeKinds`, `selfReceivers`, `routes`, `requests`, "
    "`typeRefWrappers`";
// The selector variants as an unknown-variant message lists them. Every case with a bad selector
// shares it.
const std::string kSels = "one of `firstNamedChild`, `field`, `fieldLast`, `childOfKind`";

// Documents come back in stream order, and language is the only key a document must have.
TEST(ReferenceTableReader, DocumentStream) {
  auto three = read_ok("language: rust\n---\nlanguage: go\n---\nlanguage: python\n");
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].language, "rust");
  EXPECT_EQ(three[2].language, "python");
  const auto only = read_one("language: rust\n");
  // Every list left out of a document must be empty, so a new list field belongs in this check
  // too.
  EXPECT_TRUE(only.calls.empty() && only.imports.empty() && only.text_rules.empty() && only.types.empty() &&
              only.implements.empty() && only.type_params.empty() && only.type_placeholders.empty() &&
              only.static_callee_kinds.empty() && only.method_callee_kinds.empty() && only.self_receivers.empty() &&
              only.routes.empty() && only.requests.empty() && only.type_ref_wrappers.empty());
  // A plain number is accepted where a text is expected and keeps its written form.
  EXPECT_EQ(read_one("language: 123\n").language, "123");
}

TEST(ReferenceTableReader, TopLevelMessages) {
  struct Case {
    std::string yaml, message;
  } cases[] = {
      {"", "missing field `language`"},
      {"# only a comment\n\n", "missing field `language`"},
      {"---\n", "missing field `language` at line 2 column 1"},
      {"language: rust\n---\n", "missing field `language` at line 3 column 1"},
      {"--- ''\n", "invalid type: string \"\", expected struct SerializableRefSpec at line 1 column 5"},
      {"- language\n", "invalid type: sequence, expected struct SerializableRefSpec"},
      {"rust\n", "invalid type: string \"rust\", expected struct SerializableRefSpec"},
      {"Language: rust\n", "unknown field `Language`, expected " + kTopKeys},
      {"language: rust\n<<: {a: 1}\n", "unknown field `<<`, expected " + kTopKeys + " at line 2 column 1"},
      {"language: rust\nlanguage: rust\n", "duplicate field `language` at line 2 column 1"},
      {"language: [rust]\n", "language: invalid type: sequence, expected a string at line 1 column 11"},
      {"language: rust\ntypes: ~\n", "types: invalid type: unit value, expected a sequence at line 2 column 8"},
      {"language: rust\ntypes: type_identifier\n",
       "types: invalid type: string \"type_identifier\", expected a sequence at line 2 column 8"},
      {"language: rust\n? [a]\n: 1\n", "invalid type: sequence, expected field identifier at line 2 column 3"},
      {"language: rust\nimports:\n  - kind: use_declaration\n    qualifier: nodeField\n",
       "imports[0].qualifier: invalid type: unit variant, expected newtype variant at line 4 column 16"},
      {"language: rust\nimports:\n  - kind: use_declaration\n    qualifier: {nodeField: module_name}\n",
       "imports[0].qualifier: invalid type: map, expected a YAML tag starting with '!' at line 4 column 16"},
      {"language: rust\nimports:\n  - kind: use_declaration\n    qualifier:\n",
       "imports[0].qualifier: unknown variant ``, expected one of `none`, `nodeField`, `targetPath` at line 4 "
       "column 15"},
  };
  // The whole text is compared, position included, so changing a blank in a case's YAML can change
  // its expected message.
  for (const Case& c : cases) EXPECT_EQ(read_error(c.yaml), c.message) << c.yaml;
}

// The reader judges what came before a syntax error, and a fault found there is reported in place
// of the parser's message. Without such a fault the parser's message is returned, and fields that
// the broken part might still have supplied are not called missing.
TEST(ReferenceTableReader, SyntaxErrorCutsItsDocumentShort) {
  // The unclosed list is the only fault here, so no path such as "types" may appear in the
  // message.
  const std::string syntax = read_error("language: x\ntypes: [a, b\n");
  ASSERT_FALSE(syntax.empty());
  EXPECT_EQ(syntax.find("types"), std::string::npos) << syntax;  // the parser's own message
  struct Case {
    std::string yaml, message;
  } cases[] = {
      // A failure before the error wins.
      {"language: [x]\ntypes: [a, b\n", "language: invalid type: sequence, expected a string at line 1 column 11"},
      {"language: x\nbogus: 1\ntypes: [a, b\n",
       "unknown field `bogus`, expected " + kTopKeys + " at line 2 column 1"},
      {"language: x\ncalls:\n  - {kind: a, optional: yes}\n  - {kind: [\n",
       "calls[0].optional: invalid type: string \"yes\", expected a boolean at line 3 column 25"},
      {"language: x\n---\nlanguage: [y]\ncalls: [\n",
       "language: invalid type: sequence, expected a string at line 3 column 11"},
      // A collection opened before the error has its shape already.
      {"calls: [{kind: a}, [\n", "calls[1]: invalid type: sequence, expected struct SerializableCallSpec at line 1 column 20"},
  };
  // In the last case the second entry has only been opened when the text ends, yet that already
  // shows it to be a sequence where a record is needed. That message also wins over the language
  // the document lacks.
  for (const Case& c : cases) EXPECT_EQ(read_error(c.yaml), c.message) << c.yaml;
  // Missing fields of what the error cut short (the entry, the document's
  // `language`) are not reported: the parser's message is.
  for (const char* yaml : {"calls:\n  - {callee: !field f, \n", "language: x\ncalls: [{callee: !field f\n"}) {
    std::string err = read_error(yaml);
    EXPECT_FALSE(err.empty()) << yaml;
    EXPECT_EQ(err.find("missing field"), std::string::npos) << err;
  }
  // A finished entry before the error is checked in full.
  EXPECT_EQ(read_error("language: x\ncalls: [{callee: !field f}\n"), "calls[0]: missing field `kind` at line 2 column 9");
  // A complete earlier document is still not returned.
  EXPECT_FALSE(read_reference_table_documents("language: x\n---\nlanguage: y\ntypes: [\n").ok());
}

TEST(ReferenceTableReader, ListsAndAliases) {
  // The alias *k gives typeParams the same list as the anchored types. A key with nothing after
  // it, like selfReceivers here, reads as an empty list.
  auto s = read_one("language: rust\ntypes: &k [type_identifier, scoped_type_identifier]\ntypeParams: *k\n"
                    "selfReceivers:\n");
  EXPECT_EQ(s.types, (std::vector<std::string>{"type_identifier", "scoped_type_identifier"}));
  EXPECT_EQ(s.type_params, s.types);
  EXPECT_TRUE(s.self_receivers.empty());
}

// Variants without data are written as plain names, such as targetPath, and variants with data as
// a YAML tag followed by their value, such as !nodeField module_name. This holds for selectors,
// qualifiers and handlers alike.
TEST(ReferenceTableReader, EnumerationValuesInEntries) {
  auto s = read_one(
      "language: python\n"
      "imports:\n"
      "  - kind: import_from_statement\n"
      "    target: !field name\n"
      "    qualifier: !nodeField module_name\n"
      "  - kind: use_declaration\n"
      "    qualifier: targetPath\n"
      "    stringTarget: True\n"
      "textRules:\n"
      "  - {callee: require, action: importFirstArg}\n"
      "routes:\n"
      "  - kind: decorator\n"
      "    name: [!childOfKind [call], !field function]\n"
      "    names: [get]\n"
      "    args: []\n"
      "    handler: !decoratedDefinition {ancestors: [decorated_definition], via: definition, extra: [1]}\n"
      "  - kind: call\n"
      "    name: []\n"
      "    names: []\n"
      "    args: []\n"
      "    handler: !unwrappedArgument 0x1\n"
      "    pathAny: true\n");
  ASSERT_EQ(s.imports.size(), 2u);
  // std::get throws when another alternative is held, so these lines check the variant as well as
  // its content.
  EXPECT_EQ(std::get<SelField>(s.imports[0].target).field, "name");
  EXPECT_EQ(std::get<QualNodeField>(s.imports[0].qualifier).field, "module_name");
  EXPECT_TRUE(std::holds_alternative<QualTargetPath>(s.imports[1].qualifier));
  // The capitalized True counts as a boolean. The entry below it shows the plain true form.
  EXPECT_TRUE(s.imports[1].string_target);
  // This import gives no target, so the selector falls back to the first named child.
  EXPECT_TRUE(std::holds_alternative<SelFirstNamedChild>(s.imports[1].target));
  ASSERT_EQ(s.text_rules.size(), 1u);
  EXPECT_EQ(s.text_rules[0].action, SerializableTextAction::ImportFirstArg);
  ASSERT_EQ(s.routes.size(), 2u);
  ASSERT_EQ(s.routes[0].name.size(), 2u);
  EXPECT_EQ(std::get<SelChildOfKind>(s.routes[0].name[0]).kinds, std::vector<std::string>{"call"});
  const auto& d = std::get<DecoratedDefinition>(s.routes[0].handler);
  // The handler also has a key named extra, which is skipped. Entry records are stricter and
  // reject a key they do not know.
  EXPECT_EQ(d.ancestors, std::vector<std::string>{"decorated_definition"});
  EXPECT_EQ(d.via, std::optional<std::string>("definition"));
  // The index was written as 0x1, so hexadecimal integers are accepted.
  EXPECT_EQ(std::get<HandlerUnwrappedArgument>(s.routes[1].handler).index, 1);
  EXPECT_TRUE(s.routes[1].path_any);
  // The three lists must be present in a route but may be empty.
  EXPECT_TRUE(s.routes[1].name.empty() && s.routes[1].names.empty() && s.routes[1].args.empty());
}

// Each entry gives only some of its keys, so the checks show what the others become. An optional
// text or number set to ~ ends up the same as one that was left out.
TEST(ReferenceTableReader, EntryDefaults) {
  auto s = read_one(
      "language: java\n"
      "calls:\n"
      "  - kind: method_invocation\n"
      "  - kind: call\n"
      "    callee: !field name\n"
      "    receiverField: object\n"
      "    scopeField: ~\n"
      "imports:\n"
      "  - kind: import_declaration\n"
      "implements:\n"
      "  - kind: superclass\n"
      "  - kind: base_list\n"
      "    target: ~\n"
      "  - kind: impl_item\n"
      "    target: !field trait\n"
      "    optional: TRUE\n"
      "requests:\n"
      "  - {kind: call_expression, name: [], args: [!field arguments]}\n"
      "  - {kind: call_expression, name: [], args: [], methodFromArg: 0x1}\n"
      "  - {kind: call_expression, name: [], args: [], methodFromArg: ~}\n");
  ASSERT_EQ(s.calls.size(), 2u);
  // A call without a callee gets a real selector as its default, so code that uses the entry need
  // not handle an absent one.
  EXPECT_TRUE(std::holds_alternative<SelFirstNamedChild>(s.calls[0].callee));
  EXPECT_FALSE(s.calls[0].receiver_field || s.calls[0].scope_field || s.calls[0].optional);
  EXPECT_EQ(s.calls[1].receiver_field, std::optional<std::string>("object"));
  EXPECT_EQ(s.calls[1].scope_field, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<SelFirstNamedChild>(s.imports[0].target));
  EXPECT_FALSE(s.imports[0].string_target);
  EXPECT_TRUE(std::holds_alternative<QualNone>(s.imports[0].qualifier));
  ASSERT_EQ(s.implements.size(), 3u);
  // Unlike calls and imports, an implements entry has no default selector. Its target stays
  // absent, both when it is left out and when it is written as ~.
  EXPECT_FALSE(s.implements[0].target.has_value());
  EXPECT_FALSE(s.implements[1].target.has_value());
  EXPECT_TRUE(s.implements[2].target.has_value());
  // TRUE in capitals is read as a boolean too.
  EXPECT_TRUE(s.implements[2].optional);
  ASSERT_EQ(s.requests.size(), 3u);
  EXPECT_TRUE(s.requests[0].verb_names.empty() && s.requests[0].get_names.empty() &&
              s.requests[0].event_names.empty() && s.requests[0].receivers.empty());
  EXPECT_FALSE(s.requests[0].method_from_arg.has_value());
  EXPECT_FALSE(s.requests[0].optional);
  // The value is held in eight bits, which is why 256 is refused among the entry messages.
  EXPECT_EQ(s.requests[1].method_from_arg, std::optional<uint8_t>(1));
  // A null must stay distinct from index 0, which would select the first argument.
  EXPECT_FALSE(s.requests[2].method_from_arg.has_value());
}

// Unquoted null forms leave the field absent. Quotes or the !!str tag turn the same characters
// into text, so '~' gives a receiver field named ~.
TEST(ReferenceTableReader, OptionalTexts) {
  struct Case {
    std::string value;
    std::optional<std::string> field;
  } cases[] = {
      {"", std::nullopt},        {"~", std::nullopt},         {"null", std::nullopt}, {"NULL", std::nullopt},
      {"!!null ~", std::nullopt}, {"!!null Null", std::nullopt}, {"'~'", "~"},          {"!!str ~", "~"},
      {"\"null\"", "null"},    {"object", "object"},
  };
  for (const Case& c : cases) {
    // The empty first value leaves nothing after the key, which is read as null as well.
    auto s = read_one("language: x\ncalls:\n  - kind: a\n    receiverField: " + c.value + "\n");
    ASSERT_EQ(s.calls.size(), 1u);
    EXPECT_EQ(s.calls[0].receiver_field, c.field) << c.value;
  }
  // The tag !!null needs a null form after it. With nothing there the value is the empty string
  // and is refused, although the same empty value without the tag means absent.
  EXPECT_EQ(read_error("language: x\ncalls:\n  - kind: a\n    receiverField: !!null\n"),
            "calls[0].receiverField: invalid value: string \"\", expected null at line 4 column 20");
  EXPECT_EQ(read_error("language: x\ncalls:\n  - kind: a\n    scopeField: [scope]\n"),
            "calls[0].scopeField: invalid type: sequence, expected a string at line 4 column 17");
}

// Missing fields are reported one at a time in the record's own order, so a route with only a kind
// is told about name and not about names. An item with nothing after its dash is read as a record
// without fields, while a quoted empty string is a text and has the wrong type. Only unquoted true
// and false forms are booleans, so yes and 'true' both fail. For eight-bit numbers 256 is out of
// range, and 01 is taken as text because of its leading zero.
TEST(ReferenceTableReader, EntryMessages) {
  const std::string head = "language: x\n";
  struct Case {
    std::string body, message;
  } cases[] = {
      {"calls:\n  -\n", "calls[0]: missing field `kind` at line 3 column 4"},
      {"calls:\n  - call\n",
       "calls[0]: invalid type: string \"call\", expected struct SerializableCallSpec at line 3 column 5"},
      {"calls:\n  - [call]\n", "calls[0]: invalid type: sequence, expected struct SerializableCallSpec at line 3 column 5"},
      {"calls:\n  - ''\n", "calls[0]: invalid type: string \"\", expected struct SerializableCallSpec at line 3 column 5"},
      {"calls: call\n", "calls: invalid type: string \"call\", expected a sequence at line 2 column 8"},
      {"calls:\n  - {Kind: call}\n",
       "calls[0]: unknown field `Kind`, expected one of `kind`, `callee`, `receiverField`, `scopeField`, "
       "`optional` at line 3 column 6"},
      {"calls:\n  - {kind: a, kind: a}\n", "calls[0]: duplicate field `kind` at line 3 column 15"},
      {"calls:\n  - {kind: a, callee: ~}\n",
       "calls[0].callee: unknown variant `~`, expected " + kSels + " at line 3 column 23"},
      {"calls:\n  - {kind: a, optional: yes}\n",
       "calls[0].optional: invalid type: string \"yes\", expected a boolean at line 3 column 25"},
      {"calls:\n  - {kind: a, optional: 'true'}\n",
       "calls[0].optional: invalid type: string \"true\", expected a boolean at line 3 column 25"},
      {"calls:\n  - {kind: a, optional: ~}\n",
       "calls[0].optional: invalid type: unit value, expected a boolean at line 3 column 25"},
      {"imports:\n  - {target: !field path}\n", "imports[0]: missing field `kind` at line 3 column 5"},
      {"imports:\n  - {kind: a, target: ~}\n",
       "imports[0].target: unknown variant `~`, expected " + kSels + " at line 3 column 23"},
      {"textRules:\n  - {callee: require}\n", "textRules[0]: missing field `action` at line 3 column 5"},
      {"textRules:\n  - {action: importFirstArg}\n", "textRules[0]: missing field `callee` at line 3 column 5"},
      {"textRules:\n  -\n", "textRules[0]: missing field `callee` at line 3 column 4"},
      {"textRules:\n  - {callee: x, action: importFirstArg, kind: call}\n",
       "textRules[0]: unknown field `kind`, expected `callee` or `action` at line 3 column 41"},
      {"implements:\n  - {target: !field name}\n", "implements[0]: missing field `kind` at line 3 column 5"},
      {"routes:\n  - {kind: a, name: [], args: [], handler: lastArgument}\n",
       "routes[0]: missing field `names` at line 3 column 5"},
      {"routes:\n  - {kind: a}\n", "routes[0]: missing field `name` at line 3 column 5"},
      {"routes:\n  - {kind: a, name: [], names: [], args: []}\n",
       "routes[0]: missing field `handler` at line 3 column 5"},
      {"routes:\n  - {kind: a, name: [], names: [], args: [], handler: decoratedDefinition}\n",
       "routes[0].handler: invalid type: unit variant, expected struct variant at line 3 column 55"},
      {"routes:\n  - {kind: a, name: [], names: [], args: [], handler: !decoratedDefinition }\n",
       "routes[0].handler: missing field `ancestors` at line 3 column 55"},
      {"routes:\n  - {kind: a, name: [bogus], names: [], args: [], handler: lastArgument}\n",
       "routes[0].name[0]: unknown variant `bogus`, expected " + kSels + " at line 3 column 22"},
      {"routes:\n  - {kind: a, name: [], names: [], args: [], handler: !unwrappedArgument 256}\n",
       "routes[0].handler: invalid value: integer `256`, expected u8 at line 3 column 55"},
      {"routes:\n  - {kind: a, name: [], names: [], args: [], handler: !unwrappedArgument 01}\n",
       "routes[0].handler: invalid type: string \"01\", expected u8 at line 3 column 55"},
      {"requests:\n  - {kind: a, name: []}\n", "requests[0]: missing field `args` at line 3 column 5"},
      {"requests:\n  - {kind: a}\n", "requests[0]: missing field `name` at line 3 column 5"},
      {"requests:\n  - {kind: a, name: [], args: [], methodFromArg: 256}\n",
       "requests[0].methodFromArg: invalid value: integer `256`, expected u8 at line 3 column 50"},
      {"requests:\n  - {kind: a, name: [], args: [], methodFromArg: !!null x}\n",
       "requests[0].methodFromArg: invalid value: string \"x\", expected null at line 3 column 50"},
      {"requests:\n  - {kind: a, name: [], args: [], verbs: []}\n",
       "requests[0]: unknown field `verbs`, expected one of `kind`, `name`, `verbNames`, `getNames`, "
       "`eventNames`, `receivers`, `args`, `methodFromArg`, `optional` at line 3 column 35"},
  };
  // Columns point at the offending key or value, and at the entry itself when a field is missing.
  // In "  - {kind: a, kind: a}" the entry opens at column 5, its first key is at column 6 and the
  // repeated key at column 15.
  for (const Case& c : cases) EXPECT_EQ(read_error(head + c.body), c.message) << c.body;
}

// Three large inputs must end in a result or an error: nesting that is refused, nesting that is
// skipped, and aliases that multiply a small text.
TEST(ReferenceTableReader, DeepNestingAndAliasExpansionAreBounded) {
  // Deep nesting where a text is expected fails at the first level; inside a
  // key that decoratedDefinition skips it is passed over unread.
  std::string open(20000, '['), close(20000, ']');
  // The first bracket, at column 8, opens the types list itself. The second, at column 9, is its
  // first item and already has the wrong type, so the other levels do not matter.
  EXPECT_EQ(read_error("language: x\ntypes: " + open + close + "\n"),
            "types[0]: invalid type: sequence, expected a string at line 2 column 9");
  // Here the 20000 levels sit under a key the handler does not use, so the document must still be
  // read successfully.
  auto s = read_one("language: x\nroutes:\n  - kind: a\n    name: []\n    names: []\n    args: []\n"
                    "    handler: !decoratedDefinition {ancestors: [f], skipped: " + open + close + "}\n");
  ASSERT_EQ(s.routes.size(), 1u);

  // 1001 aliases, each copying a route of about a thousand nodes.
  std::string names = "[";
  // The comma is put before every name but the first, giving n0,n1 and so on up to n999.
  for (int i = 0; i < 1000; ++i) names += (i ? ",n" : "n") + std::to_string(i);
  names += "]";
  // The anchor r marks the whole route, so each alias below stands for all of its thousand names.
  std::string yaml = "language: x\nroutes:\n  - &r {kind: a, name: [], args: [], handler: lastArgument, names: " +
                     names + "}\n";
  // Each alias adds one short line, but together they stand for about a million nodes. The limit
  // must therefore count what aliases expand to, not the length of the text.
  for (int i = 0; i < 1001; ++i) yaml += "  - *r\n";
  std::string err = read_error(yaml);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test and
  // leaves any position after the message unchecked.
  EXPECT_EQ(err.rfind("alias expansion limit exceeded", 0), 0u) << err;
}

}  // namespace
}  // namespace tembic
