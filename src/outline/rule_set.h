// The compiled rule set of one build: the outline extractors per language
// (OutlineRuleSet), the reference tables admitted from user sources,
// and the digest that identifies the whole set. Also RuleSource, the named
// rule text that user rule inputs arrive as.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/reference_table_admit.h"
#include "language/qz_lang.h"
#include "outline/combined_extractor.h"

namespace tembic {

// A named rule text: `name` labels the source in messages and enters the
// digest; `text` is a YAML stream of one or more documents. Compared as byte
// strings.
struct RuleSource {
  std::string name;
  std::string text;

  friend bool operator==(const RuleSource&, const RuleSource&) = default;
};

// "{name}: {detail}".
std::string prefix_error_text(const RuleSource& source, std::string detail);

using ExtractorMap = std::unordered_map<QzLang, CombinedExtractor, QzLangHash>;

// The outline extractors of a rule set, in one of two forms that consumers
// never tell apart: compiled (one extractor per language that has rules) or
// lazy (the built-in set only: per language its rule blocks, compiled on the
// first request under a once-guard while other requesters wait). Immutable
// to its readers and safe to share across threads.
class OutlineRuleSet {
 public:
  // One block of the built-in text and the languages whose rules it holds.
  struct LazyBlock {
    std::string_view text;
    std::vector<SupportLang> languages;
  };

  static std::shared_ptr<const OutlineRuleSet> compiled(ExtractorMap extractors);
  // `blocks` must outlive the set (the built-in text is static).
  static std::shared_ptr<const OutlineRuleSet> lazy(std::vector<LazyBlock> blocks);

  // The language's extractor, or null when it has no rules (or, in the lazy
  // form, when its rules failed to read or compile: that is reported once on
  // standard error and the language stays without outline).
  const CombinedExtractor* extractor_for_language(QzLang lang) const;

  // The languages that have rules: built-in ones in enumeration order, then
  // dynamic ones by registry index.
  std::vector<QzLang> languages_with_rules() const;

  bool is_lazy() const { return lazy_; }

  OutlineRuleSet(const OutlineRuleSet&) = delete;
  OutlineRuleSet& operator=(const OutlineRuleSet&) = delete;

 private:
  struct LazySlot {
    std::vector<std::string_view> blocks;  // in text order
    std::once_flag once;
    std::optional<CombinedExtractor> extractor;
  };

  OutlineRuleSet() = default;
  const CombinedExtractor* fill_slot(SupportLang lang, LazySlot& slot) const;

  bool lazy_ = false;
  ExtractorMap compiled_;
  // Lazy form: one slot per built-in language that has rules.
  std::array<std::unique_ptr<LazySlot>, kBuiltinLanguageCount> slots_{};
};

// Free-function form of OutlineRuleSet::extractor_for_language.
inline const CombinedExtractor* extractor_for_language(const OutlineRuleSet& set, QzLang lang) {
  return set.extractor_for_language(lang);
}

// The compiled rule set of one build. Its error form is a message text.
struct CompiledRules {
  std::shared_ptr<const OutlineRuleSet> outline_rules;
  // Takes the place of the built-in reference table of its language;
  // empty for the built-in set.
  UserReferenceTables ref_specs;
  uint64_t digest = 0;
};

}  // namespace tembic
