// Rule objects, relations, pattern styles and utility references read from
// buffered YAML documents.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "config/yaml/pattern_reader.h"
#include "yaml_test_support.h"

namespace tembic {
namespace {

using testing::read_rule;
using testing::rule_error;

// Feeds small YAML texts through buffering and then the rule reader, and pins both the records
// that come out and the exact wording of each refusal. One table test compares displayed messages,
// with an empty string for success; the later tests read a rule and walk into its relations,
// composites, patterns and utility calls. The expected message tails are shared strings, so a
// change to the reader's field list or wording shows up in many rows at once. Strictness is also
// read on its own, because a pattern hides the inner message.
const std::string kThirteen =
    "one of `pattern`, `kind`, `regex`, `nthChild`, `range`, `inside`, `has`, `precedes`, `follows`, "
    "`all`, `any`, `not`, `matches`";
// The reason each form failed is dropped, so a wrong type, an unknown key and a repeated key
// inside a pattern all end in this one sentence.
const std::string kPatternMismatch = "data did not match any variant of untagged enum PatternStyle";
// Failures at depth collapse as well: for `{u: {A: {kindd: a}}}` the unknown field of the inner
// rule is not named, only this is shown.
const std::string kMatchesMismatch = "data did not match any variant of untagged enum SerializableMatches";
// The two words must match exactly, so `End` and `end ` with a trailing space are both refused
// with this tail.
const std::string kStopByExpected = "`neighbor`, `end` or a rule object";

struct Case {
  std::string yaml;
  std::string error;  // "" when the rule reads
};

TEST(YamlRuleTest, Messages) {
  // Integer keys pick a field by its position in the list of thirteen: 0 is `pattern` and 12 is
  // `matches`, so `0: a` followed by `pattern: b` is a duplicate and 13 is out of range. A
  // sequence fills the fields in that same order, so the row with fourteen elements satisfies all
  // thirteen and fails on the surplus one. Where a document holds two faults, the row fixes which
  // is reported: `kind: [1]` before a second `kind` gives the type error, not the duplicate.
  const Case cases[] = {
      // Keys of a rule object on its own.
      {"{}", ""},
      {"not: {kind: a, stopby: end}", "unknown field `stopby`, expected " + kThirteen},
      {"kindd: a", "unknown field `kindd`, expected " + kThirteen},
      {"0: a\n12: u", ""},
      {"13: a", "invalid value: integer `13`, expected field index 0 <= i < 13"},
      {"-1: a", "invalid type: integer `-1`, expected field identifier"},
      {"true: a", "invalid type: boolean `true`, expected field identifier"},
      {"~: a", "invalid type: unit value, expected field identifier"},
      {"kind: a\nkind: b", "duplicate field `kind`"},
      {"0: a\npattern: b", "duplicate field `pattern`"},
      {"kind: [1]\nkind: b", "invalid type: sequence, expected a string"},
      {"5", "invalid type: integer `5`, expected struct SerializableRule"},
      {"x", "invalid type: string \"x\", expected struct SerializableRule"},
      // Values.
      {"kind: 123", "invalid type: integer `123`, expected a string"},
      {"kind: '123'", ""},
      {"kind: true", "invalid type: boolean `true`, expected a string"},
      {"kind: 1.0", "invalid type: floating point `1.0`, expected a string"},
      {"kind: 2e0", "invalid type: floating point `2.0`, expected a string"},
      {"regex: [a]", "invalid type: sequence, expected a string"},
      {"all: []", ""},
      {"all: x", "invalid type: string \"x\", expected a sequence"},
      {"any: [{kind: a}, 5]", "invalid type: integer `5`, expected struct SerializableRule"},
      {"not: []", ""},
      {"not: 5", "invalid type: integer `5`, expected struct SerializableRule"},
      {"inside: [a]", "invalid type: sequence, expected struct Relation"},
      {"has: 5", "invalid type: integer `5`, expected struct Relation"},
      // Null is refused for every rule key, on its own and inside a relation.
      {"pattern:", "Maybe field cannot be null."},
      {"pattern: ~", "Maybe field cannot be null."},
      {"kind: null", "Maybe field cannot be null."},
      {"nthChild:", "Maybe field cannot be null."},
      {"range:", "Maybe field cannot be null."},
      {"follows:", "Maybe field cannot be null."},
      {"not:", "Maybe field cannot be null."},
      {"matches:", "Maybe field cannot be null."},
      {"inside: {kind: }", "Maybe field cannot be null."},
      {"[a, ~]", "Maybe field cannot be null."},
      {"[a, b, c, 1, [[0, 0], [0, 0]], {}, {}, {}, {}, [], [], {}, u, extra]",
       "invalid length 14, expected 13 elements in sequence"},
      // Relations.
      {"inside: {kind: a, stopby: end}", ""},
      {"inside: {kind: a, stopBy: End}", "unknown variant `End`, expected " + kStopByExpected},
      {"inside: {stopBy: 'end '}", "unknown variant `end `, expected " + kStopByExpected},
      {"inside: {stopBy: }", "invalid type: unit value, expected " + kStopByExpected},
      {"inside: {stopBy: 5}", "invalid type: integer `5`, expected " + kStopByExpected},
      {"inside: {stopBy: [kind: a]}", "invalid type: sequence, expected " + kStopByExpected},
      {"inside: {stopBy: {stopBy: end}}", "unknown field `stopBy`, expected " + kThirteen},
      {"inside: {stopBy: end, stopBy: end}", "duplicate field `stopBy`"},
      {"inside:\n  field:\n  field: x", "duplicate field `field`"},
      {"inside: {field: 5}", "invalid type: integer `5`, expected a string"},
      {"inside: {0: a, 300: b, kind: x}", ""},
      {"inside: {-1: a}", "invalid type: integer `-1`, expected field identifier"},
      {"inside: {kind: a, kind: b}", "duplicate field `kind`"},
      // Errors of stopBy come before those of the relation's rule keys.
      {"inside: {pattern: 1, stopBy: 5}", "invalid type: integer `5`, expected " + kStopByExpected},
      {"inside: {kind: 1, regex: 2}", "invalid type: integer `1`, expected a string"},
      // Pattern styles.
      {"pattern: 123", kPatternMismatch},
      {"pattern: true", kPatternMismatch},
      {"pattern: 1.5", kPatternMismatch},
      {"pattern: [a]", kPatternMismatch},
      {"pattern: '123'", ""},
      {"pattern: ''", ""},
      {"pattern: {context: a, strictness: Relaxed}", kPatternMismatch},
      {"pattern: {context: a, strictness: 3}", kPatternMismatch},
      {"pattern: {context: a, strictness: {relaxed: 1}}", kPatternMismatch},
      {"pattern: {context: a, strictness: {relaxed: ~, cst: ~}}", kPatternMismatch},
      {"pattern: {context: a, strictness: {6: ~}}", kPatternMismatch},
      {"pattern: {selector: a}", kPatternMismatch},
      {"pattern: {context: ~}", kPatternMismatch},
      {"pattern: {context: a, extra: b}", kPatternMismatch},
      {"pattern: {context: a, 3: b}", kPatternMismatch},
      {"pattern:\n  context: a\n  context: b", kPatternMismatch},
      {"pattern: [a, b]", kPatternMismatch},
      // Utility references.
      {"matches: util", ""},
      {"matches: {}", ""},
      {"matches: 5", kMatchesMismatch},
      {"matches: [a]", kMatchesMismatch},
      {"matches: {u: [a]}", kMatchesMismatch},
      {"matches: {u: {A: {kindd: a}}}", kMatchesMismatch},
      {"matches: {5: {}}", kMatchesMismatch},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed YAML
  // tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(rule_error(c.yaml), c.error) << "rule: " << c.yaml;
}

TEST(YamlRuleTest, Relations) {
  // Four relations in one document, each with a different `stopBy` outcome: misspelt, `end`,
  // absent and a rule object.
  auto r = read_rule("inside: {kind: a, stopby: end}\nhas: {stopBy: end}\nfollows: {field: , kind: b}\n"
                     "precedes: {stopBy: {kind: c}, field: body}");
  ASSERT_TRUE(r.ok()) << r.error().display();
  // The first dereference opens the optional, the second the box. The reference points into `r`,
  // which must stay alive while it is used.
  const Relation& inside = **r->inside;
  EXPECT_EQ(inside.rule.kind, "a");
  // The misspelt `stopby` is skipped inside a relation, leaving the default. On a plain rule
  // object the same key is an error, as the `not` row of the message table shows.
  EXPECT_TRUE(std::holds_alternative<StopByNeighbor>(inside.stopBy));
  const Relation& has = **r->has;
  EXPECT_TRUE(std::holds_alternative<StopByEnd>(has.stopBy));
  // A relation may carry only `stopBy`; its rule is then left without these keys instead of being
  // refused.
  EXPECT_FALSE(has.rule.kind || has.rule.pattern || has.rule.all);
  // A null `field` reads as absent, unlike the rule keys, where null is an error.
  EXPECT_FALSE((*r->follows)->field.has_value());
  const Relation& precedes = **r->precedes;
  // Checked with ASSERT because `std::get` on the next line throws when the variant holds another
  // alternative.
  ASSERT_TRUE(std::holds_alternative<Box<SerializableRule>>(precedes.stopBy));
  EXPECT_EQ(std::get<Box<SerializableRule>>(precedes.stopBy)->kind, "c");
  // Compares an optional with a value, so an absent `field` would fail here too.
  EXPECT_EQ(precedes.field, "body");
}

TEST(YamlRuleTest, CompositesAndForms) {
  // Mixes the forms a rule can take: `[a]` and `[b]` are rules written as sequences, whose first
  // element is `pattern`, while the key `0` sets the outer rule's `pattern` by position.
  auto r = read_rule("all: []\nnot: [a]\nany: [[b], {kind: k}]\n0: p");
  ASSERT_TRUE(r.ok()) << r.error().display();
  // An empty list is present but has no elements, which differs from a rule without `all`, so
  // presence and emptiness are checked apart.
  ASSERT_TRUE(r->all.has_value());
  EXPECT_TRUE(r->all->empty());
  // From the inside out: open the optional `not_`, go through the box to the rule, open its
  // optional `pattern`, then take the plain text form.
  EXPECT_EQ(std::get<std::string>(*(*r->not_)->pattern), "a");
  // The size must hold before the elements are indexed below.
  ASSERT_EQ(r->any->size(), 2u);
  EXPECT_EQ(std::get<std::string>(*(*r->any)[0].pattern), "b");
  EXPECT_EQ((*r->any)[1].kind, "k");
  EXPECT_EQ(std::get<std::string>(*r->pattern), "p");
  // A sequence may stop early, and the fields it does not reach stay absent. With no elements at
  // all the rule has no pattern, yet it still reads.
  auto empty = read_rule("not: []");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE((*empty->not_)->pattern.has_value());
}

TEST(YamlRuleTest, PatternStyles) {
  // Returns a default record when reading fails, so the caller's checks can go on. The failed
  // EXPECT_TRUE still fails the test, which matters for callers that expect an absent member and
  // would accept the default.
  auto contextual = [](const char* yaml) {
    auto r = read_rule(yaml);
    EXPECT_TRUE(r.ok()) << yaml << ": " << r.error().display();
    return r.ok() ? std::get<ContextualPattern>(*r->pattern) : ContextualPattern{};
  };
  ContextualPattern a = contextual("pattern: {context: 'class A { $F }', selector: field}");
  EXPECT_EQ(a.context, "class A { $F }");
  EXPECT_EQ(a.selector, "field");
  EXPECT_FALSE(a.strictness.has_value());
  // A null `selector` or `strictness` counts as not given, whereas a null `context` matches no
  // pattern form.
  EXPECT_FALSE(contextual("pattern: {context: a, selector: ~}").selector.has_value());
  EXPECT_FALSE(contextual("pattern: {context: a, strictness: ~}").strictness.has_value());
  // Three spellings give one value: the bare name, a map from the name to null, and a map from the
  // position to null. Position 3 is `relaxed`, counting from `cst` at 0.
  EXPECT_EQ(contextual("pattern: {context: a, strictness: relaxed}").strictness, PatternStrictness::Relaxed);
  EXPECT_EQ(contextual("pattern: {context: a, strictness: {relaxed: ~}}").strictness, PatternStrictness::Relaxed);
  EXPECT_EQ(contextual("pattern: {context: a, strictness: {3: ~}}").strictness, PatternStrictness::Relaxed);
  EXPECT_EQ(contextual("pattern: {0: x}").context, "x");
  // Quotes make the scalar a string. Unquoted, 123 is buffered as an integer and fits neither
  // pattern form.
  auto quoted = read_rule("pattern: '123'");
  ASSERT_TRUE(quoted.ok());
  EXPECT_EQ(std::get<std::string>(*quoted->pattern), "123");
}

TEST(YamlRuleTest, StrictnessMessages) {
  // Inside a pattern these are discarded; read on their own they show.
  auto msg = [](const char* yaml) {
    // `v` has to outlive the read, since the reader takes the buffered value by reference.
    auto v = testing::buffer_document(yaml);
    auto s = de_strictness_content_ref(*v);
    return s.ok() ? std::string() : s.error().display();
  };
  EXPECT_EQ(msg("Relaxed"),
            "unknown variant `Relaxed`, expected one of `cst`, `smart`, `ast`, `relaxed`, `signature`, `template`");
  // A position counts only as the key of a map: `3` alone is refused, while `{3: ~}` reads as
  // `relaxed`.
  EXPECT_EQ(msg("3"), "invalid type: integer `3`, expected string or map");
  // Six names occupy positions 0 to 5, so 6 is the first one out of range.
  EXPECT_EQ(msg("{6: ~}"), "invalid value: integer `6`, expected variant index 0 <= i < 6");
  EXPECT_EQ(msg("{1.5: ~}"), "invalid type: floating point `1.5`, expected variant identifier");
  // The variants carry no data, so the value beside the name must be null.
  EXPECT_EQ(msg("{relaxed: 1}"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(msg("{}"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(msg("smart"), "");
}

TEST(YamlRuleTest, UtilityReferences) {
  auto id = read_rule("matches: util");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(std::get<std::string>(*id->matches), "util");

  // `u` appears twice, with argument `A` first and `B` second, to show that a repeated utility is
  // not an error.
  auto call = read_rule("matches:\n  u: {A: {kind: a}}\n  v: {}\n  u: {B: [b]}");
  ASSERT_TRUE(call.ok()) << call.error().display();
  const UtilityCall& c = std::get<UtilityCall>(*call->matches);
  ASSERT_EQ(c.size(), 2u);
  // The utility written twice keeps its second argument map.
  const UtilityArguments* u = c.find("u");
  ASSERT_NE(u, nullptr);
  // One argument proves replacement: merging the two maps would have left both `A` and `B`.
  EXPECT_EQ(u->size(), 1u);
  ASSERT_NE(u->find("B"), nullptr);
  EXPECT_EQ(std::get<std::string>(*u->find("B")->pattern), "b");
  // A utility called with an empty map keeps its entry, with no arguments.
  EXPECT_TRUE(c.find("v")->empty());

  auto empty = read_rule("matches: {}");
  ASSERT_TRUE(empty.ok());
  // An empty map is still a call, one that names no utility, and does not fall back to the text
  // form.
  EXPECT_TRUE(std::get<UtilityCall>(*empty->matches).empty());
}

TEST(YamlRuleTest, RecordsCopyDeeply) {
  auto r = read_rule("inside: {kind: a, stopBy: {kind: s}}\nall: [{not: {kind: n}}]");
  ASSERT_TRUE(r.ok());
  // The copy is then changed at three depths: a relation's rule, the rule in its `stopBy`, and a
  // `not` inside a list. If a box shared its target between copies, those writes would reach `r`
  // and the checks at the end would fail.
  SerializableRule copy = *r;
  (*copy.inside)->rule.kind = "changed";
  std::get<Box<SerializableRule>>((*copy.inside)->stopBy)->kind = "changed";
  (*(*copy.all)[0].not_)->kind = "changed";
  EXPECT_EQ((*r->inside)->rule.kind, "a");
  EXPECT_EQ(std::get<Box<SerializableRule>>((*r->inside)->stopBy)->kind, "s");
  EXPECT_EQ((*(*r->all)[0].not_)->kind, "n");
}

}  // namespace
}  // namespace tembic
