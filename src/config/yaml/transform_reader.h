// Readers of a rule's `transform` section from buffered values: the map from
// name to Transformation, the text and record forms, StringCase and
// Separator values, and the `replace` expression, which is compiled here.
//
// A Transformation is untagged: a text is the text form (stored unchanged,
// parsed only when the rule environment is resolved); otherwise a map with
// exactly one entry from the kind (a name or its index 0 to 3) to the record,
// written as a map of its three keys or a sequence of exactly three values.
// Whatever is wrong inside an entry's value, the section fails with only
// "data did not match any variant of untagged enum Transformation". Names
// are matched exactly and case-sensitively. Readers borrow what they read
// and copy what they keep; the callers deal with an absent or null section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/records/named_map.h"
#include "config/records/transformation.h"
#include "config/yaml/buffered_value.h"
#include "config/yaml/yaml_read_error.h"

namespace tembic {

// The `transform` section: "invalid type: {}, expected a map" unless a map;
// an entry name that is not a text is "invalid type: {}, expected a string";
// a repeated name keeps its later value. Nothing partial on failure.
Result<NamedMap<Transformation>, YamlReadError> de_transform_map_content(BufferedValue v);
Result<NamedMap<Transformation>, YamlReadError> de_transform_map_content_ref(const BufferedValue& v);

// One entry's value, with the untagged message when no form fits.
Result<Transformation, YamlReadError> de_transformation_content_ref(const BufferedValue& v);

// The record form from the one entry of its map: `kind` names the record
// (one of the four kind names, or an index 0 to 3), `record` holds it.
Result<TransformRecord, YamlReadError> de_transform_record_content_ref(const BufferedValue& kind,
                                                                       const BufferedValue& record);

// Value readers of the record keys.
// `startChar`, `endChar`: any integer from -2^31 to 2^31-1 ("i32").
Result<int32_t, YamlReadError> de_i32_content_ref(const BufferedValue& v);
// `replace`: a text compiled with the engine's default options; the engine's
// message when it does not compile.
Result<TransformRegex, YamlReadError> de_regex_content_ref(const BufferedValue& v);
// `toCase`: a name, or a one-entry map from a name (or index 0 to 6) to null.
Result<StringCase, YamlReadError> de_string_case_content_ref(const BufferedValue& v);
// `separatedBy`: a sequence of Separator values, each written like a
// StringCase value; written order and repeats kept.
Result<std::vector<Separator>, YamlReadError> de_separators_content_ref(const BufferedValue& v);
// `rewriters`: a sequence of texts ("invalid type: {}, expected a sequence").
Result<std::vector<std::string>, YamlReadError> de_string_seq_content_ref(const BufferedValue& v);

// Name identifiers: the position of `name` in its list, or "unknown variant
// `{}`, expected one of ...". The byte forms take the key's raw bytes.
Result<std::size_t, YamlReadError> transform_kind_from_str(std::string_view name);
Result<std::size_t, YamlReadError> string_case_from_str(std::string_view name);
Result<std::size_t, YamlReadError> separator_from_str(std::string_view name);
Result<std::size_t, YamlReadError> transform_kind_from_bytes(std::string_view bytes);
Result<std::size_t, YamlReadError> string_case_from_bytes(std::string_view bytes);
Result<std::size_t, YamlReadError> separator_from_bytes(std::string_view bytes);

// Record keys given as bytes: 0 to 2 for the record's keys in declared order
// (`source` first), 3 for any other key (skipped by the caller).
std::size_t substring_field_from_str(std::string_view key);
std::size_t convert_field_from_str(std::string_view key);
std::size_t rewrite_field_from_str(std::string_view key);

}  // namespace tembic
