// FileProduct: everything extraction learns about one source file, and the
// layout of its binary form, the "TPRD" product record (little-endian, no
// padding, no checksum; integrity rests on the reader's structural checks).
// The writer is product_writer.h, the reader product_reader.h.
//
// Record layout, in order: the 52-byte header (magic, format generation, file
// size, modification time, content digest, extraction key, error count, error
// bytes), then eight sections, each a u32 count and its elements: error spans,
// swallow recoveries, outline items (each with its members), reference rows,
// entity parameter lists, return types, sketches, requests. A text is a u32
// length and that many bytes of UTF-8; an optional text is a presence byte
// (any non-zero value is present) and, when present, the text. An item's
// flag byte (bit 0 import, bit 1 exported) and a member's (bit 0 public)
// have one more bit (4 for an item, 2 for a member) when a distinct key
// follows as a text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ingest/refs/reference_row.h"
#include "ingest/refs/walk_capture.h"
#include "outline/outline_item.h"

namespace tembic {

inline constexpr std::array<char, 4> kProductMagic = {'T', 'P', 'R', 'D'};
inline constexpr uint32_t kProductGeneration = 21;
inline constexpr size_t kProductHeaderSize = 52;

// Byte offsets of the header fields after the magic (0) and the format
// generation (4).
inline constexpr size_t kProductFileSizeAt = 8, kProductModifiedAt = 16, kProductContentDigestAt = 24,
                        kProductExtractionKeyAt = 32, kProductErrorCountAt = 40, kProductErrorBytesAt = 44;

// A reference of a file as a product carries it: owned texts, the scope
// narrowed to the 32-bit definition index, and the receiver's declared type.
struct ProductRow {
  std::string name;
  std::vector<CallArgument> arguments;  // at most 65,535
  std::optional<std::string> alias, qualifier, receiver_name, receiver_type;
  uint32_t scope = 0, start = 0, end = 0;
  uint8_t category = 0, qualifier_kind = 0;
  uint8_t receiver_type_role = 255;  // 255 without a receiver type
  bool operator==(const ProductRow&) const = default;
};

struct ProductEntityParams {
  uint32_t definition_index = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> params;
  bool operator==(const ProductEntityParams&) const = default;
};

struct ProductRequest {
  std::string method, target;
  uint32_t scope = 0, start = 0, end = 0;
  bool operator==(const ProductRequest&) const = default;
};

using U32Pair = std::pair<uint32_t, uint32_t>;

// The stamp fields of the header: the file's size and modification time, its
// content digest and the extraction key it was made under.
struct StoredProductStamp {
  uint64_t file_size = 0;
  int64_t modified_ns = 0;
  uint64_t content_digest = 0, extraction_key = 0;
};

// The header values after the magic and the format generation.
struct ProductHeader : StoredProductStamp {
  uint32_t error_count = 0;
  uint64_t error_bytes = 0;
};

// The eight sections of a record in record order, in the owned form of a
// FileProduct or the borrowed form of a ProductView (product_reader.h).
template <class Item, class Row, class EntityParams, class Return, class Request>
struct ProductSections {
  std::vector<U32Pair> error_spans;         // merged (start, end) byte spans of error nodes
  std::vector<U32Pair> swallow_recoveries;  // (start byte, lifted items) of each swallow recovery
  std::vector<Item> items;                  // outline items, each with its members
  std::vector<Row> rows;                    // the references of the file
  std::vector<EntityParams> entity_params;  // parameter lists by definition index
  std::vector<Return> returns;              // (name, return type) pairs
  std::vector<SketchRecord> sketches;       // token sketches of definitions
  std::vector<Request> requests;            // outgoing request sites
};

// Everything extraction learns about one file. Outline kinds are
// process-lifetime texts (base/static_text.h).
struct FileProduct : ProductHeader,
                     ProductSections<OutlineItem, ProductRow, ProductEntityParams, std::pair<std::string, std::string>,
                                     ProductRequest> {
  uint32_t format_generation = kProductGeneration;
};

}  // namespace tembic
