// GCC 12 reports the error variants moved into a Result here as maybe
// uninitialized: a false positive of its variant analysis at -O2 and above.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "config/build_rule.h"

#include <re2/re2.h>

#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "config/nth_child_position.h"
#include "config/parameterized_util.h"
#include "config/rule_analysis.h"
#include "config/selector.h"
#include "base/unicode_text.h"

namespace tembic {

namespace {

using BuildResult = Result<Rule, RuleSerializeError>;

// The error carries the limit itself, not the depth that was reached.
RuleSerializeError too_deep() { return RuleSerializeError::TooDeep{kMaxRuleNesting}; }

// Positions are A·n+B with 32-bit signed parts: a number beyond that has no
// meaning as a child position.
Result<NthChildPosition, NthChildError> nth_child_position(const NthChildSimple& simple) {
  // The bound is compared in 64 bits, before the parser sees the number: 2147483647 goes on to it,
  // 2147483648 is InvalidSyntax. The text form gets no range check here and is left to the parser.
  if (const auto* number = std::get_if<uint64_t>(&simple)) {
    if (*number > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
      return fail(NthChildError(NthChildError::InvalidSyntax{}));
    return parse_nth_child_position(*number);
  }
  return parse_nth_child_position(std::string_view(std::get<std::string>(simple)));
}

// (line, column) in lexicographic order; an absent column before any column.
bool position_after(const SerializablePosition& a, const SerializablePosition& b) {
  // The line decides first. On one line, column 5 is after an absent column, an absent column is
  // never after anything, and equal positions are not after each other.
  if (a.line != b.line) return a.line > b.line;
  if (!a.column) return false;
  if (!b.column) return true;
  return *a.column > *b.column;
}

// One conversion; `depth` is the nesting level of the rule being built.
class Builder {
 public:
  // Keeps a reference only, so the environment must outlive the builder; the functions below use a
  // builder within one call.
  explicit Builder(const RuleEnv& env) : env_(env) {}

  // Builds one rule per key that is present and joins them. The depth test comes first, so input
  // nested too far is refused before it can recurse further; the level equal to the limit still
  // passes. The chain of && stops at the first key that fails, so the error reported is that of
  // the earliest bad key in this order, and later keys are not built.
  BuildResult rule(const SerializableRule& r, uint32_t depth) {
    if (depth > kMaxRuleNesting) return fail(too_deep());
    std::vector<Rule> built;
    // Filled exactly when keep returns false, which is what lets the failure return below
    // dereference it.
    std::optional<RuleSerializeError> error;
    // Appends the rule a key gave; false (keeping the error) when it failed.
    auto keep = [&](BuildResult res) {
      if (!res.ok()) {
        error.emplace(std::move(res).error());
        return false;
      }
      built.push_back(std::move(res).value());
      return true;
    };
    // The key order: see the header.
    const bool ok = (!r.pattern || keep(pattern(*r.pattern))) &&
                    (!r.kind || keep(kind(*r.kind))) &&
                    (!r.regex || keep(regex(*r.regex))) &&
                    (!r.nthChild || keep(nth_child(*r.nthChild, depth))) &&
                    (!r.range || keep(range(*r.range))) &&
                    (!r.all || keep(composite(*r.all, depth, true))) &&
                    (!r.any || keep(composite(*r.any, depth, false))) &&
                    (!r.not_ || keep(not_rule(**r.not_, depth))) &&
                    (!r.matches || keep(matches(*r.matches))) &&
                    (!r.inside || keep(relation(**r.inside, RelationKey::Inside, depth))) &&
                    (!r.has || keep(relation(**r.has, RelationKey::Has, depth))) &&
                    (!r.precedes || keep(relation(**r.precedes, RelationKey::Precedes, depth))) &&
                    (!r.follows || keep(relation(**r.follows, RelationKey::Follows, depth)));
    if (!ok) return fail(std::move(*error));
    // Reached when no key was given, as a key that failed has already returned its error.
    if (built.empty()) return fail(RuleSerializeError(RuleSerializeError::MissPositiveMatcher{}));
    // A lone rule is returned as it is, without an All rule around it; two or more are joined in
    // key order.
    if (built.size() == 1) return std::move(built.front());
    return make_all_rule(std::move(built));
  }

  // Neighbor and end need no building. A written rule is built one level below the given depth, so
  // callers pass their own depth and do not add one themselves.
  Result<CompiledStopBy, RuleSerializeError> stop_by(const StopBy& s, uint32_t depth) {
    if (std::holds_alternative<StopByNeighbor>(s)) return CompiledStopBy::neighbor();
    if (std::holds_alternative<StopByEnd>(s)) return CompiledStopBy::end();
    BuildResult r = rule(*std::get<Box<SerializableRule>>(s), depth + 1);
    if (!r.ok()) return fail(std::move(r).error());
    return CompiledStopBy::until(std::move(r).value());
  }

  // Builds the rules at exactly the given depth; unlike stop_by, the caller adds the level. The
  // first failure is returned and the rules built so far are dropped. An empty list gives an empty
  // vector, not an error.
  Result<std::vector<Rule>, RuleSerializeError> list(const std::vector<SerializableRule>& rules, uint32_t depth) {
    std::vector<Rule> out;
    out.reserve(rules.size());
    for (const SerializableRule& r : rules) {
      BuildResult b = rule(r, depth);
      if (!b.ok()) return fail(std::move(b).error());
      out.push_back(std::move(b).value());
    }
    return out;
  }

 private:
  enum class RelationKey { Inside, Has, Precedes, Follows };

  // Both written forms end in one Result, so a compile failure of either is wrapped as
  // InvalidPattern in a single place.
  BuildResult pattern(const PatternStyle& style) {
    Result<Pattern, PatternError> p = [&]() -> Result<Pattern, PatternError> {
      if (const auto* text = std::get_if<std::string>(&style)) return build_plain_pattern(*text, env_.language);
      const ContextualPattern& c = std::get<ContextualPattern>(style);
      Result<Pattern, PatternError> compiled = [&]() -> Result<Pattern, PatternError> {
        // Without a selector the context is compiled just as a plain text pattern is.
        if (!c.selector) return build_plain_pattern(c.context, env_.language);
        return compile_written_pattern(env_.language, c.context, std::string_view(*c.selector));
      }();
      // Strictness is set on the finished pattern, and only when written, so otherwise the
      // compiled value stays. The cast converts by number, so both enums must keep matching
      // values.
      if (compiled.ok() && c.strictness) compiled->strictness = static_cast<Strictness>(*c.strictness);
      return compiled;
    }();
    if (!p.ok()) return fail(RuleSerializeError(RuleSerializeError::InvalidPattern{std::move(p).error()}));
    return Rule(std::move(p).value());
  }

  BuildResult kind(const std::string& text) {
    // The text is parsed as a selector after trimming, so the result is whatever rule the selector
    // gives and not necessarily a single kind test.
    Result<Rule, SelectorError> r = parse_selector(trim_white_space(text), env_.language);
    if (!r.ok()) return fail(RuleSerializeError(RuleSerializeError::InvalidKind{std::move(r).error()}));
    return std::move(r).value();
  }

  BuildResult regex(const std::string& text) {
    Result<RegexRule, RegexMatcherError> r = build_regex_matcher(text);
    if (!r.ok()) return fail(RuleSerializeError(RuleSerializeError::WrongRegex{std::move(r).error()}));
    return Rule(std::move(r).value());
  }

  // The position is parsed before ofRule is built, so a bad position is the error reported when
  // both are wrong. For the simple form the complex pointer is null; it may be used only after the
  // early return below.
  BuildResult nth_child(const SerializableNthChild& n, uint32_t depth) {
    const NthChildSimple* simple = std::get_if<NthChildSimple>(&n);
    const NthChildComplex* complex = std::get_if<NthChildComplex>(&n);
    Result<NthChildPosition, NthChildError> position = nth_child_position(simple ? *simple : complex->position);
    if (!position.ok()) return fail(RuleSerializeError(RuleSerializeError::NthChild{std::move(position).error()}));
    const auto [step, offset] = position.value();
    // The simple form has no filter rule and does not count in reverse.
    if (simple) return make_nth_child_rule(step, offset, std::nullopt, false);
    std::optional<Rule> of_rule;
    if (complex->ofRule) {
      // The filter is a nested rule and counts one level deeper. Its error is wrapped twice, as an
      // invalid rule inside an NthChild error, so the caller can tell where it arose.
      BuildResult r = rule(**complex->ofRule, depth + 1);
      if (!r.ok())
        return fail(RuleSerializeError(RuleSerializeError::NthChild{NthChildError::invalid_rule(std::move(r).error())}));
      of_rule.emplace(std::move(r).value());
    }
    return make_nth_child_rule(step, offset, std::move(of_rule), complex->reverse);
  }

  BuildResult range(const SerializableRange& r) {
    if (position_after(r.start, r.end))
      return fail(RuleSerializeError(RuleSerializeError::InvalidRange{RangeMatcherError::InvalidRange{}}));
    return Rule(RangeRule{r.start.line, r.start.column, r.end.line, r.end.column});
  }

  BuildResult not_rule(const SerializableRule& inner, uint32_t depth) {
    // A negation costs one nesting level, which is how a chain of them reaches the depth limit.
    BuildResult r = rule(inner, depth + 1);
    if (!r.ok()) return r;
    return make_not_rule(std::move(r).value());
  }

  BuildResult composite(const std::vector<SerializableRule>& members, uint32_t depth, bool all) {
    // Members sit one level below the list's owner, and siblings share that level: with the owner
    // at depth 1, three members are each built at depth 2. An empty list is passed on to the maker
    // without a check here.
    auto built = list(members, depth + 1);
    if (!built.ok()) return fail(std::move(built).error());
    return all ? make_all_rule(std::move(built).value()) : make_any_rule(std::move(built).value());
  }

  BuildResult matches(const SerializableMatches& m) {
    // A plain string names a utility, and the reference is made through the registration. No depth
    // is needed, since no nested rule is built here.
    if (const auto* id = std::get_if<std::string>(&m))
      return Rule(MatchesRule{make_utility_reference(*id, env_.registration)});
    return fail(build_utility_call(std::get<UtilityCall>(m), env_.registration));
  }

  // An absent name is a success holding no id, while a name the language does not know fails with
  // InvalidField carrying the written text. Callers must therefore test the Result before reading
  // the optional inside it.
  Result<std::optional<uint16_t>, RuleSerializeError> field(const std::optional<std::string>& name) {
    if (!name) return std::optional<uint16_t>();
    std::optional<uint16_t> id = field_id_for_name(env_.language, *name);
    if (!id) return fail(RuleSerializeError(RuleSerializeError::InvalidField{*name}));
    return id;
  }

  BuildResult relation(const Relation& rel, RelationKey key, uint32_t depth) {
    const bool sibling = key == RelationKey::Precedes || key == RelationKey::Follows;
    // Refused before anything is built, so a sibling relation with a field reports this even if
    // its rules are bad too.
    if (sibling && rel.field) return fail(RuleSerializeError(RuleSerializeError::FieldNotSupported{}));
    // Passes depth unchanged because stop_by adds the level itself; the stop rule and the inner
    // rule thus both end up at depth + 1.
    auto stop = stop_by(rel.stopBy, depth);
    if (!stop.ok()) return fail(std::move(stop).error());
    std::optional<uint16_t> field_id;
    // Inside resolves its field before the inner rule and Has after it. This decides which error
    // is reported when both are bad: the field's for Inside, the inner rule's for Has.
    if (key == RelationKey::Inside) {
      auto f = field(rel.field);
      if (!f.ok()) return fail(std::move(f).error());
      field_id = f.value();
    }
    BuildResult inner = rule(rel.rule, depth + 1);
    if (!inner.ok()) return inner;
    if (key == RelationKey::Has) {
      auto f = field(rel.field);
      if (!f.ok()) return fail(std::move(f).error());
      field_id = f.value();
    }
    switch (key) {
      case RelationKey::Inside:
        return make_relation_rule_inside(std::move(inner).value(), std::move(stop).value(), field_id);
      case RelationKey::Has:
        return make_relation_rule_has(std::move(inner).value(), std::move(stop).value(), field_id);
      case RelationKey::Precedes:
        return make_relation_rule_precedes(std::move(inner).value(), std::move(stop).value());
      case RelationKey::Follows:
        // Follows leaves the switch for the return below it, so every path through the function
        // ends in a return.
        break;
    }
    return make_relation_rule_follows(std::move(inner).value(), std::move(stop).value());
  }

  const RuleEnv& env_;
};

}  // namespace

Result<Rule, RuleSerializeError> build_rule(const SerializableRule& rule, const RuleEnv& env) {
  // The outermost rule is level 1, so a limit of N allows N levels counting this one.
  return Builder(env).rule(rule, 1);
}

Result<std::vector<Rule>, RuleSerializeError> build_rule_list(const std::vector<SerializableRule>& rules,
                                                              const RuleEnv& env) {
  // Each rule of the list starts at level 1 on its own; the list adds no level, unlike one under
  // an all or any key.
  return Builder(env).list(rules, 1);
}

Result<CompiledStopBy, RuleSerializeError> build_stop_by(const StopBy& stop_by, const RuleEnv& env) {
  // Starts at 0 because stop_by adds one, which makes a written stop rule level 1, like any
  // outermost rule.
  return Builder(env).stop_by(stop_by, 0);
}

Result<Pattern, PatternError> build_plain_pattern(std::string_view text, QzLang lang) {
  return compile_written_pattern(lang, text);
}

Result<RegexRule, RegexMatcherError> build_regex_matcher(std::string_view text) {
  RE2::Options options;           // the engine's defaults
  options.set_log_errors(false);  // a bad user expression is reported, not logged
  // The length is passed along, so the text needs no terminating null. Copies of the resulting
  // rule can share the one compiled expression, which is const.
  auto regex = std::make_shared<const RE2>(re2::StringPiece(text.data(), text.size()), options);
  // RE2 reports a bad expression through ok() and does not throw, so this test must come before
  // the object is put into a rule.
  if (!regex->ok()) return fail(RegexMatcherError(RegexMatcherError::Regex{RegexEngineError(regex->error())}));
  return RegexRule{std::move(regex)};
}

Result<std::optional<CompiledRelation>, RuleSerializeError> build_expand_relation(const Maybe<Relation>& relation,
                                                                                  const RuleEnv& env) {
  // No relation is a success with an empty optional, distinct from a failed build.
  if (!relation) return std::optional<CompiledRelation>();
  Builder b(env);
  // Depth 0 here and 1 for the inner rule put both at level 1. The stop rule is built first, so
  // its error is the one reported when both are bad.
  auto stop = b.stop_by(relation->stopBy, 0);
  if (!stop.ok()) return fail(std::move(stop).error());
  BuildResult inner = b.rule(relation->rule, 1);
  if (!inner.ok()) return fail(std::move(inner).error());
  return std::optional<CompiledRelation>(
      CompiledRelation{std::make_unique<Rule>(std::move(inner).value()), std::move(stop).value(), std::nullopt});
}

}  // namespace tembic
