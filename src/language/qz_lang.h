// QzLang: the 8-byte language value covering built-in and dynamic languages,
// its lookups (by name, by path), display, grammar access, kind and field ids
// and grammar fingerprints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "lang-registry/dynamic_registry.h"
#include "language/support_lang.h"

struct TSLanguage;

namespace tembic {

inline constexpr uint32_t kBuiltinMarker = 0xFFFFFFFFu;
inline constexpr uint32_t kNoLangMarker = 0xFFFFFFFEu;

struct QzLang {
  uint32_t first = kNoLangMarker;
  uint32_t second = 0;

  static QzLang builtin(SupportLang l) { return {kBuiltinMarker, static_cast<uint32_t>(l)}; }
  static QzLang dynamic(DynamicLang d) { return {static_cast<uint32_t>(d.expando), d.index}; }
  static QzLang none() { return {kNoLangMarker, 0}; }

  bool is_builtin() const { return first == kBuiltinMarker; }
  bool is_none() const { return first == kNoLangMarker; }
  bool is_dynamic() const { return !is_builtin() && !is_none(); }
  SupportLang support_lang() const { return static_cast<SupportLang>(second & 0xFF); }
  DynamicLang dynamic_lang() const { return {static_cast<char32_t>(first), second}; }

  friend bool operator==(const QzLang& a, const QzLang& b) {
    if (a.is_builtin() && b.is_builtin()) return (a.second & 0xFF) == (b.second & 0xFF);
    if (a.is_builtin() || b.is_builtin()) return false;
    return a.first == b.first && a.second == b.second;
  }
};

// Hashes a language value consistently with its equality (a built-in
// language by its SupportLang alone).
struct QzLangHash {
  std::size_t operator()(const QzLang& l) const {
    if (l.is_builtin()) return std::hash<uint32_t>{}(l.second & 0xFF);
    return std::hash<uint64_t>{}((static_cast<uint64_t>(l.first) << 32) | l.second);
  }
};

// The name that failed a lookup by name; callers word their own messages.
struct UnknownLangName {
  std::string name;
};

// Built-in aliases first (ASCII case folded), then registered names exactly.
Result<QzLang, UnknownLangName> lang_from_name(std::string_view name);
// Registered extensions first, then the built-in file-name detection.
std::optional<QzLang> lang_of_path(std::string_view path);

// The display name of a built-in language, or the registered name.
std::string display_language(QzLang lang);

// The language's grammar handle; null only for a value no table holds.
const TSLanguage* ts_language_of(QzLang lang);
char32_t expando_char(QzLang lang);
// Built-in: its (possibly empty) list; dynamic: no list.
std::optional<std::span<const std::string_view>> injectable_languages(QzLang lang);

uint16_t kind_id_for_name(QzLang lang, std::string_view kind);
std::optional<uint16_t> field_id_for_name(QzLang lang, std::string_view field);

struct UnknownKindName {
  std::string kind;
};
// The named kind's symbol id (never 0), or the error naming the kind.
Result<uint16_t, UnknownKindName> try_kind_id(QzLang lang, std::string_view kind);

// The fingerprint stream of a grammar hashed with XXH3-64 (seed 0).
uint64_t compute_grammar_fingerprint(const TSLanguage* grammar);
// Cached per process: built-ins once, dynamic languages once per registry.
uint64_t grammar_fingerprint(QzLang lang);
std::vector<uint64_t> dynamic_grammar_fingerprints(std::span<const QzLang> langs);

// Pre-processes pattern text for the language (built-in or dynamic rules).
std::string_view pre_process_pattern(QzLang lang, std::string_view pattern, std::string& storage);

}  // namespace tembic
