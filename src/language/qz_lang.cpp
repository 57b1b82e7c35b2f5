/*
 * Resolves a language value by name or path and routes each query to the built-in tables or to the
 * dynamic registry. A built-in value carries a marker in its first half and the SupportLang in its
 * second; a dynamic one carries its expando character and its index in the entry table. Name and
 * path lookups make these values, and the accessors take them apart again. Fingerprints are hashed
 * from a grammar's symbols and fields and kept in two caches, one for each kind of language.
 */
#include "language/qz_lang.h"

#include <mutex>
#include <tree_sitter/api.h>

#include "base/fork_child.h"
#include "base/utf8.h"
#include "base/xxh3.h"

namespace tembic {

Result<QzLang, UnknownLangName> lang_from_name(std::string_view name) {
  uint8_t b = lang_from_alias(name);
  if (b != kNoSupportLang) return QzLang::builtin(static_cast<SupportLang>(b));
  auto entries = dynamic_entries();
  for (uint32_t i = 0; i < entries.size(); ++i)
    if (entries[i].name == name) return QzLang::dynamic({entries[i].expando_char, i});
  return fail(UnknownLangName{std::string(name)});
}

std::optional<QzLang> lang_of_path(std::string_view path) {
  auto ext = path_extension(path);
  if (ext && is_valid_utf8(*ext)) {
    for (const auto& row : dynamic_extensions()) {
      if (row.extension != *ext) continue;
      const DynamicLangEntry* e = dynamic_entry(row.index);
      // A row whose index names no entry is passed over, and the search goes on to later rows and
      // then to the built-in names.
      if (e != nullptr) return QzLang::dynamic({e->expando_char, row.index});
    }
  }
  uint8_t b = lang_from_file_name(path);
  if (b == kNoSupportLang) return std::nullopt;
  return QzLang::builtin(static_cast<SupportLang>(b));
}

std::string display_language(QzLang lang) {
  if (lang.is_builtin()) return std::string(display_name(lang.support_lang()));
  if (lang.is_dynamic())
    if (const DynamicLangEntry* e = dynamic_entry(lang.second)) return e->name;
  return {};
}

const TSLanguage* ts_language_of(QzLang lang) {
  if (lang.is_builtin()) {
    // The low byte can hold values past the last built-in language, so builtin_grammar is asked
    // only for those inside the range.
    if ((lang.second & 0xFF) >= kBuiltinLanguageCount) return nullptr;
    return builtin_grammar(lang.support_lang());
  }
  if (lang.is_dynamic())
    if (const DynamicLangEntry* e = dynamic_entry(lang.second)) return e->grammar;
  return nullptr;
}

char32_t expando_char(QzLang lang) {
  if (lang.is_builtin()) return expando_char(lang.support_lang());
  return static_cast<char32_t>(lang.first);
}

std::optional<std::span<const std::string_view>> injectable_languages(QzLang lang) {
  if (lang.is_builtin()) return injectable_languages(lang.support_lang());
  return std::nullopt;
}

uint16_t kind_id_for_name(QzLang lang, std::string_view kind) {
  if (lang.is_builtin()) return builtin_kind_id(lang.support_lang(), kind);
  const TSLanguage* g = ts_language_of(lang);
  if (g == nullptr) return 0;
  // The last argument asks for a named symbol, so an anonymous token with the same text is not
  // matched; tree-sitter returns 0 when there is none.
  return ts_language_symbol_for_name(g, kind.data(), static_cast<uint32_t>(kind.size()), true);
}

std::optional<uint16_t> field_id_for_name(QzLang lang, std::string_view field) {
  if (lang.is_builtin()) return builtin_field_id(lang.support_lang(), field);
  const TSLanguage* g = ts_language_of(lang);
  if (g == nullptr) return std::nullopt;
  TSFieldId id = ts_language_field_id_for_name(g, field.data(), static_cast<uint32_t>(field.size()));
  // Tree-sitter field ids start at 1, so 0 means that the grammar has no such field.
  if (id == 0) return std::nullopt;
  return id;
}

Result<uint16_t, UnknownKindName> try_kind_id(QzLang lang, std::string_view kind) {
  uint16_t id = kind_id_for_name(lang, kind);
  if (id == 0) return fail(UnknownKindName{std::string(kind)});
  return id;
}

namespace {

}  // namespace

// Hashes the ABI, the counts, then the symbol and field names in id order, so renumbering symbols
// changes the result as renaming them does. The order and width of these writes are part of the
// value: changing either changes the fingerprints and the digests built on them. The grammar is
// used without a null check, so the callers that look one up through ts_language_of test it first.
uint64_t compute_grammar_fingerprint(const TSLanguage* g) {
  Xxh3Stream h;
  uint32_t abi = ts_language_abi_version(g);
  if (abi >= 15)
    if (const char* name = ts_language_name(g)) h.text(name);
  h.u64(abi);
  if (abi >= 15) {
    if (const TSLanguageMetadata* m = ts_language_metadata(g)) {
      h.byte(m->major_version);
      h.byte(m->minor_version);
      h.byte(m->patch_version);
    }
  }
  uint32_t symbols = ts_language_symbol_count(g);
  uint32_t fields = ts_language_field_count(g);
  h.u64(symbols);
  h.u64(ts_language_state_count(g));
  h.u64(fields);
  uint16_t symbol_end = static_cast<uint16_t>(symbols);
  for (uint16_t id = 0; id < symbol_end; ++id) {
    const char* name = ts_language_symbol_name(g, id);
    if (name != nullptr) {
      h.text(name);
      h.byte(ts_language_symbol_type(g, id) == TSSymbolTypeRegular ? 1 : 0);
    }
    // Written for a nameless symbol too, so each id keeps its place in the stream.
    h.byte(0xFF);
  }
  uint16_t field_end = static_cast<uint16_t>(fields);
  // The counter is wider than the 16-bit end, so the loop still stops when the last id is 65535; a
  // 16-bit counter would wrap to 0.
  for (uint32_t id = 1; id <= field_end; ++id) {
    if (const char* name = ts_language_field_name_for_id(g, static_cast<TSFieldId>(id))) h.text(name);
    h.byte(0xFF);
  }
  return h.digest();
}

std::vector<uint64_t> dynamic_grammar_fingerprints(std::span<const QzLang> langs) {
  std::vector<uint64_t> out;
  out.reserve(langs.size());
  for (QzLang l : langs) {
    const TSLanguage* g = ts_language_of(l);
    // A zero holds the place of a language without a grammar, keeping the results aligned with
    // langs by index, as DynamicFingerprints relies on.
    out.push_back(g == nullptr ? 0 : compute_grammar_fingerprint(g));
  }
  return out;
}

namespace {

// The fingerprints are made on first use, and made anew in a child of fork:
// a thread of the parent may have been making them when it forked.
struct BuiltinFingerprints {
  BuiltinFingerprints() {
    table.reserve(kBuiltinLanguageCount);
    for (int i = 0; i < kBuiltinLanguageCount; ++i) {
      const TSLanguage* g = builtin_grammar(static_cast<SupportLang>(i));
      // Filled in SupportLang order, so grammar_fingerprint can index the table by the value's low
      // byte.
      table.push_back(compute_grammar_fingerprint(g));
      ts_language_delete(g);
    }
  }
  std::vector<uint64_t> table;
};

// Those of the languages registered at first use; a language registered
// later is fingerprinted at each call.
struct DynamicFingerprints {
  DynamicFingerprints() : snapshot(dynamic_languages_snapshot()) {
    std::vector<QzLang> langs;
    for (auto v : snapshot) langs.push_back(QzLang::dynamic(v));
    prints = dynamic_grammar_fingerprints(langs);
  }
  std::vector<DynamicLang> snapshot;
  std::vector<uint64_t> prints;
};

ForkFresh<BuiltinFingerprints> g_builtin_fingerprints;
ForkFresh<DynamicFingerprints> g_dynamic_fingerprints;

}  // namespace

uint64_t grammar_fingerprint(QzLang lang) {
  if (lang.is_builtin()) {
    const std::vector<uint64_t>& table = g_builtin_fingerprints.get().table;
    size_t i = lang.second & 0xFF;
    return i < table.size() ? table[i] : 0;
  }
  const DynamicFingerprints& dynamic = g_dynamic_fingerprints.get();
  // A position in the snapshot is the same position in prints. A value without a match falls
  // through to ts_language_of, and gives 0 when that finds no grammar, as for none.
  for (size_t i = 0; i < dynamic.snapshot.size(); ++i)
    if (QzLang::dynamic(dynamic.snapshot[i]) == lang) return dynamic.prints[i];
  const TSLanguage* g = ts_language_of(lang);
  return g == nullptr ? 0 : compute_grammar_fingerprint(g);
}

std::string_view pre_process_pattern(QzLang lang, std::string_view pattern, std::string& storage) {
  if (lang.is_builtin()) return pre_process_pattern(lang.support_lang(), pattern, storage);
  if (lang.is_dynamic()) return pre_process_dynamic_pattern(lang.dynamic_lang(), pattern, storage);
  return pattern;
}

}  // namespace tembic
