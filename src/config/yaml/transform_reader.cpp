// The `transform` section from buffered values.
#include "config/yaml/transform_reader.h"

#include <array>
#include <optional>
#include <span>
#include <utility>

#include "base/utf8.h"
#include "config/yaml/content_reader.h"

namespace tembic {

using K = BufferedValue::Kind;

namespace {

using ReadStatus = Status<YamlReadError>;

constexpr std::string_view kTransformationEnum = "Transformation";
constexpr std::string_view kI32Name = "i32";

// Matching compares raw bytes. Decoding happens just for the error text, because a key given as
// bytes may not be valid UTF-8 and the message must be.
Result<std::size_t, YamlReadError> name_index(std::span<const std::string_view> names, std::string_view raw,
                                              bool bytes) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == raw) return i;
  return fail(yaml_unknown_variant(bytes ? decode_utf8_lossy(raw) : std::string(raw), names));
}

// An unmatched key gives `names.size()`, one past the last index, in place of an error, since
// unknown record keys are skipped and not refused.
std::size_t field_index(std::span<const std::string_view> names, std::string_view key) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == key) return i;
  return names.size();
}

// One of the four records: its key names, expected phrase, which keys are
// required, and how a key's value is stored.
struct RecordShape {
  std::span<const std::string_view> names;
  std::string_view expected;             // "struct Substring"
  // Consulted in the map form alone; the sequence form needs all three values. It has three slots,
  // so `names` must not grow past three without it.
  std::array<bool, 3> required;
};

// Reads a record body in map or sequence form; `set(i, value)` stores key i
// (an optional key's null is the setter's to handle).
template <class F>
ReadStatus de_record_body(const BufferedValue& v, const RecordShape& shape, F&& set) {
  // The caller's `set` works by index, which lets one setter serve both forms: index i is the i-th
  // value of a sequence or the key `names[i]` of a map.
  const std::size_t n = shape.names.size();
  if (v.kind() == K::Seq) {
    const auto& items = v.items();
    for (std::size_t i = 0; i < n; ++i) {
      // The length is tested one index at a time, so present values are read first. With two good
      // values, indexes 0 and 1 are stored and index 2 fails with length 2. Even an optional key
      // has to be written in this form, as null when it is not wanted.
      if (i >= items.size())
        return fail(yaml_invalid_length(items.size(), std::string(shape.expected) + " with 3 elements"));
      if (auto s = set(i, items[i]); !s.ok()) return s;
    }
    // Reached after all n values were stored, so an error in one of them takes precedence over the
    // surplus.
    if (items.size() > n) return fail(yaml_invalid_length(items.size(), elements_in_sequence(n)));
    return Unit{};
  }
  if (v.kind() != K::Map) return fail(yaml_invalid_type_ref(v, shape.expected));
  auto seen = each_record_field_ref(v, shape.names, /*refuse_unknown=*/false, set);
  if (!seen.ok()) return fail(std::move(seen).error());
  // Absent optional keys pass and keep the defaults of the caller's record. The first missing
  // required key in declared order is the one reported.
  for (std::size_t i = 0; i < n; ++i)
    if (shape.required[i] && !seen->has(i)) return fail(yaml_missing_field(shape.names[i]));
  return Unit{};
}

// Reads `source` and the two optional bounds. In sequence form, a text followed by 1 and null sets
// `source` and `startChar` 1 and leaves `endChar` none.
Result<TransformRecord, YamlReadError> de_substring(const BufferedValue& v) {
  static constexpr RecordShape kShape{kSubstringFields, "struct Substring", {true, false, false}};
  Substring out;
  auto s = de_record_body(v, kShape, [&](std::size_t i, const BufferedValue& f) -> ReadStatus {
    if (i == 0) return store(out.source, de_string_content_ref(f));
    return store_optional(i == 1 ? out.startChar : out.endChar, f, de_i32_content_ref);
  });
  if (!s.ok()) return fail(std::move(s).error());
  return TransformRecord(std::move(out));
}

