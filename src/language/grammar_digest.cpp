/*
 * Derives hash keys that follow a grammar and the grammars that may be embedded in it. The path
 * functions resolve a language, take its grammar digest and mix in the rule-set digest through
 * extraction_key.
 */
#include "language/grammar_digest.h"

#include <algorithm>
#include <vector>

#include "base/xxh3.h"
#include "language/header_language.h"

namespace tembic {

uint64_t grammar_digest(QzLang lang) {
  uint64_t f = grammar_fingerprint(lang);
  auto names = injectable_languages(lang);
  if (!names) return f;
  std::vector<LangStamp> entries;
  for (std::string_view name : *names) {
    auto e = lang_from_name(name);
    // A name that resolves to no language adds nothing, so registering that language later can
    // change the digest.
    if (!e.ok()) continue;
    entries.emplace_back(display_language(*e), grammar_fingerprint(*e));
  }
  if (entries.empty()) return f;
  // Sorting makes the digest independent of list order and brings equal pairs together, which
  // unique needs; two aliases of one language then count once.
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  Xxh3Stream h;
  h.u64(f);
  for (const auto& [display, print] : entries) {
    h.text(display);
    h.byte(0);
    h.u64(print);
  }
  return h.digest();
}

uint64_t extraction_key(uint64_t digest, uint64_t rule_set_digest) {
  Xxh3Stream h;
  h.u64(digest);
  h.u64(rule_set_digest);
  h.u64(4);
  h.u32(1);
  return h.digest();
}

std::optional<uint64_t> grammar_digest_for_path(std::string_view path, uint64_t rule_set_digest) {
  auto l = lang_of_path(path);
  if (!l) return std::nullopt;
  return extraction_key(grammar_digest(*l), rule_set_digest);
}

bool extraction_key_fits_path(std::string_view path, uint64_t rule_set_digest, uint64_t stored) {
  const std::optional<uint64_t> own = grammar_digest_for_path(path, rule_set_digest);
  if (!own) return false;
  if (stored == *own) return true;
  return language_follows_text(path) &&
         stored == extraction_key(grammar_digest(QzLang::builtin(SupportLang::Cpp)), rule_set_digest);
}

}  // namespace tembic
