// FileProduct: everything extraction learns about one source file, and its
// binary form, the "TPRD" product record (little-endian, no padding, no
// checksum; integrity rests on the readers' structural checks). Writers:
// encode_product and the ProductEncoder that streamed extraction drives
// directly. Readers: decode_product (a view borrowing the record's bytes) and
// decode_product_owned. Node kind names are interned for the process
// (intern_static_text), so neither form keeps a record buffer alive for them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "ingest/refs/reference_row.h"
#include "ingest/refs/walk_capture.h"
#include "outline/outline_item.h"

namespace tembic {

inline constexpr uint32_t kProductGeneration = 20;
inline constexpr size_t kProductHeaderSize = 52;

// A reference of a file as a product carries it: owned texts, the scope
// narrowed to the 32-bit definition index, and the receiver's declared type.
struct ProductRow {
  std::string name;
  std::vector<CallArgument> arguments;  // at most 65,535
  std::optional<std::string> alias;
  std::optional<std::string> qualifier;
  std::optional<std::string> receiver_name;
  std::optional<std::string> receiver_type;
  uint32_t scope = 0;
  uint32_t start = 0;
  uint32_t end = 0;
  uint8_t category = 0;
  uint8_t qualifier_kind = 0;
  uint8_t receiver_type_role = 255;  // 255 without a receiver type
  bool operator==(const ProductRow&) const = default;
};

struct ProductEntityParams {
  uint32_t definition_index = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> params;
  bool operator==(const ProductEntityParams&) const = default;
};

struct ProductRequest {
  std::string method;
  std::string target;
  uint32_t scope = 0;
  uint32_t start = 0;
  uint32_t end = 0;
  bool operator==(const ProductRequest&) const = default;
};

using U32Pair = std::pair<uint32_t, uint32_t>;

struct FileProduct {
  uint32_t format_generation = kProductGeneration;
  uint64_t file_size = 0;
  int64_t modified_ns = 0;
  uint64_t content_digest = 0;
  uint64_t extraction_key = 0;
  uint32_t error_count = 0;
  uint64_t error_bytes = 0;
  std::vector<U32Pair> error_spans;
  std::vector<U32Pair> swallow_recoveries;
  std::vector<OutlineItem> items;
  std::vector<ProductRow> rows;
  std::vector<ProductEntityParams> entity_params;
  std::vector<std::pair<std::string, std::string>> returns;
  std::vector<SketchRecord> sketches;
  std::vector<ProductRequest> requests;
};

// Field-by-field equality (the kind texts compared by content).
bool products_equal(const FileProduct& a, const FileProduct& b);

// The record's 52-byte header values.
struct ProductHeader {
  uint64_t file_size = 0;
  int64_t modified_ns = 0;
  uint64_t content_digest = 0;
  uint64_t extraction_key = 0;
  uint32_t error_count = 0;
  uint64_t error_bytes = 0;
};

// The fields of one row as the encoder reads them; texts borrowed.
struct RowFields {
  uint32_t scope = 0;
  std::string_view name;
  uint8_t category = 0;
  uint32_t start = 0;
  uint32_t end = 0;
  uint8_t qualifier_kind = 0;
  std::optional<std::string_view> qualifier;
  std::optional<std::string_view> alias;
  std::optional<std::string_view> receiver_name;
  std::optional<std::string_view> receiver_type;
  uint8_t receiver_type_role = 255;
  std::span<const CallArgument> arguments;
};

// Appends one record to a buffer, piece by piece, in record order. Every
// count and length is checked against its field width: a value that does not
// fit records the first error and later calls write nothing; finish() then
// cuts the buffer back to its length at construction and returns the error.
// Messages: "position exceeds u32" (an outline position), "product count
// exceeds u32", "product text exceeds u32 bytes", "row arguments exceed u16".
class ProductEncoder {
 public:
  explicit ProductEncoder(std::vector<uint8_t>& out);
  ProductEncoder(const ProductEncoder&) = delete;
  ProductEncoder& operator=(const ProductEncoder&) = delete;

