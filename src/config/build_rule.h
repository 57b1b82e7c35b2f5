// build_rule: compiling a rule as written (SerializableRule) into a Rule in a
// RuleEnv, with the companions for relations, stop conditions, patterns,
// regular expressions and the expand relations of fixes.
//
// The keys of a rule are taken in a fixed order (pattern, kind, regex,
// nthChild, range, all, any, not, matches, then inside, has, precedes,
// follows); the first failure is the result, so that order decides which of
// several bad keys is reported, and it is the member order of the `all` that
// a rule with several keys becomes. Nothing partial is kept on failure.
//
// The nesting of the input (sub-rules of all, any, not, relations, stop rules
// and ofRule) is bounded by kMaxRuleNesting; deeper input is refused.
// Re-entrant; the registration is only read (matches rules keep non-owning
// handles to it, so it must outlive their use).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/records/serializable_rule.h"
#include "config/rule.h"
#include "config/rule_env.h"
#include "config/rule_errors.h"

namespace tembic {

// Deepest nesting of sub-rules accepted in one written rule (the top level
// counts as 1).
inline constexpr uint32_t kMaxRuleNesting = 256;

// The compiled rule, or the first error met (sub-rule errors unchanged; only
// an ofRule failure is wrapped, in NthChild / InvalidRule).
Result<Rule, RuleSerializeError> build_rule(const SerializableRule& rule, const RuleEnv& env);

// The rules in list order, or the first error.
Result<std::vector<Rule>, RuleSerializeError> build_rule_list(const std::vector<SerializableRule>& rules,
                                                              const RuleEnv& env);

// neighbor and end as they are; a rule compiled with build_rule.
Result<CompiledStopBy, RuleSerializeError> build_stop_by(const StopBy& stop_by, const RuleEnv& env);

// The pattern text pre-processed for `lang` and compiled without selector.
Result<Pattern, PatternError> build_plain_pattern(std::string_view text, QzLang lang);

// The expression compiled by the regular-expression engine with its default
// options; the engine's message on failure.
Result<RegexRule, RegexMatcherError> build_regex_matcher(std::string_view text);

// An expandStart or expandEnd record as the inner rule and stop condition of
// a relation (its `field` is not read); none when absent.
Result<std::optional<CompiledRelation>, RuleSerializeError> build_expand_relation(const Maybe<Relation>& relation,
                                                                                  const RuleEnv& env);

}  // namespace tembic
