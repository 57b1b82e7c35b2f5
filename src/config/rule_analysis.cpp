/*
 * Works out, without matching anything, which node kinds a rule can accept and which variables it
 * can define. The composite constructors ask potential_kinds about each member and store the
 * combined set in the new rule, and later walks read that set back instead of descending again.
 * Throughout, an absent set means any kind, so it is the answer given wherever a walk cannot
 * narrow the kinds.
 */
#include "config/rule_analysis.h"

#include <algorithm>

#include "config/rule_match.h"
#include "config/utility_maps.h"

namespace tembic {

namespace {

// A member with an absent set accepts any kind and so cannot narrow the result. Members with {3,
// 5}, absent and {5, 7} give {5}: the first present set is taken over, the absent one skipped, the
// last intersected.
std::optional<KindSet> all_kinds(const std::vector<Rule>& members) {
  std::optional<KindSet> out;
  for (const Rule& m : members) {
    std::optional<KindSet> k = potential_kinds(m);
    if (!k) continue;
    if (!out)
      out = std::move(k);
    else
      out->intersect_with(*k);
  }
  return out;
}

std::optional<KindSet> any_kinds(const std::vector<Rule>& members) {
  KindSet out;
  for (const Rule& m : members) {
    std::optional<KindSet> k = potential_kinds(m);
    // One member that accepts any kind makes the whole union unbounded, so the sets gathered so
    // far are dropped.
    if (!k) return std::nullopt;
    out.union_with(*k);
  }
  return out;
}

std::optional<KindSet> pattern_kinds(const Pattern& p) {
  // Under Template strictness the root's kind is not used to narrow the candidates.
  if (p.strictness == Strictness::Template) return std::nullopt;
  const PatternNode& root = p.node;
  switch (root.form) {
    case PatternNode::Form::Variable:
      if (p.root_kind) return KindSet{*p.root_kind};
      return std::nullopt;
    case PatternNode::Form::Leaf:
    case PatternNode::Form::Inner:
      // An error-kind root accepts a candidate of any kind (leaf or inner alike).
      if (root.kind_id == kErrorKindId) return std::nullopt;
      return KindSet{root.kind_id};
  }
  return std::nullopt;
}

// Follows nthChild `ofRule` and `matches` references; `visiting` holds the
// utility ids on the current path, so a cycle ends in absent (any kind).
struct KindWalk {
  // These views borrow the ids inside the rules being walked, so the rules must outlive the walk.
  std::vector<std::string_view> visiting;
  uint32_t depth = 0;

  std::optional<KindSet> of(const Rule& rule) {
    // Bounds the recursion on deep rules. Both exits undo the increment, so depth counts the
    // current path and not the total of rules visited.
    if (++depth > kMaxRuleMatchDepth) {
      --depth;
      return std::nullopt;
    }
    std::optional<KindSet> out = dispatch(rule);
    --depth;
    return out;
  }

  std::optional<KindSet> dispatch(const Rule& rule) {
    if (const auto* p = rule.get<Pattern>()) return pattern_kinds(*p);
    if (const auto* k = rule.get<KindRule>()) return KindSet{k->kind};
    if (const auto* n = rule.get<NthChildRule>()) return n->of_rule ? of(*n->of_rule) : std::nullopt;
    // The set stored at construction is returned as it is. A matches member whose utility was not
    // registered at that time counted as any kind, and registering the utility later does not
    // narrow the stored set.
    if (const auto* a = rule.get<AllRule>()) return a->kinds;
    if (const auto* a = rule.get<AnyRule>()) return a->kinds;
    if (const auto* m = rule.get<MatchesRule>()) return utility(m->referent);
    return std::nullopt;  // regex, range, the relations, not
  }

  std::optional<KindSet> utility(const ReferentRule& ref) {
    // A dead registration admits any kind here; matching reports it.
    if (std::shared_ptr<LocalUtilMap> local = ref.local.lock()) {
      // A local utility hides a global one with the same id, since the global map is asked only
      // when this lookup finds nothing.
      if (auto it = local->rules.find(ref.id); it != local->rules.end()) {
        // If utility a refers to b and b back to a, the path grows to a, b, and the second visit
        // to a ends here with absent.
        if (std::find(visiting.begin(), visiting.end(), ref.id) != visiting.end()) return std::nullopt;
        visiting.push_back(ref.id);
        std::optional<KindSet> out = of(it->second);
        visiting.pop_back();
        return out;
      }
    } else {
      return std::nullopt;
    }
    // A global utility brings its own kind set, so its rule is not walked.
    if (std::shared_ptr<GlobalUtilMap> global = ref.global.lock())
      if (auto it = global->cores.find(ref.id); it != global->cores.end()) return it->second.kinds;
    return std::nullopt;
  }
};

}  // namespace

Rule make_all_rule(std::vector<Rule> members) {
  // Computed before the members are moved into the new rule.
  std::optional<KindSet> kinds = all_kinds(members);
  return Rule(AllRule{std::move(kinds), std::move(members)});
}

Rule make_any_rule(std::vector<Rule> members) {
  std::optional<KindSet> kinds = any_kinds(members);
  return Rule(AnyRule{std::move(kinds), std::move(members)});
}

Rule init_empty_composite() { return Rule(AnyRule{KindSet(), {}}); }

std::optional<KindSet> potential_kinds(const Rule& rule) { return KindWalk().of(rule); }

bool decided_by_kind(const Rule& rule) {
  if (rule.get<KindRule>() != nullptr) return true;
  const std::vector<Rule>* members = nullptr;
  if (const auto* a = rule.get<AllRule>()) members = &a->members;
  if (const auto* a = rule.get<AnyRule>()) members = &a->members;
  // An empty member list also gives true, because all_of holds on an empty range.
  return members != nullptr &&
         std::all_of(members->begin(), members->end(), [](const Rule& m) { return decided_by_kind(m); });
}

// Relations contribute the variables of both their inner rule and their stop rule, and negated
// rules are searched too. A matches rule adds nothing here; the variables of local utilities have
// to be collected separately.
std::unordered_set<std::string_view> defined_vars(const Rule& rule) {
  std::unordered_set<std::string_view> names;
  std::vector<const Rule*> stack{&rule};
  auto relation = [&](const CompiledRelation& r) {
    stack.push_back(r.rule.get());
    if (r.stop_by.rule) stack.push_back(r.stop_by.rule.get());
  };
  while (!stack.empty()) {
    const Rule* r = stack.back();
    stack.pop_back();
    // An nthChild rule without an ofRule pushes a null pointer, which is dropped here.
    if (r == nullptr) continue;
    if (const auto* p = r->get<Pattern>()) {
      pattern_var_names(p->node, names);
    } else if (const auto* n = r->get<NthChildRule>()) {
      stack.push_back(n->of_rule.get());
    } else if (const auto* i = r->get<InsideRule>()) {
      relation(i->relation);
    } else if (const auto* h = r->get<HasRule>()) {
      relation(h->relation);
    } else if (const auto* pr = r->get<PrecedesRule>()) {
      relation(pr->relation);
    } else if (const auto* f = r->get<FollowsRule>()) {
      relation(f->relation);
    } else if (const auto* a = r->get<AllRule>()) {
      for (const Rule& m : a->members) stack.push_back(&m);
    } else if (const auto* a = r->get<AnyRule>()) {
      for (const Rule& m : a->members) stack.push_back(&m);
    } else if (const auto* no = r->get<NotRule>()) {
      stack.push_back(no->rule.get());
    }
  }
  return names;
}

}  // namespace tembic
