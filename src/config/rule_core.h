// RuleCore: a compiled rule made ready to be matched on its own: the rule,
// the kinds it can match (a pre-filter), constraints on its meta-variables,
// its transforms and the registration of the utilities it refers to (kept
// alive by the core). Immutable during matching; shared between threads.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/kind_set.h"
#include "config/referent_rule.h"
#include "config/rule.h"
#include "core/meta_var_env.h"

namespace tembic {

// Defined with the transforms (config/transform.h).
struct CompiledTransform;
class TransformRewriterMap;
using CompiledTransforms = std::vector<std::pair<std::string, CompiledTransform>>;

struct RuleCore {
  Rule rule;
  // Absent: the rule may match a node of any kind.
  std::optional<KindSet> kinds;
  // Meta-variable name to the rule its single capture must match.
  std::map<std::string, Rule, std::less<>> constraints;
  // (defined name, transform), applied in order after a match; null when the
  // configuration has no `transform` (an empty list still counts as one).
  std::shared_ptr<const CompiledTransforms> transforms;
  RuleRegistration registration;
};

// Whether a match of `core` at a node is the kind pre-filter alone: no
// constraints, no transforms, and a rule decided by kind (decided_by_kind of
// rule_analysis.h). Such a core matches exactly the nodes whose kind is in
// `kinds` (every node when absent), each with an empty environment.
bool decided_by_kind(const RuleCore& core);

// Matches `core` at `node` with `env`: the kind pre-filter, the rule, then
// the constraints on single captures (all or nothing), then the transforms.
// `enclosing` is the outer match's environment, given only for rewriters.
// Returns the rule's result node, or nothing (the rule's own captures may
// then remain in `env` when a constraint failed).
std::optional<NodeRef> rule_core_match(const RuleCore& core, const NodeRef& node, EnvSlot& env,
                                       const MetaVarEnv* enclosing = nullptr);

// The same with the rewriters the core's rewrite transforms use given
// explicitly (may be null: none is found) instead of the registration's map;
// for compiled rewriters, whose cores do not own the map that holds them.
std::optional<NodeRef> rule_core_match(const RuleCore& core, const NodeRef& node, EnvSlot& env,
                                       const MetaVarEnv* enclosing, const TransformRewriterMap* rewriters);

}  // namespace tembic
