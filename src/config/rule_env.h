// RuleEnv: what a rule is compiled in, the language and the registration of
// the configuration's named rules; and resolve_rule_env, which compiles the
// four core fields of one configuration (utilities, rule, constraints,
// transforms) into a validated RuleCore.
#pragma once

#include "base/result.h"
#include "config/records/rule_core.h"
#include "config/referent_rule.h"
#include "config/rule_core.h"
#include "config/rule_errors.h"
#include "language/qz_lang.h"

namespace tembic {

// Copies share the registration's maps.
struct RuleEnv {
  QzLang language;
  RuleRegistration registration;
};

// An environment of `lang` over the registration handles `core` holds, so
// rules compiled in it see the core's local utilities.
RuleEnv rule_env_for_language(const RuleCore& core, QzLang lang);

// Compiles `core` in `env`, stopping at the first error:
//   utilities (when present): ids checked, dependency order, then each one
//   built and registered in that order (failure: Utils);
//   the rule (Rule); each constraint, in map order (Constraints);
//   the transforms, when present (Transform); potential kinds; assembly;
//   last validate_rule_config, whose error comes back unchanged.
// The utilities stay registered in env's local-utility map, even after a
// later failure. `fix` and rewriters are not this function's business.
// One thread at a time per registration.
Result<RuleCore, RuleConfigError> resolve_rule_env(const SerializableRuleCore& core, const RuleEnv& env);

}  // namespace tembic
