// Test forms of the product record: a row's arguments as a checked list,
// and field-by-field equality of two products.
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ingest/products/product_reader.h"

namespace tembic {

// The arguments of a view row; "truncated product" when its list is damaged.
inline Result<std::vector<CallArgument>> decode_row_arguments(const ProductView& view, const ProductRowView& row) {
  std::vector<CallArgument> out;
  // The loop stops at the first empty result, and an empty result alone does not tell a finished
  // list from one that broke off in the middle.
  ProductEntryReader reader(view, row);
  while (auto a = reader.next()) out.push_back(std::move(*a));
  // The row's own argument_count settles it: a row that declares 2 arguments and yields 1 fails
  // here instead of passing as a shorter list.
  if (out.size() != row.argument_count) return fail_msg("truncated product");
  return out;
}

// Field-by-field equality (the kind texts compared by content).
inline bool products_equal(const FileProduct& a, const FileProduct& b) {
  auto entries_equal = [](const OutlineEntry& x, const OutlineEntry& y) {
    return x.name == y.name && x.signature == y.signature && x.key == y.key && x.kind == y.kind &&
           x.start_byte == y.start_byte &&
           x.end_byte == y.end_byte && x.start_row == y.start_row && x.start_column == y.start_column &&
           x.end_row == y.end_row && x.end_column == y.end_column && x.is_member == y.is_member &&
           x.symbol_type == y.symbol_type;
  };
  // Captures entries_equal by reference, as items_equal below does with its helpers; the lambdas
  // are used only inside this call, so the references stay valid.
  auto members_equal = [&](const OutlineMember& x, const OutlineMember& y) {
    return entries_equal(x.entry, y.entry) && x.is_public == y.is_public;
  };
  auto items_equal = [&](const OutlineItem& x, const OutlineItem& y) {
    // Members are compared in order, so the same members in another order make two items unequal.
    return entries_equal(x.entry, y.entry) && x.is_import == y.is_import && x.is_exported == y.is_exported &&
           std::ranges::equal(x.members, y.members, members_equal);
  };
  auto sketches_equal = [](const SketchRecord& x, const SketchRecord& y) {
    return x.definition == y.definition && x.sketch == y.sketch && x.shingles == y.shingles;
  };
  // A field missing from this chain would let the round-trip tests pass although encoding lost it,
  // so a new field of the product has to be compared here too. Lists count by order and length as
  // well as by content.
  return a.format_generation == b.format_generation && a.file_size == b.file_size &&
         a.modified_ns == b.modified_ns && a.content_digest == b.content_digest &&
         a.extraction_key == b.extraction_key && a.error_count == b.error_count && a.error_bytes == b.error_bytes &&
         a.error_spans == b.error_spans && a.swallow_recoveries == b.swallow_recoveries &&
         std::ranges::equal(a.items, b.items, items_equal) && a.rows == b.rows &&
         a.entity_params == b.entity_params && a.returns == b.returns &&
         std::ranges::equal(a.sketches, b.sketches, sketches_equal) && a.requests == b.requests;
}

}  // namespace tembic