  void header(const ProductHeader& h);
  // A section's or an item's member count.
  void count(uint64_t n);
  void pair(U32Pair p);
  // An item (with its members) or one outline entry.
  void item(const OutlineItem& item);
  void entry(const OutlineEntry& e);
  void row(const RowFields& r);
  void entity_params(uint32_t definition_index,
                     std::span<const std::pair<std::string_view, std::optional<std::string_view>>> params);
  void text(std::string_view s);
  void optional_text(const std::optional<std::string_view>& s);
  void sketch(const SketchRecord& s);
  void request(std::string_view method, std::string_view target, uint32_t scope, uint32_t start, uint32_t end);

  bool failed() const { return !error_.empty(); }
  Status<> finish();

 private:
  void fail(const char* message);
  void u8(uint8_t v);
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void position(uint64_t v);

  std::vector<uint8_t>& out_;
  size_t start_;
  std::string error_;
};

// Row fields of a product row.
RowFields row_fields(const ProductRow& r);

// Appends the record of `p`; on failure the buffer is left as it was.
Status<> encode_product(const FileProduct& p, std::vector<uint8_t>& out);

// The stamp fields of a stored record, read from its header alone: the
// file's size and time, its content digest and the extraction key. None when
// the record is too short or of another magic or format generation.
struct StoredProductStamp {
  uint64_t file_size = 0;
  int64_t modified_ns = 0;
  uint64_t content_digest = 0;
  uint64_t extraction_key = 0;
};
std::optional<StoredProductStamp> stored_product_stamp(std::span<const uint8_t> record);

// Borrowed forms of the decoded record. Texts point into the record bytes.
struct EntryView {
  uint8_t role = 0;
  SymbolKind symbol_type = SymbolKind::File;
  std::string_view name;
  std::string_view signature;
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
// their entries in the record (read them with decode_row_arguments).
struct ProductRowView {
  uint32_t scope = 0;
  std::string_view name;
  uint8_t category = 0;
  uint32_t start = 0;
  uint32_t end = 0;
  uint8_t qualifier_kind = 0;
  std::optional<std::string_view> qualifier;
  std::optional<std::string_view> alias;
  std::optional<std::string_view> receiver_name;
  std::optional<std::string_view> receiver_type;
  uint8_t receiver_type_role = 255;
  uint16_t argument_count = 0;
  uint64_t arguments_begin = 0;
  uint64_t arguments_end = 0;
};
struct EntityParamsView {
  uint32_t definition_index = 0;
  std::vector<std::pair<std::string_view, std::optional<std::string_view>>> params;
};
struct RequestView {
  std::string_view method;
  std::string_view target;
  uint32_t scope = 0, start = 0, end = 0;
};

// A decoded record; it borrows the bytes given to decode_product, which must
// outlive it.
struct ProductView {
  ProductHeader header;
  std::vector<U32Pair> error_spans;
  std::vector<U32Pair> swallow_recoveries;
  std::vector<ItemView> items;
  std::vector<ProductRowView> rows;
  std::vector<EntityParamsView> entity_params;
  std::vector<std::pair<std::string_view, std::string_view>> returns;
  std::vector<SketchRecord> sketches;
  std::vector<RequestView> requests;
  std::span<const uint8_t> bytes;
};

// Errors: "truncated product", "bad product magic", "product from a
// different format generation", "product count exceeds remaining bytes",
// "product string is not UTF-8", "unknown entry role tag {}", "unknown
// symbol type tag {}", "trailing bytes after product". Nothing partial is
// returned.
Result<ProductView> decode_product(std::span<const uint8_t> bytes);
Result<FileProduct> decode_product_owned(std::span<const uint8_t> bytes);

// The arguments of a view row, read from the record on demand.
Result<std::vector<CallArgument>> decode_row_arguments(const ProductView& view, const ProductRowView& row);

// The outline items of a view as owned items.
std::vector<OutlineItem> owned_items(const ProductView& view);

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

// A text equal to `s` that lives as long as the process; equal texts give the
// very same stored text. Safe from any thread.
std::string_view intern_static_text(std::string_view s);

// The error of a read past the end of a record.
Error product_truncated_error();

}  // namespace tembic
