// SupportLang: the 49 built-in languages and the facts the table holds about
// each (grammar, display name, aliases, extensions, special file names,
// expando character, embeddable languages). Every lookup walks the languages
// in enum order and the first match wins.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct TSLanguage;

namespace tembic {

enum class SupportLang : uint8_t {
#define X(id, display, key) id,
#include "language/builtin_languages.inc"
#undef X
};

inline constexpr int kBuiltinLanguageCount = 49;
// The "no built-in language" result of lookups.
inline constexpr uint8_t kNoSupportLang = 255;

// The grammar handle of a built-in language (the entry function's result).
const TSLanguage* builtin_grammar(SupportLang lang);
// The grammar entry function's name, e.g. "tree_sitter_php_only".
std::string_view grammar_entry_name(SupportLang lang);
std::string_view display_name(SupportLang lang);

// Returns the language whose alias list holds `name` (ASCII capitals folded), or 255.
uint8_t lang_from_alias(std::string_view name);
// Returns the language recognised from the final component of `path`, or 255.
uint8_t lang_from_file_name(std::string_view path);

// The final component of a path: none for an empty path, a root, or a path ending in "..".
std::optional<std::string_view> final_component(std::string_view path);
// The extension of a path's final component (after its last dot); none when the
// name has no dot, or its only leading dot is the last one, or it is "..".
std::optional<std::string_view> path_extension(std::string_view path);

char32_t expando_char(SupportLang lang);
std::span<const std::string_view> injectable_languages(SupportLang lang);

// The pattern itself for languages using "$"; otherwise the text
// replace_meta_char makes with the language's expando character. The returned
// view points either into `pattern` or into `storage`.
std::string_view pre_process_pattern(SupportLang lang, std::string_view pattern, std::string& storage);
// Rewrites each "$" that can start a meta-variable into `expando`.
std::string replace_meta_char(std::string_view pattern, char32_t expando);

// Named node kind symbol id, or 0 when the grammar has no named kind of that name.
uint16_t builtin_kind_id(SupportLang lang, std::string_view kind);
// Field id (at least 1), or none.
std::optional<uint16_t> builtin_field_id(SupportLang lang, std::string_view field);

}  // namespace tembic
