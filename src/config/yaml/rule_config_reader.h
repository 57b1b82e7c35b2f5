// Readers of the parts of rule configurations from buffered values: the rule
// core written flat in its host's map (`rule`, `constraints`, `utils`,
// `transform`), the `rewriters` list, the three forms of a fix, fix
// configurations, and `language` values.
//
// Every error is the message alone (no position): these values sit inside a
// document buffered at its top. Readers stop at the first failure and return
// nothing partial. SerializableFixer and QzLang are untagged: their forms are
// tried in order and, when none reads, only "data did not match any variant
// of untagged enum {}" remains.
#pragma once

#include <vector>

#include "base/result.h"
#include "config/records/named_map.h"
#include "config/records/rule_core.h"
#include "config/records/serializable_rule.h"
#include "config/yaml/buffered_value.h"
#include "config/yaml/content_reader.h"
#include "config/yaml/yaml_read_error.h"
#include "language/qz_lang.h"

namespace tembic {

// The rule core from the entries its host left unclaimed, in document
// order: takes each entry named `rule`, `constraints`, `utils` or
// `transform` ("duplicate field `{}`" for a second one); a null map is the
// same as none; every other entry is left alone. "missing field `rule`"
// when no entry names it.
Result<SerializableRuleCore, YamlReadError> de_rule_core_content(FlatEntries& rest);

// `constraints` or `utils`: name (a text) to rule object; a repeated name
// keeps its later rule. "invalid type: {}, expected a map" unless a map.
Result<NamedMap<SerializableRule>, YamlReadError> de_named_rule_map_content_ref(const BufferedValue& v);

// The `rewriters` list (the host has turned absent or null into none): a
// sequence of maps, each with `id` and `fix` and its own rule core; other
// keys of a rewriter are ignored.
Result<std::vector<SerializableRewriter>, YamlReadError> de_rewriters_content_ref(const BufferedValue& v);
// One rewriter ("invalid type: {}, expected struct SerializableRewriter"
// unless a map).
Result<SerializableRewriter, YamlReadError> de_rewriter_content_ref(const BufferedValue& v);

// A `fix`: a template text, else one fix configuration, else a list of them.
Result<SerializableFixer, YamlReadError> de_fixer_content_ref(const BufferedValue& v);
// One fix configuration: a map of `template` (required), `expandEnd`,
// `expandStart` (relations; null refused) and `title` (null is none), other
// keys ignored; or a sequence of those four in order, of which the two
// relations may be left out.
Result<SerializableFixConfig, YamlReadError> de_fix_config_content_ref(const BufferedValue& v);
// A sequence of fix configurations.
Result<std::vector<SerializableFixConfig>, YamlReadError> de_fix_config_list_content_ref(const BufferedValue& v);

// A `language` value: a built-in name or alias in any ASCII case, else a
// dynamic language registered (before the call) under exactly that name.
Result<QzLang, YamlReadError> de_qz_lang_content_ref(const BufferedValue& v);
// The built-in form alone: "{} is not supported!" for a text that names no
// built-in language.
Result<SupportLang, YamlReadError> de_language_content_ref(const BufferedValue& v);
// The dynamic form alone: the first registered language whose name equals
// the text byte for byte, else "unknown language `{}`.".
Result<QzLang, YamlReadError> de_custom_language_content_ref(const BufferedValue& v);
// A built-in language by name or alias, ASCII case folded; "{} is not
// supported!" when none has it.
Result<SupportLang, YamlReadError> de_language_name(std::string_view name);

}  // namespace tembic
