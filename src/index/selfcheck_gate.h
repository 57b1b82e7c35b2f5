// When a build runs the extraction self-check: the process-wide check of
// every canary (builds that found a prior manifest and did not end
// unchanged), the dynamic-language check, and the per-language check of the
// built-in languages present in a full build. Results are kept for the life
// of the process. TEMBIC_NO_SELFCHECK=1 skips the first and third with a
// warning on standard error.
//
// The canaries themselves belong to per-file extraction, which installs them
// with `set_selfcheck_canaries`; with none installed every check passes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "index/build_driver.h"
#include "ingest/manifest.h"
#include "language/support_lang.h"
#include "outline/rule_set.h"

namespace tembic {

struct SelfCheckCanaries {
  // The language of each canary, in canary-table order.
  std::vector<SupportLang> languages;
  // Runs canary i; nothing when it passes, else its failure text.
  std::function<std::optional<std::string>(const CompiledRules&, size_t)> check;
  // The build's failure text over the failures of several canaries.
  std::function<std::string(const std::vector<std::string>&)> failure_message;
  // The dynamic-language check; nothing when every canary passes.
  std::function<std::optional<std::string>(const CompiledRules&, const std::vector<DynamicCanary>&)> dynamic;
};

// Installs the canary table; call before the first build of the process.
void set_selfcheck_canaries(SelfCheckCanaries canaries);
// Forgets both caches (tests only).
void reset_selfcheck_state();

// Check point 1: every canary, computed once per process.
Status<> selfcheck_process_wide(const CompiledRules& rules);
// Check point 2.
Status<> selfcheck_dynamic(const CompiledRules& rules, const std::vector<DynamicCanary>& canaries);
// Check point 3: the canaries of the built-in languages present in `manifest`.
Status<> selfcheck_present_languages(const CompiledRules& rules, const Manifest& manifest);

}  // namespace tembic
