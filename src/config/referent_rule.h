// RuleRegistration: the shared maps that hold one rule configuration's named
// rules (local and global utilities, parameterized utilities, rewriters), and
// ReferentRule, the payload of a `matches` rule, which names a registered rule
// through non-owning handles so that rules never keep their registration alive.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/rule_errors.h"

namespace tembic {

class Rule;

// Defined in config/utility_maps.h.
struct LocalUtilMap;
struct GlobalUtilMap;
struct ParameterizedUtilMap;
struct RewriterMap;

// Copies share the maps (the handles are copied, never the maps).
struct RuleRegistration {
  std::shared_ptr<LocalUtilMap> local;
  std::shared_ptr<GlobalUtilMap> global;
  std::shared_ptr<ParameterizedUtilMap> parameterized;
  std::shared_ptr<RewriterMap> rewriters;

  // All four maps new and empty.
  static RuleRegistration create();
};

// The invariant message of a handle whose registration has gone.
inline constexpr const char* kRegistrationGone = "Rule Registration must be kept alive";

struct ReferentRule {
  std::string id;  // the utility id as written
  std::weak_ptr<LocalUtilMap> local;
  std::weak_ptr<GlobalUtilMap> global;
};

// A `matches` reference to `id`, resolved at match time (the id need not be
// registered yet).
ReferentRule make_utility_reference(std::string id, const RuleRegistration& registration);

// Enters `rule` under `id` in the registration's local-utility map.
// DuplicateRule when the id is taken (the first rule stays); CyclicRule when
// the stored rule refers to its own id (refers_to; the entry then stays, the
// caller abandons the configuration).
Status<ReferentRuleError> register_local_util(const RuleRegistration& registration, std::string id, Rule rule);

// Whether `rule` names `id` through `matches`, directly or under `not`, `all`
// or `any`. Other kinds are not searched (an ofRule, relations and their stop
// rules): those consume a node or move to another one before they could
// reach the utility again.
bool refers_to(const Rule& rule, std::string_view id);

}  // namespace tembic
