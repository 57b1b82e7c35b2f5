/*
 * Turns a parsed rule configuration into a compiled outline rule and checks that the variables and
 * rewriters it names exist. Compilation prepares the name and signature templates, resolves the
 * main core, then compiles the rewriters against the same environment and enters them in its map.
 * References between rewriters are checked only after the map is full. Each step returns the first
 * error it meets, so the order of the steps decides which error a faulty configuration reports.
 */
#include "config/rule_config.h"

#include "base/utf8.h"
#include "config/parameterized_util.h"
#include "config/rewriter.h"
#include "config/rule_analysis.h"
#include "config/rule_env.h"
#include "base/unicode_text.h"
#include "config/transform.h"
#include "config/utility_maps.h"

namespace tembic {

namespace {

RuleConfigError undefined_var(std::string_view name, std::string_view place) {
  return RuleConfigError::UndefinedMetaVar{std::string(name), place};
}

OutlineRuleError rewriter_error(RewriterError e, std::string id) {
  return OutlineRuleError::Rewriter{std::make_shared<const RewriterError>(std::move(e)), std::move(id)};
}

void add_names(MetaVarNames& out, const std::unordered_set<std::string_view>& names) {
  for (std::string_view n : names) out.emplace(n);
}

// The name after the meta-variable character when `text` is that character
// followed by upper-case ASCII letters, digits and "_" only.
std::optional<std::string_view> bare_var_name(std::string_view text, char32_t meta) {
  // next_scalar_lossy moves i past the whole meta-variable character, which may take several
  // bytes. With $ as that character, $NAME gives NAME, while $ alone, $name and $A-B give nothing.
  size_t i = 0;
  if (text.empty() || next_scalar_lossy(text, i) != meta || i == text.size()) return std::nullopt;
  for (size_t j = i; j < text.size(); ++j) {
    const char c = text[j];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  }
  return text.substr(i);
}

}  // namespace

// Gathers names from the rule, the local utilities and the constraint rules, but not from
// transforms; callers that need transform names add them themselves.
MetaVarNames rule_core_defined_vars(const RuleCore& core) {
  MetaVarNames names;
  add_names(names, defined_vars(core.rule));
  add_names(names, local_utility_vars(core.registration));
  for (const auto& [key, rule] : core.constraints) add_names(names, defined_vars(rule));
  return names;
}

// Returns the captured names together with the transform names, ready for check_fixer_vars.
Result<MetaVarNames, RuleConfigError> check_rule_core_vars(const RuleCore& core) {
  MetaVarNames defined = rule_core_defined_vars(core);
  for (const auto& [key, rule] : core.constraints)
    if (!defined.contains(key)) return fail(undefined_var(key, "constraints"));
  if (core.transforms) {
    // The insertion fails when a transform takes the name of a captured variable, which would make
    // the name ambiguous.
    for (const auto& [name, t] : *core.transforms)
      if (!defined.emplace(name).second)
        return fail(RuleConfigError(RuleConfigError::Transform{TransformError(TransformError::AlreadyDefined{name})}));
    // Sources are checked in a second pass, once all transform names are in the set, so a
    // transform may read another one wherever it stands in the map. With A reading a captured X
    // and B reading A, both pass in either order.
    for (const auto& [name, t] : *core.transforms)
      if (!defined.contains(t.source.name)) return fail(undefined_var(t.source.name, "transform"));
  }
  return defined;
}

// References are checked before variables, so a bad reference is reported ahead of an undefined
// variable.
Status<RuleConfigError> validate_rule_config(const RuleCore& core) {
  if (auto r = check_rule_references(core.rule); !r.ok())
    return fail(RuleConfigError(RuleConfigError::Rule{std::move(r).error()}));
  for (const auto& [key, rule] : core.constraints)
    if (auto r = check_rule_references(rule); !r.ok())
      return fail(RuleConfigError(RuleConfigError::Rule{std::move(r).error()}));
  auto vars = check_rule_core_vars(core);
  if (!vars.ok()) return fail(std::move(vars).error());
  return Unit{};
}

Status<RuleConfigError> check_fixer_vars(const MetaVarNames& defined, const std::vector<Fixer>& fixers) {
  for (const Fixer& f : fixers)
    for (std::string_view name : f.fix.used_names())
      if (!defined.contains(name)) return fail(undefined_var(name, "fix"));
  return Unit{};
}

Status<OutlineRuleError> check_transform_rewriters(const RuleCore& core, const RewriterMap& rewriters) {
  if (!core.transforms) return Unit{};
  for (const auto& [name, t] : *core.transforms) {
    const auto* rw = std::get_if<CompiledRewrite>(&t.kind);
    // Only rewrite transforms name rewriters; the other kinds have nothing to look up.
    if (rw == nullptr) continue;
    for (const std::string& id : rw->rewriters)
      if (!rewriters.rewriters.contains(id)) return fail(OutlineRuleError(OutlineRuleError::UndefinedRewriter{id}));
  }
  return Unit{};
}

Result<CompiledOutlineRule, OutlineRuleError> compile_rule_config(RuleConfig config,
                                                                  std::shared_ptr<GlobalUtilMap> global_utils,
                                                                  std::shared_ptr<ParameterizedUtilMap> parameterized_utils,
                                                                  bool signatures_requested) {
  const std::optional<NamedMap<Transformation>>& transform = config.core.transform;
  const char32_t meta = meta_var_char(config.language);

  std::variant<std::string, FixTemplate> name;
  std::optional<std::string_view> bare = bare_var_name(config.name, meta);
  // A plain variable is kept as its name, without a template. If a transform has that name, the
  // text goes through the template parser with the transforms at hand: $NAME becomes the string
  // NAME, or a template when NAME is a transform key.
  if (bare && !(transform && transform->contains(*bare)))
    name = std::string(*bare);
  else
    name = parse_config_template(config.name, config.language, transform);

  std::optional<FixTemplate> signature;
  if (signatures_requested && config.signature)
    signature = parse_config_template(*config.signature, config.language, transform);

  // The local and rewriter maps are new for this configuration, while the global and parameterized
  // maps are the caller's and stay shared.
  RuleEnv env{config.language,
              RuleRegistration{std::make_shared<LocalUtilMap>(), std::move(global_utils),
                               std::move(parameterized_utils), std::make_shared<RewriterMap>()}};

  auto core = resolve_rule_env(config.core, env);
  if (!core.ok()) return fail(OutlineRuleError(OutlineRuleError::Core{std::move(core).error()}));

  if (config.rewriters) {
    // Rewriter fixes may also use what the main rule captures and what its transforms produce, so
    // both are collected once, before the loop.
    MetaVarNames main_names = rule_core_defined_vars(core.value());
    if (transform)
      for (const auto& [n, t] : *transform) main_names.emplace(n);

    RewriterMap& map = *env.registration.rewriters;
    for (const SerializableRewriter& rw : *config.rewriters) {
      auto rw_core = resolve_rule_env(rw.core, env);
      if (!rw_core.ok()) return fail(rewriter_error(RewriterError{RewriterError::Core{std::move(rw_core).error()}}, rw.id));
      auto fixers = compile_fixers(rw.fix, env, rw.core.transform);
      if (!fixers.ok()) return fail(rewriter_error(RewriterError{RewriterError::Fixer{std::move(fixers).error()}}, rw.id));
      // CompiledRewriter reads its first fixer without a check, so an empty list has to be refused
      // before one is built.
      if (fixers->empty()) return fail(rewriter_error(RewriterError{RewriterError::NoFix{}}, rw.id));
      // Checked before the main rule's names are added: a rewriter's own constraints and
      // transforms must get by on its own variables, and a transform may reuse a name from the
      // main rule. Only the fixes see the combined set.
      auto names = check_rule_core_vars(rw_core.value());
      if (!names.ok()) return fail(rewriter_error(RewriterError{RewriterError::Core{std::move(names).error()}}, rw.id));
      names->insert(main_names.begin(), main_names.end());
      if (auto s = check_fixer_vars(names.value(), fixers.value()); !s.ok())
        return fail(rewriter_error(RewriterError{RewriterError::Core{std::move(s).error()}}, rw.id));
      // A later rewriter with the same id replaces the earlier one, though the earlier one has
      // still been compiled and checked.
      map.rewriters.insert_or_assign(rw.id, std::make_shared<const CompiledRewriter>(std::move(rw_core).value(),
                                                                                   std::move(fixers).value(),
                                                                                   env.registration.rewriters));
    }

    // Done after the loop because a rewrite transform may name a rewriter listed later, or its
    // own.
    if (auto s = check_transform_rewriters(core.value(), map); !s.ok()) return fail(std::move(s).error());
    // In list order, each id once (the map holds the last rewriter of an id).
    MetaVarNames checked;
    for (const SerializableRewriter& rw : *config.rewriters) {
      if (!checked.emplace(rw.id).second) continue;
      if (auto s = check_transform_rewriters(map.rewriters.at(rw.id)->core(), map); !s.ok())
        return fail(std::move(s).error());
    }
  }

  // A core without a kind set could match any node, so it is refused. This comes last, so errors
  // in the rewriters are reported first.
  if (!core->kinds) return fail(OutlineRuleError(OutlineRuleError::MissingPotentialKinds{}));

  return CompiledOutlineRule{std::move(config.id), config.symbol_type, std::move(core).value(), std::move(name),
                             std::move(signature), config.language, signatures_requested};
}

}  // namespace tembic
