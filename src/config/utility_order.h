// Checks and ordering of a configuration's `utils` before they are built:
// the ids must be usable as names, and each utility is registered only after
// the utilities it names. Both walk the map in its written order, so the same
// input always reports the same error.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "config/records/named_map.h"
#include "config/records/serializable_rule.h"
#include "config/rule_errors.h"

namespace tembic {

// InvalidUtilityId with the first id that is empty or holds "(", ")", ","
// or "=".
Status<UtilityError> check_utility_ids(const NamedMap<SerializableRule>& utils);

// The ids in registration order: depth-first, post-order over the names each
// utility's rule refers to through `matches` (an id, or a call's callees and
// then its argument rules), `all`, `any` and `not`; relations, nthChild and
// patterns are not looked into. CyclicRule with the name at which a circle
// closes. Names that are no utility of the map are left to the reference
// check. Iterative: long chains and deep records use heap, not stack.
Result<std::vector<std::string>, ReferentRuleError> utility_dependency_order(const NamedMap<SerializableRule>& utils);

}  // namespace tembic
