// Positional rules and source ranges from buffered values.
#include "config/yaml/positional_reader.h"

#include <utility>

#include "config/yaml/content_reader.h"
#include "config/yaml/rule_reader.h"

namespace tembic {

using K = BufferedValue::Kind;

// The simple form goes first, so numbers and texts never reach the map reader. Both attempts lose
// their own message: a map without `position` ends as the untagged mismatch, not as a missing
// field.
Result<SerializableNthChild, YamlReadError> de_nth_child_content_ref(const BufferedValue& v) {
  if (auto simple = de_nth_child_simple_content_ref(v); simple.ok())
    return SerializableNthChild(std::move(simple).value());
  if (auto complex = de_nth_child_complex_content_ref(v); complex.ok())
    return SerializableNthChild(std::move(complex).value());
  return fail(yaml_untagged_mismatch("SerializableNthChild"));
}

Result<NthChildSimple, YamlReadError> de_nth_child_simple_content_ref(const BufferedValue& v) {
  NthChildSimple out;
  // Alternative 0 holds the integer and alternative 1 the text. The number 3 is stored as an
  // integer, while the text "3" is refused by the unsigned reader and stays a text. A negative
  // number such as -1 fits neither and ends in the mismatch.
  if (auto n = de_unsigned_content_ref(v); n.ok()) {
    out.emplace<0>(*n);
    return out;
  }
  if (auto text = de_string_content_ref(v); text.ok()) {
    out.emplace<1>(std::move(text).value());
    return out;
  }
  return fail(yaml_untagged_mismatch("NthChildSimple"));
}

Result<NthChildComplex, YamlReadError> de_nth_child_complex_content_ref(const BufferedValue& v) {
  if (v.kind() != K::Map) return fail(yaml_invalid_type_ref(v, "struct variant SerializableNthChild::Complex"));
  NthChildComplex out;
  auto seen = each_record_field_ref(
      v, kNthChildComplexFields, /*refuse_unknown=*/false,
      [&](std::size_t i, const BufferedValue& value) -> Status<YamlReadError> {
        switch (i) {
          case 0: return store(out.position, de_nth_child_simple_content_ref(value));
          case 1: {
            // A null leaves `ofRule` unset, but the walk has already marked the field as met, so a
            // second `ofRule` is still a duplicate.
            if (value.is_null()) return Unit{};
            auto rule = de_rule_content_ref(unwrap_some(value));
            if (!rule.ok()) return fail(std::move(rule).error());
            out.ofRule = Box<SerializableRule>(std::move(rule).value());
            return Unit{};
          }
          // Unlike `ofRule`, a null `reverse` is an error, since the boolean reader takes nothing
          // but booleans.
          default: return store(out.reverse, de_bool_content_ref(value));
        }
      });
  if (!seen.ok()) return fail(std::move(seen).error());
  if (!seen->has(0)) return fail(yaml_missing_field("position"));
  return out;
}

namespace {

// Reads `column`: null is absent, a value marked present is unwrapped.
Result<std::optional<uint64_t>, YamlReadError> de_opt_unsigned(const BufferedValue& v) {
  // Null is tested before unwrapping, so an absent column never reaches the integer reader, which
  // would refuse it.
  if (v.is_null()) return std::optional<uint64_t>();
  auto n = de_unsigned_content_ref(unwrap_some(v));
  if (!n.ok()) return fail(std::move(n).error());
  return std::optional<uint64_t>(*n);
}

}  // namespace

Result<SerializablePosition, YamlReadError> de_position_content_ref(const BufferedValue& v) {
  SerializablePosition out;
  if (v.kind() == K::Seq) {
    const auto& items = v.items();
    constexpr std::string_view kPositional = "struct SerializablePosition with 2 elements";
    // Length checks alternate with reads, so the error reported is the first one met from left to
    // right. A lone item of the wrong type gives its type error, not the length error for 1.
    if (items.empty()) return fail(yaml_invalid_length(0, kPositional));
    auto line = de_unsigned_content_ref(items[0]);
    if (!line.ok()) return fail(std::move(line).error());
    out.line = *line;
    if (items.size() == 1) return fail(yaml_invalid_length(1, kPositional));
    auto column = de_opt_unsigned(items[1]);
    if (!column.ok()) return fail(std::move(column).error());
    out.column = *column;
    // Surplus items are counted only after both fields have been read: [1, 2, 3] fails here with
    // length 3, but a bad second item would be reported first.
    if (items.size() > 2) return fail(yaml_invalid_length(items.size(), elements_in_sequence(2)));
    return out;
  }
  if (v.kind() != K::Map) return fail(yaml_invalid_type_ref(v, "struct SerializablePosition"));
  auto seen = each_record_field_ref(
      v, kSerializablePositionFields, /*refuse_unknown=*/false,
      [&](std::size_t i, const BufferedValue& value) -> Status<YamlReadError> {
        if (i == 0) return store(out.line, de_unsigned_content_ref(value));
        return store(out.column, de_opt_unsigned(value));
      });
  if (!seen.ok()) return fail(std::move(seen).error());
  if (!seen->has(0)) return fail(yaml_missing_field("line"));
  return out;
}

Result<SerializableRange, YamlReadError> de_range_content_ref(const BufferedValue& v) {
  SerializableRange out;
  if (v.kind() == K::Seq) {
    const auto& items = v.items();
    constexpr std::string_view kPositional = "struct SerializableRange with 2 elements";
    if (items.empty()) return fail(yaml_invalid_length(0, kPositional));
    auto start = de_position_content_ref(items[0]);
    if (!start.ok()) return fail(std::move(start).error());
    out.start = *start;
    if (items.size() == 1) return fail(yaml_invalid_length(1, kPositional));
    auto end = de_position_content_ref(items[1]);
    if (!end.ok()) return fail(std::move(end).error());
    out.end = *end;
    if (items.size() > 2) return fail(yaml_invalid_length(items.size(), elements_in_sequence(2)));
    return out;
  }
  if (v.kind() != K::Map) return fail(yaml_invalid_type_ref(v, "struct SerializableRange"));
  auto seen = each_record_field_ref(
      v, kSerializableRangeFields, /*refuse_unknown=*/false,
      [&](std::size_t i, const BufferedValue& value) -> Status<YamlReadError> {
        // Both fields have the same type, so one read serves them and the index only picks the
        // target: 0 is `start`, the other is `end`.
        auto p = de_position_content_ref(value);
        if (!p.ok()) return fail(std::move(p).error());
        (i == 0 ? out.start : out.end) = *p;
        return Unit{};
      });
  if (!seen.ok()) return fail(std::move(seen).error());
  // When both ends are absent, `start` is the one reported.
  if (!seen->has(0)) return fail(yaml_missing_field("start"));
  if (!seen->has(1)) return fail(yaml_missing_field("end"));
  return out;
}

}  // namespace tembic
