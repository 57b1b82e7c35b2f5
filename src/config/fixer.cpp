/*
 * Turns a written fix into compiled fixers. compile_fixers tells the three written forms apart; a
 * plain text goes straight to the template parser, while configurations pass through
 * compile_fix_config, which builds the expansion relations first. Both routes parse the template
 * with the meta-variable character of the environment's language and the names of the transforms.
 */
#include "config/fixer.h"

#include <string_view>

#include "config/build_rule.h"
#include "lang-registry/dynamic_registry.h"

namespace tembic {

char32_t meta_var_char(QzLang lang) {
  // A dynamic language whose index has no registry entry falls through to the default character.
  if (lang.is_dynamic())
    if (const DynamicLangEntry* entry = dynamic_entry(lang.dynamic_lang().index)) return entry->meta_var_char;
  return U'$';
}

FixTemplate parse_config_template(std::string_view text, QzLang lang,
                                  const std::optional<NamedMap<Transformation>>& transform) {
  // The views borrow the keys of `transform`, which the caller keeps alive during the call;
  // without transforms the list is empty.
  std::vector<std::string_view> names;
  if (transform)
    for (const auto& [name, t] : *transform) names.push_back(name);
  return parse_fix_template(text, meta_var_char(lang), names);
}

Result<Fixer, FixerError> compile_fix_config(const SerializableFixConfig& config, const RuleEnv& env,
                                             const std::optional<NamedMap<Transformation>>& transform) {
  // The start relation is built first, so when both expansions are bad its error is the one
  // reported.
  auto start = build_expand_relation(config.expandStart, env);
  if (!start.ok()) return fail(FixerError{FixerError::Rule{std::move(start).error()}});
  auto end = build_expand_relation(config.expandEnd, env);
  if (!end.ok()) return fail(FixerError{FixerError::Rule{std::move(end).error()}});
  return Fixer{parse_config_template(config.template_, env.language, transform), std::move(start).value(),
               std::move(end).value(), config.title};
}

Result<std::vector<Fixer>, FixerError> compile_fixers(const SerializableFixer& fixer, const RuleEnv& env,
                                                      const std::optional<NamedMap<Transformation>>& transform) {
  std::vector<Fixer> out;
  if (const auto* text = std::get_if<std::string>(&fixer)) {
    out.push_back(Fixer{parse_config_template(*text, env.language, transform), std::nullopt, std::nullopt, std::nullopt});
    return out;
  }
  if (const auto* one = std::get_if<SerializableFixConfig>(&fixer)) {
    auto f = compile_fix_config(*one, env, transform);
    if (!f.ok()) return fail(std::move(f).error());
    out.push_back(std::move(f).value());
    return out;
  }
  for (const SerializableFixConfig& entry : std::get<std::vector<SerializableFixConfig>>(fixer)) {
    // A title is required only in the list form, and it is checked before the entry's rules are
    // compiled. Any failure drops the fixers already built from earlier entries.
    if (!entry.title) return fail(FixerError{FixerError::MissingTitle{}});
    auto f = compile_fix_config(entry, env, transform);
    if (!f.ok()) return fail(std::move(f).error());
    out.push_back(std::move(f).value());
  }
  return out;
}

}  // namespace tembic
