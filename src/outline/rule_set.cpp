// OutlineRuleSet: the compiled and the lazy form, and the compilation of one
// built-in language on its first request.
#include "outline/rule_set.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "config/utility_maps.h"
#include "outline/outline_rule.h"

namespace tembic {

// Hands out one extractor per language from a set built in one of two ways: from extractors that
// are already compiled, or from blocks of rule text that wait in one slot per built-in language.
// In the lazy form the first lookup of a language parses and compiles its slot, and later lookups
// reuse the outcome, a failure included. Both factories finish filling the set before returning it
// as const, so afterwards only the contents of a slot change.
std::shared_ptr<const OutlineRuleSet> OutlineRuleSet::compiled(ExtractorMap extractors) {
  std::shared_ptr<OutlineRuleSet> set(new OutlineRuleSet());
  set->compiled_ = std::move(extractors);
  return set;
}

std::shared_ptr<const OutlineRuleSet> OutlineRuleSet::lazy(std::vector<LazyBlock> blocks) {
  std::shared_ptr<OutlineRuleSet> set(new OutlineRuleSet());
  set->lazy_ = true;
  for (const LazyBlock& block : blocks) {
    for (SupportLang lang : block.languages) {
      auto& slot = set->slots_[static_cast<std::size_t>(lang)];
      // The slot is created by the first block that names the language; further blocks append to
      // it in the order given.
      if (!slot) slot = std::make_unique<LazySlot>();
      slot->blocks.push_back(block.text);
    }
  }
  return set;
}

namespace {

void warn_disabled(SupportLang lang, std::string_view what, std::string_view message) {
  const std::string name(display_name(lang));
  std::fprintf(stderr,
               "tembic: bundled outline rules for %s %.*s: %.*s (outline extraction for this language is disabled "
               "this run)\n",
               name.c_str(), static_cast<int>(what.size()), what.data(), static_cast<int>(message.size()),
               message.data());
}

}  // namespace

// Concurrent first callers wait here until one of them has finished. The early returns on failure
// still count as a completed call, so the warning is printed once, the extractor stays empty and
// every later request gets null.
const CombinedExtractor* OutlineRuleSet::fill_slot(SupportLang lang, LazySlot& slot) const {
  std::call_once(slot.once, [&] {
    const QzLang qz = QzLang::builtin(lang);
    std::vector<SerializableOutlineRule> rules;
    for (std::string_view block : slot.blocks) {
      auto parsed = parse_outline_rule_documents(block);
      if (!parsed.ok()) {
        warn_disabled(lang, "failed to parse", parsed.error().display());
        // One bad block disables the whole language: rules gathered from earlier blocks are
        // dropped, not compiled alone.
        return;
      }
      // A block may hold the rules of several languages (TypeScript and Tsx).
      for (SerializableOutlineRule& rule : parsed.value()) {
        if (outline_rule_common(rule).language == qz) rules.push_back(std::move(rule));
      }
    }
    auto compiled = compile_outline_rules(std::move(rules), keep_everything_filter(),
                                          std::make_shared<GlobalUtilMap>(), std::make_shared<ParameterizedUtilMap>());
    if (!compiled.ok()) {
      warn_disabled(lang, "failed to compile", fmt_rule_doc_error(compiled.error()));
      return;
    }
    slot.extractor.emplace(std::move(compiled).value());
  });
  return slot.extractor ? &*slot.extractor : nullptr;
}

// Null means either no rules or rules that failed to compile. The pointer refers into this set, so
// the caller must keep the set alive.
const CombinedExtractor* OutlineRuleSet::extractor_for_language(QzLang lang) const {
  if (!lazy_) {
    auto it = compiled_.find(lang);
    return it == compiled_.end() ? nullptr : &it->second;
  }
  if (!lang.is_builtin()) return nullptr;
  const auto index = static_cast<std::size_t>(lang.support_lang());
  if (index >= slots_.size() || !slots_[index]) return nullptr;
  return fill_slot(lang.support_lang(), *slots_[index]);
}

std::vector<QzLang> OutlineRuleSet::languages_with_rules() const {
  std::vector<QzLang> out;
  if (lazy_) {
    // Nothing is compiled here, so a language whose rules later fail is still listed.
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i]) out.push_back(QzLang::builtin(static_cast<SupportLang>(i)));
    }
    return out;
  }
  for (int i = 0; i < kBuiltinLanguageCount; ++i) {
    const QzLang lang = QzLang::builtin(static_cast<SupportLang>(i));
    if (compiled_.count(lang)) out.push_back(lang);
  }
  std::vector<QzLang> dynamic;
  for (const auto& [lang, extractor] : compiled_) {
    if (!lang.is_builtin()) dynamic.push_back(lang);
  }
  // Sorting keeps the result independent of the map's iteration order.
  std::sort(dynamic.begin(), dynamic.end(), [](const QzLang& a, const QzLang& b) { return a.second < b.second; });
  out.insert(out.end(), dynamic.begin(), dynamic.end());
  return out;
}

}  // namespace tembic
