// Rule configurations: compiling one outline rule's configuration (core
// fields, rewriters, name and signature templates) into a CompiledOutlineRule,
// and the checks every compiled RuleCore passes (validate_rule_config):
// utility references resolve, constraints and transforms name defined
// meta-variables, rewriters exist.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "config/fixer.h"
#include "config/records/rule_core.h"
#include "config/rule_core.h"
#include "config/rule_errors.h"
#include "core/fix_template.h"
#include "language/qz_lang.h"

namespace tembic {

struct GlobalUtilMap;
struct ParameterizedUtilMap;
struct RewriterMap;

// Meta-variable names, without the meta-variable character.
using MetaVarNames = std::set<std::string, std::less<>>;

// One outline rule's configuration as the outline compiler hands it over.
struct RuleConfig {
  SerializableRuleCore core;
  std::string name;  // the name template (required)
  std::optional<std::vector<SerializableRewriter>> rewriters;
  std::optional<std::string> signature;
  QzLang language;
  // Carried into the result unchanged.
  std::string id;
  uint8_t symbol_type = 0;
};

struct CompiledOutlineRule {
  std::string id;
  uint8_t symbol_type = 0;
  // Owns the registration: the local utilities and the compiled rewriters.
  RuleCore core;
  // A bare meta-variable name (the name text was just one meta-variable) or
  // the parsed name template.
  std::variant<std::string, FixTemplate> name;
  // Present only when signatures were requested and the configuration has one.
  std::optional<FixTemplate> signature;
  QzLang language;
  bool signatures_requested = false;
};

// Compiles `config` with a registration of fresh local-utility and rewriter
// maps and the caller's global and parameterized maps (shared, only read).
// Steps, stopping at the first error: name and signature templates; the core
// (resolve_rule_env; failure: Core); each rewriter in order (core, fix, at
// least one fixer, its meta-variables; failure: Rewriter with the id), stored
// under its id (a later one replaces an earlier one); when there are
// rewriters, every rewrite transform's ids must name one (UndefinedRewriter);
// last the core must have a potential-kind set (MissingPotentialKinds).
Result<CompiledOutlineRule, OutlineRuleError> compile_rule_config(RuleConfig config,
                                                                  std::shared_ptr<GlobalUtilMap> global_utils,
                                                                  std::shared_ptr<ParameterizedUtilMap> parameterized_utils,
                                                                  bool signatures_requested);

// The references of the rule, then of each constraint, must resolve (failure:
// Rule); then check_rule_core_vars.
Status<RuleConfigError> validate_rule_config(const RuleCore& core);

// The names the rule, the local utilities and the constraint rules define.
MetaVarNames rule_core_defined_vars(const RuleCore& core);

// The defined names plus the transform variables. Every constraint key must
// be defined (UndefinedMetaVar "constraints"); no transform variable may reuse
// a defined name (Transform / AlreadyDefined); every transform source must be
// defined, transform variables included (UndefinedMetaVar "transform").
Result<MetaVarNames, RuleConfigError> check_rule_core_vars(const RuleCore& core);

// Every name the fixers' templates use must be in `defined`
// (UndefinedMetaVar "fix").
Status<RuleConfigError> check_fixer_vars(const MetaVarNames& defined, const std::vector<Fixer>& fixers);

// Every rewriter id of the core's rewrite transforms, in order, must be in
// `rewriters` (UndefinedRewriter).
Status<OutlineRuleError> check_transform_rewriters(const RuleCore& core, const RewriterMap& rewriters);

}  // namespace tembic
