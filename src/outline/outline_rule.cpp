// Reading outline rule documents: the `role` tag first, then the role's own
// keys, then the shared keys, then the rule core, each from the entries the
// step before left unclaimed.
#include "outline/outline_rule.h"

#include <array>
#include <utility>

#include "config/yaml/buffered_value.h"
#include "config/yaml/content_reader.h"
#include "config/yaml/rule_config_reader.h"
#include "config/yaml/rule_reader.h"
#include "config/yaml/transform_reader.h"
#include "config/yaml/yaml_document.h"
#include "config/yaml/yaml_reader.h"

namespace tembic {

using K = BufferedValue::Kind;

namespace {

using ReadStatus = Status<YamlReadError>;

constexpr std::string_view kTagKey = "role";
constexpr std::array<std::string_view, 2> kRoles = {"item", "member"};
// The position of a name here is the index read_item_field switches on, so the two must be changed
// together.
constexpr std::array<std::string_view, 8> kItemFields = {"memberOf",    "isImport",        "isExported",
                                                         "nested",      "transparent",     "swallowRecovery",
                                                         "recoveryOnly", "continuesPrevious"};
// Index 0 is the required key and index 1 the optional one, as read_member_field expects.
constexpr std::array<std::string_view, 2> kMemberFields = {"parentRuleIds", "isPublic"};
// Positions are used twice: as the cases of read_common_field and as the indices in
// kRequiredCommon. Reordering the names means updating both.
constexpr std::array<std::string_view, 6> kCommonFields = {"id",       "name",     "rewriters",
                                                           "signature", "language", "symbolType"};
// The order in which missing shared keys are reported, as indices into
// kCommonFields.
constexpr std::array<std::size_t, 4> kRequiredCommon = {0, 4, 5, 1};

// A three-state boolean: null is absent.
ReadStatus store_flag(std::optional<bool>& out, const BufferedValue& v) {
  return store_optional(out, v, [](const BufferedValue& x) { return de_bool_content_ref(x); });
}

// A boolean, else a rule object; null is absent.
ReadStatus store_predicate(std::optional<SerializablePredicate>& out, const BufferedValue& v) {
  // Null leaves the predicate unset, so it reads the same as a key that was not written.
  if (v.is_null()) return Unit{};
  const BufferedValue& x = unwrap_some(v);
  if (x.kind() == K::Bool) {
    out = SerializablePredicate(x.as_bool());
    return Unit{};
  }
  auto rule = de_rule_content_ref(x);
  // The rule reader's own error is dropped: the value was neither a boolean nor a readable rule,
  // and the message names the untagged type as a whole.
  if (!rule.ok()) return fail(yaml_untagged_mismatch("SerializablePredicate"));
  out = SerializablePredicate(std::move(rule).value());
  return Unit{};
}

Result<std::vector<std::string>, YamlReadError> de_string_seq(const BufferedValue& v) {
  return de_string_seq_content_ref(unwrap_some(v));
}

// Indices follow kItemFields; the default case is index 7, continuesPrevious.
ReadStatus read_item_field(SerializableItemRule& r, std::size_t index, const BufferedValue& v) {
  switch (index) {
    case 0: return store(r.memberOf, de_opt_string_content_ref(v));
    case 1: return store_predicate(r.isImport, v);
    case 2: return store_predicate(r.isExported, v);
    case 3: return store_flag(r.nested, v);
    case 4: return store_flag(r.transparent, v);
    case 5: return store_flag(r.swallowRecovery, v);
    case 6: return store_flag(r.recoveryOnly, v);
    default: return store_flag(r.continuesPrevious, v);
  }
}

ReadStatus read_member_field(SerializableMemberRule& r, std::size_t index, const BufferedValue& v, bool& has_parents) {
  if (index == 0) {
    // Records that the key was present, which an empty list in r.parentRuleIds could not show
    // afterwards. A value that fails to read still ends the call through the returned status.
    has_parents = true;
    return store(r.parentRuleIds, de_string_seq(v));
  }
  return store_predicate(r.isPublic, v);
}

ReadStatus read_common_field(SerializableOutlineCommon& c, std::size_t index, const BufferedValue& v) {
  switch (index) {
    case 0: return store(c.id, de_string_content_ref(unwrap_some(v)));
    case 1: return store(c.name, de_string_content_ref(unwrap_some(v)));
    case 2:
      return store_optional(c.rewriters, v, [](const BufferedValue& x) { return de_rewriters_content_ref(x); });
    case 3: return store(c.signature, de_opt_string_content_ref(v));
    case 4: return store(c.language, de_qz_lang_content_ref(unwrap_some(v)));
    default: {
      // The variant's index in kSymbolKindNames is cast straight to SymbolKind, so that table has
      // to list the names in the order of the enum's values.
      auto k = de_unit_variant_ref(unwrap_some(v), kSymbolKindNames);
      if (!k.ok()) return fail(std::move(k).error());
      c.symbolType = static_cast<SymbolKind>(*k);
      return Unit{};
    }
  }
}

// Steps 4 to 6: the shared keys, their presence, the rule core.
ReadStatus read_common(SerializableOutlineCommon& c, FlatEntries& rest) {
  FieldsSeen seen(kCommonFields);
  // Claims the shared keys from the entries; whatever stays in rest is left for the rule core.
  auto s = rest.take(kCommonFields, [&](std::size_t i, const BufferedValue& v) -> ReadStatus {
    (void)seen.mark(i);
    return read_common_field(c, i, v);
  });
  if (!s.ok()) return s;
  // Runs after the values are read, so a malformed shared key is reported ahead of a missing one.
  // A document lacking both name and language reports language, since index 4 comes before index 1
  // in kRequiredCommon. The rewriters and signature keys may be absent.
  for (std::size_t i : kRequiredCommon)
    if (!seen.has(i)) return fail(yaml_missing_field(kCommonFields[i]));
  // Has to come last: the core is read from the entries no earlier step has claimed, so a role or
  // shared key still present would reach the core reader.
  return store(c.core, de_rule_core_content(rest));
}

// The record of the chosen role from the entries other than `role`.
Result<SerializableOutlineRule, YamlReadError> read_role_record(std::size_t role,
                                                                const std::vector<const BufferedValue::Entry*>& entries) {
  FlatEntries rest;
  for (const BufferedValue::Entry* e : entries) rest.keep(*e);
  // The role is an index into kRoles, where 0 is "item" and the only other value is "member".
  if (role == 0) {
    SerializableItemRule r;
    auto s = rest.take(kItemFields, [&](std::size_t i, const BufferedValue& v) { return read_item_field(r, i, v); });
    if (!s.ok()) return fail(std::move(s).error());
    if (auto c = read_common(r.common, rest); !c.ok()) return fail(std::move(c).error());
    return SerializableOutlineRule(std::move(r));
  }
  SerializableMemberRule r;
  bool has_parents = false;
  auto s = rest.take(kMemberFields,
                     [&](std::size_t i, const BufferedValue& v) { return read_member_field(r, i, v, has_parents); });
  if (!s.ok()) return fail(std::move(s).error());
  // Checked before the shared keys are read, so a member rule missing both parentRuleIds and id
  // reports parentRuleIds.
  if (!has_parents) return fail(yaml_missing_field("parentRuleIds"));
  if (auto c = read_common(r.common, rest); !c.ok()) return fail(std::move(c).error());
  return SerializableOutlineRule(std::move(r));
}

constexpr std::string_view record_phrase(std::size_t role) {
  return role == 0 ? "struct SerializableItemRule" : "struct SerializableMemberRule";
}

// Step 1 over the buffered document: find the tag and hold the rest.
Result<std::size_t, YamlReadError> find_role(const BufferedValue& doc,
                                             std::vector<const BufferedValue::Entry*>& rest) {
  // A sequence is never accepted; its first element only decides the error. An empty one lacks the
  // role, an unknown first element gives the variant error, and a valid role gives an invalid-type
  // error naming that role's record.
  if (doc.kind() == K::Seq) {
    if (doc.items().empty()) return fail(yaml_missing_field(kTagKey));
    auto role = identify_variant(doc.items().front(), kRoles);
    if (!role.ok()) return fail(std::move(role).error());
    return fail(yaml_invalid_type("sequence", record_phrase(*role)));
  }
  if (doc.kind() != K::Map)
    return fail(yaml_invalid_type_ref(doc, "internally tagged enum SerializableOutlineRule"));
  std::optional<std::size_t> role;
  for (const BufferedValue::Entry& e : doc.entries()) {
    auto key = key_text(e.first);
    // Keys for which key_text gives nothing are not rejected here; they are passed on with the
    // rest.
    if (key && *key == kTagKey) {
      // A second role key fails before its value is looked at, even if it repeats the first.
      if (role) return fail(yaml_duplicate_field(kTagKey));
      auto r = identify_variant(unwrap_some(e.second), kRoles);
      if (!r.ok()) return fail(std::move(r).error());
      role = *r;
      continue;
    }
    // Stores a pointer into the buffered document, so doc must stay alive and unmodified for as
    // long as rest is used.
    rest.push_back(&e);
  }
  if (!role) return fail(yaml_missing_field(kTagKey));
  return *role;
}

Result<SerializableOutlineRule, YamlReadError> read_document(const YamlDocument& doc) {
  YamlReader reader(doc);
  const YamlNode root = reader.root();
  // Declared outside the lambda because rest points into its entries, and read_role_record still
  // follows those pointers after the lambda has returned.
  std::optional<BufferedValue> value;
  std::vector<const BufferedValue::Entry*> rest;
  std::size_t role = 0;
  // Only the buffering and the search for the tag run inside located; errors from read_role_record
  // are returned as they come.
  auto tagged = reader.located(root, [&]() -> Result<std::size_t, YamlReadError> {
    auto v = reader.buffer(root);
    if (!v.ok()) return fail(std::move(v).error());
    value = std::move(v).value();
    return find_role(*value, rest);
  });
  if (!tagged.ok()) return fail(std::move(tagged).error());
  role = *tagged;
  return read_role_record(role, rest);
}

}  // namespace

// Works for both roles because each record type has a member called common; a new alternative in
// the variant needs one too. The reference points into r and lives no longer than it.
const SerializableOutlineCommon& outline_rule_common(const SerializableOutlineRule& r) {
  return std::visit([](const auto& x) -> const SerializableOutlineCommon& { return x.common; }, r);
}

SerializableOutlineCommon& outline_rule_common(SerializableOutlineRule& r) {
  return std::visit([](auto& x) -> SerializableOutlineCommon& { return x.common; }, r);
}

// Rules come out in document order, one per document, and a stream without documents gives an
// empty list. The first failure ends the call and discards the rules already read.
Result<std::vector<SerializableOutlineRule>, YamlReadError> parse_outline_rule_documents(std::string_view text) {
  YamlDocumentStream stream(text);
  std::vector<SerializableOutlineRule> out;
  for (;;) {
    auto doc = stream.next();
    if (!doc.ok()) return fail(std::move(doc).error());
    // A successful result without a document marks the end of the stream, as distinct from a
    // failed read above.
    if (!doc->has_value()) break;
    auto rule = read_document(**doc);
    if (!rule.ok()) return fail(std::move(rule).error());
    out.push_back(std::move(rule).value());
  }
  return out;
}

}  // namespace tembic
