// Rule objects and relations from buffered values.
#include "config/yaml/rule_reader.h"

#include <string>
#include <utility>

#include "config/yaml/content_reader.h"
#include "config/yaml/pattern_reader.h"
#include "config/yaml/positional_reader.h"

namespace tembic {

using K = BufferedValue::Kind;

namespace {

// Shared by two errors of the `stopBy` reader: an unknown text and a value of the wrong kind.
constexpr std::string_view kStopByExpected = "`neighbor`, `end` or a rule object";

// Moves a read value into an optional field, or passes its error on and leaves the field as it
// was.
template <class T>
Status<YamlReadError> store(Maybe<T>& field, Result<T, YamlReadError> r) {
  if (!r.ok()) return fail(std::move(r).error());
  field = std::move(r).value();
  return Unit{};
}

// As store, for fields held through a Box. Rules and relations contain each other (`inside` holds
// a Relation, which holds a rule), so one side has to be held indirectly for the types to have a
// finite size.
template <class T, class R>
Status<YamlReadError> store_boxed(Maybe<Box<T>>& field, R r) {
  if (!r.ok()) return fail(std::move(r).error());
  field = Box<T>(std::move(r).value());
  return Unit{};
}

}  // namespace

// The one place where a rule key's value is read; the map, sequence and flat forms all end here.
// The case numbers are positions in kSerializableRuleFields, so reordering that list without this
// switch would store values in the wrong fields.
Status<YamlReadError> de_rule_field_value_ref(SerializableRule& rule, std::size_t index,
                                              const BufferedValue& value) {
  // Checked ahead of the switch so that it covers all thirteen keys. It also means a positional
  // sequence cannot skip a key with null: a null at index 1 fails instead of leaving `kind` unset.
  if (value.is_null()) return fail(yaml_maybe_null());
  const BufferedValue& v = unwrap_some(value);
  switch (index) {
    case 0: return store(rule.pattern, de_pattern_style_content_ref(v));
    case 1: return store(rule.kind, de_string_content_ref(v));
    case 2: return store(rule.regex, de_string_content_ref(v));
    case 3: return store(rule.nthChild, de_nth_child_content_ref(v));
    case 4: return store(rule.range, de_range_content_ref(v));
    case 5: return store_boxed(rule.inside, de_relation_content_ref(v));
    case 6: return store_boxed(rule.has, de_relation_content_ref(v));
    case 7: return store_boxed(rule.precedes, de_relation_content_ref(v));
    case 8: return store_boxed(rule.follows, de_relation_content_ref(v));
    case 9: return store(rule.all, de_rule_list_content_ref(v));
    case 10: return store(rule.any, de_rule_list_content_ref(v));
    case 11: return store_boxed(rule.not_, de_rule_content_ref(v));
    case 12: return store(rule.matches, de_serializable_matches_content_ref(v));
    default: return fail(yaml_error_msg("rule field index out of range (invariant)"));
  }
}

Result<SerializableRule, YamlReadError> de_rule_map_content_ref(const BufferedValue& v) {
  if (v.kind() != K::Map) return fail(yaml_invalid_type_ref(v, "struct SerializableRule"));
  SerializableRule rule;
  // No key is required, so `seen` is checked for failure and its record of keys is not used. An
  // empty map gives a rule with no field set.
  auto seen = each_record_field_ref(v, kSerializableRuleFields, /*refuse_unknown=*/true,
                                    [&](std::size_t i, const BufferedValue& value) {
                                      return de_rule_field_value_ref(rule, i, value);
                                    });
  if (!seen.ok()) return fail(std::move(seen).error());
  return rule;
}

Result<SerializableRule, YamlReadError> de_rule_content_ref(const BufferedValue& v) {
  // Anything but a sequence goes to the map reader, which also words the error for a wrong kind,
  // such as a number.
  if (v.kind() != K::Seq) return de_rule_map_content_ref(v);
  const auto& items = v.items();
  constexpr std::size_t n = kSerializableRuleFields.size();
  SerializableRule rule;
  // A short sequence is accepted and fills the leading fields: two values set `pattern` and
  // `kind`, and an empty one sets nothing. With more than 13, the first 13 are still read, so an
  // error in one of them comes before the length error.
  for (std::size_t i = 0; i < items.size() && i < n; ++i)
    if (auto s = de_rule_field_value_ref(rule, i, items[i]); !s.ok()) return fail(std::move(s).error());
  if (items.size() > n) return fail(yaml_invalid_length(items.size(), elements_in_sequence(n)));
  return rule;
}

Result<std::vector<SerializableRule>, YamlReadError> de_rule_list_content_ref(const BufferedValue& v) {
  return each_seq_item_ref(v, de_rule_content_ref);
}

Result<StopBy, YamlReadError> de_stop_by_content_ref(const BufferedValue& v) {
  // Starts as neighbor, so the text `neighbor` needs no branch of its own beyond not being refused
  // as unknown.
  StopBy out;  // neighbor
  if (v.kind() == K::String) {
    if (v.as_text() == "end")
      out.emplace<StopByEnd>();
    else if (v.as_text() != "neighbor")
      return fail(yaml_error_msg("unknown variant `" + v.as_text() + "`, expected " + std::string(kStopByExpected)));
    return out;
  }
  if (v.kind() == K::Map) {
    // Calls the map reader directly, since the rule here has no sequence form: a sequence falls
    // through to the type error at the end.
    auto rule = de_rule_map_content_ref(v);
    if (!rule.ok()) return fail(std::move(rule).error());
    out.emplace<Box<SerializableRule>>(std::move(rule).value());
    return out;
  }
  return fail(yaml_invalid_type_ref(v, kStopByExpected));
}

RelationField relation_field_from_str(std::string_view key) {
  if (key == "stopBy") return RelationField::StopBy;
  if (key == "field") return RelationField::Field;
  return RelationField::Other;
}

// Works in two passes: the loop reads `stopBy` and `field` and sets every other entry aside in
// `rest`, then the rule is read from those. A bad `stopBy` is thus reported before a bad `kind`,
// even when `kind` is written first.
Result<Relation, YamlReadError> de_relation_content_ref(const BufferedValue& v) {
  if (v.kind() != K::Map) return fail(yaml_invalid_type_ref(v, "struct Relation"));
  Relation rel;
  FlatEntries rest;
  // Flags and not the stored values tell a repeat: a null `field` leaves none stored, yet a second
  // `field` after it is still a duplicate.
  bool seen_stop_by = false, seen_field = false;
  for (const auto& entry : v.entries()) {
    const BufferedValue& key = entry.first;
    RelationField which = RelationField::Other;
    if (key.kind() == K::String || key.kind() == K::Bytes)
      which = relation_field_from_str(key.as_text());
    else if (!is_index_key(key))
      return fail(yaml_invalid_type_ref(key, "field identifier"));
    switch (which) {
      case RelationField::StopBy: {
        // Tested before the value is read, so a second `stopBy` is a duplicate even if its value
        // is also malformed.
        if (seen_stop_by) return fail(yaml_duplicate_field("stopBy"));
        seen_stop_by = true;
        auto s = de_stop_by_content_ref(entry.second);
        if (!s.ok()) return fail(std::move(s).error());
        rel.stopBy = std::move(s).value();
        break;
      }
      case RelationField::Field: {
        if (seen_field) return fail(yaml_duplicate_field("field"));
        seen_field = true;
        auto f = de_opt_string_content_ref(entry.second);
        if (!f.ok()) return fail(std::move(f).error());
        rel.field = std::move(f).value();
        break;
      }
      // Index keys land here too, as `which` keeps its initial Other for them.
      case RelationField::Other: rest.keep(entry); break;
    }
  }
  auto rule = de_flat_rule_content_ref(rest);
  if (!rule.ok()) return fail(std::move(rule).error());
  rel.rule = std::move(rule).value();
  return rel;
}

// Keys that name no rule field are not an error here, unlike in de_rule_map_content_ref: the
// entries may belong to the host, and this reader cannot tell. No rule key is required either, so
// a relation holding just `stopBy` reads with an empty rule.
Result<SerializableRule, YamlReadError> de_flat_rule_content_ref(FlatEntries& rest) {
  SerializableRule rule;
  auto s = rest.take(kSerializableRuleFields, [&](std::size_t index, const BufferedValue& value) {
    return de_rule_field_value_ref(rule, index, value);
  });
  if (!s.ok()) return fail(std::move(s).error());
  return rule;
}

Result<std::size_t, YamlReadError> rule_field_from_str(std::string_view key) {
  if (auto i = rule_field_index(key)) return *i;
  return fail(yaml_unknown_field(key, kSerializableRuleFields));
}

std::size_t nth_child_field_from_str(std::string_view key) {
  for (std::size_t i = 0; i < kNthChildComplexFields.size(); ++i)
    if (kNthChildComplexFields[i] == key) return i;
  return kNthChildComplexFields.size();
}

}  // namespace tembic
