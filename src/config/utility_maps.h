// The maps behind a RuleRegistration. Each is one object shared through
// reference-counted handles; all copies of a registration see the same entries.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/referent_rule.h"
#include "config/rewriter.h"
#include "config/rule.h"
#include "config/rule_core.h"
#include "config/transform_apply.h"

namespace tembic {

struct LocalUtilMap {
  std::unordered_map<std::string, Rule> rules;
};

struct GlobalUtilMap {
  std::unordered_map<std::string, RuleCore> cores;
};

struct ParameterizedUtil {
  RuleCore core;
  std::vector<std::string> params;
};

struct ParameterizedUtilMap {
  std::unordered_map<std::string, ParameterizedUtil> utils;
};

// Rewriter id to compiled rewriter (a rule core and its fixes), as the
// rewrite transform reaches them.
struct RewriterMap final : TransformRewriterMap {
  std::unordered_map<std::string, std::shared_ptr<const CompiledRewriter>> rewriters;

  const TransformRewriter* find_rewriter(std::string_view id) const override {
    auto it = rewriters.find(std::string(id));
    return it == rewriters.end() ? nullptr : it->second.get();
  }
};

}  // namespace tembic
