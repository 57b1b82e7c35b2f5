// RuleRegistration: the shared maps that hold one rule configuration's named
// rules (local and global utilities, parameterized utilities, rewriters), and
// ReferentRule, the payload of a `matches` rule, which names a registered rule
// through non-owning handles so that rules never keep their registration alive.
#pragma once

#include <memory>
#include <string>

namespace tembic {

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

}  // namespace tembic
