// Reference table enumerations read from the YAML event stream.
#include "config/yaml/reference_enums.h"

#include <span>
#include <utility>

#include "base/utf8.h"
#include "config/yaml/yaml_scalar.h"

namespace tembic {

namespace {

using Type = YamlEvent::Type;

// The empty-document test must stay first: the short circuit keeps event() from being asked about
// a node that stands for no content.
bool is_scalar(YamlReader& reader, const YamlNode& node) {
  return !reader.is_empty_document(node) && reader.event(node).type == Type::Scalar;
}

// True for a value left blank, as after `key:`. A quoted "" is not plain and a `~` is not empty,
// so both give false.
bool is_empty_plain_scalar(YamlReader& reader, const YamlNode& node) {
  if (!is_scalar(reader, node)) return false;
  const YamlEvent& e = reader.event(node);
  return e.style == YamlScalarStyle::Plain && e.value.empty();
}

// The phrase of a collection node ("map" or "sequence") in the messages of
// variants whose value must be a scalar.
std::string collection_phrase(YamlReader& reader, const YamlNode& node) {
  // Everything that is not a mapping is called a sequence, so callers must rule out scalars first.
  return reader.event(node).type == Type::MappingStart ? "map" : "sequence";
}

// The plain form names a variant that must take no value.
YamlReadError plain_form_error(YamlReader& reader, const YamlNode& node, bool struct_variant) {
  return reader.at(node, yaml_invalid_type("unit variant", struct_variant ? "struct variant" : "newtype variant"));
}

// The value of a tagged variant without value: a plain null, the variant's
// own tag set aside.
Status<YamlReadError> de_tagged_unit(YamlReader& reader, const YamlNode& node) {
  // Just the plain style can be null here: a quoted "null" after the tag is a string and gives the
  // invalid value error, which quotes the text.
  if (is_scalar(reader, node)) {
    const YamlEvent& e = reader.event(node);
    if (e.style == YamlScalarStyle::Plain && parse_yaml_null(e.value)) return Unit{};
    return fail(reader.at(node, yaml_invalid_value("string " + render_quoted_text(e.value), "null")));
  }
  return fail(reader.at(node, yaml_invalid_type(collection_phrase(reader, node), "unit")));
}

// Compares whole names, case included, and returns the position in `names`, the same numbering the
// readers below branch on.
Result<std::size_t, YamlReadError> variant_from_str(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return fail(yaml_unknown_variant(name, names));
}

}  // namespace

Result<std::size_t, YamlReadError> sel_variant_from_str(std::string_view name) {
  return variant_from_str(kSelNames, name);
}

Result<std::size_t, YamlReadError> handler_at_variant_from_str(std::string_view name) {
  return variant_from_str(kHandlerAtNames, name);
}

// The text error comes back without a place, so it is tied to the node here before it is passed
// on.
Result<std::string, YamlReadError> de_string_yaml(YamlReader& reader, const YamlNode& node) {
  auto text = reader.direct_text(node);
  if (!text.ok()) return fail(reader.at(node, std::move(text).error()));
  return text;
}

// A blank value counts as an empty list, while a written null such as `~` is not blank and is
// refused as not being a sequence. One bad element fails the whole list.
Result<std::vector<std::string>, YamlReadError> de_string_list_yaml(YamlReader& reader, const YamlNode& node) {
  std::vector<std::string> out;
  if (is_empty_plain_scalar(reader, node)) return out;
  if (reader.is_empty_document(node) || reader.event(node).type != Type::SequenceStart)
    return fail(reader.at(node, yaml_invalid_type(reader.direct_phrase(node), "a sequence")));
  auto s = reader.each_element(node, [&](std::size_t, const YamlNode& item) -> Status<YamlReadError> {
    auto text = de_string_yaml(reader, item);
    if (!text.ok()) return fail(std::move(text).error());
    out.push_back(std::move(text).value());
    return Unit{};
  });
  if (!s.ok()) return fail(std::move(s).error());
  return out;
}

// Yields a value from 0 to 255. Text that is a number but does not fit is an invalid value,
// whereas anything not read as a number is an invalid type.
Result<uint8_t, YamlReadError> de_int_yaml(YamlReader& reader, const YamlNode& node) {
  if (is_scalar(reader, node)) {
    const YamlEvent& e = reader.event(node);
    // A local tag is the enumeration's own and does not change the scalar.
    const bool number_rules = e.style == YamlScalarStyle::Plain &&
                              (!e.has_tag || is_local_yaml_tag(e.tag) || e.tag == kYamlTagInt);
    // A quoted "3" is not plain, so it skips the number parse and falls to the type error at the
    // end, as does a plain scalar under a tag that is neither local nor the integer one.
    if (number_rules) {
      YamlInteger n = parse_yaml_integer(e.value);
      auto out_of_range = [&](std::string phrase) {
        return fail(reader.at(node, yaml_invalid_value(phrase, kU8Name)));
      };
      // The form tells which member of `n` holds the number. For instance, 255 is returned, 256
      // fails with "integer `256`" and -1 with "integer `-1`". The two 128-bit forms are always
      // out of range and print `wide`, as their digits may not fit in 64 bits.
      switch (n.form) {
        case YamlInteger::Form::Unsigned:
          if (n.u <= 255) return static_cast<uint8_t>(n.u);
          return out_of_range("integer `" + std::to_string(n.u) + "`");
        case YamlInteger::Form::Signed:
          if (n.i >= 0 && n.i <= 255) return static_cast<uint8_t>(n.i);
          return out_of_range("integer `" + std::to_string(n.i) + "`");
        case YamlInteger::Form::U128: return out_of_range("integer `" + n.wide + "` as u128");
        case YamlInteger::Form::I128: return out_of_range("integer `" + n.wide + "` as i128");
        // Plain text that is no integer leaves the switch and shares the type error below with
        // quoted scalars and collections.
        case YamlInteger::Form::None: break;
      }
    }
  }
  return fail(reader.at(node, yaml_invalid_type(reader.direct_phrase(node), kU8Name)));
}

// Walks the mapping by key text alone, with no index keys. `ancestors` is required and `via`
// optional.
Result<DecoratedDefinition, YamlReadError> de_decorated_definition_yaml(YamlReader& reader, const YamlNode& node) {
  static constexpr std::string_view kExpected = "struct variant SerializableHandlerAt::DecoratedDefinition";
  static constexpr std::array<std::string_view, 2> kFields = {"ancestors", "via"};
  DecoratedDefinition out;
  FieldsSeen seen(kFields);
  // A blank value is treated as a record without fields, so it reports the first required field
  // instead of a type mismatch.
  if (is_empty_plain_scalar(reader, node)) return fail(reader.at(node, yaml_missing_field(kFields[0])));
  if (reader.is_empty_document(node) || reader.event(node).type != Type::MappingStart)
    return fail(reader.at(node, yaml_invalid_type(reader.direct_phrase(node), kExpected)));
  auto s = reader.each_entry(node, [&](const YamlNode& key, const YamlNode& value) -> Status<YamlReadError> {
    if (!is_scalar(reader, key))
      return fail(reader.at(key, yaml_invalid_type(reader.direct_phrase(key), "field identifier")));
    const std::string& name = reader.event(key).value;
    // The size of kFields, 2, serves as the mark for an unknown name, since valid indexes stop at
    // 1.
    std::size_t index = name == kFields[0] ? 0 : name == kFields[1] ? 1 : kFields.size();
    if (index == kFields.size()) return Unit{};  // skipped with its value
    // Marking comes before the value is read, so a second `via` is a duplicate even if the first
    // was null. The error points at the repeated key, not at the record.
    if (auto m = seen.mark(index); !m.ok()) return fail(reader.at(key, std::move(m).error()));
    if (index == 0) {
      auto list = de_string_list_yaml(reader, value);
      if (!list.ok()) return fail(std::move(list).error());
      out.ancestors = std::move(list).value();
      return Unit{};
    }
    // A null `via` stays absent. `ancestors` has no such test: left blank it becomes an empty list
    // through the list reader and still counts as given.
    if (reader.is_plain_null(value)) return Unit{};
    auto text = de_string_yaml(reader, value);
    if (!text.ok()) return fail(std::move(text).error());
    out.via = std::move(text).value();
    return Unit{};
  });
  if (!s.ok()) return fail(std::move(s).error());
  if (!seen.has(0)) return fail(reader.at(node, yaml_missing_field(kFields[0])));
  return out;
}

// In the tagged form the tag names the variant and the same node carries the value, which is why
// `node` itself goes on to the value readers.
Result<SerializableSel, YamlReadError> de_sel_yaml(YamlReader& reader, const YamlNode& node) {
  auto v = reader.direct_variant(node, kSelNames);
  if (!v.ok()) return fail(std::move(v).error());
  if (v->index == 0) {
    // A plain name has no value to check; with a tag, the rest of the node must be null.
    if (v->tagged)
      if (auto s = de_tagged_unit(reader, node); !s.ok()) return fail(std::move(s).error());
    return SerializableSel(SelFirstNamedChild{});
  }
  // Variants 1 to 3 all need a value, so a bare name is refused once here for all of them.
  if (!v->tagged) return fail(plain_form_error(reader, node, false));
  if (v->index == 3) {
    auto kinds = de_string_list_yaml(reader, node);
    if (!kinds.ok()) return fail(std::move(kinds).error());
    return SerializableSel(SelChildOfKind{std::move(kinds).value()});
  }
  // Variants 1 and 2 both take one text, which is read once before the index decides which of them
  // wraps it.
  auto field = de_string_yaml(reader, node);
  if (!field.ok()) return fail(std::move(field).error());
  if (v->index == 1) return SerializableSel(SelField{std::move(field).value()});
  return SerializableSel(SelFieldLast{std::move(field).value()});
}

Result<SerializableQualSource, YamlReadError> de_qual_source_yaml(YamlReader& reader, const YamlNode& node) {
  auto v = reader.direct_variant(node, kQualSourceNames);
  if (!v.ok()) return fail(std::move(v).error());
  // Variant 1 is the one that takes a value, so it is handled first; variants 0 and 2 then share
  // the null check below.
  if (v->index == 1) {
    if (!v->tagged) return fail(plain_form_error(reader, node, false));
    auto field = de_string_yaml(reader, node);
    if (!field.ok()) return fail(std::move(field).error());
    return SerializableQualSource(QualNodeField{std::move(field).value()});
  }
  if (v->tagged)
    if (auto s = de_tagged_unit(reader, node); !s.ok()) return fail(std::move(s).error());
  if (v->index == 0) return SerializableQualSource(QualNone{});
  return SerializableQualSource(QualTargetPath{});
}

Result<SerializableTextAction, YamlReadError> de_text_action_yaml(YamlReader& reader, const YamlNode& node) {
  auto v = reader.direct_variant(node, kTextActionNames);
  if (!v.ok()) return fail(std::move(v).error());
  if (v->tagged)
    if (auto s = de_tagged_unit(reader, node); !s.ok()) return fail(std::move(s).error());
  // The index is cast directly, so kTextActionNames must keep the order of the enumerators'
  // values.
  return static_cast<SerializableTextAction>(v->index);
}

// Each case first settles whether a value is allowed or required, then hands the same node to the
// reader for that value. The case numbers are positions in kHandlerAtNames.
Result<SerializableHandlerAt, YamlReadError> de_handler_at_yaml(YamlReader& reader, const YamlNode& node) {
  auto v = reader.direct_variant(node, kHandlerAtNames);
  if (!v.ok()) return fail(std::move(v).error());
  switch (v->index) {
    case 0:
      if (v->tagged)
        if (auto s = de_tagged_unit(reader, node); !s.ok()) return fail(std::move(s).error());
      return SerializableHandlerAt(HandlerLastArgument{});
    case 1: {
      if (!v->tagged) return fail(plain_form_error(reader, node, false));
      auto n = de_int_yaml(reader, node);
      if (!n.ok()) return fail(std::move(n).error());
      return SerializableHandlerAt(HandlerUnwrappedArgument{*n});
    }
    case 2: {
      // Passing true makes the message expect a struct variant, because this variant's value is a
      // record rather than a single value.
      if (!v->tagged) return fail(plain_form_error(reader, node, true));
      auto d = de_decorated_definition_yaml(reader, node);
      if (!d.ok()) return fail(std::move(d).error());
      return SerializableHandlerAt(std::move(d).value());
    }
    default: {
      if (!v->tagged) return fail(plain_form_error(reader, node, false));
      auto kinds = de_string_list_yaml(reader, node);
      if (!kinds.ok()) return fail(std::move(kinds).error());
      return SerializableHandlerAt(HandlerNextSibling{std::move(kinds).value()});
    }
  }
}

// Returns the position of the key in kRequestEntryFields. Unlike the decorated definition, which
// skips unknown keys, an unknown name is an error here.
Result<std::size_t, YamlReadError> de_request_spec_field_yaml(YamlReader& reader, const YamlNode& key) {
  // The UTF-8 test runs before the name is compared or quoted, so bytes that are not text give a
  // type error and never reach the unknown-field message.
  if (!is_scalar(reader, key) || !is_valid_utf8(reader.event(key).value))
    return fail(reader.at(key, yaml_invalid_type(reader.direct_phrase(key), "field identifier")));
  const std::string& name = reader.event(key).value;
  for (std::size_t i = 0; i < kRequestEntryFields.size(); ++i)
    if (kRequestEntryFields[i] == name) return i;
  return fail(reader.at(key, yaml_unknown_field(name, kRequestEntryFields)));
}

}  // namespace tembic
