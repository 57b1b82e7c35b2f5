// The extraction self-check: one small sample file (a canary) per built-in
// language is extracted with the build's own rules and must yield at least a
// fixed number of outline items and reference rows; a grammar that drifted
// from the compiled-in rules would otherwise index silently incomplete.
// Languages registered at run time are checked with canaries the build
// supplies. The outcome of each built-in canary is cached for the process,
// keyed by its language and the extraction key it was computed under, in one
// cache the full and the per-language check share, so a canary is extracted
// once whichever check asks first, and a build with other rules (a user
// reference table, say) is checked afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "language/support_lang.h"
#include "outline/rule_set.h"

namespace tembic {

struct Canary {
  std::string_view path;
  std::string_view source;
  uint64_t min_items;
  uint64_t min_refs;
  uint8_t language;  // SupportLang index
};

// The 49 canaries, one per built-in language, in check order.
std::span<const Canary> builtin_canaries();

struct DynamicCanary {
  std::string language;
  std::string path;
  std::string source;
  uint64_t min_items = 0;
  uint64_t min_refs = 0;
};

// Nothing when the canary passes, else "{language} (items {}, expected
// ≥{}; refs {}, expected ≥{})". No product counts as 0 and 0.
std::optional<std::string> check_canary(const CompiledRules& rules, const Canary& canary);

// The joined failure message of the lines, or nothing for none.
std::optional<std::string> selfcheck_failure_message(const std::vector<std::string>& lines);

// All 49 canaries in order; the joined message of those that fail.
std::optional<std::string> run_selfcheck_canaries(const CompiledRules& rules);

// The full check as a build runs it: with TEMBIC_NO_SELFCHECK exactly "1" a
// warning on standard error and a pass; otherwise what
// run_selfcheck_canaries gives, from the cached outcomes (the missing ones
// extracted on the pool; concurrent callers wait for the first).
std::optional<std::string> full_selfcheck(const CompiledRules& rules);

// The per-language check: the canaries of `languages` only, from the same
// cached outcomes. The same TEMBIC_NO_SELFCHECK skip as full_selfcheck.
std::optional<std::string> language_selfcheck(const CompiledRules& rules, const std::set<SupportLang>& languages);

// The built-in languages of the paths (dynamic languages and paths without a
// language add nothing).
std::set<SupportLang> builtin_languages_of(std::span<const std::string> paths);

// The check of registered languages, run on every call; the first failure's
// message. An empty list passes without reading TEMBIC_NO_SELFCHECK.
Status<> selfcheck_dynamic_language(const CompiledRules& rules, std::span<const DynamicCanary> canaries);

}  // namespace tembic
