// The link inputs of one product reference row: its `RefRow` (texts interned,
// kind and mode codes brought into range) and the `ArgRow`s of its call
// arguments. Product application in a full build and the scoped link of an
// edit session both make their rows here, so a reference reads the same on
// both paths.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ingest/pipeline/pending_rows.h"
#include "ingest/products/product_reader.h"
#include "resolve/call_arguments.h"
#include "resolve/call_arity.h"
#include "resolve/interner.h"
#include "resolve/reference_item.h"

namespace tembic {

// A row's kind as the link reads it: 0 to 4 as they are, anything above reads
// as a call (0).
constexpr uint8_t reference_kind_code(uint8_t kind) { return kind <= kRefReference ? kind : uint8_t{kRefCall}; }
// A row's resolution mode (its sub-kind byte): 0 to 3 as they are, else 0.
constexpr uint8_t reference_mode_code(uint8_t sub_kind) { return sub_kind <= 3 ? sub_kind : uint8_t{0}; }
// Whether a row of this stored kind passes call arguments: kind 0 and every
// kind above 4 (those read as calls).
constexpr bool reference_passes_arguments(uint8_t kind) { return kind == kRefCall || kind > kRefReference; }
// Call-argument entries of these kinds are kept; others are skipped.
constexpr bool argument_entry_accepted(uint8_t entry_kind) { return entry_kind <= 2; }

// The fields of a reference row that the link reads, borrowed from an owned
// or a decoded product row.
struct ReferenceRowFields {
  std::string_view name;
  std::optional<std::string_view> alias;          // kept in the first text id
  std::optional<std::string_view> qualifier;      // kept in the second text id
  bool has_receiver_name = false;                 // only its presence is read
  std::optional<std::string_view> receiver_type;  // kept in the fourth text id
  uint32_t start = 0;
  uint32_t end = 0;
  uint8_t category = 0;
  uint8_t qualifier_kind = 0;
  uint8_t receiver_type_role = 255;
  uint16_t arguments = kArgumentsUnknown;  // set with `call_argument_count`
};

ReferenceRowFields reference_row_fields(const ProductRow& row);
ReferenceRowFields reference_row_fields(const ProductRowView& row);

// Whether the argument counts of calls in files of this path's language are
// compared with parameter lists: extraction records their arguments (so a
// call without recorded arguments passes none) and their signatures' first
// parameter list is the one a call fills (not Go or Rust).
bool path_records_call_arguments(std::string_view path);
// The number of arguments of a row as the resolver compares it with
// parameter lists: `stored` for a row that passes arguments in a file whose
// language records them, else kArgumentsUnknown.
uint16_t call_argument_count(const ReferenceRowFields& row, size_t stored, bool recorded);

// The row's `RefRow`, owned by node `owner` of the file whose path interned
// to `path_id`: the name, the qualifier, the alias and the receiver type
// interned in that order (0 when absent), the tag 0xFF without a receiver
// type. Errors are the interner's.
Result<RefRow> reference_row_of(ShardedInterner& interner, const ReferenceRowFields& row, uint64_t owner,
                                InternId path_id);

// The `ArgRow` of one argument of a row that passes arguments; none for an
// argument of a kind above 2.
std::optional<ArgRow> argument_row_of(const ReferenceRowFields& row, const CallArgument& argument, uint64_t owner);

// Appends one `ArgRow` per accepted argument of a row that passes arguments
// (nothing for other rows), in argument order.
void append_argument_rows(const ReferenceRowFields& row, std::span<const CallArgument> arguments, uint64_t owner,
                          std::vector<ArgRow>& out);

// An argument row as the link's binder reads it, as the argument spill gives
// it back: an empty text reads as absent, the flag as the receiver mark.
ArgumentRecord argument_record_of(const ArgRow& row);

}  // namespace tembic
