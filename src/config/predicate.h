// Predicates of outline rules: a constant truth value or a rule tested at the
// matched node, compiled in the environment of an already compiled
// configuration so that the rule may use its local utilities.
#pragma once

#include <optional>
#include <variant>

#include "base/result.h"
#include "config/records/rule_core.h"
#include "config/rule.h"
#include "config/rule_config.h"
#include "config/rule_errors.h"

namespace tembic {

using CompiledPredicate = std::variant<bool, Rule>;

// Absent: `default_value`; a constant: itself; a rule: built in the
// configuration's language against its core's registration (failure:
// OutlineRuleError::Predicate). The rule refers to the registration without
// owning it: `config` must outlive its use.
Result<CompiledPredicate, OutlineRuleError> compile_predicate(const std::optional<SerializablePredicate>& predicate,
                                                              const CompiledOutlineRule& config, bool default_value);

}  // namespace tembic