Result<TransformRecord, YamlReadError> de_replace(const BufferedValue& v) {
  static constexpr RecordShape kShape{kReplaceFields, "struct Replace", {true, true, true}};
  // The parts are collected in locals and the Replace is built at the end, because its regex
  // exists only once the expression has compiled.
  std::string source, by;
  std::optional<TransformRegex> regex;
  auto s = de_record_body(v, kShape, [&](std::size_t i, const BufferedValue& f) -> ReadStatus {
    if (i == 0) return store(source, de_string_content_ref(f));
    if (i == 2) return store(by, de_string_content_ref(f));
    auto r = de_regex_content_ref(f);
    if (!r.ok()) return fail(std::move(r).error());
    regex.emplace(std::move(r).value());
    return Unit{};
  });
  if (!s.ok()) return fail(std::move(s).error());
  // The dereference relies on all three keys being required in kShape: a successful read in either
  // form has run the setter for index 1, which filled `regex`. Making that key optional would
  // break this line.
  return TransformRecord(Replace{std::move(source), std::move(*regex), std::move(by)});
}

Result<TransformRecord, YamlReadError> de_convert(const BufferedValue& v) {
  static constexpr RecordShape kShape{kConvertFields, "struct Convert", {true, true, false}};
  Convert out;
  auto s = de_record_body(v, kShape, [&](std::size_t i, const BufferedValue& f) -> ReadStatus {
    if (i == 0) return store(out.source, de_string_content_ref(f));
    if (i == 1) return store(out.toCase, de_string_case_content_ref(f));
    // Index 2, the optional `separatedBy`: store_optional deals with null, so the separator reader
    // is given actual values.
    return store_optional(out.separatedBy, f, de_separators_content_ref);
  });
  if (!s.ok()) return fail(std::move(s).error());
  return TransformRecord(std::move(out));
}

Result<TransformRecord, YamlReadError> de_rewrite(const BufferedValue& v) {
  static constexpr RecordShape kShape{kRewriteFields, "struct Rewrite", {true, true, false}};
  Rewrite out;
  auto s = de_record_body(v, kShape, [&](std::size_t i, const BufferedValue& f) -> ReadStatus {
    if (i == 0) return store(out.source, de_string_content_ref(f));
    if (i == 1) return store(out.rewriters, de_string_seq_content_ref(f));
    // Plain store is enough for `joinBy`, because the optional text reader itself turns null into
    // none.
    return store(out.joinBy, de_opt_string_content_ref(f));
  });
  if (!s.ok()) return fail(std::move(s).error());
  return TransformRecord(std::move(out));
}

}  // namespace

// Integers arrive as two kinds, unsigned and signed, and each is range-checked before narrowing.
// An integer outside the range is an invalid value, while any other kind, a text for instance, is
// an invalid type.
Result<int32_t, YamlReadError> de_i32_content_ref(const BufferedValue& v) {
  if (v.kind() == K::UInt) {
    // Compared at 64 bits, before the cast: 2147483647 passes and 2147483648 is refused. Casting
    // first could turn 4294967295 into -1 and let it through.
    if (v.as_uint() <= static_cast<uint64_t>(INT32_MAX)) return static_cast<int32_t>(v.as_uint());
    return fail(yaml_invalid_value(content_unexpected(v), kI32Name));
  }
  if (v.kind() == K::Int) {
    if (v.as_int() >= INT32_MIN && v.as_int() <= INT32_MAX) return static_cast<int32_t>(v.as_int());
    return fail(yaml_invalid_value(content_unexpected(v), kI32Name));
  }
  return fail(yaml_invalid_type_ref(v, kI32Name));
}

// Compiles while reading, so a bad expression fails here and not when the transform is applied.
// Inside a `transform` section the engine's message is then replaced by the untagged one.
Result<TransformRegex, YamlReadError> de_regex_content_ref(const BufferedValue& v) {
  auto text = de_string_content_ref(v);
  if (!text.ok()) return fail(std::move(text).error());
  auto compiled = TransformRegex::compile(std::move(text).value());
  if (!compiled.ok()) return fail(yaml_error_msg(std::move(compiled).error()));
  return std::move(compiled).value();
}

