// The record form of a transformation from a buffered value: a one-entry map
// from the kind (`substring`, `replace`, `convert`, `rewrite`, or its index)
// to the record body, a map of its fields or a sequence of exactly three.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "binding/py_de_rule.h"
#include "config/yaml/content_reader.h"

namespace tembic::py {

namespace {

using K = BufferedValue::Kind;
using ReadStatus = Status<YamlReadError>;

// Takes off a single Some layer; a Some nested inside another stays and is judged by its own kind.
// Null is not handled here, so callers test is_null() first.
const BufferedValue& unwrap(const BufferedValue& v) { return v.kind() == K::Some ? v.inner() : v; }

// UInt and Int are separate kinds, so each gets its own range check before the narrowing cast; the
// unsigned one needs only an upper bound. An unsigned 2147483648 is an invalid value, a signed
// -2147483648 still fits, and a kind that is neither integer is an invalid type.
Result<int32_t, YamlReadError> de_i32(const BufferedValue& v) {
  if (v.kind() == K::UInt) {
    if (v.as_uint() <= static_cast<uint64_t>(INT32_MAX)) return static_cast<int32_t>(v.as_uint());
    return fail(yaml_invalid_value(content_unexpected(v), "i32"));
  }
  if (v.kind() == K::Int) {
    if (v.as_int() >= INT32_MIN && v.as_int() <= INT32_MAX) return static_cast<int32_t>(v.as_int());
    return fail(yaml_invalid_value(content_unexpected(v), "i32"));
  }
  return fail(yaml_invalid_type_ref(v, "i32"));
}

ReadStatus set_text(std::string& out, const BufferedValue& v) {
  auto text = de_string_content_ref(v);
  if (!text.ok()) return fail(std::move(text).error());
  out = std::move(text).value();
  return Unit{};
}

ReadStatus set_opt_text(std::optional<std::string>& out, const BufferedValue& v) {
  auto text = de_opt_string_content_ref(v);
  if (!text.ok()) return fail(std::move(text).error());
  out = std::move(text).value();
  return Unit{};
}

// Null returns early and leaves `out` untouched, so the field stays absent only because the record
// builders start from a fresh, default-constructed record.
ReadStatus set_opt_i32(std::optional<int32_t>& out, const BufferedValue& v) {
  if (v.is_null()) return Unit{};
  auto n = de_i32(unwrap(v));
  if (!n.ok()) return fail(std::move(n).error());
  out = *n;
  return Unit{};
}

// A sequence whose every element is read by `read`.
template <class T, class F>
Result<std::vector<T>, YamlReadError> de_list(const BufferedValue& v, F&& read) {
  // Some is not unwrapped here: a caller whose field is optional must handle null and call unwrap
  // first, as de_convert does.
  if (v.kind() != K::Seq) return fail(yaml_invalid_type_ref(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.items().size());
  for (const BufferedValue& item : v.items()) {
    auto r = read(item);
    if (!r.ok()) return fail(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  return out;
}

// Reads a record body with three fields: `set(i, value)` stores field i;
// `required` names the fields that must be given, in field order.
template <class F>
ReadStatus de_record_body(const BufferedValue& v, std::span<const std::string_view> names,
                          std::string_view record, std::span<const bool> required, F&& set) {
  // In the sequence form the position is the field index and `required` is not consulted: an
  // optional field must still hold its place, for example with null. With two items, `set` runs
  // for 0 and 1, then i = 2 fails with length 2. The messages are worded for three elements, so
  // `names` must hold three.
  if (v.kind() == K::Seq) {
    const auto& items = v.items();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i >= items.size())
        return fail(yaml_invalid_length(items.size(), "struct " + std::string(record) + " with 3 elements"));
      if (auto s = set(i, items[i]); !s.ok()) return s;
    }
    // Surplus items are looked at only after the fields have been read, so a four-item sequence
    // with a bad second item reports that item, not the length.
    if (items.size() > names.size()) return fail(yaml_invalid_length(items.size(), elements_in_sequence(3)));
    return Unit{};
  }
  if (v.kind() != K::Map) return fail(yaml_invalid_type_ref(v, "struct " + std::string(record)));
  FieldsSeen seen(names);
  for (const auto& [key, value] : v.entries()) {
    // With refusal off, an unknown name gives an empty index and the entry is skipped; a key that
    // cannot be read as a field at all is still an error.
    auto index = identify_field(key, names, /*refuse_unknown=*/false);
    if (!index.ok()) return fail(std::move(index).error());
    if (!*index) continue;
    // Marking comes before storing, so a repeated key fails before its second value is read and
    // cannot overwrite the first.
    if (auto s = seen.mark(**index); !s.ok()) return s;
    if (auto s = set(**index, value); !s.ok()) return s;
  }
  // Only presence is checked, and the first gap in field order is the one reported. A required
  // field given as null counts as seen; accepting or refusing that null is left to `set`.
  // `required` must be as long as `names`, since both are indexed by i.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (required[i] && !seen.has(i)) return fail(yaml_missing_field(names[i]));
  return Unit{};
}

// The index tests rely on the order of kSubstringFields: 0 is source, 1 startChar, 2 endChar. The
// body ["$A", 1, null] therefore gives source "$A", startChar 1 and no endChar.
Result<TransformRecord, YamlReadError> de_substring(const BufferedValue& v) {
  static constexpr bool kRequired[] = {true, false, false};
  Substring out;
  auto set = [&](std::size_t i, const BufferedValue& f) {
    if (i == 0) return set_text(out.source, f);
    return set_opt_i32(i == 1 ? out.startChar : out.endChar, f);
  };
  auto s = de_record_body(v, kSubstringFields, "Substring", kRequired, set);
  if (!s.ok()) return fail(std::move(s).error());
  return TransformRecord(std::move(out));
}

Result<TransformRecord, YamlReadError> de_replace(const BufferedValue& v) {
  static constexpr bool kRequired[] = {true, true, true};
  std::string source, by;
  std::optional<TransformRegex> regex;
  // Indexes 0 and 2 are plain texts and fall out early; what remains is index 1, the regex. It is
  // compiled during the read, so a pattern that does not compile fails the whole transformation
  // here instead of at first use.
  auto set = [&](std::size_t i, const BufferedValue& f) -> ReadStatus {
    if (i == 0) return set_text(source, f);
    if (i == 2) return set_text(by, f);
    auto text = de_string_content_ref(f);
    if (!text.ok()) return fail(std::move(text).error());
    auto compiled = TransformRegex::compile(std::move(text).value());
    if (!compiled.ok()) return fail(yaml_error_msg(std::move(compiled).error()));
    regex = std::move(compiled).value();
    return Unit{};
  };
  auto s = de_record_body(v, kReplaceFields, "Replace", kRequired, set);
  if (!s.ok()) return fail(std::move(s).error());
  // Dereferencing `regex` relies on de_record_body: the map form requires all three fields and the
  // sequence form sets every index, so success means the regex was stored. Making that field
  // optional would break this line.
  return TransformRecord(Replace{std::move(source), std::move(*regex), std::move(by)});
}

Result<TransformRecord, YamlReadError> de_convert(const BufferedValue& v) {
  static constexpr bool kRequired[] = {true, true, false};
  Convert out;
  auto set = [&](std::size_t i, const BufferedValue& f) -> ReadStatus {
    if (i == 0) return set_text(out.source, f);
    if (i == 1) {
      auto c = de_unit_variant_ref(f, kStringCaseNames);
      if (!c.ok()) return fail(std::move(c).error());
      // The position of the name in kStringCaseNames is cast straight to the enum, so the table
      // and the enumerators must keep the same order. kSeparatorNames and Separator are tied in
      // the same way below.
      out.toCase = static_cast<StringCase>(*c);
      return Unit{};
    }
    // Null leaves separatedBy as constructed, while an empty sequence stores an empty list.
    if (f.is_null()) return Unit{};
    auto list = de_list<Separator>(unwrap(f), [](const BufferedValue& item) -> Result<Separator, YamlReadError> {
      auto s = de_unit_variant_ref(item, kSeparatorNames);
      if (!s.ok()) return fail(std::move(s).error());
      return static_cast<Separator>(*s);
    });
    if (!list.ok()) return fail(std::move(list).error());
    out.separatedBy = std::move(list).value();
    return Unit{};
  };
  auto s = de_record_body(v, kConvertFields, "Convert", kRequired, set);
  if (!s.ok()) return fail(std::move(s).error());
  return TransformRecord(std::move(out));
}

Result<TransformRecord, YamlReadError> de_rewrite(const BufferedValue& v) {
  static constexpr bool kRequired[] = {true, true, false};
  Rewrite out;
  auto set = [&](std::size_t i, const BufferedValue& f) -> ReadStatus {
    if (i == 0) return set_text(out.source, f);
    if (i == 2) return set_opt_text(out.joinBy, f);
    // The rewriters list is required, so it goes to de_list without a null test or unwrap: null is
    // refused as a wrong type, and an empty sequence is accepted.
    auto list = de_list<std::string>(f, de_string_content_ref);
    if (!list.ok()) return fail(std::move(list).error());
    out.rewriters = std::move(list).value();
    return Unit{};
  };
  auto s = de_record_body(v, kRewriteFields, "Rewrite", kRequired, set);
  if (!s.ok()) return fail(std::move(s).error());
  return TransformRecord(std::move(out));
}

}  // namespace

PyDe<TransformRecord> py_de_trans_record_content_ref(const BufferedValue& v) {
  auto access = de_variant_access_ref(v, kTransformKindNames);
  if (!access.ok()) return fail(from_read_error(std::move(access).error()));
  // A bare kind name carries no record.
  static const BufferedValue kUnit = BufferedValue::unit();
  const BufferedValue& body = access->value != nullptr ? *access->value : kUnit;
  switch (access->index) {
    case 0: return from_read(de_substring(body));
    case 1: return from_read(de_replace(body));
    case 2: return from_read(de_convert(body));
    // Index 3, rewrite, lands in the default branch. A kind added to kTransformKindNames needs its
    // own case, or its body would be read as a Rewrite.
    default: return from_read(de_rewrite(body));
  }
}

}  // namespace tembic::py
