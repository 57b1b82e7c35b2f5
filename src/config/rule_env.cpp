/*
 * Turns the written core fields of one configuration into a checked RuleCore. The utilities go
 * first, into the local map reached through env.registration, so that the rule and constraints
 * built next can refer to them. Each build step wraps its error in the alternative naming its
 * field, and the final check runs on the assembled core.
 */
#include "config/rule_env.h"

#include <memory>

#include "config/build_rule.h"
#include "config/rule_analysis.h"
#include "config/rule_config.h"
#include "config/transform.h"
#include "config/utility_order.h"

namespace tembic {

namespace {

RuleConfigError utils_error(RuleSerializeError e) { return RuleConfigError::Utils{std::move(e)}; }
// A reference error gains two layers here: MatchesReference, then Utils.
RuleConfigError utils_error(ReferentRuleError e) {
  return utils_error(RuleSerializeError(RuleSerializeError::MatchesReference{std::move(e)}));
}

Status<RuleConfigError> register_utils(const NamedMap<SerializableRule>& utils, const RuleEnv& env) {
  if (auto ids = check_utility_ids(utils); !ids.ok())
    return fail(utils_error(RuleSerializeError(RuleSerializeError::InvalidUtils{std::move(ids).error()})));
  auto order = utility_dependency_order(utils);
  if (!order.ok()) return fail(utils_error(std::move(order).error()));
  // Dependencies come first, so a utility is registered before one that refers to it is built. If
  // a refers to b, b is built and registered, then a.
  for (std::string& id : order.value()) {
    auto rule = build_rule(*utils.find(id), env);
    if (!rule.ok()) return fail(utils_error(std::move(rule).error()));
    // The id is moved away only here, after the lookup above has used it.
    if (auto r = register_local_util(env.registration, std::move(id), std::move(rule).value()); !r.ok())
      return fail(utils_error(std::move(r).error()));
  }
  return Unit{};
}

}  // namespace

RuleEnv rule_env_for_language(const RuleCore& core, QzLang lang) { return RuleEnv{lang, core.registration}; }

Result<RuleCore, RuleConfigError> resolve_rule_env(const SerializableRuleCore& core, const RuleEnv& env) {
  if (core.utils)
    if (auto s = register_utils(*core.utils, env); !s.ok()) return fail(std::move(s).error());

  auto rule = build_rule(core.rule, env);
  if (!rule.ok()) return fail(RuleConfigError(RuleConfigError::Rule{std::move(rule).error()}));

  std::map<std::string, Rule, std::less<>> constraints;
  if (core.constraints) {
    for (const auto& [name, written] : *core.constraints) {
      auto c = build_rule(written, env);
      if (!c.ok()) return fail(RuleConfigError(RuleConfigError::Constraints{std::move(c).error()}));
      constraints.insert_or_assign(name, std::move(c).value());
    }
  }

  std::shared_ptr<const CompiledTransforms> transforms;
  if (core.transform) {
    auto t = setup_transforms(*core.transform, env.language);
    if (!t.ok()) return fail(RuleConfigError(RuleConfigError::Transform{std::move(t).error()}));
    transforms = std::make_shared<const CompiledTransforms>(std::move(t).value());
  }

  // Must be computed before the next statement moves the rule out.
  std::optional<KindSet> kinds = potential_kinds(rule.value());
  RuleCore out{std::move(rule).value(), std::move(kinds), std::move(constraints), std::move(transforms),
               env.registration};
  // Runs on the assembled core because the checks compare the rule, constraints and transforms
  // with each other.
  if (auto v = validate_rule_config(out); !v.ok()) return fail(std::move(v).error());
  return out;
}

}  // namespace tembic
