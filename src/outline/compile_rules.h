// Rule-set compilation: turns the rule inputs of one build (user outline
// sources, reference table sources, an optional injection source)
// into the CompiledRules every file of the build is extracted with. Without
// any input it hands back the process-wide built-in set; otherwise it parses
// and compiles everything for this one build, one pool task per language.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "outline/outline_rule.h"
#include "outline/rule_set.h"

namespace tembic {

// Steps, the first failure ending the call with its message:
// 1. no outline sources, no reference-table sources and no injection: the
//    result of builtin_outline_rules() unchanged;
// 2. both source lists normalised by collect_rule_sources (outline first);
// 3. the digest (rule_set_digest over the normalised lists);
// 4. the built-in text parsed ("parse rules: {}");
// 5. each outline source parsed, in sorted order ("parse outline rules from
//    {name}: {}"), its rules appended after the built-in ones;
// 6. the reference-table sources admitted (admit_reference_table_sources; its
//    error text fails the call unchanged);
// 7. every language with rules compiled (compile_languages_parallel).
// The injection's text is never parsed; it only enters the digest.
Result<CompiledRules, std::string> compile_rules(const std::vector<RuleSource>& outline_sources,
                                                 const std::vector<RuleSource>& ref_spec_sources,
                                                 const std::optional<RuleSource>& injections);

// Owned copies sorted by name, ties by text (bytes compared, a proper prefix
// first), exact duplicates removed; two entries that share a name with
// different texts fail with "rule source '{}' provided twice with different
// contents" (the first such name in sorted order).
Result<std::vector<RuleSource>, std::string> collect_rule_sources(const std::vector<RuleSource>& sources);

// XXH3-64 over the built-in text, then per outline source 00 "source" 00,
// per reference-table source 00 "refspec" 00, and for the injection
// 00 "injections" 00, each followed by the name, a zero byte, the text's
// length (u64 little-endian) and the text. With nothing but the built-in
// text it equals builtin_rules_digest(). The lists are used as given.
uint64_t rule_set_digest(std::string_view builtin_text, const std::vector<RuleSource>& outline_sources,
                         const std::vector<RuleSource>& ref_spec_sources, const std::optional<RuleSource>& injections);

// Groups the rules by their language (in list order within a group) and
// compiles each group with compile_outline_rules on the data-parallel pool,
// one task per language, with the keep-everything filter and a fresh pair of
// registries. A failure is "compile {display name} rules: {message}"; once
// one is recorded no further language is started. When several languages
// fail, the one whose first rule stands earliest in the list is reported,
// whatever the scheduling.
Result<ExtractorMap, std::string> compile_languages_parallel(std::vector<SerializableOutlineRule> rules);

}  // namespace tembic
