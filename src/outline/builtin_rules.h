// The built-in outline rules: one constant YAML text holding the rules of all
// 49 built-in languages, compiled into the module byte for byte. Its layout:
// one block per language (TypeScript and Tsx share one), every line of a
// block ending in CR LF and documents separated by "---" lines; blocks joined
// by LF "---" LF. Its XXH3-64 digest identifies the rule set of every build
// that brings no rule sources of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "outline/rule_set.h"

namespace tembic {

// The built-in text, exactly as compiled in.
std::string_view builtin_outline_text();

// XXH3-64 (seed 0) of the built-in text.
uint64_t builtin_rules_digest();

// The blocks of a built-in text: split at every LF "---" LF, each trimmed of
// surrounding white space, empty ones skipped; in text order.
std::vector<std::string_view> split_rule_blocks(std::string_view text);

// Builds a built-in rule set from `text` (which must outlive the set). When
// every block's first line beginning with "language:" names a built-in
// language, the lazy form: each language is compiled from its blocks on first
// request. Otherwise the compiled form, every language at once; its error
// texts are "parse rules: {}" and those of compile_languages_parallel.
Result<std::shared_ptr<const OutlineRuleSet>, std::string> build_builtin_rule_set(std::string_view text);

// The built-in rules alone: a new reference to the process-wide built-in set
// (created on the first call; later calls and other threads share it), no
// reference tables, and the built-in digest. When creating the set
// failed, every call returns a copy of the stored error text.
Result<CompiledRules, std::string> builtin_outline_rules();

}  // namespace tembic
