// The frame of every reader of buffered values: plain values, record keys,
// externally tagged enumerations, free maps and flattened records. Readers
// borrow the value they read and copy what they keep.
//
// Record keys: a text key (or bytes holding UTF-8) is compared with the field
// names exactly; an unsigned integer key held in 8 or 64 bits selects the
// field at that index; any other key kind is "invalid type: {}, expected
// field identifier". Refusing records fail on a name or index they do not
// know, ignoring records skip it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"
#include "config/records/named_map.h"
#include "config/yaml/buffered_value.h"
#include "config/yaml/yaml_read_error.h"

namespace tembic {

// The expected phrase of an unsigned word-sized integer.
inline constexpr std::string_view kUsizeName = "usize";

// A text: String, or Bytes that are valid UTF-8 ("invalid value: byte array,
// expected a string" otherwise); any other kind "invalid type: {}, expected
// a string". Numbers and booleans are never taken as their text.
Result<std::string, YamlReadError> de_string_content_ref(const BufferedValue& v);
// An optional text: none and unit give absent, some is unwrapped.
Result<std::optional<std::string>, YamlReadError> de_opt_string_content_ref(const BufferedValue& v);
// An unsigned word-sized integer: any unsigned integer, or a signed one that
// is not negative; "invalid value" for a negative one, "invalid type"
// otherwise, both expecting "usize".
Result<uint64_t, YamlReadError> de_unsigned_content_ref(const BufferedValue& v);
// A boolean ("invalid type: {}, expected a boolean" otherwise).
Result<bool, YamlReadError> de_bool_content_ref(const BufferedValue& v);

// The value inside a value marked present; any other value itself.
inline const BufferedValue& unwrap_some(const BufferedValue& v) {
  return v.kind() == BufferedValue::Kind::Some ? v.inner() : v;
}

// Record setters: keep what `r` read in `out`, or pass its error on.
template <class T>
Status<YamlReadError> store(T& out, Result<T, YamlReadError> r) {
  if (!r.ok()) return fail(std::move(r).error());
  out = std::move(r).value();
  return Unit{};
}
// An optional field: null leaves `out` absent, a value marked present is
// unwrapped before `read`.
template <class T, class F>
Status<YamlReadError> store_optional(std::optional<T>& out, const BufferedValue& v, F&& read) {
  if (v.is_null()) return Unit{};
  auto r = read(unwrap_some(v));
  if (!r.ok()) return fail(std::move(r).error());
  out = std::move(r).value();
  return Unit{};
}

// The text of a key that names things: String, or Bytes holding UTF-8.
std::optional<std::string_view> key_text(const BufferedValue& key);
// Whether a key is an unsigned integer usable as an index (8 or 64 bits).
bool is_index_key(const BufferedValue& key);

// Identifies a record key among `names`. Returns the field index, or none
// for a key an ignoring record skips.
Result<std::optional<std::size_t>, YamlReadError> identify_field(const BufferedValue& key,
                                                                 std::span<const std::string_view> names,
                                                                 bool refuse_unknown);

// Tracks which fields of a record were met, for "duplicate field".
class FieldsSeen {
 public:
  explicit FieldsSeen(std::span<const std::string_view> names) : names_(names), seen_(names.size(), false) {}
  // Marks field `i`; "duplicate field `{}`" when it was met before.
  Status<YamlReadError> mark(std::size_t i);
  bool has(std::size_t i) const { return seen_[i]; }

