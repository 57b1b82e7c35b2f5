/*
 * Compiles an outline predicate into either a plain truth value or a rule. Only the rule form can
 * fail, and build_rule's error is then carried inside an OutlineRuleError, so callers handle a
 * single error type.
 */
#include "config/predicate.h"

#include "config/build_rule.h"
#include "config/rule_env.h"

namespace tembic {

Result<CompiledPredicate, OutlineRuleError> compile_predicate(const std::optional<SerializablePredicate>& predicate,
                                                              const CompiledOutlineRule& config, bool default_value) {
  if (!predicate) return CompiledPredicate(default_value);
  if (const bool* constant = std::get_if<bool>(&*predicate)) return CompiledPredicate(*constant);
  auto rule = build_rule(std::get<SerializableRule>(*predicate), rule_env_for_language(config.core, config.language));
  if (!rule.ok()) return fail(OutlineRuleError(OutlineRuleError::Predicate{std::move(rule).error()}));
  return CompiledPredicate(std::move(rule).value());
}

}  // namespace tembic
