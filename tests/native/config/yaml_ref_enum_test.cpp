// The reference table enumerations and request-entry keys, read
// directly from the YAML event stream.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

#include "config/yaml/reference_enums.h"
#include "config/yaml/yaml_document.h"
#include "config/yaml/yaml_reader.h"

namespace tembic {
namespace {

// The names appear in the order the reader lists them, which is also the order of the variant's
// alternatives that show relies on below.
const std::string kSels = "one of `firstNamedChild`, `field`, `fieldLast`, `childOfKind`";
const std::string kTagged = "a YAML tag starting with '!'";
// Used when the body of !decoratedDefinition is a non-empty scalar or a sequence instead of a
// mapping.
const std::string kDecorated = "struct variant SerializableHandlerAt::DecoratedDefinition";

std::string show_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

// The switch depends on the order of the variant's alternatives. After a reordering std::get would
// throw for a mismatched type, but case 0 would print its fixed name unchecked.
std::string show(const SerializableSel& s) {
  switch (s.index()) {
    case 0: return "firstNamedChild";
    case 1: return "field(" + std::get<SelField>(s).field + ")";
    case 2: return "fieldLast(" + std::get<SelFieldLast>(s).field + ")";
    default: return "childOfKind" + show_list(std::get<SelChildOfKind>(s).kinds);
  }
}

// nodeField alone carries data; the other alternatives are shown by their entry in
// kQualSourceNames, so that table must follow the order of the variant.
std::string show(const SerializableQualSource& q) {
  if (const auto* f = std::get_if<QualNodeField>(&q)) return "nodeField(" + f->field + ")";
  return std::string(kQualSourceNames[q.index()]);
}

// The enumerator's value is used as the table index, so enumerators have to count up from 0 in the
// order of the names.
std::string show(SerializableTextAction a) { return std::string(kTextActionNames[static_cast<int>(a)]); }

std::string show(const SerializableHandlerAt& h) {
  switch (h.index()) {
    case 0: return "lastArgument";
    case 1: return "unwrappedArgument(" + std::to_string(std::get<HandlerUnwrappedArgument>(h).index) + ")";
    case 2: {
      // `via` is shown only if present, so a quoted '~' gives ` via ~` and a null gives nothing
      // after the list.
      const auto& d = std::get<DecoratedDefinition>(h);
      return "decoratedDefinition" + show_list(d.ancestors) + (d.via ? " via " + *d.via : "");
    }
    default: return "nextSibling" + show_list(std::get<HandlerNextSibling>(h).kinds);
  }
}

// Reads the root of the document `yaml` with `read`.
template <class T>
std::string read_root(std::string_view yaml, Result<T, YamlReadError> (*read)(YamlReader&, const YamlNode&)) {
  YamlDocumentStream stream(yaml);
  auto doc = stream.next();
  // The prefix marks an error raised while loading the document, before `read` ran, so it cannot
  // pass for one of the reader's own messages.
  if (!doc.ok()) return "stream: " + doc.error().display();
  // Even an empty text has a first document, so both dereferences hold, and the `""` case gets its
  // EOF message from `read` itself.
  YamlReader reader(**doc);
  auto r = read(reader, reader.root());
  return r.ok() ? show(*r) : r.error().display();
}

struct Case {
  std::string yaml;
  std::string want;
};

// A name can stand alone or be a tag. firstNamedChild takes both forms, and as a tag it accepts an
// empty body, `~` or `null`, but not the quoted ''. The others carry a value, so the bare name is
// refused. An empty body then counts as an empty string for field and an empty list for
// childOfKind, and the `123` after !fieldLast stays text.
TEST(YamlRefEnumTest, Sel) {
  const Case cases[] = {
      {"firstNamedChild", "firstNamedChild"},
      {"'firstNamedChild'", "firstNamedChild"},
      {"!!str firstNamedChild", "firstNamedChild"},
      // A bare "!" is no variant tag: the plain form.
      {"! firstNamedChild", "firstNamedChild"},
      {"! 'field'", "invalid type: unit variant, expected newtype variant"},
      {"! [a]", "invalid type: sequence, expected " + kTagged},
      {"FirstNamedChild", "unknown variant `FirstNamedChild`, expected " + kSels},
      {"'firstNamedChild '", "unknown variant `firstNamedChild `, expected " + kSels},
      {"!Field name", "unknown variant `Field`, expected " + kSels},
      {"!field name", "field(name)"},
      {"!fieldLast 123", "fieldLast(123)"},
      {"!field", "field()"},
      {"field", "invalid type: unit variant, expected newtype variant"},
      {"childOfKind", "invalid type: unit variant, expected newtype variant"},
      {"!field [a]", "invalid type: sequence, expected a string"},
      {"!childOfKind [a, 'b']", "childOfKind[a,b]"},
      {"!childOfKind", "childOfKind[]"},
      {"!childOfKind []", "childOfKind[]"},
      {"!childOfKind a", "invalid type: string \"a\", expected a sequence"},
      {"!childOfKind {a: 1}", "invalid type: map, expected a sequence"},
      {"!firstNamedChild", "firstNamedChild"},
      {"!firstNamedChild ~", "firstNamedChild"},
      {"!firstNamedChild null", "firstNamedChild"},
      {"!firstNamedChild x", "invalid value: string \"x\", expected null"},
      {"!firstNamedChild ''", "invalid value: string \"\", expected null"},
      {"!firstNamedChild [a]", "invalid type: sequence, expected unit"},
      {"{field: name}", "invalid type: map, expected " + kTagged},
      {"[a]", "invalid type: sequence, expected " + kTagged},
      {"", "EOF while parsing a value"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_root(c.yaml, de_sel_yaml), c.want) << c.yaml;
}

// Names are case-sensitive, so `None` is unknown. A variant without data refuses even an empty
// mapping as its body: `{}` is a map, not a unit.
TEST(YamlRefEnumTest, QualSourceAndTextAction) {
  const Case quals[] = {
      {"none", "none"},
      {"targetPath", "targetPath"},
      {"!targetPath", "targetPath"},
      {"!nodeField path", "nodeField(path)"},
      {"nodeField", "invalid type: unit variant, expected newtype variant"},
      {"!none x", "invalid value: string \"x\", expected null"},
      {"None", "unknown variant `None`, expected one of `none`, `nodeField`, `targetPath`"},
  };
  for (const Case& c : quals) EXPECT_EQ(read_root(c.yaml, de_qual_source_yaml), c.want) << c.yaml;
  const Case actions[] = {
      {"skipDefinition", "skipDefinition"},
      {"!importFirstArg", "importFirstArg"},
      {"!importFirstArg {}", "invalid type: map, expected unit"},
      {"skip", "unknown variant `skip`, expected `skipDefinition` or `importFirstArg`"},
      {"[skipDefinition]", "invalid type: sequence, expected " + kTagged},
  };
  for (const Case& c : actions) EXPECT_EQ(read_root(c.yaml, de_text_action_yaml), c.want) << c.yaml;
}

// The argument index has to fit 0 to 255: `0x10` reads as 16, and 256 has the right type but an
// invalid value, while a quoted '5' already has the wrong type. The twenty-digit number exceeds 64
// bits and is shown `as u128`.
TEST(YamlRefEnumTest, HandlerAt) {
  // Errors on the root value have no position, those inside the mapping do. In `{ancestors: a}`
  // the value starts at column 34 and is reported under the path `ancestors`; a repeated key is
  // reported at the key, column 39, with no path because the key belongs to the mapping itself.
  // `ancestors` is required but may be empty; a null `via` counts as absent.
  const Case cases[] = {
      {"lastArgument", "lastArgument"},
      {"!unwrappedArgument 0", "unwrappedArgument(0)"},
      {"!unwrappedArgument 255", "unwrappedArgument(255)"},
      {"!unwrappedArgument 0x10", "unwrappedArgument(16)"},
      {"!unwrappedArgument 256", "invalid value: integer `256`, expected u8"},
      {"!unwrappedArgument -1", "invalid value: integer `-1`, expected u8"},
      {"!unwrappedArgument 99999999999999999999", "invalid value: integer `99999999999999999999` as u128, expected u8"},
      {"!unwrappedArgument '5'", "invalid type: string \"5\", expected u8"},
      {"!unwrappedArgument 1.5", "invalid type: floating point `1.5`, expected u8"},
      {"!unwrappedArgument true", "invalid type: boolean `true`, expected u8"},
      {"!unwrappedArgument", "invalid type: unit value, expected u8"},
      {"!unwrappedArgument [1]", "invalid type: sequence, expected u8"},
      {"unwrappedArgument", "invalid type: unit variant, expected newtype variant"},
      {"decoratedDefinition", "invalid type: unit variant, expected struct variant"},
      {"!decoratedDefinition {ancestors: [a, b]}", "decoratedDefinition[a,b]"},
      {"!decoratedDefinition {other: [[x]], ancestors: [a], via: '~'}", "decoratedDefinition[a] via ~"},
      {"!decoratedDefinition {ancestors: [a], via: ~}", "decoratedDefinition[a]"},
      {"!decoratedDefinition {ancestors: }", "decoratedDefinition[]"},
      {"!decoratedDefinition", "missing field `ancestors`"},
      {"!decoratedDefinition {via: x}", "missing field `ancestors`"},
      {"!decoratedDefinition x", "invalid type: string \"x\", expected " + kDecorated},
      {"!decoratedDefinition [a]", "invalid type: sequence, expected " + kDecorated},
      {"!decoratedDefinition {ancestors: a}", "ancestors: invalid type: string \"a\", expected a sequence at line 1 column 34"},
      {"!decoratedDefinition {ancestors: [a], ancestors: [b]}", "duplicate field `ancestors` at line 1 column 39"},
      {"!decoratedDefinition {ancestors: [a], via: [b]}", "via: invalid type: sequence, expected a string at line 1 column 44"},
      {"!decoratedDefinition {[k]: 1, ancestors: [a]}", "invalid type: sequence, expected field identifier at line 1 column 23"},
      {"!nextSibling [block]", "nextSibling[block]"},
      {"nextSibling", "invalid type: unit variant, expected newtype variant"},
      {"LastArgument", "unknown variant `LastArgument`, expected one of `lastArgument`, `unwrappedArgument`, "
                       "`decoratedDefinition`, `nextSibling`"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_root(c.yaml, de_handler_at_yaml), c.want) << c.yaml;
}

// Walks `entries: [{key: value}...]`, reading the value under `field` with
// `read`; other values are passed over. Returns the displayed error or "".
std::string walk(std::string_view yaml, std::string_view field,
                 const std::function<Status<YamlReadError>(YamlReader&, const YamlNode&)>& read) {
  YamlDocumentStream stream(yaml);
  auto doc = stream.next();
  if (!doc.ok()) return doc.error().display();
  YamlReader reader(**doc);
  // The three nested walks supply the parts of an error's path: top-level key, element index, then
  // the key in the entry, as in `calls[1].callee`.
  auto s = reader.each_entry(reader.root(), [&](const YamlNode&, const YamlNode& list) {
    return reader.each_element(list, [&](std::size_t, const YamlNode& item) {
      return reader.each_entry(item, [&](const YamlNode& key, const YamlNode& value) -> Status<YamlReadError> {
        // Success for a key that is not asked for means the walk goes on; an error returned by
        // `read` ends all three loops.
        if (reader.event(key).value != field) return Unit{};
        return read(reader, value);
      });
    });
  });
  return s.ok() ? "" : s.error().display();
}

// Adapts a reader of any result type for walk by dropping the value and passing on only the error.
template <class T>
std::function<Status<YamlReadError>(YamlReader&, const YamlNode&)> reading(
    Result<T, YamlReadError> (*read)(YamlReader&, const YamlNode&)) {
  return [read](YamlReader& reader, const YamlNode& node) -> Status<YamlReadError> {
    auto r = read(reader, node);
    if (!r.ok()) return fail(std::move(r).error());
    return Unit{};
  };
}

TEST(YamlRefEnumTest, ErrorsCarryPathAndPosition) {
  const std::string calls =
      "calls:\n"
      "  - kind: call_expression\n"
      "    callee: !field function\n"
      "  - kind: call_expression\n"
      "    callee: !fieldd function\n";
  // The first entry reads and is passed; the misspelt tag in the second gives index 1. Its line is
  // the fifth, and `!` follows four spaces, `callee:` and one space, hence column 13.
  EXPECT_EQ(walk(calls, "callee", reading(de_sel_yaml)),
            "calls[1].callee: unknown variant `fieldd`, expected " + kSels + " at line 5 column 13");
  EXPECT_EQ(walk("routes:\n  - handler: !unwrappedArgument 256\n", "handler", reading(de_handler_at_yaml)),
            "routes[0].handler: invalid value: integer `256`, expected u8 at line 2 column 14");
  EXPECT_EQ(walk("routes:\n  - handler: decoratedDefinition\n", "handler", reading(de_handler_at_yaml)),
            "routes[0].handler: invalid type: unit variant, expected struct variant at line 2 column 14");
  // Reading the list adds its own index to the path: `a` is accepted, and the mapping after it, at
  // column 31, is element 1.
  EXPECT_EQ(walk("routes:\n  - handler: !nextSibling [a, {b: c}]\n", "handler", reading(de_handler_at_yaml)),
            "routes[0].handler[1]: invalid type: map, expected a string at line 2 column 31");
  // An alias is followed; the error has the alias's path.
  EXPECT_EQ(walk("imports:\n  - qualifier: &q nodeField\n  - qualifier: *q\n", "qualifier",
                 reading(de_qual_source_yaml)),
            "imports[0].qualifier: invalid type: unit variant, expected newtype variant at line 2 column 16");
  // An empty string means that both entries read, the second through an alias to a tagged node
  // without a body.
  EXPECT_EQ(walk("rules:\n  - action: &a !importFirstArg\n  - action: *a\n", "action", reading(de_text_action_yaml)), "");
}

TEST(YamlRefEnumTest, RequestEntryKeys) {
  // Collects the index of each key in order and ignores the values. On an error the indices read
  // so far stay in front of the message.
  auto keys = [](std::string_view yaml) {
    YamlDocumentStream stream(yaml);
    auto doc = stream.next();
    if (!doc.ok()) return doc.error().display();
    YamlReader reader(**doc);
    std::string got;
    auto s = reader.each_entry(reader.root(), [&](const YamlNode& key, const YamlNode&) -> Status<YamlReadError> {
      auto i = de_request_spec_field_yaml(reader, key);
      if (!i.ok()) return fail(std::move(i).error());
      got += std::to_string(*i) + ";";
      return Unit{};
    });
    return s.ok() ? got : got + s.error().display();
  };
  EXPECT_EQ(keys("kind: a\nname: []\nverbNames: []\ngetNames: []\neventNames: []\nreceivers: []\nargs: []\n"
                 "methodFromArg: 1\noptional: true\n"),
            "0;1;2;3;4;5;6;7;8;");
  // `kind` has been read, so `0;` precedes the error. Matching is case-sensitive, and the key is
  // located at its own start without a path.
  EXPECT_EQ(keys("kind: a\nmethodfromarg: 1\n"),
            "0;unknown field `methodfromarg`, expected one of `kind`, `name`, `verbNames`, `getNames`, "
            "`eventNames`, `receivers`, `args`, `methodFromArg`, `optional` at line 2 column 1");
  EXPECT_EQ(keys("? [kind]\n: a\n"), "invalid type: sequence, expected field identifier at line 1 column 3");
  // A key written as an alias is the anchored scalar.
  EXPECT_EQ(keys("kind: &k name\n*k : a\n"), "0;1;");
}

}  // namespace
}  // namespace tembic
