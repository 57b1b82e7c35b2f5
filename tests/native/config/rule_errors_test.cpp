/*
 * Pins the exact text of the configuration errors in three forms: the one-line message, the chain
 * of messages through the causes, and the debug form, compact or indented. Errors are built by
 * nesting one type's variant inside another's, and error_chain_messages reads the result from the
 * outermost error inwards. Some wrappers add no level to that chain while the debug form still
 * shows them, so both are compared for the same error. The strings are compared whole, so a change
 * of wording, quoting or argument order fails here.
 */
#include "config/rule_errors.h"

#include <gtest/gtest.h>

namespace tembic {
namespace {

// Nests four errors: kind matcher, selector, rule serialization and rule configuration. Each
// contributes one message to the chain checked below.
RuleConfigError unknown_kind_error(std::string kind) {
  SelectorError sel(SelectorError::InvalidKind{KindMatcherError({std::move(kind)})});
  return RuleConfigError(RuleConfigError::Rule{RuleSerializeError(RuleSerializeError::InvalidKind{sel})});
}

TEST(RuleErrors, UnknownKindCauseChain) {
  RuleConfigError e = unknown_kind_error("no_such_kind");
  EXPECT_EQ(error_chain_messages(e), (std::vector<std::string>{
                                         "`rule` is not configured correctly.",
                                         "Rule contains invalid kind matcher.",
                                         "Invalid Kind",
                                         "Kind `no_such_kind` is invalid.",
                                     }));
  // The debug form prints variant names, not type names. InvalidKind therefore appears twice, once
  // for the serialization error and once for the selector error inside it.
  EXPECT_EQ(e.debug(), "Rule(InvalidKind(InvalidKind(InvalidKindName(\"no_such_kind\"))))");
  // Passing true puts each payload on its own line, four spaces deeper per level, with a comma
  // after every item except the outermost one.
  EXPECT_EQ(e.debug(true),
            "Rule(\n"
            "    InvalidKind(\n"
            "        InvalidKind(\n"
            "            InvalidKindName(\n"
            "                \"no_such_kind\",\n"
            "            ),\n"
            "        ),\n"
            "    ),\n"
            ")");
}

TEST(RuleErrors, MessagesAndArgumentOrder) {
  // Several variants hold two strings that could be swapped unnoticed. NoSelectorInContext takes
  // the context first, but its message names the selector first; UnknownParentRule takes the
  // member and then the parent. The Graph row has a null cause, so its message must be produced
  // without one. The row with U+00E9 requires the character itself in the text, not its number.
  struct Case {
    std::string got, want;
  } cases[] = {
      {RuleConfigError(RuleConfigError::UndefinedMetaVar{"A", "constraints"}).message(),
       "Undefined meta var `A` used in `constraints`."},
      {NthChildError(NthChildError::IllegalCharacter{U'o'}).message(), "Illegal character o encountered"},
      {SelectorError(SelectorError::IllegalCharacter{U'\u00e9'}).message(), "Illegal character \u00e9 encountered"},
      {SelectorError(SelectorError::Unsupported{"class-selector"}).message(), "class-selector is not supported yet"},
      {SelectorError(SelectorError::UnknownPseudoClass{"first"}).message(), "Unknown pseudo-class 'first'"},
      {PatternError(PatternError::NoSelectorInContext{"let a = 1", "class_body"}).message(),
       "Fails to create Contextual pattern: selector `class_body` matches no node in the context `let a = 1`."},
      {PatternError(PatternError::InvalidKind{KindMatcherError({"foo"})}).message(), "Kind `foo` is invalid."},
      {RuleSerializeError(RuleSerializeError::InvalidField{"body"}).message(),
       "Relational rule contains invalid field body."},
      {TransformParseError(TransformParseError::RequiredArg{"source"}).message(), "Argument `source` is required."},
      {TransformError(TransformError::MalformedVar{"A"}).message(), "source `A` should be $-prefixed."},
      {ReferentRuleError(ReferentRuleError::CyclicRule{"u"}).message(),
       "Rule `u` has a cyclic dependency in its `matches` sub-rule."},
      {UtilityError(UtilityError::InvalidUtilityId{"a(b"}).message(),
       "Utility id `a(b` contains reserved characters."},
      {RuleConfigError(RuleConfigError::Fixer{FixerError{FixerError::MissingTitle{}}}).message(),
       "`fix` pattern is invalid."},
      {RuleConfigError(RuleConfigError::LabelVariable{"L"}).message(),
       "Label meta-variable `L` must be defined in `rule` or `constraints`."},
      {RuleConfigError(RuleConfigError::Graph{nullptr}).message(), "`graph` section is not configured correctly."},
      {OutlineRuleError(OutlineRuleError::Core{unknown_kind_error("x")}).message(), "Fail to parse yaml as Rule."},
      {OutlineRuleError(OutlineRuleError::UnknownParentRule{"m", "p"}).message(),
       "Member rule `m` references unknown parent rule `p`"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RuleErrors, CausesExposedOrNot) {
  PatternError invalid_kind(PatternError::InvalidKind{KindMatcherError({"foo"})});
  // The message of this error is already the kind error's own sentence, as the table above shows.
  // Exposing the kind error as a cause would repeat that sentence in the chain.
  EXPECT_EQ(invalid_kind.cause(), nullptr);

  RuleSerializeError missing(RuleSerializeError::MissPositiveMatcher{});
  // Nth-child and serialization errors can contain each other. This one goes ofRule, nthChild,
  // ofRule, missing matcher, and the chain must list all four levels, repeated message included.
  NthChildError nested = NthChildError::invalid_rule(RuleSerializeError(RuleSerializeError::NthChild{
      NthChildError::invalid_rule(missing)}));
  EXPECT_EQ(error_chain_messages(nested), (std::vector<std::string>{"Invalid ofRule", "Rule contains invalid nthChild.",
                                                                    "Invalid ofRule",
                                                                    "Rule must have one positive matcher."}));

  // The first argument is a type name that shows up only in the debug form; the chain uses just
  // the second.
  auto yaml = std::make_shared<TextError>("ScanError", "did not find expected key");
  RuleConfigError from_yaml(RuleConfigError::Yaml{yaml});
  EXPECT_EQ(error_chain_messages(from_yaml),
            (std::vector<std::string>{"Fail to parse yaml as RuleConfig", "did not find expected key"}));
  EXPECT_EQ(from_yaml.debug(), "Yaml(ScanError(\"did not find expected key\"))");

  // Three errors are nested here but the chain has two messages: the FixerError level is passed
  // over and its inner rule error comes next. The debug form keeps all three names.
  RuleConfigError fixer(RuleConfigError::Fixer{FixerError{FixerError::Rule{missing}}});
  EXPECT_EQ(error_chain_messages(fixer),
            (std::vector<std::string>{"`fix` pattern is invalid.", "Rule must have one positive matcher."}));
  EXPECT_EQ(fixer.debug(), "Fixer(Rule(MissPositiveMatcher))");
}

TEST(RuleErrors, DebugForms) {
  // Variants with named fields print in braces and positional ones in parentheses, while a variant
  // without payload stays a bare name even when indented. Strings and characters are quoted, with
  // quotes and newlines inside them escaped.
  struct Case {
    std::string got, want;
  } cases[] = {
      {PatternError(PatternError::NoSelectorInContext{"a \"b\"\n", "k"}).debug(),
       "NoSelectorInContext { context: \"a \\\"b\\\"\\n\", selector: \"k\" }"},
      {PatternError(PatternError::NoSelectorInContext{"c", "k"}).debug(true),
       "NoSelectorInContext {\n    context: \"c\",\n    selector: \"k\",\n}"},
      {NthChildError(NthChildError::IllegalCharacter{U'\''}).debug(), "IllegalCharacter('\\'')"},
      {SelectorError(SelectorError::MissingSelector{}).debug(true), "MissingSelector"},
      {RuleConfigError(RuleConfigError::UndefinedMetaVar{"A", "fix"}).debug(), "UndefinedMetaVar(\"A\", \"fix\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace tembic
