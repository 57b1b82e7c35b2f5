// CompiledRewriter: one rewriter of a configuration, a rule core with its
// fixers, as the rewrite transform calls it (TransformRewriter). Stored in
// the rewriter map of the configuration's registration; immutable and shared
// by matching threads.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "config/fixer.h"
#include "config/rule_core.h"
#include "config/transform_apply.h"

namespace tembic {

struct RewriterMap;

class CompiledRewriter final : public TransformRewriter {
 public:
  // `fixers` must not be empty. The core's own handle to the rewriter map is
  // dropped (the map owns this rewriter, so holding it would be a cycle); the
  // core's rewrite transforms reach the map through `rewriters` instead.
  CompiledRewriter(RuleCore core, std::vector<Fixer> fixers, std::weak_ptr<RewriterMap> rewriters);

  const RuleCore& core() const { return core_; }
  const std::vector<Fixer>& fixers() const { return fixers_; }

  std::optional<NodeMatch> match_rewriter(const NodeRef& node, const MetaVarEnv& enclosing) const override;
  const FixTemplate& fix_template() const override { return fixers_.front().fix; }
  std::optional<NodeRef> expand_start_sibling(const NodeRef& node, const MetaVarEnv& env) const override;
  std::optional<NodeRef> expand_end_sibling(const NodeRef& node, const MetaVarEnv& env) const override;

 private:
  RuleCore core_;
  std::vector<Fixer> fixers_;
  std::weak_ptr<RewriterMap> rewriters_;
};

}  // namespace tembic
