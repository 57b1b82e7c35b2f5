// The product record's writer: encode_product turns a FileProduct into its
// "TPRD" record (layout in product_record.h) through the checked
// ProductEncoder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ingest/products/product_record.h"

namespace tembic {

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

  // The magic, the format generation and the header values.
  void header(const ProductHeader& h);
  // A section's or an item's member count.
  void count(uint64_t n);
  void pair(U32Pair p);
  // An item with its members.
  void item(const OutlineItem& item);
  void row(const ProductRow& r);
  void entity_params(const ProductEntityParams& g);
  void text(std::string_view s);
  void sketch(const SketchRecord& s);
  void request(const ProductRequest& r);

  bool failed() const { return !error_.empty(); }
  Status<> finish();

 private:
  void fail(const char* message);
  void u8(uint8_t v);
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void position(uint64_t v);
  void optional_text(const std::optional<std::string>& s);
  void entry(const OutlineEntry& e);

  std::vector<uint8_t>& out_;
  size_t start_;
  std::string error_;
};

// Appends the record of `p`; on failure the buffer is left as it was.
Status<> encode_product(const FileProduct& p, std::vector<uint8_t>& out);

}  // namespace tembic