Result<StringCase, YamlReadError> de_string_case_content_ref(const BufferedValue& v) {
  auto i = de_unit_variant_ref(v, kStringCaseNames);
  if (!i.ok()) return fail(std::move(i).error());
  // The cast takes the position in kStringCaseNames as the enumerator's value, so the list and
  // StringCase must keep the same order.
  return static_cast<StringCase>(*i);
}

Result<std::vector<Separator>, YamlReadError> de_separators_content_ref(const BufferedValue& v) {
  return each_seq_item_ref(v, [](const BufferedValue& item) -> Result<Separator, YamlReadError> {
    auto i = de_unit_variant_ref(item, kSeparatorNames);
    if (!i.ok()) return fail(std::move(i).error());
    // The same rule holds here: kSeparatorNames and the Separator enumerators have to stay in
    // step.
    return static_cast<Separator>(*i);
  });
}

Result<std::vector<std::string>, YamlReadError> de_string_seq_content_ref(const BufferedValue& v) {
  return each_seq_item_ref(v, de_string_content_ref);
}

Result<std::size_t, YamlReadError> transform_kind_from_str(std::string_view name) {
  // The last argument says whether the name came as raw bytes. It changes how an unknown name is
  // written in the error and has no effect on matching.
  return name_index(kTransformKindNames, name, false);
}
Result<std::size_t, YamlReadError> string_case_from_str(std::string_view name) {
  return name_index(kStringCaseNames, name, false);
}
Result<std::size_t, YamlReadError> separator_from_str(std::string_view name) {
  return name_index(kSeparatorNames, name, false);
}
Result<std::size_t, YamlReadError> transform_kind_from_bytes(std::string_view bytes) {
  return name_index(kTransformKindNames, bytes, true);
}
Result<std::size_t, YamlReadError> string_case_from_bytes(std::string_view bytes) {
  return name_index(kStringCaseNames, bytes, true);
}
Result<std::size_t, YamlReadError> separator_from_bytes(std::string_view bytes) {
  return name_index(kSeparatorNames, bytes, true);
}

std::size_t substring_field_from_str(std::string_view key) { return field_index(kSubstringFields, key); }
std::size_t convert_field_from_str(std::string_view key) { return field_index(kConvertFields, key); }
std::size_t rewrite_field_from_str(std::string_view key) { return field_index(kRewriteFields, key); }

// Identifies the kind first, so an unknown kind fails without the record being looked at. The case
// numbers follow kTransformKindNames, with index 3, rewrite, as the default.
Result<TransformRecord, YamlReadError> de_transform_record_content_ref(const BufferedValue& kind,
                                                                       const BufferedValue& record) {
  auto k = identify_variant(kind, kTransformKindNames);
  if (!k.ok()) return fail(std::move(k).error());
  switch (*k) {
    case 0: return de_substring(record);
    case 1: return de_replace(record);
    case 2: return de_convert(record);
    default: return de_rewrite(record);
  }
}

Result<Transformation, YamlReadError> de_transformation_content_ref(const BufferedValue& v) {
  // A text is only ever the text form, even when it is a kind name.
  if (auto text = de_string_content_ref(v); text.ok()) return Transformation(std::move(text).value());
  // A map with two entries is refused even when each would read alone, since nothing says which
  // kind is meant; an empty map is refused as well.
  if (v.kind() == K::Map && v.entries().size() == 1) {
    const auto& [kind, record] = v.entries().front();
    // A failure in the record is dropped and falls through to the untagged error, so a missing
    // `source` and an unknown kind look the same to the user.
    if (auto r = de_transform_record_content_ref(kind, record); r.ok())
      return Transformation(std::move(r).value());
  }
  return fail(yaml_untagged_mismatch(kTransformationEnum));
}

Result<NamedMap<Transformation>, YamlReadError> de_transform_map_content_ref(const BufferedValue& v) {
  return de_free_map_ref<Transformation>(v, de_transformation_content_ref);
}

// Takes the value by ownership for callers that hand it over. The result may outlive `v`, as the
// readers copy what they keep.
Result<NamedMap<Transformation>, YamlReadError> de_transform_map_content(BufferedValue v) {
  return de_transform_map_content_ref(v);
}

}  // namespace tembic
