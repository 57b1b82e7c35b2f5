// Fixer: one compiled fix of a rewriter: its template, the optional relations
// that widen the replaced range to earlier (expand-start) or later
// (expand-end) siblings, and its title. compile_fixers turns the written
// `fix` (a template text, one fix configuration or a list of them) into
// fixers in the configuration's language. Immutable once built.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/records/named_map.h"
#include "config/records/rule_core.h"
#include "config/rule.h"
#include "config/rule_env.h"
#include "config/rule_errors.h"
#include "core/fix_template.h"
#include "language/qz_lang.h"

namespace tembic {

struct Fixer {
  FixTemplate fix;
  // The inner rule and stop condition of each expansion (no field).
  std::optional<CompiledRelation> expand_start;
  std::optional<CompiledRelation> expand_end;
  std::optional<std::string> title;
};

// The meta-variable character templates are written with: "$" for a built-in
// language, the registered character for a dynamic one.
char32_t meta_var_char(QzLang lang);

// Parses a template of `lang`; slots named like a key of `transform` read the
// transformed value.
FixTemplate parse_config_template(std::string_view text, QzLang lang,
                                  const std::optional<NamedMap<Transformation>>& transform);

// A template text gives one fixer without expansions or title; one fix
// configuration gives one fixer; a list gives one per entry in order (an
// entry without `title`: MissingTitle; an empty list: no fixer). Expansion
// rules are compiled in `env` (failure: FixerError::Rule). `transform` is the
// same configuration's transform map.
Result<std::vector<Fixer>, FixerError> compile_fixers(const SerializableFixer& fixer, const RuleEnv& env,
                                                      const std::optional<NamedMap<Transformation>>& transform);

// expandStart, then expandEnd, then the template; the title copied.
Result<Fixer, FixerError> compile_fix_config(const SerializableFixConfig& config, const RuleEnv& env,
                                             const std::optional<NamedMap<Transformation>>& transform);

}  // namespace tembic
