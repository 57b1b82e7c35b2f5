#include "config/referent_rule.h"

#include "config/utility_maps.h"

namespace tembic {

RuleRegistration RuleRegistration::create() {
  return {std::make_shared<LocalUtilMap>(), std::make_shared<GlobalUtilMap>(),
          std::make_shared<ParameterizedUtilMap>(), std::make_shared<RewriterMap>()};
}

ReferentRule make_utility_reference(std::string id, const RuleRegistration& registration) {
  return {std::move(id), registration.local, registration.global};
}

}  // namespace tembic
