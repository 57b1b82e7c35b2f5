// Building blocks shared by the rule compiler and the selector parser: the
// all-of and any-of constructions with their potential-kind sets, the empty
// rule, and two read-only walks over a compiled rule: the node kinds it can
// match (potential_kinds) and the meta-variables it can define (defined_vars).
#pragma once

#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/kind_set.h"
#include "config/rule.h"

namespace tembic {

// An `all` rule over the members in order; its kind set is the intersection
// of the members' sets that are present (absent when none is).
Rule make_all_rule(std::vector<Rule> members);
// An `any` rule over the members in order; its kind set is the union of the
// members' sets, absent as soon as one member's is absent; an empty list gives
// a present, empty set.
Rule make_any_rule(std::vector<Rule> members);
// The rule that matches no node: `any` of nothing, with an empty kind set.
Rule init_empty_composite();

// The kinds of node the rule can match; absent means any kind. Agrees with
// rule_match: a node whose kind is outside the set never matches. `matches`
// rules are followed into local utilities, whose registration must be alive;
// a utility reached again through its own references gives absent.
std::optional<KindSet> potential_kinds(const Rule& rule);

// Whether matching the rule at a node is testing the node's kind against
// potential_kinds(rule) and nothing else: `kind` rules, and `all` and `any`
// of such rules. Such a rule matches the node itself and records nothing.
bool decided_by_kind(const Rule& rule);

// The names of the meta-variables the rule can define, borrowed from the rule.
std::unordered_set<std::string_view> defined_vars(const Rule& rule);

}  // namespace tembic
