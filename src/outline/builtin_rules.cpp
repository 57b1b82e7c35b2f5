// The built-in outline text, its blocks and digest, and the process-wide
// built-in rule set.
#include "outline/builtin_rules.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "base/fork_child.h"
#include "base/unicode_text.h"
#include "outline/compile_rules.h"
#include "outline/outline_rule.h"

namespace tembic {
namespace {

// The language named by a "language:" line, when it is a built-in one.
std::optional<SupportLang> builtin_language_of(std::string_view rest) {
  auto lang = lang_from_name(trim_white_space(rest));
  if (!lang.ok() || !lang.value().is_builtin()) return std::nullopt;
  return lang.value().support_lang();
}

// Every line of `block`, in order.
template <typename F>
void each_line(std::string_view block, F&& f) {
  while (!block.empty()) {
    const std::size_t nl = block.find('\n');
    f(block.substr(0, nl));
    if (nl == std::string_view::npos) break;
    block.remove_prefix(nl + 1);
  }
}

constexpr std::string_view kLanguageKey = "language:";

// The lazy form's blocks, or none when a block has no "language:" line or
// its first one names no built-in language. Besides the first, every
// "language:" line of a block adds its language, so the block shared by
// TypeScript and Tsx serves both.
std::optional<std::vector<OutlineRuleSet::LazyBlock>> lazy_blocks(std::string_view text) {
  std::vector<OutlineRuleSet::LazyBlock> blocks;
  for (std::string_view block : split_rule_blocks(text)) {
    OutlineRuleSet::LazyBlock lazy{block, {}};
    bool first = true;
    bool known = true;
    each_line(block, [&](std::string_view line) {
      if (!known || !line.starts_with(kLanguageKey)) return;
      auto lang = builtin_language_of(line.substr(kLanguageKey.size()));
      if (!lang) {
        // Only the first line decides the form; later unknown names are left
        // to the reader, which reports them when the language is compiled.
        if (first) known = false;
        return;
      }
      first = false;
      if (std::find(lazy.languages.begin(), lazy.languages.end(), *lang) == lazy.languages.end()) {
        lazy.languages.push_back(*lang);
      }
    });
    if (!known || first) return std::nullopt;
    blocks.push_back(std::move(lazy));
  }
  return blocks;
}

}  // namespace

Result<std::shared_ptr<const OutlineRuleSet>, std::string> build_builtin_rule_set(std::string_view text) {
  if (auto blocks = lazy_blocks(text)) return OutlineRuleSet::lazy(std::move(*blocks));
  auto rules = parse_outline_rule_documents(text);
  if (!rules.ok()) return fail("parse rules: " + rules.error().display());
  auto compiled = compile_languages_parallel(std::move(rules).value());
  if (!compiled.ok()) return fail(std::move(compiled).error());
  return OutlineRuleSet::compiled(std::move(compiled).value());
}

namespace {

struct BuiltinRuleSet {
  Result<std::shared_ptr<const OutlineRuleSet>, std::string> set = build_builtin_rule_set(builtin_outline_text());
};

// Made once per process, on the first call; kept for the rest of it. A child
// of fork makes its own, as a thread of the parent may have been making it
// or one of its languages.
ForkFresh<BuiltinRuleSet> g_builtin_rule_set;

}  // namespace

Result<CompiledRules, std::string> builtin_outline_rules() {
  const auto& set = g_builtin_rule_set.get().set;
  if (!set.ok()) return fail(std::string(set.error()));
  return CompiledRules{set.value(), {}, builtin_rules_digest()};
}

}  // namespace tembic
