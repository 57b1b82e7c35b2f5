/*
 * Extracts one file, sets the caller's size and time on the product and appends its encoded
 * record; a missing product or a failed encoding gives the default result, tag 0.
 */
#include "ingest/pipeline/streamed_extract.h"

#include "ingest/pipeline/extract_file.h"
#include "ingest/products/product_writer.h"

namespace tembic {

StreamedExtraction extract_file_streamed(const CompiledRules& rules, std::string_view path, std::string_view text,
                                         const ProductSink& sink) {
  auto p = extract_file(rules, path, text);
  if (!p) return {};
  p->file_size = sink.file_size;
  p->modified_ns = static_cast<int64_t>(sink.modified_ns);
  if (!encode_product(*p, sink.out).ok()) return {};
  return StreamedExtraction{1, p->error_bytes, p->error_count};
}

}  // namespace tembic
