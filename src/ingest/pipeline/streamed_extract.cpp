#include "ingest/pipeline/streamed_extract.h"

#include "ingest/pipeline/file_extraction.h"

namespace tembic {
namespace {
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}
}  // namespace

Status<> encode_extraction(const FileExtraction& x, uint64_t file_size, int64_t modified_ns,
                           std::vector<uint8_t>& out) {
  ProductEncoder enc(out);
  ProductHeader h = x.header;
  h.file_size = file_size;
  h.modified_ns = modified_ns;
  enc.header(h);
  enc.count(x.error_spans.size());
  for (const U32Pair& s : x.error_spans) enc.pair(s);
  enc.count(x.swallow_recoveries.size());
  for (const U32Pair& s : x.swallow_recoveries) enc.pair(s);
  enc.count(x.items.size());
  for (const OutlineItem& item : x.items) enc.item(item);
  enc.count(x.rows.size());
  for (const FileRow& fr : x.rows) {
    const ReferenceRow& r = fr.row;
    enc.row(RowFields{static_cast<uint32_t>(r.scope), r.name, r.category, r.start, r.end, r.qualifier_kind,
                      view_of(r.qualifier), view_of(r.alias), view_of(r.receiver_name), view_of(fr.receiver_type),
                      fr.receiver_type ? fr.receiver_type_role : uint8_t{255}, r.arguments});
  }
  enc.count(x.entity_params.size());
  std::vector<std::pair<std::string_view, std::optional<std::string_view>>> params;
  for (const ProductEntityParams& g : x.entity_params) {
    params.clear();
    for (const auto& [name, type] : g.params) params.emplace_back(name, view_of(type));
    enc.entity_params(g.definition_index, params);
  }
  enc.count(x.returns.size());
  for (const auto& [name, type] : x.returns) {
    enc.text(name);
    enc.text(type);
  }
  enc.count(x.sketches.size());
  for (const SketchRecord& s : x.sketches) enc.sketch(s);
  enc.count(x.requests.size());
  for (const ProductRequest& r : x.requests) enc.request(r.method, r.target, r.scope, r.start, r.end);
  return enc.finish();
}

StreamedExtraction extract_file_streamed(const CompiledRules& rules, std::string_view path, std::string_view text,
                                         const ProductSink& sink) {
  auto x = run_file_extraction(rules, path, text);
  if (!x) return {};
  uint64_t file_size = sink.file_size;
  int64_t modified = static_cast<int64_t>(sink.modified_ns);
  if (!encode_extraction(*x, file_size, modified, sink.out).ok()) return {};
  return StreamedExtraction{1, x->header.error_bytes, x->header.error_count};
}

}  // namespace tembic
