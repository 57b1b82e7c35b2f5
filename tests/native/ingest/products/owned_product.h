// Test forms of the product record: the owned decode (a FileProduct taken
// from the borrowed view), a row's arguments as a checked list, and
// field-by-field equality of two products.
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
  ProductEntryReader reader(view, row);
  while (auto a = reader.next()) out.push_back(std::move(*a));
  if (out.size() != row.argument_count) return fail_msg("truncated product");
  return out;
}

// The record decoded into an owned product, with decode_product's errors.
inline Result<FileProduct> decode_product_owned(std::span<const uint8_t> bytes) {
  auto view = decode_product(bytes);
  if (!view.ok()) return fail(std::move(view).error());
  const ProductView& v = *view;
  auto owned = [](const std::optional<std::string_view>& s) {
    return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
  };
  FileProduct p;
  static_cast<ProductHeader&>(p) = v.header;
  p.error_spans = v.error_spans;
  p.swallow_recoveries = v.swallow_recoveries;
  p.items = owned_items(v);
  for (const ProductRowView& rv : v.rows) {
    auto args = decode_row_arguments(v, rv);
    if (!args.ok()) return fail(std::move(args).error());
    p.rows.push_back(ProductRow{.name = std::string(rv.name), .arguments = std::move(*args), .alias = owned(rv.alias),
                                .qualifier = owned(rv.qualifier), .receiver_name = owned(rv.receiver_name),
                                .receiver_type = owned(rv.receiver_type), .scope = rv.scope, .start = rv.start,
                                .end = rv.end, .category = rv.category, .qualifier_kind = rv.qualifier_kind,
                                .receiver_type_role = rv.receiver_type_role});
  }
  for (const EntityParamsView& g : v.entity_params) {
    ProductEntityParams& e = p.entity_params.emplace_back();
    e.definition_index = g.definition_index;
    for (const auto& [name, type] : g.params) e.params.emplace_back(std::string(name), owned(type));
  }
  for (const auto& [name, type] : v.returns) p.returns.emplace_back(std::string(name), std::string(type));
  p.sketches = v.sketches;
  for (const RequestView& r : v.requests)
    p.requests.push_back(ProductRequest{std::string(r.method), std::string(r.target), r.scope, r.start, r.end});
  return p;
}

// Field-by-field equality (the kind texts compared by content).
inline bool products_equal(const FileProduct& a, const FileProduct& b) {
  auto entries_equal = [](const OutlineEntry& x, const OutlineEntry& y) {
    return x.name == y.name && x.signature == y.signature && x.kind == y.kind && x.start_byte == y.start_byte &&
           x.end_byte == y.end_byte && x.start_row == y.start_row && x.start_column == y.start_column &&
           x.end_row == y.end_row && x.end_column == y.end_column && x.is_member == y.is_member &&
           x.symbol_type == y.symbol_type;
  };
  auto members_equal = [&](const OutlineMember& x, const OutlineMember& y) {
    return entries_equal(x.entry, y.entry) && x.is_public == y.is_public;
  };
  auto items_equal = [&](const OutlineItem& x, const OutlineItem& y) {
    return entries_equal(x.entry, y.entry) && x.is_import == y.is_import && x.is_exported == y.is_exported &&
           std::ranges::equal(x.members, y.members, members_equal);
  };
  auto sketches_equal = [](const SketchRecord& x, const SketchRecord& y) {
    return x.definition == y.definition && x.sketch == y.sketch && x.shingles == y.shingles;
  };
  return a.format_generation == b.format_generation && a.file_size == b.file_size &&
         a.modified_ns == b.modified_ns && a.content_digest == b.content_digest &&
         a.extraction_key == b.extraction_key && a.error_count == b.error_count && a.error_bytes == b.error_bytes &&
         a.error_spans == b.error_spans && a.swallow_recoveries == b.swallow_recoveries &&
         std::ranges::equal(a.items, b.items, items_equal) && a.rows == b.rows &&
         a.entity_params == b.entity_params && a.returns == b.returns &&
         std::ranges::equal(a.sketches, b.sketches, sketches_equal) && a.requests == b.requests;
}

}  // namespace tembic
