// Rule cores, rewriters, fixes and language values from buffered values.
#include "config/yaml/rule_config_reader.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "config/yaml/rule_reader.h"
#include "config/yaml/transform_reader.h"
#include "lang-registry/dynamic_registry.h"

namespace tembic {

using K = BufferedValue::Kind;

namespace {

using ReadStatus = Status<YamlReadError>;

// Passed to yaml_untagged_mismatch when no form of a fix reads; the errors of the single attempts
// are dropped there.
constexpr std::string_view kFixerEnum = "SerializableFixer";
constexpr std::string_view kQzLangEnum = "QzLang";
constexpr std::string_view kFixConfigExpected = "struct SerializableFixConfig";
// The positions here are the indexes used by the rewriter reader: 0 stores into `id`, 1 into
// `fix`. Changing the order means changing the comparisons and the choice of store there too.
constexpr std::array<std::string_view, 2> kRewriterOwnFields = {"id", "fix"};

// `expandEnd`, `expandStart`: a Maybe relation.
ReadStatus store_relation(Maybe<Relation>& out, const BufferedValue& v) {
  // Null is refused before the relation reader sees it, so the message is the one for a null field
  // and not a complaint about the expected `struct Relation`.
  if (v.is_null()) return fail(yaml_maybe_null());
  auto r = de_relation_content_ref(unwrap_some(v));
  if (!r.ok()) return fail(std::move(r).error());
  out = std::move(r).value();
  return Unit{};
}

// Stores one value by its position in kFixConfigFields. The map form and the sequence form both go
// through here, so this order is also the written order of the sequence: template, expandEnd,
// expandStart, title. Index 3 is the `default` branch, where a null title becomes none.
ReadStatus de_fix_config_field(SerializableFixConfig& out, std::size_t index, const BufferedValue& v) {
  switch (index) {
    case 0: return store(out.template_, de_string_content_ref(v));
    case 1: return store_relation(out.expandEnd, v);
    case 2: return store_relation(out.expandStart, v);
    default: return store(out.title, de_opt_string_content_ref(v));
  }
}

}  // namespace

Result<SerializableRuleCore, YamlReadError> de_rule_core_content(FlatEntries& rest) {
  SerializableRuleCore core;
  // A flag is needed because `core.rule` is a usable value from the start: `rule: {}` reads as a
  // rule with no field set, which could not be told from an absent `rule` by looking at the
  // result.
  bool has_rule = false;
  auto s = rest.take(kRuleCoreFields, [&](std::size_t index, const BufferedValue& v) -> ReadStatus {
    switch (index) {
      case 0:
        has_rule = true;
        return store(core.rule, de_rule_content_ref(v));
      case 1: return store_optional(core.constraints, v, de_named_rule_map_content_ref);
      case 2: return store_optional(core.utils, v, de_named_rule_map_content_ref);
      // Index 3, `transform`. Like the two maps above, it goes through store_optional, whereas
      // `rule` uses plain store and so hands its null to the rule reader.
      default: return store_optional(core.transform, v, de_transform_map_content_ref);
    }
  });
  if (!s.ok()) return fail(std::move(s).error());
  // Checked after the entries are read, so a bad `constraints` or `utils` value is reported ahead
  // of a missing `rule`.
  if (!has_rule) return fail(yaml_missing_field(kRuleCoreFields[0]));
  return core;
}

Result<NamedMap<SerializableRule>, YamlReadError> de_named_rule_map_content_ref(const BufferedValue& v) {
  return de_free_map_ref<SerializableRule>(v, de_rule_content_ref);
}

// Makes one pass over the map, storing `id` and `fix` and setting the other entries aside, then
// reads the rule core from those. Errors in the rewriter's own keys therefore come before errors
// in its rule core, whatever the written order.
Result<SerializableRewriter, YamlReadError> de_rewriter_content_ref(const BufferedValue& v) {
  if (v.kind() != K::Map) return fail(yaml_invalid_type_ref(v, "struct SerializableRewriter"));
  SerializableRewriter out;
  FieldsSeen seen(kRewriterOwnFields);
  FlatEntries rest;
  for (const auto& entry : v.entries()) {
    const BufferedValue& key = entry.first;
    std::optional<std::size_t> own;
    if (key.kind() == K::String || key.kind() == K::Bytes) {
      if (key.as_text() == kRewriterOwnFields[0]) own = 0;
      if (key.as_text() == kRewriterOwnFields[1]) own = 1;
    } else if (!is_index_key(key)) {
      // Keys that are neither text, bytes nor an index stop the read. An index key gets past this
      // test without claiming a field, so key 0 does not stand for `id`; it goes to `rest` with
      // the others.
      return fail(yaml_invalid_type_ref(key, "field identifier"));
    }
    if (!own) {
      rest.keep(entry);
      continue;
    }
    // Marked before the value is read, so a failure of the mark is reported ahead of any error in
    // that value.
    if (auto s = seen.mark(*own); !s.ok()) return fail(std::move(s).error());
    auto s = *own == 0 ? store(out.id, de_string_content_ref(entry.second))
                       : store(out.fix, de_fixer_content_ref(entry.second));
    if (!s.ok()) return fail(std::move(s).error());
  }
  // Walks in list order: a rewriter lacking both keys is reported as missing `id`, and one with
  // just `id` as missing `fix`.
  for (std::size_t i = 0; i < kRewriterOwnFields.size(); ++i)
    if (!seen.has(i)) return fail(yaml_missing_field(kRewriterOwnFields[i]));
  auto core = de_rule_core_content(rest);
  if (!core.ok()) return fail(std::move(core).error());
  out.core = std::move(core).value();
  return out;
}

Result<std::vector<SerializableRewriter>, YamlReadError> de_rewriters_content_ref(const BufferedValue& v) {
  return each_seq_item_ref(v, de_rewriter_content_ref);
}

Result<SerializableFixConfig, YamlReadError> de_fix_config_content_ref(const BufferedValue& v) {
  SerializableFixConfig out;
  if (v.kind() == K::Map) {
    // `seen` records which keys appeared. Index 0, `template`, is the one key the map form insists
    // on; the rest keep the defaults of `out`.
    auto seen = each_record_field_ref(v, kFixConfigFields, /*refuse_unknown=*/false,
                                      [&](std::size_t i, const BufferedValue& value) {
                                        return de_fix_config_field(out, i, value);
                                      });
    if (!seen.ok()) return fail(std::move(seen).error());
    if (!seen->has(0)) return fail(yaml_missing_field(kFixConfigFields[0]));
    return out;
  }
  if (v.kind() == K::Seq) {
    // The two relations have defaults and may be left out; `template` and
    // `title` may not.
    const auto& items = v.items();
    const std::string positional = std::string(kFixConfigExpected) + " with 4 elements";
    if (items.empty()) return fail(yaml_invalid_length(0, positional));
    // Values are stored before the length is judged, so a bad value among the first four is
    // reported ahead of a wrong count.
    for (std::size_t i = 0; i < items.size() && i < kFixConfigFields.size(); ++i)
      if (auto s = de_fix_config_field(out, i, items[i]); !s.ok()) return fail(std::move(s).error());
    // One, two or three values all report length 3: the absent relations would fall back to
    // defaults, and `title` at index 3 is the first value that cannot be left out.
    if (items.size() < kFixConfigFields.size()) return fail(yaml_invalid_length(3, positional));
    if (items.size() > kFixConfigFields.size())
      return fail(yaml_invalid_length(items.size(), elements_in_sequence(kFixConfigFields.size())));
    return out;
  }
  return fail(yaml_invalid_type_ref(v, kFixConfigExpected));
}

Result<std::vector<SerializableFixConfig>, YamlReadError> de_fix_config_list_content_ref(const BufferedValue& v) {
  return each_seq_item_ref(v, de_fix_config_content_ref);
}

// Tries the forms in order and keeps the first that reads. A list of maps fails as a text, then
// fails as one configuration because its first item is no template text, and so reaches the list
// reader. An empty sequence is also refused as one configuration and left to the list.
Result<SerializableFixer, YamlReadError> de_fixer_content_ref(const BufferedValue& v) {
  if (auto text = de_string_content_ref(v); text.ok()) return SerializableFixer(std::move(text).value());
  if (auto one = de_fix_config_content_ref(v); one.ok()) return SerializableFixer(std::move(one).value());
  if (auto list = de_fix_config_list_content_ref(v); list.ok()) return SerializableFixer(std::move(list).value());
  return fail(yaml_untagged_mismatch(kFixerEnum));
}

Result<SupportLang, YamlReadError> de_language_name(std::string_view name) {
  uint8_t lang = lang_from_alias(name);
  // The sentinel has to be caught before the cast, which would otherwise turn it into a
  // SupportLang value.
  if (lang == kNoSupportLang) return fail(yaml_error_msg(std::string(name) + " is not supported!"));
  return static_cast<SupportLang>(lang);
}

Result<SupportLang, YamlReadError> de_language_content_ref(const BufferedValue& v) {
  auto text = de_string_content_ref(v);
  if (!text.ok()) return fail(std::move(text).error());
  return de_language_name(*text);
}

Result<QzLang, YamlReadError> de_custom_language_content_ref(const BufferedValue& v) {
  auto text = de_string_content_ref(v);
  if (!text.ok()) return fail(std::move(text).error());
  // The position in this list becomes the index stored in the QzLang, beside that entry's
  // `expando_char`, so the value depends on entries keeping their positions.
  auto entries = dynamic_entries();
  for (uint32_t i = 0; i < entries.size(); ++i)
    if (entries[i].name == *text) return QzLang::dynamic({entries[i].expando_char, i});
  return fail(yaml_error_msg("unknown language `" + *text + "`."));
}

// Built-in names are tried first, so a dynamic language registered under a built-in name or alias
// cannot be reached through this reader. Both specific errors are dropped in favour of the
// untagged one.
Result<QzLang, YamlReadError> de_qz_lang_content_ref(const BufferedValue& v) {
  if (auto b = de_language_content_ref(v); b.ok()) return QzLang::builtin(*b);
  if (auto d = de_custom_language_content_ref(v); d.ok()) return *d;
  return fail(yaml_untagged_mismatch(kQzLangEnum));
}

}  // namespace tembic
