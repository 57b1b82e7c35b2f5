/*
 * Checks references to utility rules against the local and global maps. A call with arguments is
 * turned into the fitting error at once, while a built rule is walked with an explicit stack until
 * a reference fails to resolve. Both report an unknown id through the same helper.
 */
#include "config/parameterized_util.h"

#include <vector>

#include "config/rule_analysis.h"
#include "config/utility_maps.h"

namespace tembic {

namespace {

RuleSerializeError undefined(std::string id) {
  return RuleSerializeError::MatchesReference{ReferentRuleError(ReferentRuleError::UndefinedUtil{std::move(id)})};
}

// Locks the weak handles for the lookup only; an expired map counts as one without the id. Local
// utilities are tried first.
bool resolves(const ReferentRule& ref) {
  std::shared_ptr<LocalUtilMap> local = ref.local.lock();
  if (local && local->rules.contains(ref.id)) return true;
  std::shared_ptr<GlobalUtilMap> global = ref.global.lock();
  return global && global->cores.contains(ref.id);
}

void push_relation(std::vector<const Rule*>& stack, const CompiledRelation& rel) {
  // Popped in reverse: the inner rule is checked before the stop rule.
  if (rel.stop_by.rule) stack.push_back(rel.stop_by.rule.get());
  stack.push_back(rel.rule.get());
}

}  // namespace

RuleSerializeError build_utility_call(const UtilityCall& call, const RuleRegistration& registration) {
  if (call.empty()) return RuleSerializeError::InvalidUtils{UtilityError(UtilityError::InvalidUtilityCall{})};
  // Only the first callee decides the error; later entries are not looked at.
  const std::string& callee = call.entries().front().first;
  const bool is_utility = (registration.local && registration.local->rules.contains(callee)) ||
                          (registration.global && registration.global->cores.contains(callee));
  if (is_utility) return RuleSerializeError::InvalidUtils{UtilityError(UtilityError::UnexpectedUtilityArguments{callee})};
  return undefined(callee);
}

// The walk does not enter the utility a reference names, so utilities that refer to each other
// cannot make it loop. Rule types without sub-rules match no branch and add nothing to the stack.
Status<RuleSerializeError> check_rule_references(const Rule& rule) {
  std::vector<const Rule*> stack{&rule};
  while (!stack.empty()) {
    const Rule* r = stack.back();
    stack.pop_back();
    // Child pointers are pushed without a test, so a null one, such as an absent ofRule, is
    // dropped here.
    if (r == nullptr) continue;
    if (const auto* n = r->get<NthChildRule>()) {
      stack.push_back(n->of_rule.get());
    } else if (const auto* i = r->get<InsideRule>()) {
      push_relation(stack, i->relation);
    } else if (const auto* h = r->get<HasRule>()) {
      push_relation(stack, h->relation);
    } else if (const auto* p = r->get<PrecedesRule>()) {
      push_relation(stack, p->relation);
    } else if (const auto* f = r->get<FollowsRule>()) {
      push_relation(stack, f->relation);
    } else if (const auto* a = r->get<AllRule>()) {
      // Pushed last to first, so the first member is popped first and the earliest bad reference
      // is reported.
      for (auto it = a->members.rbegin(); it != a->members.rend(); ++it) stack.push_back(&*it);
    } else if (const auto* a = r->get<AnyRule>()) {
      for (auto it = a->members.rbegin(); it != a->members.rend(); ++it) stack.push_back(&*it);
    } else if (const auto* no = r->get<NotRule>()) {
      stack.push_back(no->rule.get());
    } else if (const auto* m = r->get<MatchesRule>()) {
      if (!resolves(m->referent)) return fail(undefined(m->referent.id));
    }
  }
  return Unit{};
}

std::unordered_set<std::string_view> local_utility_vars(const RuleRegistration& registration) {
  std::unordered_set<std::string_view> names;
  if (!registration.local) return names;
  // A name defined by several utilities is kept once, as a view into the first rule visited.
  for (const auto& [id, rule] : registration.local->rules) names.merge(defined_vars(rule));
  return names;
}

}  // namespace tembic
