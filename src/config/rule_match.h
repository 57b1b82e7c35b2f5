// Matching a compiled Rule at one node. A rule either matches or does not;
// its only side effects are on the environment, and a kind that fails leaves
// the environment as it found it.
//
// Rules can refer to each other through utilities and relations, so matching
// may nest without limit on some rules (a utility reached again through its
// own nthChild `ofRule`, say). Nesting is capped per thread: past the cap the
// whole top-level match gives no match and the failure is kept for the caller
// (take_rule_match_error). A dead utility registration is reported the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/rule.h"
#include "core/meta_var_env.h"
#include "core/node_ref.h"

namespace tembic {

// Deepest nesting of rule_match calls on one thread.
inline constexpr uint32_t kMaxRuleMatchDepth = 512;

// Matches `rule` at `node`, reading and extending `env`. Returns the node that
// stands for the match: the node itself for most kinds, the related node for a
// relational rule, the utility's result for `matches`.
std::optional<NodeRef> rule_match(const Rule& rule, const NodeRef& node, EnvSlot& env);

// The nearest later (forward) or earlier sibling of `node` at which the
// relation's rule matches, searched as `precedes` (forward) or `follows` do
// with the relation's stop condition; the sibling's result with the captures
// in `env`, or none. Used for the expansions of fixes.
std::optional<NodeRef> match_sibling_relation(const CompiledRelation& relation, const NodeRef& node, EnvSlot& env,
                                              bool forward);

// Matches with a new, empty environment of its own.
std::optional<NodeMatch> match_with_fresh_env(const Rule& rule, const NodeRef& node);

// Why a match on this thread was abandoned: the nesting cap or a dead
// registration. Kept until taken.
struct RuleMatchError {
  std::string message;
};

// The first error recorded on this thread since the last call, cleared.
std::optional<RuleMatchError> take_rule_match_error();

}  // namespace tembic
