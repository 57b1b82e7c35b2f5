// Grammar digests: a language's fingerprint combined with those of the
// languages that may be embedded in it, and the iterator steps the build uses
// over language and file lists.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "language/qz_lang.h"

namespace tembic {

// The fingerprint itself when no embeddable name resolves; otherwise XXH3-64
// of the fingerprint and the sorted, de-duplicated (display, fingerprint) pairs.
uint64_t grammar_digest(QzLang lang);

// XXH3-64 of the 28-byte key record: `digest` (u64), the rule-set digest
// (u64), the constant 4 (u64) and the constant 1 (u32), little-endian. With a
// language's grammar digest first it is the extraction key; the build stamp
// is the same record over the grammar stamp.
uint64_t extraction_key(uint64_t digest, uint64_t rule_set_digest);

// The extraction key of the path's language under a rule-set digest.
std::optional<uint64_t> grammar_digest_for_path(std::string_view path, uint64_t rule_set_digest);
// True when `stored` is the extraction key of a language the file at `path`
// may be read as: the path's own, or for a header whose language follows its
// text (header_language.h), C++'s as well. A product stored under either key
// was extracted from the text it describes, so its key fits that text.
bool extraction_key_fits_path(std::string_view path, uint64_t rule_set_digest, uint64_t stored);

using LangStamp = std::pair<std::string, uint64_t>;

// Next (display, fingerprint) pair, advancing `it`.
template <class It>
std::optional<LangStamp> grammar_stamp_next(It& it, It end) {
  if (it == end) return std::nullopt;
  QzLang l = *it;
  ++it;
  return LangStamp{display_language(l), grammar_fingerprint(l)};
}

// Next (display, digest) pair of a language whose digest differs from its fingerprint.
template <class It>
std::optional<LangStamp> changed_grammar_next(It& it, It end) {
  while (it != end) {
    QzLang l = *it;
    ++it;
    uint64_t d = grammar_digest(l);
    if (d != grammar_fingerprint(l)) return LangStamp{display_language(l), d};
  }
  return std::nullopt;
}

// Next entry (moved out) whose `path` is not in `skip` and whose language is
// built-in Python; entries passed over are dropped.
template <class It, class PathOf>
auto next_python_file(It& it, It end, const std::set<std::string, std::less<>>& skip, PathOf path_of)
    -> std::optional<std::decay_t<decltype(*it)>> {
  while (it != end) {
    auto entry = std::move(*it);
    ++it;
    std::string_view p = path_of(entry);
    if (skip.find(p) != skip.end()) continue;
    auto l = lang_of_path(p);
    if (l && *l == QzLang::builtin(SupportLang::Python)) return entry;
  }
  return std::nullopt;
}

}  // namespace tembic
