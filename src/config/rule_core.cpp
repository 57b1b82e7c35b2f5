/*
 * Matches a compiled rule at one node in stages, each run only if the one before succeeded: kind
 * filter, rule, constraints on captures, transforms. The stages share the caller's environment
 * slot, which collects captures and then transform results.
 */
#include "config/rule_core.h"

#include "config/rule_analysis.h"
#include "config/rule_match.h"
#include "config/transform_apply.h"
#include "config/utility_maps.h"

namespace tembic {

bool decided_by_kind(const RuleCore& core) {
  // Even an empty transform list makes this false, since the test is for a null pointer.
  return core.constraints.empty() && core.transforms == nullptr && decided_by_kind(core.rule);
}

std::optional<NodeRef> rule_core_match(const RuleCore& core, const NodeRef& node, EnvSlot& env,
                                       const MetaVarEnv* enclosing) {
  return rule_core_match(core, node, env, enclosing, core.registration.rewriters.get());
}

std::optional<NodeRef> rule_core_match(const RuleCore& core, const NodeRef& node, EnvSlot& env,
                                       const MetaVarEnv* enclosing, const TransformRewriterMap* rewriters) {
  // Without a kind set the filter is skipped; a mismatch leaves env untouched.
  if (core.kinds && !core.kinds->contains(node.kind_id())) return std::nullopt;
  std::optional<NodeRef> result = rule_match(core.rule, node, env);
  if (!result) return std::nullopt;
  MetaVarEnv& e = env.make_private();

  if (!core.constraints.empty() && !e.singles().empty()) {
    // Collected first: constraint rules may add captures while they run.
    std::vector<std::pair<const Rule*, NodeRef>> checks;
    for (const SingleCapture& c : e.singles())
      if (auto it = core.constraints.find(c.name); it != core.constraints.end()) checks.emplace_back(&it->second, c.node);
    if (!checks.empty()) {
      // One checkpoint covers the whole batch, so when a later constraint fails, the captures
      // added by earlier ones go too.
      EnvCheckpoint cp = env.checkpoint();
      for (const auto& [rule, captured] : checks) {
        if (!rule_match(*rule, captured, env)) {
          env.roll_back(cp);
          return std::nullopt;
        }
      }
      env.release(cp);
    }
  }

  if (core.transforms) {
    MetaVarEnv& target = env.make_private();
    std::optional<MetaVarEnv> snapshot;
    const MetaVarEnv* outer = enclosing;
    if (outer == nullptr) {
      // With no outer match, rewriters get a copy of the captures taken before the first transform
      // writes its result. The copy is skipped when no transform rewrites.
      bool any_rewrite = false;
      for (const auto& t : *core.transforms) any_rewrite = any_rewrite || t.second.is_rewrite();
      snapshot = any_rewrite ? target : MetaVarEnv();
      outer = &*snapshot;
    }
    // Transforms never fail the match, whatever they compute.
    TransformContext ctx{rewriters, target, *outer};
    for (const auto& [name, transform] : *core.transforms) apply_transform(name, transform, ctx);
  }
  return result;
}

}  // namespace tembic
