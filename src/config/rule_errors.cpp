/*
 * Renders the rule configuration errors as text and links them into chains. An error type holds
 * one of several alternatives; write_message appends a sentence for a person, write_debug appends
 * the alternative's name with its data, and cause returns the next error inward, or null at the
 * end. Messages of wrapping alternatives stay general and leave the detail to the cause, so a full
 * report has to walk the chain. A cyclic utility, for example, reads "`utils` is not configured
 * correctly.", then "Rule contains invalid matches reference.", then the sentence naming the rule.
 * The writers append to out and never clear it.
 */
#include "config/rule_errors.h"

#include "base/overload.h"
#include "base/utf8.h"

namespace tembic {

namespace {

// Debug form for an alternative that is written as its bare name, with no data after it.
void unit(std::string& out, bool alt, std::string_view name) { DebugForm(out, alt, name).finish(); }

}  // namespace

// The form is named Syntax whatever the engine reported; the engine's own text is its single
// field.
void RegexEngineError::write_debug(std::string& out, bool alternate) const {
  DebugForm(out, alternate, "Syntax").text(text_).finish();
}

// RegexMatcherError

void RegexMatcherError::write_message(std::string& out) const { out += "Parsing text matcher fails."; }

// The alternative is named Regex here, while the wrapped engine error writes its own form inside
// it.
void RegexMatcherError::write_debug(std::string& out, bool alternate) const {
  DebugForm(out, alternate, "Regex").nested(v_.error).finish();
}

// Points into this object, so the link is valid only as long as this error lives and is not
// assigned to. The same goes for the other cause methods that return the address of a member.
const ErrorChainLink* RegexMatcherError::cause() const { return &v_.error; }

// NthChildError

NthChildError NthChildError::invalid_rule(RuleSerializeError e) {
  // The rule error sits behind a shared pointer to const, so copies of this error share one
  // instance. Nesting runs both ways, since RuleSerializeError has an NthChild alternative of its
  // own, and the pointer is what lets the two types contain each other.
  return NthChildError(InvalidRule{std::make_shared<const RuleSerializeError>(std::move(e))});
}

void NthChildError::write_message(std::string& out) const {
  // Only the illegal character is spelled out. A bad ofRule gets a fixed sentence because the
  // reason is the wrapped rule error, reached through cause.
  std::visit(Overload{
                 [&](const IllegalCharacter& v) {
                   out += "Illegal character ";
                   // The character is a code point, not a byte, so it has to be encoded before it
                   // joins the UTF-8 text.
                   append_utf8(out, v.character);
                   out += " encountered";
                 },
                 [&](const InvalidSyntax&) { out += "Invalid syntax"; },
                 [&](const InvalidRule&) { out += "Invalid ofRule"; },
             },
             v_);
}

void NthChildError::write_debug(std::string& out, bool alternate) const {
  // InvalidRule must hold a non-null pointer here, as invalid_rule makes it, because the nested
  // error is dereferenced directly.
  std::visit(Overload{
                 [&](const IllegalCharacter& v) {
                   DebugForm(out, alternate, "IllegalCharacter").character(v.character).finish();
                 },
                 [&](const InvalidSyntax&) { unit(out, alternate, "InvalidSyntax"); },
                 [&](const InvalidRule& v) { DebugForm(out, alternate, "InvalidRule").nested(*v.error).finish(); },
             },
             v_);
}

const ErrorChainLink* NthChildError::cause() const {
  // Only a failed ofRule wraps another error. The pointer handed out is borrowed from the shared
  // instance, so the caller must not keep it beyond the last copy of this error.
  if (const auto* r = std::get_if<InvalidRule>(&v_)) return r->error.get();
  return nullptr;
}

// RangeMatcherError

void RangeMatcherError::write_message(std::string& out) const {
  // There is a single way to fail and no data is kept, so neither the message nor the debug form
  // can tell which positions were given.
  out += "The start position must be before the end position.";
}

// Uses the name InvalidRange, which RuleSerializeError also uses for its wrapping alternative, so
// the name shows up at both levels of a nested debug text.
void RangeMatcherError::write_debug(std::string& out, bool alternate) const { unit(out, alternate, "InvalidRange"); }

// SelectorError

void SelectorError::write_message(std::string& out) const {
  // Every alternative needs its own lambda: Overload has no catch-all here, so an alternative
  // added to the variant without a sentence stops the build instead of printing nothing. The other
  // visits in these writers give the same protection.
  std::visit(Overload{
                 [&](const IllegalCharacter& v) {
                   out += "Illegal character ";
                   append_utf8(out, v.character);
                   out += " encountered";
                 },
                 [&](const UnexpectedToken&) { out += "Unexpected token"; },
                 [&](const MissingSelector&) { out += "Missing Selector"; },
                 [&](const InvalidKind&) { out += "Invalid Kind"; },
                 [&](const Unsupported& v) {
                   // The construct's text opens the sentence, so it must read as a noun: a
                   // construct of "x" gives "x is not supported yet".
                   out += v.construct;
                   out += " is not supported yet";
                 },
                 [&](const ExpectedLeftParen&) { out += "Expected '(' after pseudo-class"; },
                 [&](const ExpectedRightParen&) { out += "Expected ')' to close pseudo-class"; },
                 [&](const UnknownPseudoClass& v) { out += "Unknown pseudo-class '" + v.name + "'"; },
                 [&](const InvalidNthChild&) { out += "Invalid nth-child"; },
             },
             v_);
}

void SelectorError::write_debug(std::string& out, bool alternate) const {
  // Shows data the message leaves out: InvalidKind and InvalidNthChild nest their wrapped errors
  // here, while their sentences are fixed.
  std::visit(Overload{
                 [&](const IllegalCharacter& v) {
                   DebugForm(out, alternate, "IllegalCharacter").character(v.character).finish();
                 },
                 [&](const UnexpectedToken&) { unit(out, alternate, "UnexpectedToken"); },
                 [&](const MissingSelector&) { unit(out, alternate, "MissingSelector"); },
                 [&](const InvalidKind& v) { DebugForm(out, alternate, "InvalidKind").nested(v.error).finish(); },
                 [&](const Unsupported& v) { DebugForm(out, alternate, "Unsupported").text(v.construct).finish(); },
                 [&](const ExpectedLeftParen&) { unit(out, alternate, "ExpectedLeftParen"); },
                 [&](const ExpectedRightParen&) { unit(out, alternate, "ExpectedRightParen"); },
                 [&](const UnknownPseudoClass& v) {
                   DebugForm(out, alternate, "UnknownPseudoClass").text(v.name).finish();
                 },
                 [&](const InvalidNthChild& v) {
                   DebugForm(out, alternate, "InvalidNthChild").nested(v.error).finish();
                 },
             },
             v_);
}

// Built from get_if tests rather than a visit, so the compiler does not notice a new alternative.
// One that wraps an error must be added here by hand, or its chain ends at this level.
const ErrorChainLink* SelectorError::cause() const {
  if (const auto* k = std::get_if<InvalidKind>(&v_)) return &k->error;
  if (const auto* n = std::get_if<InvalidNthChild>(&v_)) return &n->error;
  return nullptr;
}

// ReferentRuleError

void ReferentRuleError::write_message(std::string& out) const {
  // All three alternatives carry the id of the rule concerned, and the message quotes it, so no
  // further link is needed to find the culprit.
  std::visit(Overload{
                 [&](const UndefinedUtil& v) { out += "Rule `" + v.id + "` is not defined."; },
                 [&](const DuplicateRule& v) { out += "Duplicate rule id `" + v.id + "` is found."; },
                 [&](const CyclicRule& v) {
                   // For id "a" this gives "Rule `a` has a cyclic dependency in its `matches`
                   // sub-rule.". One id is reported, not the whole cycle.
                   out += "Rule `" + v.id + "` has a cyclic dependency in its `matches` sub-rule.";
                 },
             },
             v_);
}

void ReferentRuleError::write_debug(std::string& out, bool alternate) const {
  // The id is passed as text, separate from the alternative's name, so the three cases stay
  // distinguishable even with the same id.
  std::visit(Overload{
                 [&](const UndefinedUtil& v) { DebugForm(out, alternate, "UndefinedUtil").text(v.id).finish(); },
                 [&](const DuplicateRule& v) { DebugForm(out, alternate, "DuplicateRule").text(v.id).finish(); },
                 [&](const CyclicRule& v) { DebugForm(out, alternate, "CyclicRule").text(v.id).finish(); },
             },
             v_);
}

// UtilityError

void UtilityError::write_message(std::string& out) const {
  // InvalidUtilityCall has no id to quote, because the failing call names no callee at all; the
  // other two name the utility.
  std::visit(Overload{
                 [&](const InvalidUtilityId& v) { out += "Utility id `" + v.id + "` contains reserved characters."; },
                 [&](const InvalidUtilityCall&) { out += "Utility call must contain at least one callee."; },
                 [&](const UnexpectedUtilityArguments& v) {
                   out += "Utility `" + v.id + "` does not accept arguments.";
                 },
             },
             v_);
}

void UtilityError::write_debug(std::string& out, bool alternate) const {
  // Follows the message: the two alternatives with an id show it, and the empty call is a bare
  // name.
  std::visit(Overload{
                 [&](const InvalidUtilityId& v) { DebugForm(out, alternate, "InvalidUtilityId").text(v.id).finish(); },
                 [&](const InvalidUtilityCall&) { unit(out, alternate, "InvalidUtilityCall"); },
                 [&](const UnexpectedUtilityArguments& v) {
                   DebugForm(out, alternate, "UnexpectedUtilityArguments").text(v.id).finish();
                 },
             },
             v_);
}

// RuleSerializeError

void RuleSerializeError::write_message(std::string& out) const {
  // Wrapping alternatives say only which kind of matcher is wrong. InvalidField and TooDeep have
  // no inner error, so they put their data in the sentence: a limit of 64 reads "Rule nesting is
  // deeper than 64 levels.".
  std::visit(Overload{
                 [&](const MissPositiveMatcher&) { out += "Rule must have one positive matcher."; },
                 [&](const InvalidKind&) { out += "Rule contains invalid kind matcher."; },
                 [&](const InvalidPattern&) { out += "Rule contains invalid pattern matcher."; },
                 [&](const NthChild&) { out += "Rule contains invalid nthChild."; },
                 [&](const WrongRegex&) { out += "Rule contains invalid regex matcher."; },
                 [&](const MatchesReference&) { out += "Rule contains invalid matches reference."; },
                 [&](const InvalidUtils&) { out += "Rule contains invalid utils."; },
                 [&](const InvalidRange&) { out += "Rule contains invalid range matcher."; },
                 [&](const FieldNotSupported&) { out += "field is only supported in has/inside."; },
                 [&](const InvalidField& v) { out += "Relational rule contains invalid field " + v.field + "."; },
                 [&](const TooDeep& v) { out += "Rule nesting is deeper than " + std::to_string(v.limit) + " levels."; },
             },
             v_);
}

void RuleSerializeError::write_debug(std::string& out, bool alternate) const {
  // Shared by the alternatives that wrap an error. It takes the base type ErrorChainLink, so
  // differently typed inner errors all go through one call and write their own debug text.
  auto wrap = [&](std::string_view name, const ErrorChainLink& e) {
    DebugForm(out, alternate, name).nested(e).finish();
  };
  // TooDeep passes its limit through raw as digits already formatted, whereas InvalidField goes
  // through text because it is a string.
  std::visit(Overload{
                 [&](const MissPositiveMatcher&) { unit(out, alternate, "MissPositiveMatcher"); },
                 [&](const InvalidKind& v) { wrap("InvalidKind", v.error); },
                 [&](const InvalidPattern& v) { wrap("InvalidPattern", v.error); },
                 [&](const NthChild& v) { wrap("NthChild", v.error); },
                 [&](const WrongRegex& v) { wrap("WrongRegex", v.error); },
                 [&](const MatchesReference& v) { wrap("MatchesReference", v.error); },
                 [&](const InvalidUtils& v) { wrap("InvalidUtils", v.error); },
                 [&](const InvalidRange& v) { wrap("InvalidRange", v.error); },
                 [&](const FieldNotSupported&) { unit(out, alternate, "FieldNotSupported"); },
                 [&](const TooDeep& v) { DebugForm(out, alternate, "TooDeep").raw(std::to_string(v.limit)).finish(); },
                 [&](const InvalidField& v) { DebugForm(out, alternate, "InvalidField").text(v.field).finish(); },
             },
             v_);
}

const ErrorChainLink* RuleSerializeError::cause() const {
  // The lambdas state their return type because a visit needs the same one from each alternative;
  // a plain nullptr would otherwise give a different type from the address of an error. Using a
  // visit also means a new alternative cannot be left out unnoticed.
  return std::visit(Overload{
                        [](const MissPositiveMatcher&) -> const ErrorChainLink* { return nullptr; },
                        [](const InvalidKind& v) -> const ErrorChainLink* { return &v.error; },
                        [](const InvalidPattern& v) -> const ErrorChainLink* { return &v.error; },
                        [](const NthChild& v) -> const ErrorChainLink* { return &v.error; },
                        [](const WrongRegex& v) -> const ErrorChainLink* { return &v.error; },
                        [](const MatchesReference& v) -> const ErrorChainLink* { return &v.error; },
                        [](const InvalidUtils& v) -> const ErrorChainLink* { return &v.error; },
                        [](const InvalidRange& v) -> const ErrorChainLink* { return &v.error; },
                        [](const FieldNotSupported&) -> const ErrorChainLink* { return nullptr; },
                        [](const InvalidField&) -> const ErrorChainLink* { return nullptr; },
                        [](const TooDeep&) -> const ErrorChainLink* { return nullptr; },
                    },
                    v_);
}

// TransformParseError

void TransformParseError::write_message(std::string& out) const {
  // Syntax quotes the written text, and the next three quote a name. ArgValue and Regex get fixed
  // sentences, so what was wrong with the value has to come from the cause.
  std::visit(Overload{
                 [&](const Syntax& v) { out += "`" + v.text + "` has syntax error."; },
                 [&](const InvalidTransform& v) { out += "`" + v.name + "` is not a valid transformation."; },
                 [&](const InvalidArg& v) { out += "`" + v.name + "` is not a valid argument."; },
                 [&](const RequiredArg& v) {
                   // An argument named "by" would read "Argument `by` is required.".
                   out += "Argument `";
                   out += v.name;
                   out += "` is required.";
                 },
                 [&](const ArgValue&) { out += "Invalid argument value."; },
                 [&](const Regex&) { out += "Invalid regex."; },
             },
             v_);
}

void TransformParseError::write_debug(std::string& out, bool alternate) const {
  std::visit(Overload{
                 [&](const Syntax& v) { DebugForm(out, alternate, "Syntax").text(v.text).finish(); },
                 [&](const InvalidTransform& v) { DebugForm(out, alternate, "InvalidTransform").text(v.name).finish(); },
                 [&](const InvalidArg& v) { DebugForm(out, alternate, "InvalidArg").text(v.name).finish(); },
                 [&](const RequiredArg& v) { DebugForm(out, alternate, "RequiredArg").text(v.name).finish(); },
                 [&](const ArgValue& v) {
                   // A named form instead of one chained expression, because the nested part is
                   // conditional; finish has to run on both paths.
                   DebugForm f(out, alternate, "ArgValue");
                   // The inner error is optional here. Without one the form is finished with its
                   // name alone.
                   if (v.error) f.nested(*v.error);
                   f.finish();
                 },
                 [&](const Regex& v) { DebugForm(out, alternate, "Regex").nested(v.error).finish(); },
             },
             v_);
}

const ErrorChainLink* TransformParseError::cause() const {
  // May yield null even for ArgValue, when no inner error was stored, so a null cause does not
  // tell which alternative is held.
  if (const auto* a = std::get_if<ArgValue>(&v_)) return a->error.get();
  // Unlike ArgValue, Regex stores its error by value, so this link is never null.
  if (const auto* r = std::get_if<Regex>(&v_)) return &r->error;
  return nullptr;
}

// TransformError

void TransformError::write_message(std::string& out) const {
  // MalformedVar and UnnamedVar both keep the source text, but only the first quotes it: a source
  // of "A" gives "source `A` should be $-prefixed.". For an unnamed variable the source appears in
  // the debug text alone.
  std::visit(Overload{
                 [&](const Parse&) { out += "Cannot parse transform string."; },
                 [&](const Cyclic& v) { out += "`" + v.name + "` has a cyclic dependency."; },
                 [&](const AlreadyDefined& v) { out += "Transform var `" + v.name + "` has already defined."; },
                 [&](const MalformedVar& v) { out += "source `" + v.source + "` should be $-prefixed."; },
                 [&](const UnnamedVar&) { out += "transform var must be named"; },
             },
             v_);
}

void TransformError::write_debug(std::string& out, bool alternate) const {
  // The nested Parse error writes its own form; the remaining alternatives show the one string
  // they carry, either a variable name or the source as written.
  std::visit(Overload{
                 [&](const Parse& v) { DebugForm(out, alternate, "Parse").nested(v.error).finish(); },
                 [&](const Cyclic& v) { DebugForm(out, alternate, "Cyclic").text(v.name).finish(); },
                 [&](const AlreadyDefined& v) { DebugForm(out, alternate, "AlreadyDefined").text(v.name).finish(); },
                 [&](const MalformedVar& v) { DebugForm(out, alternate, "MalformedVar").text(v.source).finish(); },
                 [&](const UnnamedVar& v) { DebugForm(out, alternate, "UnnamedVar").text(v.source).finish(); },
             },
             v_);
}

const ErrorChainLink* TransformError::cause() const {
  // Parse is the one wrapping alternative. The others are complete in their own message and end
  // the chain.
  if (const auto* p = std::get_if<Parse>(&v_)) return &p->error;
  return nullptr;
}

// FixerError

void FixerError::write_debug(std::string& out, bool alternate) const {
  // The alternative is tested by hand on the public variant v, so whatever is not Rule falls
  // through to MissingTitle below. A third alternative would be printed under that name unless it
  // gets a branch of its own.
  if (const auto* r = std::get_if<Rule>(&v)) {
    DebugForm(out, alternate, "Rule").nested(r->error).finish();
    return;
  }
  unit(out, alternate, "MissingTitle");
}

// RuleConfigError

void RuleConfigError::write_message(std::string& out) const {
  // Wrapping alternatives name the section of the configuration at fault and leave the reason to
  // the cause. The two about meta-variables have no cause and must say everything themselves.
  std::visit(Overload{
                 [&](const Yaml&) { out += "Fail to parse yaml as RuleConfig"; },
                 [&](const Utils&) { out += "`utils` is not configured correctly."; },
                 [&](const Rule&) { out += "`rule` is not configured correctly."; },
                 [&](const Constraints&) { out += "`constraints` is not configured correctly."; },
                 [&](const Transform&) { out += "`transform` is not configured correctly."; },
                 [&](const UndefinedMetaVar& v) {
                   // Place is the section that used the name: name "A" and place "fix" give
                   // "Undefined meta var `A` used in `fix`.".
                   out += "Undefined meta var `" + v.name + "` used in `";
                   out += v.place;
                   out += "`.";
                 },
                 [&](const Fixer&) { out += "`fix` pattern is invalid."; },
                 [&](const LabelVariable& v) {
                   out += "Label meta-variable `" + v.name + "` must be defined in `rule` or `constraints`.";
                 },
                 [&](const Graph&) { out += "`graph` section is not configured correctly."; },
             },
             v_);
}

void RuleConfigError::write_debug(std::string& out, bool alternate) const {
  // For the errors held through a nullable ForeignError handle. An empty handle leaves just the
  // alternative's name, so it must be tested before it is dereferenced.
  auto foreign = [&](std::string_view name, const ForeignError& e) {
    DebugForm f(out, alternate, name);
    if (e) f.nested(*e);
    f.finish();
  };
  std::visit(Overload{
                 [&](const Yaml& v) { foreign("Yaml", v.error); },
                 [&](const Utils& v) { DebugForm(out, alternate, "Utils").nested(v.error).finish(); },
                 [&](const Rule& v) { DebugForm(out, alternate, "Rule").nested(v.error).finish(); },
                 [&](const Constraints& v) { DebugForm(out, alternate, "Constraints").nested(v.error).finish(); },
                 [&](const Transform& v) { DebugForm(out, alternate, "Transform").nested(v.error).finish(); },
                 [&](const UndefinedMetaVar& v) {
                   // Two fields in a fixed order, the variable and then the section that used it.
                   DebugForm(out, alternate, "UndefinedMetaVar").text(v.name).text(v.place).finish();
                 },
                 [&](const Fixer& v) {
                   // The fixer error is rendered into a string of its own and added raw, where the
                   // other alternatives hand their error to nested. The alternate flag is passed
                   // on so that both levels use the same layout.
                   std::string inner;
                   v.error.write_debug(inner, alternate);
                   DebugForm(out, alternate, "Fixer").raw(std::move(inner)).finish();
                 },
                 [&](const LabelVariable& v) { DebugForm(out, alternate, "LabelVariable").text(v.name).finish(); },
                 [&](const Graph& v) { foreign("Graph", v.error); },
             },
             v_);
}

const ErrorChainLink* RuleConfigError::cause() const {
  // Yaml and Graph can return null, when their handle is empty, while Utils, Rule, Constraints and
  // Transform always have a next link.
  return std::visit(Overload{
                        [](const Yaml& v) -> const ErrorChainLink* { return v.error.get(); },
                        [](const Utils& v) -> const ErrorChainLink* { return &v.error; },
                        [](const Rule& v) -> const ErrorChainLink* { return &v.error; },
                        [](const Constraints& v) -> const ErrorChainLink* { return &v.error; },
                        [](const Transform& v) -> const ErrorChainLink* { return &v.error; },
                        [](const UndefinedMetaVar&) -> const ErrorChainLink* { return nullptr; },
                        [](const Fixer& v) -> const ErrorChainLink* {
                          // The fixer level is skipped: the chain goes from this error straight to
                          // the rule error inside the fixer. With a missing title there is nothing
                          // further to link, so that case is visible in the debug text but not in
                          // the messages along the chain.
                          if (const auto* r = std::get_if<FixerError::Rule>(&v.error.v)) return &r->error;
                          return nullptr;
                        },
                        [](const LabelVariable&) -> const ErrorChainLink* { return nullptr; },
                        [](const Graph& v) -> const ErrorChainLink* { return v.error.get(); },
                    },
                    v_);
}

// OutlineRuleError

void OutlineRuleError::write_message(std::string& out) const {
  // Yaml uses the same sentence as RuleConfigError, so the text alone does not tell the two types
  // apart. Core and Rewriter stay general about what failed, though Rewriter quotes the id so that
  // the entry can be found among several.
  std::visit(Overload{
                 [&](const Yaml&) { out += "Fail to parse yaml as RuleConfig"; },
                 [&](const Core&) { out += "Fail to parse yaml as Rule."; },
                 [&](const Rewriter& v) { out += "Rewriter `" + v.id + "` has invalid configuration."; },
                 [&](const UndefinedRewriter& v) { out += "Undefined rewriter `" + v.id + "` used in transform."; },
                 [&](const MissingPotentialKinds&) {
                   // Raised for a core without a potential-kind set. The sentence includes the
                   // remedy because the rule may be valid in itself and just not limited to
                   // certain kinds.
                   out += "Rule must specify a set of AST kinds to match. Try adding `kind` rule.";
                 },
                 [&](const Predicate&) { out += "Predicate rule is not correctly configured"; },
                 [&](const UnknownParentRule& v) {
                   // The member comes first and the parent second, here and in the next
                   // alternative. The two differ in whether the named parent is unknown or is
                   // itself a member rule.
                   out += "Member rule `" + v.member + "` references unknown parent rule `" + v.parent + "`";
                 },
                 [&](const MemberAsParent& v) {
                   out += "Member rule `" + v.member + "` cannot use member rule `" + v.parent + "` as a parent";
                 },
             },
             v_);
}

std::string OutlineRuleError::message() const {
  // Starts from an empty string because write_message only appends; the result is this level's
  // sentence alone, without any causes.
  std::string out;
  write_message(out);
  return out;
}

}  // namespace tembic
