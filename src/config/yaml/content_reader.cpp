// Plain-value, key and enumeration readers over buffered values.
#include "config/yaml/content_reader.h"

#include <string>

#include "base/utf8.h"

namespace tembic {

using K = BufferedValue::Kind;

// Nothing is converted to text: a number, boolean or null is a type error. Bytes are accepted when
// they are valid UTF-8; otherwise the kind is acceptable but the content is not, hence an invalid
// value rather than an invalid type.
Result<std::string, YamlReadError> de_string_content_ref(const BufferedValue& v) {
  if (v.kind() == K::String) return v.as_text();
  if (v.kind() == K::Bytes) {
    if (is_valid_utf8(v.as_text())) return v.as_text();
    return fail(yaml_invalid_value("byte array", "a string"));
  }
  return fail(yaml_invalid_type_ref(v, "a string"));
}

Result<std::optional<std::string>, YamlReadError> de_opt_string_content_ref(const BufferedValue& v) {
  // Null is tested before unwrapping, so unit and none both read as an absent text and never reach
  // the string reader, which would refuse them.
  if (v.is_null()) return std::optional<std::string>();
  const BufferedValue& inner = unwrap_some(v);
  auto s = de_string_content_ref(inner);
  if (!s.ok()) return fail(std::move(s).error());
  return std::optional<std::string>(std::move(s).value());
}

// Accepts integers of any width and either signedness as long as they are not negative: a signed 5
// gives 5, while -1 is an invalid value. Floats are a type error, even whole ones such as 2.0.
Result<uint64_t, YamlReadError> de_unsigned_content_ref(const BufferedValue& v) {
  if (v.kind() == K::UInt) return v.as_uint();
  if (v.kind() == K::Int) {
    if (v.as_int() >= 0) return static_cast<uint64_t>(v.as_int());
    return fail(yaml_invalid_value(content_unexpected(v), kUsizeName));
  }
  return fail(yaml_invalid_type_ref(v, kUsizeName));
}

Result<bool, YamlReadError> de_bool_content_ref(const BufferedValue& v) {
  if (v.kind() == K::Bool) return v.as_bool();
  return fail(yaml_invalid_type_ref(v, "a boolean"));
}

// The view points into `key` and is valid only while that value lives unchanged. Bytes that are
// not UTF-8 give nullopt, like any key that is not text.
std::optional<std::string_view> key_text(const BufferedValue& key) {
  if (key.kind() == K::String) return std::string_view(key.as_text());
  if (key.kind() == K::Bytes && is_valid_utf8(key.as_text())) return std::string_view(key.as_text());
  return std::nullopt;
}

// Only unsigned integers of 8 or 64 bits may stand for a position; other widths and signed
// integers are refused as identifiers by the callers below.
bool is_index_key(const BufferedValue& key) {
  return key.kind() == K::UInt && (key.int_bits() == 8 || key.int_bits() == 64);
}

// The result is a position in `names`, so callers depend on the order of that list. An unknown
// name or index gives an empty optional, or an error with `refuse_unknown`; a key of an unsuitable
// kind fails either way. With two names, index 1 is found and index 2 is unknown.
Result<std::optional<std::size_t>, YamlReadError> identify_field(const BufferedValue& key,
                                                                 std::span<const std::string_view> names,
                                                                 bool refuse_unknown) {
  if (key.kind() == K::String || key.kind() == K::Bytes) {
    const std::string& raw = key.as_text();
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == raw) return std::optional<std::size_t>(i);
    if (!refuse_unknown) return std::optional<std::size_t>();
    // Bytes are compared raw above and decoded only here, for the message.
    return fail(yaml_unknown_field(key.kind() == K::Bytes ? decode_utf8_lossy(raw) : raw, names));
  }
  if (is_index_key(key)) {
    if (key.as_uint() < names.size()) return std::optional<std::size_t>(key.as_uint());
    if (!refuse_unknown) return std::optional<std::size_t>();
    return fail(yaml_invalid_value(content_unexpected(key),
                                   "field index 0 <= i < " + std::to_string(names.size())));
  }
  return fail(yaml_invalid_type_ref(key, "field identifier"));
}

// Call it once for each field found; the second call with the same `i` reports the duplicate. `i`
// must be a position in the names list, as identify_field returns it, and is not range-checked
// here.
Status<YamlReadError> FieldsSeen::mark(std::size_t i) {
  if (seen_[i]) return fail(yaml_duplicate_field(names_[i]));
  seen_[i] = true;
  return Unit{};
}

// Matches keys as identify_field does, but has no lenient mode: a variant must be known, since
// nothing can be read without it.
Result<std::size_t, YamlReadError> identify_variant(const BufferedValue& key,
                                                    std::span<const std::string_view> names) {
  if (key.kind() == K::String || key.kind() == K::Bytes) {
    const std::string& raw = key.as_text();
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == raw) return i;
    return fail(yaml_unknown_variant(key.kind() == K::Bytes ? decode_utf8_lossy(raw) : raw, names));
  }
  if (is_index_key(key)) {
    if (key.as_uint() < names.size()) return static_cast<std::size_t>(key.as_uint());
    return fail(yaml_invalid_value(content_unexpected(key),
                                   "variant index 0 <= i < " + std::to_string(names.size())));
  }
  return fail(yaml_invalid_type_ref(key, "variant identifier"));
}

Result<VariantAccess, YamlReadError> de_variant_access_ref(const BufferedValue& v,
                                                           std::span<const std::string_view> names) {
  if (v.kind() == K::String || v.kind() == K::Bytes) {
    auto i = identify_variant(v, names);
    if (!i.ok()) return fail(std::move(i).error());
    // A bare name carries no content, which the null pointer records.
    return VariantAccess{*i, nullptr};
  }
  if (v.kind() == K::Map) {
    // The single key names the variant, so an empty map or one with two entries is refused before
    // any key is looked at. Repeated keys count as separate entries.
    if (v.entries().size() != 1) return fail(yaml_invalid_value("map", "map with a single key"));
    const auto& [key, value] = v.entries().front();
    auto i = identify_variant(key, names);
    if (!i.ok()) return fail(std::move(i).error());
    // Points into `v`, so the access must not outlive the buffered value.
    return VariantAccess{*i, &value};
  }
  return fail(yaml_invalid_type_ref(v, "string or map"));
}

Result<std::size_t, YamlReadError> de_unit_variant_ref(const BufferedValue& v,
                                                       std::span<const std::string_view> names) {
  auto access = de_variant_access_ref(v, names);
  if (!access.ok()) return fail(std::move(access).error());
  // A variant without content may be written as its name alone or as a map from the name to null;
  // {dash: null} is accepted like dash, while {dash: 1} is a type error on the 1.
  if (access->value && !access->value->is_null()) return fail(yaml_invalid_type_ref(*access->value, "unit"));
  return access->index;
}

}  // namespace tembic
