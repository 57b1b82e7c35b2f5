/*
 * Turns a product reference row, owned or decoded, into what the link consumes. Both row forms are
 * first reduced to one borrowed ReferenceRowFields, so the steps after that run the same code for
 * either. The caller fills in the argument count, then has the row interned into a RefRow and its
 * call arguments expanded into ArgRows that carry the same owner and span. argument_record_of
 * later turns such an ArgRow into the binder's record.
 */
#include "resolve/reference_rows.h"

#include "ingest/refs/builtin_reference_tables.h"
#include "language/qz_lang.h"

namespace tembic {

namespace {

// The view points into the row's own string, so the ProductRow must outlive the fields built from
// it.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

Result<InternId> intern_optional(ShardedInterner& interner, const std::optional<std::string_view>& text) {
  if (!text) return InternId{0};
  return interner.intern_name(*text);
}

}  // namespace

// `arguments` is not in the initialiser and stays kArgumentsUnknown until the caller stores the
// result of call_argument_count.
ReferenceRowFields reference_row_fields(const ProductRow& row) {
  return ReferenceRowFields{row.name,  view_of(row.alias), view_of(row.qualifier), row.receiver_name.has_value(),
                            view_of(row.receiver_type), row.start, row.end, row.category, row.qualifier_kind,
                            row.receiver_type_role};
}

ReferenceRowFields reference_row_fields(const ProductRowView& row) {
  return ReferenceRowFields{row.name,          row.alias, row.qualifier,    row.receiver_name.has_value(),
                            row.receiver_type, row.start, row.end,          row.category,
                            row.qualifier_kind, row.receiver_type_role};
}

bool path_records_call_arguments(std::string_view path) {
  const std::optional<QzLang> lang = lang_of_path(path);
  if (!lang || decl_kinds_for_language(*lang) == nullptr) return false;
  // Go's receiver list and Rust's self parameter are not read as receivers.
  return *lang != QzLang::builtin(SupportLang::Go) && *lang != QzLang::builtin(SupportLang::Rust);
}

uint16_t call_argument_count(const ReferenceRowFields& row, size_t stored, bool recorded) {
  // A stored 0 in a recorded call stays 0, a call without arguments, while an import (category 2)
  // gives unknown. Counts at or above the sentinel also give unknown, so the cast below cannot
  // wrap.
  if (!recorded || !reference_passes_arguments(row.category) || stored >= kArgumentsUnknown) return kArgumentsUnknown;
  return static_cast<uint16_t>(stored);
}

Result<RefRow> reference_row_of(ShardedInterner& interner, const ReferenceRowFields& row, uint64_t owner,
                                InternId path_id) {
  RefRow r;
  r.owner = owner;
  r.pos1 = row.start;
  r.pos2 = row.end;
  auto name = interner.intern_name(row.name);
  if (!name) return fail(std::move(name).error());
  auto second = intern_optional(interner, row.qualifier);
  if (!second) return fail(std::move(second).error());
  auto first = intern_optional(interner, row.alias);
  if (!first) return fail(std::move(first).error());
  auto fourth = intern_optional(interner, row.receiver_type);
  if (!fourth) return fail(std::move(fourth).error());
  r.name_id = *name;
  r.path_id = path_id;
  // The text ids do not follow the interning order: the alias goes first and the qualifier second,
  // though the qualifier is interned before it.
  r.first_text_id = *first;
  r.second_text_id = *second;
  r.fourth_text_id = *fourth;
  // The role counts only together with a receiver type; without one it is dropped, whatever the
  // row holds.
  r.tag = row.receiver_type ? row.receiver_type_role : uint8_t{0xFF};
  r.kind = reference_kind_code(row.category);
  r.flag = reference_mode_code(row.qualifier_kind);
  r.arguments = row.arguments;
  return r;
}

// Does not look at the row's category, so a direct caller has to check reference_passes_arguments
// first, as append_argument_rows does.
std::optional<ArgRow> argument_row_of(const ReferenceRowFields& row, const CallArgument& a, uint64_t owner) {
  const auto kind = static_cast<uint8_t>(a.cls);
  if (!argument_entry_accepted(kind)) return std::nullopt;
  return ArgRow{a.text, a.keyword, owner, row.start, row.end, a.position, kind,
                static_cast<uint8_t>(row.has_receiver_name ? 1 : 0)};
}

void append_argument_rows(const ReferenceRowFields& row, std::span<const CallArgument> arguments, uint64_t owner,
                          std::vector<ArgRow>& out) {
  if (!reference_passes_arguments(row.category)) return;
  for (const CallArgument& a : arguments)
    if (auto r = argument_row_of(row, a, owner)) out.push_back(std::move(*r));
}

ArgumentRecord argument_record_of(const ArgRow& row) {
  ArgumentRecord a;
  if (row.expression && !row.expression->empty()) a.expression = *row.expression;
  if (row.keyword && !row.keyword->empty()) a.keyword = *row.keyword;
  a.caller = row.owner;
  a.span_start = row.pos1;
  a.span_end = row.pos2;
  a.position = row.value;
  a.kind = row.kind;
  a.receiver = row.flag != 0;
  return a;
}

}  // namespace tembic
