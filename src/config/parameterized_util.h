// The call form of `matches` (refused: no utility of this system takes
// arguments), the check that every `matches` reference of a built rule
// resolves, and the meta-variables a registration's local utilities define.
#pragma once

#include <string_view>
#include <unordered_set>

#include "base/result.h"
#include "config/records/serializable_rule.h"
#include "config/referent_rule.h"
#include "config/rule.h"
#include "config/rule_errors.h"

namespace tembic {

// Always an error: InvalidUtils / InvalidUtilityCall for a call without
// callee; for the first callee (in written order) InvalidUtils /
// UnexpectedUtilityArguments when it is a local or global utility, else
// MatchesReference / UndefinedUtil. The arguments are not compiled.
RuleSerializeError build_utility_call(const UtilityCall& call, const RuleRegistration& registration);

// The first `matches` reference (in pre-order: ofRule, relation rules, then
// their stop rules, members in order, the `not` rule) whose id is neither a
// local nor a global utility: MatchesReference / UndefinedUtil. A reference
// whose registration has gone cannot resolve and is reported the same way.
Status<RuleSerializeError> check_rule_references(const Rule& rule);

// The union of defined_vars over the local utilities. The views borrow from
// the rules in the map, which keeps them in place while it lives.
std::unordered_set<std::string_view> local_utility_vars(const RuleRegistration& registration);

}  // namespace tembic
