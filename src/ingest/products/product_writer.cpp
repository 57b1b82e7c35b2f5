/*
 * Serialises a FileProduct into bytes appended to a caller's vector. encode_product walks the
 * sections in record order, and the larger pieces break down into texts, counts and positions,
 * which end in the little-endian integer writers. Those writers and the raw byte appends test the
 * stored error themselves, so callers need not check after each step. finish() must come last,
 * because it alone reports the error and removes partial output.
 */
#include "ingest/products/product_writer.h"

namespace tembic {

// Remembers the length on entry, so bytes the caller already had stay untouched: a buffer of 100
// bytes is cut back to 100 on failure.
ProductEncoder::ProductEncoder(std::vector<uint8_t>& out) : out_(out), start_(out.size()) {}

void ProductEncoder::fail(const char* message) {
  // The message must not be empty, since failed() tells an error by a non-empty text.
  if (error_.empty()) error_ = message;
}

void ProductEncoder::u8(uint8_t v) {
  if (!failed()) out_.push_back(v);
}
void ProductEncoder::u16(uint16_t v) {
  if (failed()) return;
  // Low byte first on every host: 0x1234 is written as 0x34, 0x12.
  out_.push_back(static_cast<uint8_t>(v));
  out_.push_back(static_cast<uint8_t>(v >> 8));
}
void ProductEncoder::u32(uint32_t v) {
  if (failed()) return;
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void ProductEncoder::u64(uint64_t v) {
  if (failed()) return;
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void ProductEncoder::position(uint64_t v) {
  // 4294967295 still fits; 4294967296 fails instead of wrapping to 0.
  if (v > UINT32_MAX) return fail("position exceeds u32");
  u32(static_cast<uint32_t>(v));
}

void ProductEncoder::header(const ProductHeader& h) {
  if (failed()) return;
  // The sizes add up to kProductHeaderSize: 4 + 4 + 4 * 8 + 4 + 8 = 52. A changed field must move
  // the offset constants too.
  out_.insert(out_.end(), kProductMagic.begin(), kProductMagic.end());
  u32(kProductGeneration);
  u64(h.file_size);
  // Keeps the two's complement bits, so a time of -1 becomes eight 0xFF bytes.
  u64(static_cast<uint64_t>(h.modified_ns));
  u64(h.content_digest);
  u64(h.extraction_key);
  u32(h.error_count);
  u64(h.error_bytes);
}

void ProductEncoder::count(uint64_t n) {
  if (n > UINT32_MAX) return fail("product count exceeds u32");
  u32(static_cast<uint32_t>(n));
}

void ProductEncoder::pair(U32Pair p) {
  u32(p.first);
  u32(p.second);
}

void ProductEncoder::text(std::string_view s) {
  if (s.size() > UINT32_MAX) return fail("product text exceeds u32 bytes");
  u32(static_cast<uint32_t>(s.size()));
  // This append bypasses the integer writers, so it needs its own test.
  if (!failed()) out_.insert(out_.end(), s.begin(), s.end());
}

void ProductEncoder::optional_text(const std::optional<std::string>& s) {
  // An absent text takes one byte, a present but empty one five, which keeps the two apart.
  u8(s ? 1 : 0);
  if (s) text(*s);
}

void ProductEncoder::entry(const OutlineEntry& e) {
  // The key is left to item(), because items and members flag it with different bits.
  u8(e.is_member ? 1 : 0);
  u8(static_cast<uint8_t>(e.symbol_type));
  text(e.name);
  position(e.start_byte);
  position(e.end_byte);
  position(e.start_row);
  position(e.start_column);
  position(e.end_row);
  position(e.end_column);
  text(e.signature);
  text(e.kind);
}

void ProductEncoder::item(const OutlineItem& item) {
  // A distinct key follows its entry's flag byte, which says it is there.
  entry(item.entry);
  // An exported import with a distinct key gives 1 | 2 | 4 = 7.
  u8(static_cast<uint8_t>((item.is_import ? 1 : 0) | (item.is_exported ? 2 : 0) | (item.entry.key.empty() ? 0 : 4)));
  if (!item.entry.key.empty()) text(item.entry.key);
  count(item.members.size());
  for (const OutlineMember& m : item.members) {
    entry(m.entry);
    u8(static_cast<uint8_t>((m.is_public ? 1 : 0) | (m.entry.key.empty() ? 0 : 2)));
    if (!m.entry.key.empty()) text(m.entry.key);
  }
}

void ProductEncoder::row(const ProductRow& r) {
  u32(r.scope);
  text(r.name);
  u8(r.category);
  u32(r.start);
  u32(r.end);
  u8(r.qualifier_kind);
  optional_text(r.qualifier);
  optional_text(r.alias);
  // Presence bits: 1 receiver name, 2 receiver type (with its role), 4 arguments.
  uint8_t presence = (r.receiver_name ? 1 : 0) | (r.receiver_type ? 2 : 0) | (r.arguments.empty() ? 0 : 4);
  // A row with a receiver name and arguments but no receiver type gives 1 | 4 = 5.
  u8(presence);
  if (r.receiver_name) text(*r.receiver_name);
  if (r.receiver_type) {
    text(*r.receiver_type);
    u8(r.receiver_type_role);
  }
  // No zero count is written: the clear bit 4 already says there are none.
  if (r.arguments.empty()) return;
  if (r.arguments.size() > UINT16_MAX) return fail("row arguments exceed u16");
  u16(static_cast<uint16_t>(r.arguments.size()));
  for (const CallArgument& a : r.arguments) {
    u16(a.position);
    u8(static_cast<uint8_t>(a.cls));
    optional_text(a.keyword);
    optional_text(a.text);
  }
}

void ProductEncoder::entity_params(const ProductEntityParams& g) {
  u32(g.definition_index);
  count(g.params.size());
  for (const auto& [name, type] : g.params) {
    text(name);
    optional_text(type);
  }
}

void ProductEncoder::sketch(const SketchRecord& s) {
  // The sketch bytes carry no length, so a reader has to know their number beforehand.
  u32(s.definition);
  u32(s.shingles);
  if (!failed()) out_.insert(out_.end(), s.sketch.begin(), s.sketch.end());
}

void ProductEncoder::request(const ProductRequest& r) {
  u32(r.scope);
  u32(r.start);
  u32(r.end);
  text(r.method);
  text(r.target);
}

Status<> ProductEncoder::finish() {
  if (!failed()) return Unit{};
  out_.resize(start_);
  return fail_msg(error_);
}

Status<> encode_product(const FileProduct& p, std::vector<uint8_t>& out) {
  ProductEncoder enc(out);
  enc.header(p);
  // Sections have no tags and are found by order alone, so an empty one still writes its zero
  // count.
  enc.count(p.error_spans.size());
  for (const U32Pair& s : p.error_spans) enc.pair(s);
  enc.count(p.swallow_recoveries.size());
  for (const U32Pair& s : p.swallow_recoveries) enc.pair(s);
  enc.count(p.items.size());
  for (const OutlineItem& item : p.items) enc.item(item);
  enc.count(p.rows.size());
  for (const ProductRow& r : p.rows) enc.row(r);
  enc.count(p.entity_params.size());
  for (const ProductEntityParams& g : p.entity_params) enc.entity_params(g);
  enc.count(p.returns.size());
  for (const auto& [name, type] : p.returns) {
    enc.text(name);
    enc.text(type);
  }
  enc.count(p.sketches.size());
  for (const SketchRecord& s : p.sketches) enc.sketch(s);
  enc.count(p.requests.size());
  for (const ProductRequest& r : p.requests) enc.request(r);
  return enc.finish();
}

}  // namespace tembic
