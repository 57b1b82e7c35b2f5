/*
 * Runs a rewriter for the rewrite transform: it matches the rewriter's core on a node with the
 * enclosing captures in view, then returns the matched node with the resulting captures. The two
 * expansion calls search backward or forward among the siblings, using the relations of the first
 * fixer.
 */
#include "config/rewriter.h"

#include "config/rule_match.h"
#include "config/utility_maps.h"

namespace tembic {

namespace {

std::optional<NodeRef> expand(const std::optional<CompiledRelation>& rel, const NodeRef& node, const MetaVarEnv& env,
                              bool forward) {
  // A fixer without this relation does not expand on that side.
  if (!rel) return std::nullopt;
  // The test sees the match's captures; what it captures itself is dropped.
  EnvSlot probe = EnvSlot::shared(env);
  return match_sibling_relation(*rel, node, probe, forward);
}

}  // namespace

CompiledRewriter::CompiledRewriter(RuleCore core, std::vector<Fixer> fixers, std::weak_ptr<RewriterMap> rewriters)
    : core_(std::move(core)), fixers_(std::move(fixers)), rewriters_(std::move(rewriters)) {
  core_.registration.rewriters.reset();
}

std::optional<NodeMatch> CompiledRewriter::match_rewriter(const NodeRef& node, const MetaVarEnv& enclosing) const {
  // Locking keeps the map alive for the whole match; the raw pointer passed on is null when the
  // registration has gone.
  std::shared_ptr<RewriterMap> map = rewriters_.lock();
  EnvSlot env = EnvSlot::shared(enclosing);
  std::optional<NodeRef> matched = rule_core_match(core_, node, env, &enclosing, map.get());
  if (!matched) return std::nullopt;
  return NodeMatch{env.take(), *matched};
}

std::optional<NodeRef> CompiledRewriter::expand_start_sibling(const NodeRef& node, const MetaVarEnv& env) const {
  return expand(fixers_.front().expand_start, node, env, false);
}

std::optional<NodeRef> CompiledRewriter::expand_end_sibling(const NodeRef& node, const MetaVarEnv& env) const {
  return expand(fixers_.front().expand_end, node, env, true);
}

}  // namespace tembic
