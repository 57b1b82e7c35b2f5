// The product record's reader: decode_product checks a whole "TPRD" record
// (layout in product_record.h) and gives a ProductView that borrows its
// bytes; stored_product_stamp reads the stamp fields of the header alone.
// Outline kinds are interned as process-lifetime texts (base/static_text.h),
// so outline items taken from a view keep no record buffer alive.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "ingest/products/product_record.h"

namespace tembic {

// Borrowed forms of the decoded record. Texts point into the record bytes.
struct EntryView {
  uint8_t role = 0;
  SymbolKind symbol_type = SymbolKind::File;
  std::string_view name, signature;
  std::string_view key;   // empty: the default key
  std::string_view kind;  // interned
  uint32_t start_byte = 0, end_byte = 0, start_row = 0, start_column = 0, end_row = 0, end_column = 0;
};
struct MemberView {
  EntryView entry;
  bool is_public = false;
};
struct ItemView {
  EntryView entry;
  bool is_import = false;
  bool is_exported = false;
  std::vector<MemberView> members;
};
// A row whose arguments stay encoded: their count and the byte range of
// their entries in the record (read them with ProductEntryReader).
struct ProductRowView {
  std::string_view name;
  std::optional<std::string_view> qualifier, alias, receiver_name, receiver_type;
  uint32_t scope = 0, start = 0, end = 0;
  uint8_t category = 0, qualifier_kind = 0, receiver_type_role = 255;
  uint16_t argument_count = 0;
  uint64_t arguments_begin = 0, arguments_end = 0;
};
struct EntityParamsView {
  uint32_t definition_index = 0;
  std::vector<std::pair<std::string_view, std::optional<std::string_view>>> params;
};
struct RequestView {
  std::string_view method, target;
  uint32_t scope = 0, start = 0, end = 0;
};

// A decoded record; it borrows the bytes given to decode_product, which must
// outlive it.
struct ProductView : ProductSections<ItemView, ProductRowView, EntityParamsView,
                                     std::pair<std::string_view, std::string_view>, RequestView> {
  ProductHeader header;
  std::span<const uint8_t> bytes;
};

// Errors: "truncated product", "bad product magic", "product from a
// different format generation", "product count exceeds remaining bytes",
// "product string is not UTF-8", "unknown entry role tag {}", "unknown
// symbol type tag {}", "trailing bytes after product". Nothing partial is
// returned. Every argument list of a view it gives is whole.
Result<ProductView> decode_product(std::span<const uint8_t> bytes);

// The outline items of a view as owned items.
std::vector<OutlineItem> owned_items(const ProductView& view);

// The record as an owned FileProduct, with the checks and errors of
// decode_product.
Result<FileProduct> decode_product_owned(std::span<const uint8_t> bytes);

// Reads a view row's arguments one at a time. A list that ends early or holds
// an unreadable text yields the entries before the damage and then nothing.
class ProductEntryReader {
 public:
  ProductEntryReader(const ProductView& view, const ProductRowView& row);
  std::optional<CallArgument> next();

 private:
  std::span<const uint8_t> rest_;
  uint32_t left_ = 0;
};

// The stamp fields of a stored record, read from its header alone. None when
// the record is too short or of another magic or format generation.
std::optional<StoredProductStamp> stored_product_stamp(std::span<const uint8_t> record);

}  // namespace tembic
