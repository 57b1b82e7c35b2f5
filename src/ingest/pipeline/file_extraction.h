// The steps of extracting one file, shared by extract_file (which turns the
// result into a FileProduct) and extract_file_streamed (which encodes it
// straight into a product record). Internal to ingest.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/parsed_root.h"
#include "ingest/products/product_record.h"
#include "ingest/refs/reference_row.h"
#include "outline/outline_item.h"
#include "outline/rule_set.h"

namespace tembic {

struct CompiledRefSpec;

// One parsed region of a markup file: its own copy of the whole text, the
// region's language, and a tree whose positions are positions in the file.
struct EmbeddedRoot {
  ParsedRoot root;
};

// A row of the file with the receiver type joined in.
struct FileRow {
  ReferenceRow row;
  std::optional<std::string> receiver_type;
  uint8_t receiver_type_role = 255;
};

// Everything one extraction found, before it becomes a product.
struct FileExtraction {
  ProductHeader header;  // file size and modification time left 0
  std::vector<U32Pair> error_spans;
  std::vector<U32Pair> swallow_recoveries;
  std::vector<OutlineItem> items;  // kinds interned
  std::vector<FileRow> rows;
  std::vector<ProductEntityParams> entity_params;
  std::vector<std::pair<std::string, std::string>> returns;
  std::vector<SketchRecord> sketches;
  std::vector<ProductRequest> requests;
};

// The language's outline extractor and reference table under the
// build's rules (a user reference table replaces the built-in one).
const CombinedExtractor* extractor_of(const CompiledRules& rules, QzLang lang);
const CompiledRefSpec* reference_table_of(const CompiledRules& rules, QzLang lang);

// Runs every step of extraction; none when the path has no language, the
// language has neither outline rules nor a reference table, or the
// parser yields no tree.
std::optional<FileExtraction> run_file_extraction(const CompiledRules& rules, std::string_view path,
                                                  std::string_view text);

// Appends the record of an extraction, with the two caller-owned header
// values; on failure the buffer is left as it was.
Status<> encode_extraction(const FileExtraction& x, uint64_t file_size, int64_t modified_ns,
                           std::vector<uint8_t>& out);

}  // namespace tembic
