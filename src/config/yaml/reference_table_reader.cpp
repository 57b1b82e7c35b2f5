// Reading reference-table documents from the YAML event stream.
#include "config/yaml/reference_table_reader.h"

#include <span>
#include <utility>

#include "base/utf8.h"
#include "config/yaml/content_reader.h"
#include "config/yaml/yaml_document.h"
#include "config/yaml/yaml_scalar.h"

namespace tembic {

namespace {

using Type = YamlEvent::Type;
using KeyReader = Result<std::size_t, YamlReadError> (*)(YamlReader&, const YamlNode&);

// Tells a value written as nothing, as in `calls:`, from a quoted empty text, whose style is not
// plain. The tag plays no part, and a written `null` or `~` does not count, because its text is
// not empty.
bool is_empty_plain_scalar(YamlReader& reader, const YamlNode& node) {
  // The root of an empty document is the end of input, not a scalar, so it is ruled out before the
  // event is looked at.
  if (reader.is_empty_document(node)) return false;
  const YamlEvent& e = reader.event(node);
  return e.type == Type::Scalar && e.style == YamlScalarStyle::Plain && e.value.empty();
}

// The answer for an empty document is false whichever type is asked for, so callers can pass a
// root node without checking it first.
bool is_type(YamlReader& reader, const YamlNode& node, Type t) {
  return !reader.is_empty_document(node) && reader.event(node).type == t;
}

// Turns a key into its position in `names`. The record readers switch on that position, so the
// order of each key array and the case labels of its reader have to change together.
Result<std::size_t, YamlReadError> identify_key(YamlReader& reader, const YamlNode& key,
                                                std::span<const std::string_view> names) {
  // The UTF-8 check comes before the search because an unmatched name is quoted in the unknown
  // field message. A key with broken bytes is reported by type instead, like a mapping or sequence
  // used as a key.
  if (!is_type(reader, key, Type::Scalar) || !is_valid_utf8(reader.event(key).value))
    return fail(reader.at(key, yaml_invalid_type(reader.direct_phrase(key), "field identifier")));
  const std::string& name = reader.event(key).value;
  // The comparison is exact and case-sensitive, and ignores how the key was quoted. With
  // kCallEntryFields, `receiverField` gives 2, while `receiverfield` matches nothing and fails
  // below.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return fail(reader.at(key, yaml_unknown_field(name, names)));
}

// Reads the entries of a record mapping (nothing, or an empty plain scalar,
// is a mapping without entries), calling `field(index, value)` per key.
template <class F>
Result<FieldsSeen, YamlReadError> read_record(YamlReader& reader, const YamlNode& node,
                                              std::span<const std::string_view> names, std::string_view expected,
                                              KeyReader key_of, F&& field) {
  // Built from the same key array that `key_of` searches, so an index marked here means the same
  // key when check_required asks for it later.
  FieldsSeen seen(names);
  // Nothing is marked on this path, so a record with required keys fails in check_required with a
  // missing field rather than here with a type error.
  if (reader.is_empty_document(node) || is_empty_plain_scalar(reader, node)) return seen;
  if (!is_type(reader, node, Type::MappingStart))
    return fail(reader.at(node, yaml_invalid_type(reader.direct_phrase(node), expected)));
  // Each entry goes through three steps in a fixed order: identify the key, mark it as seen, then
  // read the value. The first step that fails decides which error is reported for the entry.
  auto s = reader.each_entry(node, [&](const YamlNode& key, const YamlNode& value) -> Status<YamlReadError> {
    auto index = key_of(reader, key);
    if (!index.ok()) return fail(std::move(index).error());
    // Marking before the value is read makes a repeated key fail even when its second value is
    // sound, and keeps that value from overwriting the first. The error from `mark` gets its
    // location here, at the key.
    if (auto m = seen.mark(*index); !m.ok()) return fail(reader.at(key, std::move(m).error()));
    // The value's own reader has already located its error, so the status is passed on unchanged.
    return field(*index, value);
  });
  if (!s.ok()) return fail(std::move(s).error());
  return seen;
}

// The first required field not met, as "missing field `{}`" at the record.
// A record cut short by a syntax error is not checked: its end, where the
// check belongs, lies past the error.
Status<YamlReadError> check_required(YamlReader& reader, const YamlNode& node, const FieldsSeen& seen,
                                     std::span<const std::string_view> names,
                                     std::initializer_list<std::size_t> required) {
  // Passing the check here does not accept the record. It lets read_reference_table_documents go
  // on to report the syntax error instead of a missing key that may have stood after it.
  if (is_type(reader, node, Type::MappingStart) && reader.document().ends_at_cut(node.event)) return Unit{};
  // The order of `required` decides which key is named when several are missing. A request with
  // only `kind` is checked against {0, 1, 6} and fails on `name`, not on `args`. Only presence
  // counts: a key with an empty value passes.
  for (std::size_t i : required)
    if (!seen.has(i)) return fail(reader.at(node, yaml_missing_field(names[i])));
  return Unit{};
}

// A plain function pointer is enough, since an entry reader gets all it works on from the reader
// and the node.
template <class T>
using EntryReader = Result<T, YamlReadError> (*)(YamlReader&, const YamlNode&);

// Collects the elements in written order. One failing element fails the whole list, and the
// elements read before it are dropped.
template <class T>
Result<std::vector<T>, YamlReadError> read_list(YamlReader& reader, const YamlNode& node, EntryReader<T> entry) {
  std::vector<T> out;
  // Only a value written as nothing stands for the empty list. A written `null` goes on to the
  // type error below.
  if (is_empty_plain_scalar(reader, node)) return out;
  if (!is_type(reader, node, Type::SequenceStart))
    return fail(reader.at(node, yaml_invalid_type(reader.direct_phrase(node), "a sequence")));
  auto s = reader.each_element(node, [&](std::size_t, const YamlNode& item) -> Status<YamlReadError> {
    auto r = entry(reader, item);
    if (!r.ok()) return fail(std::move(r).error());
    out.push_back(std::move(r).value());
    return Unit{};
  });
  if (!s.ok()) return fail(std::move(s).error());
  return out;
}

// Has three outcomes: absent leaves `out` untouched, a readable value fills it, and a failure from
// either step is returned. `receiverField: ~` leaves the field empty, while `receiverField: "~"`
// stores the text ~, because a quoted scalar is never null.
template <class T>
Status<YamlReadError> put_optional(std::optional<T>& out, YamlReader& reader, const YamlNode& node,
                                   EntryReader<T> read) {
  // Absence has to be settled before `read` runs: de_string_yaml takes any scalar, so it would
  // store a plain `null` as a four-letter text.
  auto absent = is_absent_yaml(reader, node);
  if (!absent.ok()) return fail(std::move(absent).error());
  if (*absent) return Unit{};
  auto r = read(reader, node);
  if (!r.ok()) return fail(std::move(r).error());
  out = std::move(r).value();
  return Unit{};
}

}  // namespace

// Both ways to fail, a node of the wrong form and a text that is no boolean, end in the same type
// error at the bottom.
Result<bool, YamlReadError> de_bool_yaml(YamlReader& reader, const YamlNode& node) {
  if (is_type(reader, node, Type::Scalar)) {
    const YamlEvent& e = reader.event(node);
    // A plain scalar is accepted whatever its tag, a literal block only with the boolean tag.
    // Quoted and folded scalars are refused, so `optional: "true"` is an error.
    const bool accepted = e.style == YamlScalarStyle::Plain ||
                          (e.style == YamlScalarStyle::Literal && e.has_tag && e.tag == kYamlTagBool);
    if (accepted)
      if (auto b = parse_yaml_bool(e.value)) return *b;
  }
  return fail(reader.at(node, yaml_invalid_type(reader.direct_phrase(node), "a boolean")));
}

// Decides between absent, present and malformed. False only means that a value is there; whether
// it is a good one is left to the reader that put_optional calls next.
Result<bool, YamlReadError> is_absent_yaml(YamlReader& reader, const YamlNode& node) {
  if (reader.is_empty_document(node)) return true;
  const YamlEvent& e = reader.event(node);
  // Collections and scalars in any quoted or block style are values, even when their text is
  // `null`.
  if (e.type != Type::Scalar || e.style != YamlScalarStyle::Plain) return false;
  if (!e.has_tag) return parse_yaml_null(e.value);
  // Another tag makes the scalar a value despite its spelling: `via: !!str null` holds the text
  // null.
  if (e.tag != kYamlTagNull) return false;
  // Under the null tag the empty text is not one of the accepted spellings.
  if (!e.value.empty() && parse_yaml_null(e.value)) return true;
  // The null tag rules out reading the text as a value, so a wrong spelling such as `!!null none`
  // is an error here rather than a present value.
  return fail(reader.at(node, yaml_invalid_value("string " + render_quoted_text(e.value), "null")));
}

// Each element is a full enumeration value of its own: `[firstNamedChild, !field name]` gives a
// SelFirstNamedChild followed by a SelField holding `name`.
Result<std::vector<SerializableSel>, YamlReadError> de_sel_list_yaml(YamlReader& reader, const YamlNode& node) {
  return read_list<SerializableSel>(reader, node, de_sel_yaml);
}

// The six key readers from here on differ only in the key array they search. Each has the
// KeyReader signature, so it can be handed to read_record.
Result<std::size_t, YamlReadError> de_reference_table_field_yaml(YamlReader& reader, const YamlNode& key) {
  return identify_key(reader, key, kReferenceTableFields);
}
Result<std::size_t, YamlReadError> de_call_spec_field_yaml(YamlReader& reader, const YamlNode& key) {
  return identify_key(reader, key, kCallEntryFields);
}
Result<std::size_t, YamlReadError> de_import_spec_field_yaml(YamlReader& reader, const YamlNode& key) {
  return identify_key(reader, key, kImportEntryFields);
}
Result<std::size_t, YamlReadError> de_text_rule_field_yaml(YamlReader& reader, const YamlNode& key) {
  return identify_key(reader, key, kTextRuleFields);
}
Result<std::size_t, YamlReadError> de_impl_spec_field_yaml(YamlReader& reader, const YamlNode& key) {
  return identify_key(reader, key, kImplEntryFields);
}
Result<std::size_t, YamlReadError> de_route_spec_field_yaml(YamlReader& reader, const YamlNode& key) {
  return identify_key(reader, key, kRouteEntryFields);
}

// Fields whose keys are not written keep the defaults of the struct. `{kind: call}` is a complete
// entry: its callee is SelFirstNamedChild, both optional texts are empty and `optional` is false.
Result<SerializableCallSpec, YamlReadError> de_call_spec_yaml(YamlReader& reader, const YamlNode& node) {
  SerializableCallSpec out;
  auto seen = read_record(reader, node, kCallEntryFields, "struct SerializableCallSpec", de_call_spec_field_yaml,
                          [&](std::size_t i, const YamlNode& v) -> Status<YamlReadError> {
                            // The labels are positions in kCallEntryFields. The default branch
                            // stands for index 4, `optional`, the one position left, since the key
                            // reader returns no index outside the array.
                            switch (i) {
                              case 0: return store(out.kind, de_string_yaml(reader, v));
                              case 1: return store(out.callee, de_sel_yaml(reader, v));
                              // Going through put_optional lets this key and the next be written
                              // as null; the keys read with `store` have no such form.
                              case 2: return put_optional<std::string>(out.receiver_field, reader, v, de_string_yaml);
                              case 3: return put_optional<std::string>(out.scope_field, reader, v, de_string_yaml);
                              default: return store(out.optional, de_bool_yaml(reader, v));
                            }
                          });
  if (!seen.ok()) return fail(std::move(seen).error());
  if (auto s = check_required(reader, node, *seen, kCallEntryFields, {0}); !s.ok()) return fail(std::move(s).error());
  return out;
}

// Only `kind` is required. Leaving out `qualifier` has the same effect as writing `qualifier:
// none`, but writing it as null is an error, because its reader expects a variant name.
Result<SerializableImportSpec, YamlReadError> de_import_spec_yaml(YamlReader& reader, const YamlNode& node) {
  SerializableImportSpec out;
  auto seen = read_record(reader, node, kImportEntryFields, "struct SerializableImportSpec", de_import_spec_field_yaml,
                          [&](std::size_t i, const YamlNode& v) -> Status<YamlReadError> {
                            switch (i) {
                              case 0: return store(out.kind, de_string_yaml(reader, v));
                              case 1: return store(out.target, de_sel_yaml(reader, v));
                              case 2: return store(out.string_target, de_bool_yaml(reader, v));
                              case 3: return store(out.qualifier, de_qual_source_yaml(reader, v));
                              default: return store(out.optional, de_bool_yaml(reader, v));
                            }
                          });
  if (!seen.ok()) return fail(std::move(seen).error());
  if (auto s = check_required(reader, node, *seen, kImportEntryFields, {0}); !s.ok())
    return fail(std::move(s).error());
  return out;
}

// Neither key may be left out, so the SkipDefinition default of the struct is no fallback for a
// rule without an `action`.
Result<SerializableTextRule, YamlReadError> de_text_rule_yaml(YamlReader& reader, const YamlNode& node) {
  SerializableTextRule out;
  auto seen = read_record(reader, node, kTextRuleFields, "struct SerializableTextRule", de_text_rule_field_yaml,
                          [&](std::size_t i, const YamlNode& v) -> Status<YamlReadError> {
                            if (i == 0) return store(out.callee, de_string_yaml(reader, v));
                            return store(out.action, de_text_action_yaml(reader, v));
                          });
  if (!seen.ok()) return fail(std::move(seen).error());
  if (auto s = check_required(reader, node, *seen, kTextRuleFields, {0, 1}); !s.ok())
    return fail(std::move(s).error());
  return out;
}

// Unlike the callee of a call or the target of an import, a missing `target` here does not become
// SelFirstNamedChild. It stays empty, so users of the record can tell that none was given.
Result<SerializableImplSpec, YamlReadError> de_impl_spec_yaml(YamlReader& reader, const YamlNode& node) {
  SerializableImplSpec out;
  auto seen = read_record(reader, node, kImplEntryFields, "struct SerializableImplSpec", de_impl_spec_field_yaml,
                          [&](std::size_t i, const YamlNode& v) -> Status<YamlReadError> {
                            switch (i) {
                              case 0: return store(out.kind, de_string_yaml(reader, v));
                              case 1: return put_optional<SerializableSel>(out.target, reader, v, de_sel_yaml);
                              default: return store(out.optional, de_bool_yaml(reader, v));
                            }
                          });
  if (!seen.ok()) return fail(std::move(seen).error());
  if (auto s = check_required(reader, node, *seen, kImplEntryFields, {0}); !s.ok()) return fail(std::move(s).error());
  return out;
}

// Only `pathAny` and `optional` may be left out. The struct has a default handler, but a route
// that doesn't write `handler` still fails.
Result<SerializableRouteSpec, YamlReadError> de_route_spec_yaml(YamlReader& reader, const YamlNode& node) {
  SerializableRouteSpec out;
  auto seen = read_record(reader, node, kRouteEntryFields, "struct SerializableRouteSpec", de_route_spec_field_yaml,
                          [&](std::size_t i, const YamlNode& v) -> Status<YamlReadError> {
                            switch (i) {
                              case 0: return store(out.kind, de_string_yaml(reader, v));
                              case 1: return store(out.name, de_sel_list_yaml(reader, v));
                              case 2: return store(out.names, de_string_list_yaml(reader, v));
                              case 3: return store(out.args, de_sel_list_yaml(reader, v));
                              case 4: return store(out.path_any, de_bool_yaml(reader, v));
                              case 5: return store(out.handler, de_handler_at_yaml(reader, v));
                              default: return store(out.optional, de_bool_yaml(reader, v));
                            }
                          });
  if (!seen.ok()) return fail(std::move(seen).error());
  // The indices are `kind`, `name`, `names`, `args` and `handler`. An empty list satisfies the
  // check, so `names:` with nothing after it is accepted while a route without the key is not.
  if (auto s = check_required(reader, node, *seen, kRouteEntryFields, {0, 1, 2, 3, 5}); !s.ok())
    return fail(std::move(s).error());
  return out;
}

// The four name and receiver lists may be left out and are then empty, which gives the same result
// as writing them with no elements.
Result<SerializableRequestSpec, YamlReadError> de_request_spec_yaml(YamlReader& reader, const YamlNode& node) {
  SerializableRequestSpec out;
  auto seen = read_record(reader, node, kRequestEntryFields, "struct SerializableRequestSpec",
                          de_request_spec_field_yaml, [&](std::size_t i, const YamlNode& v) -> Status<YamlReadError> {
                            switch (i) {
                              case 0: return store(out.kind, de_string_yaml(reader, v));
                              case 1: return store(out.name, de_sel_list_yaml(reader, v));
                              case 2: return store(out.verb_names, de_string_list_yaml(reader, v));
                              case 3: return store(out.get_names, de_string_list_yaml(reader, v));
                              case 4: return store(out.event_names, de_string_list_yaml(reader, v));
                              case 5: return store(out.receivers, de_string_list_yaml(reader, v));
                              case 6: return store(out.args, de_sel_list_yaml(reader, v));
                              // An absent argument index stays distinct from index 0, which is a
                              // valid value. 255 is the largest accepted; 256 fails in de_int_yaml
                              // rather than wrapping round to 0.
                              case 7: return put_optional<uint8_t>(out.method_from_arg, reader, v, de_int_yaml);
                              default: return store(out.optional, de_bool_yaml(reader, v));
                            }
                          });
  if (!seen.ok()) return fail(std::move(seen).error());
  if (auto s = check_required(reader, node, *seen, kRequestEntryFields, {0, 1, 6}); !s.ok())
    return fail(std::move(s).error());
  return out;
}

// The six list readers from here on pair read_list with one entry reader. `calls:` with nothing
// after it is an empty list, but a bare `-` below it is an entry without keys and fails with the
// missing `kind`.
Result<std::vector<SerializableCallSpec>, YamlReadError> de_call_spec_list_yaml(YamlReader& reader,
                                                                               const YamlNode& node) {
  return read_list<SerializableCallSpec>(reader, node, de_call_spec_yaml);
}
Result<std::vector<SerializableImportSpec>, YamlReadError> de_import_spec_list_yaml(YamlReader& reader,
                                                                                   const YamlNode& node) {
  return read_list<SerializableImportSpec>(reader, node, de_import_spec_yaml);
}
Result<std::vector<SerializableTextRule>, YamlReadError> de_text_rule_list_yaml(YamlReader& reader,
                                                                               const YamlNode& node) {
  return read_list<SerializableTextRule>(reader, node, de_text_rule_yaml);
}
Result<std::vector<SerializableImplSpec>, YamlReadError> de_impl_spec_list_yaml(YamlReader& reader,
                                                                               const YamlNode& node) {
  return read_list<SerializableImplSpec>(reader, node, de_impl_spec_yaml);
}
Result<std::vector<SerializableRouteSpec>, YamlReadError> de_route_spec_list_yaml(YamlReader& reader,
                                                                                 const YamlNode& node) {
  return read_list<SerializableRouteSpec>(reader, node, de_route_spec_yaml);
}
Result<std::vector<SerializableRequestSpec>, YamlReadError> de_request_spec_list_yaml(YamlReader& reader,
                                                                                     const YamlNode& node) {
  return read_list<SerializableRequestSpec>(reader, node, de_request_spec_yaml);
}

// Reads one whole document from its root. Only `language` is required, and every list not written
// stays empty.
Result<SerializableRefSpec, YamlReadError> deserialize_ref_spec(YamlReader& reader) {
  SerializableRefSpec out;
  const YamlNode root = reader.root();
  auto seen = read_record(reader, root, kReferenceTableFields, "struct SerializableRefSpec",
                          de_reference_table_field_yaml,
                          [&](std::size_t i, const YamlNode& v) -> Status<YamlReadError> {
                            // Follows kReferenceTableFields, where the default branch is index 13,
                            // `typeRefWrappers`. A key added to the array without a case of its
                            // own would be read into that list.
                            switch (i) {
                              case 0: return store(out.language, de_string_yaml(reader, v));
                              case 1: return store(out.calls, de_call_spec_list_yaml(reader, v));
                              case 2: return store(out.imports, de_import_spec_list_yaml(reader, v));
                              case 3: return store(out.text_rules, de_text_rule_list_yaml(reader, v));
                              case 4: return store(out.types, de_string_list_yaml(reader, v));
                              case 5: return store(out.implements, de_impl_spec_list_yaml(reader, v));
                              case 6: return store(out.type_params, de_string_list_yaml(reader, v));
                              case 7: return store(out.type_placeholders, de_string_list_yaml(reader, v));
                              case 8: return store(out.static_callee_kinds, de_string_list_yaml(reader, v));
                              case 9: return store(out.method_callee_kinds, de_string_list_yaml(reader, v));
                              case 10: return store(out.self_receivers, de_string_list_yaml(reader, v));
                              case 11: return store(out.routes, de_route_spec_list_yaml(reader, v));
                              case 12: return store(out.requests, de_request_spec_list_yaml(reader, v));
                              default: return store(out.type_ref_wrappers, de_string_list_yaml(reader, v));
                            }
                          });
  if (!seen.ok()) return fail(std::move(seen).error());
  // For an empty document nothing has been marked, so this is where it fails, with the missing
  // `language` located at the end of input.
  if (auto s = check_required(reader, root, *seen, kReferenceTableFields, {0}); !s.ok())
    return fail(std::move(s).error());
  return out;
}

// The result is all or nothing: if the third of three documents fails, the two tables already read
// are not returned. The tables own their strings, so they don't depend on `text` afterwards.
Result<std::vector<SerializableRefSpec>, YamlReadError> read_reference_table_documents(std::string_view text) {
  std::vector<SerializableRefSpec> out;
  YamlDocumentStream stream(text);
  // The loop ends in one of three ways: a syntax error from the stream, a failure in reading a
  // table, or the end of the stream, which alone returns the tables.
  for (;;) {
    auto doc = stream.next();
    if (!doc.ok()) {
      // The document holding a syntax error is read up to it: a failure met
      // before the error wins over the syntax error.
      if (const YamlDocument* cut = stream.cut_document(); cut != nullptr && !cut->events.empty()) {
        YamlReader reader(*cut);
        // Only a failure is of interest here. A table read without one may be incomplete, so it is
        // dropped and the syntax error is returned below.
        if (auto ref_table = deserialize_ref_spec(reader); !ref_table.ok()) return fail(std::move(ref_table).error());
      }
      return fail(std::move(doc).error());
    }
    // A successful result holding no document marks the end of the stream.
    if (!*doc) return out;
    // Each document gets a reader of its own, so no reading state passes from one table to the
    // next.
    YamlReader reader(**doc);
    auto ref_table = deserialize_ref_spec(reader);
    if (!ref_table.ok()) return fail(std::move(ref_table).error());
    out.push_back(std::move(ref_table).value());
  }
}

}  // namespace tembic
