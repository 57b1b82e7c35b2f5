/*
 * Creates the maps that hold a configuration's named rules and hands out references that name a
 * utility by id. Registration stores a local utility first and then runs refers_to over the stored
 * rule, so a rule that names itself is reported once its entry is already in the map. The search
 * uses an explicit stack instead of recursion.
 */
#include "config/referent_rule.h"

#include <vector>

#include "config/utility_maps.h"

namespace tembic {

RuleRegistration RuleRegistration::create() {
  return {std::make_shared<LocalUtilMap>(), std::make_shared<GlobalUtilMap>(),
          std::make_shared<ParameterizedUtilMap>(), std::make_shared<RewriterMap>()};
}

ReferentRule make_utility_reference(std::string id, const RuleRegistration& registration) {
  return {std::move(id), registration.local, registration.global};
}

Status<ReferentRuleError> register_local_util(const RuleRegistration& registration, std::string id, Rule rule) {
  auto& rules = registration.local->rules;
  if (rules.contains(id)) return fail(ReferentRuleError(ReferentRuleError::DuplicateRule{std::move(id)}));
  const Rule& stored = rules.emplace(id, std::move(rule)).first->second;
  if (refers_to(stored, id)) return fail(ReferentRuleError(ReferentRuleError::CyclicRule{std::move(id)}));
  return Unit{};
}

bool refers_to(const Rule& rule, std::string_view id) {
  std::vector<const Rule*> stack{&rule};
  while (!stack.empty()) {
    const Rule* r = stack.back();
    stack.pop_back();
    // A matches rule is a leaf of this walk: its id is compared, but the utility it names is not
    // looked up.
    if (const auto* m = r->get<MatchesRule>()) {
      if (m->referent.id == id) return true;
    } else if (const auto* n = r->get<NotRule>()) {
      stack.push_back(n->rule.get());
    } else if (const auto* a = r->get<AllRule>()) {
      // Pushed in reverse so that the first member is popped first.
      for (auto it = a->members.rbegin(); it != a->members.rend(); ++it) stack.push_back(&*it);
    } else if (const auto* a = r->get<AnyRule>()) {
      for (auto it = a->members.rbegin(); it != a->members.rend(); ++it) stack.push_back(&*it);
    }
  }
  return false;
}

}  // namespace tembic