 private:
  std::span<const std::string_view> names_;
  std::vector<bool> seen_;
};

// The one walk of a record written as a map (`v` is a map): its entries in
// document order, each key identified among `names` (a key the record does
// not know fails when `refuse_unknown`, else is skipped with its value
// unread), a field met twice "duplicate field `{}`", then `field(index,
// value)`. The first error ends the walk. Returns the fields met, for the
// missing-field checks.
template <class F>
Result<FieldsSeen, YamlReadError> each_record_field_ref(const BufferedValue& v,
                                                        std::span<const std::string_view> names,
                                                        bool refuse_unknown, F&& field) {
  FieldsSeen seen(names);
  for (const auto& [key, value] : v.entries()) {
    auto index = identify_field(key, names, refuse_unknown);
    if (!index.ok()) return fail(std::move(index).error());
    if (!*index) continue;
    if (auto s = seen.mark(**index); !s.ok()) return fail(std::move(s).error());
    if (auto s = field(**index, value); !s.ok()) return fail(std::move(s).error());
  }
  return seen;
}

// The one walk of a sequence (`v` must be a sequence, "invalid type: {},
// expected a sequence" otherwise): each item read by `item` in order, the
// first error ending the walk.
template <class F, class T = std::remove_cvref_t<
                              decltype(std::declval<std::invoke_result_t<F&, const BufferedValue&>>().value())>>
Result<std::vector<T>, YamlReadError> each_seq_item_ref(const BufferedValue& v, F&& item) {
  if (v.kind() != BufferedValue::Kind::Seq) return fail(yaml_invalid_type_ref(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.items().size());
  for (const BufferedValue& x : v.items()) {
    auto r = item(x);
    if (!r.ok()) return fail(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  return out;
}

// Identifies an enumeration variant key: a name (text or bytes) among
// `names` ("unknown variant `{}`, expected ...") or an index key.
Result<std::size_t, YamlReadError> identify_variant(const BufferedValue& key,
                                                    std::span<const std::string_view> names);

// An externally tagged enumeration value: a text naming a variant without a
// value, or a map with exactly one entry from the variant to its value.
struct VariantAccess {
  std::size_t index;
  const BufferedValue* value;  // null for the text form
};
Result<VariantAccess, YamlReadError> de_variant_access_ref(const BufferedValue& v,
                                                           std::span<const std::string_view> names);
// A variant that takes no value: the one-entry form must hold null
// ("invalid type: {}, expected unit" otherwise).
Result<std::size_t, YamlReadError> de_unit_variant_ref(const BufferedValue& v,
                                                       std::span<const std::string_view> names);

// A free map: every entry in document order, keys as text ("invalid type:
// {}, expected a string" otherwise), values read by `read`; a repeated key
// keeps its last value. A value that is not a map is "invalid type: {},
// expected a map".
template <class V, class F>
Result<NamedMap<V>, YamlReadError> de_free_map_ref(const BufferedValue& v, F&& read) {
  if (v.kind() != BufferedValue::Kind::Map) return fail(yaml_invalid_type_ref(v, "a map"));
  NamedMap<V> out;
  for (const auto& [key, value] : v.entries()) {
    auto name = de_string_content_ref(key);
    if (!name.ok()) return fail(std::move(name).error());
    auto item = read(value);
    if (!item.ok()) return fail(std::move(item).error());
    out.insert_or_assign(std::move(name).value(), std::move(item).value());
  }
  return out;
}

// The entries that a record with flattened parts did not claim, in document
// order. Each part takes the entries whose text key names one of its fields;
// entries no part takes are dropped without a message.
class FlatEntries {
 public:
  void keep(const BufferedValue::Entry& entry) { entries_.push_back(Kept{&entry, false}); }

  // Calls `read(field index, value)` for each unused entry named by `names`,
  // in document order, marking it used; a name met twice is "duplicate
  // field". The first error ends the walk.
  template <class F>
  Status<YamlReadError> take(std::span<const std::string_view> names, F&& read) {
    FieldsSeen seen(names);
    for (Kept& k : entries_) {
      if (k.used) continue;
      auto text = key_text(k.entry->first);
      if (!text) continue;
      std::optional<std::size_t> index;
      for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == *text) index = i;
      if (!index) continue;
      k.used = true;
      if (auto s = seen.mark(*index); !s.ok()) return s;
      if (auto s = read(*index, k.entry->second); !s.ok()) return s;
    }
    return Unit{};
  }

 private:
  struct Kept {
    const BufferedValue::Entry* entry;
    bool used;
  };
  std::vector<Kept> entries_;
};

}  // namespace tembic
