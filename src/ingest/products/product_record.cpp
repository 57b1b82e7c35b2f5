/*
 * Turns products into the binary record and back, and compares two products. The encoder appends
 * to the caller's buffer and remembers its first error; later writes then do nothing, and finish()
 * removes the partial record and reports the error. The decoder walks the same fields in the same
 * order with a cursor, giving views that borrow the record bytes or, from those, owned copies.
 * Neither side stores tags for sections, so a change to the layout must be made in both, and
 * records of another generation are refused. Outline kinds go through a shared table of texts that
 * lives as long as the process.
 */
#include "ingest/products/product_record.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "base/byte_io.h"
#include "base/seeded_hash.h"
#include "base/utf8.h"

namespace tembic {
namespace {

constexpr char kMagic[4] = {'T', 'P', 'R', 'D'};

// Reservation caps: a damaged count cannot allocate much before the bytes
// run out.
constexpr uint64_t kPairReserveCap = 16;
// A row may announce up to 65535 arguments, but space for only 64 is set aside before they are
// read.
constexpr uint64_t kArgumentReserveCap = 64;
constexpr uint64_t kParamReserveCap = 64;
constexpr uint64_t kListReserveCap = 1024;

}  // namespace

Error product_truncated_error() { return Error{"truncated product"}; }

// ---------------------------------------------------------------- interner

std::string_view intern_static_text(std::string_view s) {
  // Lookups of known texts share the lock and run side by side; only a new text needs it alone.
  // Nothing is ever removed, so each distinct text occupies memory until the process ends, which
  // suits a small vocabulary such as outline kinds.
  struct Interner {
    std::shared_mutex mu;
    std::unordered_set<std::string, SeededTextHash, std::equal_to<>> texts;
  };
  // Never destroyed: interned texts stay valid until the process ends.
  static Interner* interner = new Interner();
  {
    // The inner block ends this shared lock before the exclusive one is requested. Keeping it
    // would make the thread wait for itself.
    std::shared_lock lock(interner->mu);
    auto it = interner->texts.find(s);
    if (it != interner->texts.end()) return *it;
  }
  std::unique_lock lock(interner->mu);
  // Another thread may have added the same text between the two locks. emplace then returns the
  // existing entry, so equal texts still share one address.
  auto [it, inserted] = interner->texts.emplace(s);
  (void)inserted;
  return *it;  // node-based set: the stored string never moves
}

// ----------------------------------------------------------------- encoder

ProductEncoder::ProductEncoder(std::vector<uint8_t>& out) : out_(out), start_(out.size()) {}

// Only the first message is kept, as it names the cause.
void ProductEncoder::fail(const char* message) {
  if (error_.empty()) error_ = message;
}

// Writes do nothing after a failure, so callers can emit a whole record without checking each step
// and ask finish() once at the end.
void ProductEncoder::u8(uint8_t v) {
  if (!failed()) out_.push_back(v);
}
// Low byte first, whatever the byte order of the machine: 0x0102 is stored as 02 01.
void ProductEncoder::u16(uint16_t v) {
  if (failed()) return;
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
// Refuses a position that does not fit instead of cutting it: 4294967296 would otherwise be stored
// as 0.
void ProductEncoder::position(uint64_t v) {
  if (v > UINT32_MAX) return fail("position exceeds u32");
  u32(static_cast<uint32_t>(v));
}

// Writes 52 bytes. File size, time, digest and key land at offsets 8, 16, 24 and 32 and the error
// count at 40; stored_product_stamp reads by these numbers, so moving a field means changing them
// too. The generation comes from the constant, not from the product.
void ProductEncoder::header(const ProductHeader& h) {
  if (failed()) return;
  out_.insert(out_.end(), kMagic, kMagic + 4);
  u32(kProductGeneration);
  u64(h.file_size);
  u64(static_cast<uint64_t>(h.modified_ns));
  u64(h.content_digest);
  u64(h.extraction_key);
  u32(h.error_count);
  u64(h.error_bytes);
}

// Checked before the cast, since 4294967297 elements would otherwise be announced as 1 and the
// reader would take the second element for the next section.
void ProductEncoder::count(uint64_t n) {
  if (n > UINT32_MAX) return fail("product count exceeds u32");
  u32(static_cast<uint32_t>(n));
}

void ProductEncoder::pair(U32Pair p) {
  u32(p.first);
  u32(p.second);
}

// Length, then the bytes with no terminator: "ab" becomes 02 00 00 00 61 62. The text should be
// valid UTF-8, because the reader rejects a record holding any other.
void ProductEncoder::text(std::string_view s) {
  if (s.size() > UINT32_MAX) return fail("product text exceeds u32 bytes");
  u32(static_cast<uint32_t>(s.size()));
  if (!failed()) out_.insert(out_.end(), s.begin(), s.end());
}

// An absent text takes one byte and a present empty one five, so the two stay distinct after a
// round trip.
void ProductEncoder::optional_text(const std::optional<std::string_view>& s) {
  u8(s ? 1 : 0);
  if (s) text(*s);
}

// The order here is the one read_entry expects. The kind is written out as text, since an interned
// address means nothing to another process.
void ProductEncoder::entry(const OutlineEntry& e) {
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
  entry(item.entry);
  // One byte holds both flags: an exported import gives 3, an item that is neither gives 0.
  u8(static_cast<uint8_t>((item.is_import ? 1 : 0) | (item.is_exported ? 2 : 0)));
  count(item.members.size());
  for (const OutlineMember& m : item.members) {
    entry(m.entry);
    u8(m.is_public ? 1 : 0);
  }
}

void ProductEncoder::row(const RowFields& r) {
  u32(r.scope);
  text(r.name);
  u8(r.category);
  u32(r.start);
  u32(r.end);
  u8(r.qualifier_kind);
  optional_text(r.qualifier);
  optional_text(r.alias);
  // Tells the reader which of the three optional parts follow. A row with a receiver name and
  // arguments but no receiver type gets 1 | 4 = 5.
  uint8_t presence = (r.receiver_name ? 1 : 0) | (r.receiver_type ? 2 : 0) | (r.arguments.empty() ? 0 : 4);
  u8(presence);
  if (r.receiver_name) text(*r.receiver_name);
  if (r.receiver_type) {
    text(*r.receiver_type);
    // Written only together with the type, so the reader must test the same bit before expecting
    // it.
    u8(r.receiver_type_role);
  }
  // Must return without writing a count: bit 4 is clear, and the reader would take the extra two
  // bytes for the start of the next row.
  if (r.arguments.empty()) return;
  // 65535 arguments still fit; 65536 would be stored as 0. The whole record fails, not just this
  // row.
  if (r.arguments.size() > UINT16_MAX) return fail("row arguments exceed u16");
  u16(static_cast<uint16_t>(r.arguments.size()));
  for (const CallArgument& a : r.arguments) {
    u16(a.position);
    u8(static_cast<uint8_t>(a.cls));
    optional_text(a.keyword ? std::optional<std::string_view>(*a.keyword) : std::nullopt);
    optional_text(a.text ? std::optional<std::string_view>(*a.text) : std::nullopt);
  }
}

void ProductEncoder::entity_params(
    uint32_t definition_index, std::span<const std::pair<std::string_view, std::optional<std::string_view>>> params) {
  u32(definition_index);
  count(params.size());
  for (const auto& [name, type] : params) {
    text(name);
    optional_text(type);
  }
}

// A fixed 72 bytes: two integers and the 64-byte sketch, which needs no length in front.
void ProductEncoder::sketch(const SketchRecord& s) {
  u32(s.definition);
  u32(s.shingles);
  if (!failed()) out_.insert(out_.end(), s.sketch.begin(), s.sketch.end());
}

// The integers are written before the texts, unlike the parameter order.
void ProductEncoder::request(std::string_view method, std::string_view target, uint32_t scope, uint32_t start,
                             uint32_t end) {
  u32(scope);
  u32(start);
  u32(end);
  text(method);
  text(target);
}

// Must be the last call, as it is the one that reports an error. On failure the buffer returns to
// its length at construction: if it held 100 bytes and 40 more were written, it is cut back to 100
// and the earlier content stays.
Status<> ProductEncoder::finish() {
  if (!failed()) return Unit{};
  out_.resize(start_);
  return fail_msg(error_);
}

namespace {
// The result points into s, which must outlive it.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}
}  // namespace

// The optional texts borrow the strings of r, so the result must be used while r is alive, as
// encode_product does within one call.
RowFields row_fields(const ProductRow& r) {
  return RowFields{r.scope,           r.name,           r.category,          r.start,
                   r.end,             r.qualifier_kind, view_of(r.qualifier), view_of(r.alias),
                   view_of(r.receiver_name), view_of(r.receiver_type), r.receiver_type_role, r.arguments};
}

// Appends to out, so several records can share a buffer. Each list is its count followed by its
// elements, and an empty list is just a zero count. No step is checked on the way, because
// finish() reports whatever failed first.
Status<> encode_product(const FileProduct& p, std::vector<uint8_t>& out) {
  ProductEncoder enc(out);
  enc.header(ProductHeader{p.file_size, p.modified_ns, p.content_digest, p.extraction_key, p.error_count,
                           p.error_bytes});
  enc.count(p.error_spans.size());
  for (const U32Pair& s : p.error_spans) enc.pair(s);
  enc.count(p.swallow_recoveries.size());
  for (const U32Pair& s : p.swallow_recoveries) enc.pair(s);
  enc.count(p.items.size());
  for (const OutlineItem& item : p.items) enc.item(item);
  enc.count(p.rows.size());
  for (const ProductRow& r : p.rows) enc.row(row_fields(r));
  enc.count(p.entity_params.size());
  // Shared by all definitions: clear() drops the views but keeps the storage for the next one.
  std::vector<std::pair<std::string_view, std::optional<std::string_view>>> params;
  for (const ProductEntityParams& g : p.entity_params) {
    params.clear();
    for (const auto& [name, type] : g.params) params.emplace_back(name, view_of(type));
    enc.entity_params(g.definition_index, params);
  }
  enc.count(p.returns.size());
  for (const auto& [name, type] : p.returns) {
    enc.text(name);
    enc.text(type);
  }
  enc.count(p.sketches.size());
  for (const SketchRecord& s : p.sketches) enc.sketch(s);
  enc.count(p.requests.size());
  for (const ProductRequest& r : p.requests) enc.request(r.method, r.target, r.scope, r.start, r.end);
  return enc.finish();
}

// ----------------------------------------------------------------- readers

namespace {

// The read cursor: every read advances or fails, leaving nothing half-read.
class ProductCursor {
 public:
  explicit ProductCursor(std::span<const uint8_t> bytes) : r_(bytes) {}

  // An offset into the span the cursor was built on, which is not the whole record when only a
  // row's arguments are read.
  uint64_t pos() const { return r_.pos(); }
  uint64_t remaining() const { return r_.remaining(); }
  bool at_end() const { return r_.at_end(); }

  // ByteReader answers a short read with false; these wrappers turn that into the error that TRY
  // passes on.
  Status<> u8(uint8_t& v) { return r_.u8(v) ? Status<>(Unit{}) : fail(product_truncated_error()); }
  Status<> u16(uint16_t& v) { return r_.u16(v) ? Status<>(Unit{}) : fail(product_truncated_error()); }
  Status<> u32(uint32_t& v) { return r_.u32(v) ? Status<>(Unit{}) : fail(product_truncated_error()); }
  Status<> u64(uint64_t& v) { return r_.u64(v) ? Status<>(Unit{}) : fail(product_truncated_error()); }
  Status<> block64(std::array<uint8_t, 64>& out) {
    std::span<const uint8_t> b;
    if (!r_.bytes(64, b)) return fail(product_truncated_error());
    std::memcpy(out.data(), b.data(), 64);
    return Unit{};
  }
  // product_read_str: a u32 length and that many bytes of UTF-8.
  Status<> text(std::string_view& out) {
    // Kept so that a length whose text is cut short is given back too, and the cursor again stands
    // before the whole field.
    uint64_t at = r_.pos();
    uint32_t n = 0;
    std::string_view s;
    if (!r_.u32(n) || !r_.text(n, s)) {
      r_.seek(at);
      return fail(product_truncated_error());
    }
    if (!is_valid_utf8(s)) return fail_msg("product string is not UTF-8");
    out = s;
    return Unit{};
  }
  // A single 00 byte is an absent text, while 01 followed by four zero bytes is a present empty
  // one.
  Status<> optional_text(std::optional<std::string_view>& out) {
    uint64_t at = r_.pos();
    uint8_t present = 0;
    if (!r_.u8(present)) return fail(product_truncated_error());
    out.reset();
    if (present == 0) return Unit{};
    std::string_view s;
    auto st = text(s);
    if (!st.ok()) {
      r_.seek(at);
      return st;
    }
    out = s;
    return Unit{};
  }
  // A count that must not exceed the bytes remaining after it.
  Status<> count(uint32_t& n) {
    uint64_t at = r_.pos();
    if (!r_.u32(n)) return fail(product_truncated_error());
    // Compared after the count itself has been consumed: with 10 bytes left before it, 6 remain,
    // so 6 is accepted and 7 is refused.
    if (n > r_.remaining()) {
      r_.seek(at);
      return fail_msg("product count exceeds remaining bytes");
    }
    return Unit{};
  }

 private:
  ByteReader r_;
};

// Evaluates the expression once and leaves the enclosing function on an error. fail() rebuilds the
// error, which lets a Status<> failure leave a function that returns a Result of another type.
#define TRY(expr)                     \
  do {                                \
    auto _st = (expr);                \
    if (!_st.ok()) return fail(std::move(_st).error()); \
  } while (0)

// Reads what ProductEncoder::entry wrote. Each tag is checked before the next byte is read, so an
// unknown role is reported even if the record ends right after it.
Status<> read_entry(ProductCursor& c, EntryView& e) {
  uint8_t role = 0, symbol = 0;
  TRY(c.u8(role));
  if (role > 1) return fail_msg("unknown entry role tag " + std::to_string(role));
  TRY(c.u8(symbol));
  if (symbol >= kSymbolKindCount) return fail_msg("unknown symbol type tag " + std::to_string(symbol));
  e.role = role;
  e.symbol_type = static_cast<SymbolKind>(symbol);
  TRY(c.text(e.name));
  TRY(c.u32(e.start_byte));
  TRY(c.u32(e.end_byte));
  TRY(c.u32(e.start_row));
  TRY(c.u32(e.start_column));
  TRY(c.u32(e.end_row));
  TRY(c.u32(e.end_column));
  TRY(c.text(e.signature));
  std::string_view kind;
  TRY(c.text(kind));
  // Replaces the borrowed kind with its lasting copy, which owned_entry can then pass on without
  // copying.
  e.kind = intern_static_text(kind);
  return Unit{};
}

// A null out checks and skips the argument without copying its texts; otherwise they are copied
// into strings that no longer need the record.
Status<> read_argument(ProductCursor& c, CallArgument* out) {
  uint16_t position = 0;
  uint8_t cls = 0;
  std::optional<std::string_view> keyword, text;
  TRY(c.u16(position));
  TRY(c.u8(cls));
  TRY(c.optional_text(keyword));
  TRY(c.optional_text(text));
  if (out != nullptr) {
    out->position = position;
    out->cls = static_cast<ArgumentClass>(cls);
    if (keyword) out->keyword = std::string(*keyword);
    if (text) out->text = std::string(*text);
  }
  return Unit{};
}

Status<> read_row(ProductCursor& c, ProductRowView& r) {
  TRY(c.u32(r.scope));
  TRY(c.text(r.name));
  TRY(c.u8(r.category));
  TRY(c.u32(r.start));
  TRY(c.u32(r.end));
  TRY(c.u8(r.qualifier_kind));
  TRY(c.optional_text(r.qualifier));
  TRY(c.optional_text(r.alias));
  uint8_t presence = 0;
  TRY(c.u8(presence));
  if (presence & 1) {
    // text() fills a plain view, so it goes through a local before being put into the optional;
    // the presence bit replaces the byte that optional_text() would read.
    std::string_view s;
    TRY(c.text(s));
    r.receiver_name = s;
  }
  if (presence & 2) {
    std::string_view s;
    TRY(c.text(s));
    r.receiver_type = s;
    TRY(c.u8(r.receiver_type_role));
  }
  if (presence & 4) {
    TRY(c.u16(r.argument_count));
    // These are offsets from the start of the record, because read_view runs one cursor over all
    // of it. decode_row_arguments and ProductEntryReader rely on that.
    r.arguments_begin = c.pos();
    // Walks the arguments for their checks alone, so damage in one fails the decode here and not
    // later when the row is used.
    for (uint16_t i = 0; i < r.argument_count; ++i) TRY(read_argument(c, nullptr));
    r.arguments_end = c.pos();
  }
  return Unit{};
}

// Limits what is set aside up front, not the final size: a count of 1000000 with a cap of 1024
// reserves 1024, and push_back grows the list from there.
template <class T>
void reserve_capped(std::vector<T>& v, uint64_t n, uint64_t cap) {
  v.reserve(static_cast<size_t>(std::min(n, cap)));
}

// Nothing partial gets out: every failure returns an error in place of the view. The magic is
// tested before the length needed for the generation, so a short file of another kind is called a
// bad magic and not a truncated product.
Result<ProductView> read_view(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return fail(product_truncated_error());
  if (std::memcmp(bytes.data(), kMagic, 4) != 0) return fail_msg("bad product magic");
  if (bytes.size() < 8) return fail(product_truncated_error());
  if (*read_le_at<uint32_t>(bytes, 4) != kProductGeneration)
    return fail_msg("product from a different format generation");
  if (bytes.size() < 24) return fail(product_truncated_error());
  ProductCursor c(bytes);
  uint32_t skip = 0;
  // Steps over the magic and the generation, already checked above, so that positions go on
  // counting from the record's first byte.
  TRY(c.u32(skip));
  TRY(c.u32(skip));
  ProductView v;
  v.bytes = bytes;
  uint64_t modified = 0;
  TRY(c.u64(v.header.file_size));
  TRY(c.u64(modified));
  // Undoes the encoder's cast to unsigned, giving back negative times unchanged.
  v.header.modified_ns = static_cast<int64_t>(modified);
  TRY(c.u64(v.header.content_digest));
  TRY(c.u64(v.header.extraction_key));
  TRY(c.u32(v.header.error_count));
  TRY(c.u64(v.header.error_bytes));

  // Reused as the count of each following section, so a section must be read to its end before the
  // next count replaces it.
  uint32_t n = 0;
  // The two lists have the same form, and the order in the braces is their order in the record.
  for (auto* pairs : {&v.error_spans, &v.swallow_recoveries}) {
    TRY(c.count(n));
    reserve_capped(*pairs, n, kPairReserveCap);
    for (uint32_t i = 0; i < n; ++i) {
      U32Pair p;
      TRY(c.u32(p.first));
      TRY(c.u32(p.second));
      pairs->push_back(p);
    }
  }

  TRY(c.count(n));
  // Not capped: count() has already limited n to the bytes left.
  v.items.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    ItemView item;
    TRY(read_entry(c, item.entry));
    uint8_t flags = 0;
    TRY(c.u8(flags));
    item.is_import = flags & 1;
    item.is_exported = flags & 2;
    uint32_t members = 0;
    TRY(c.count(members));
    item.members.reserve(members);
    for (uint32_t k = 0; k < members; ++k) {
      MemberView m;
      TRY(read_entry(c, m.entry));
      uint8_t pub = 0;
      TRY(c.u8(pub));
      // Only bit 1 is looked at; the other bits of the byte are ignored.
      m.is_public = pub & 1;
      item.members.push_back(m);
    }
    // Moved because the item owns its member list, which a copy would duplicate.
    v.items.push_back(std::move(item));
  }

  TRY(c.count(n));
  v.rows.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    ProductRowView r;
    TRY(read_row(c, r));
    v.rows.push_back(r);
  }

  TRY(c.count(n));
  reserve_capped(v.entity_params, n, kListReserveCap);
  for (uint32_t i = 0; i < n; ++i) {
    EntityParamsView g;
    // Each definition carries its own count of pairs, read after its index and checked against
    // what is left at that point.
    TRY(c.u32(g.definition_index));
    uint32_t pairs = 0;
    TRY(c.count(pairs));
    reserve_capped(g.params, pairs, kParamReserveCap);
    for (uint32_t k = 0; k < pairs; ++k) {
      std::string_view name;
      std::optional<std::string_view> type;
      TRY(c.text(name));
      TRY(c.optional_text(type));
      g.params.emplace_back(name, type);
    }
    v.entity_params.push_back(std::move(g));
  }

  TRY(c.count(n));
  reserve_capped(v.returns, n, kListReserveCap);
  for (uint32_t i = 0; i < n; ++i) {
    std::string_view name, type;
    TRY(c.text(name));
    TRY(c.text(type));
    v.returns.emplace_back(name, type);
  }

  TRY(c.count(n));
  reserve_capped(v.sketches, n, kListReserveCap);
  for (uint32_t i = 0; i < n; ++i) {
    SketchRecord s;
    TRY(c.u32(s.definition));
    TRY(c.u32(s.shingles));
    TRY(c.block64(s.sketch));
    v.sketches.push_back(s);
  }

  TRY(c.count(n));
  reserve_capped(v.requests, n, kListReserveCap);
  for (uint32_t i = 0; i < n; ++i) {
    RequestView r;
    TRY(c.u32(r.scope));
    TRY(c.u32(r.start));
    TRY(c.u32(r.end));
    TRY(c.text(r.method));
    TRY(c.text(r.target));
    v.requests.push_back(r);
  }

  // All sections are read by now, so any remaining byte means the record does not match this
  // layout.
  if (!c.at_end()) return fail_msg("trailing bytes after product");
  return v;
}

std::optional<std::string> owned(const std::optional<std::string_view>& s) {
  return s ? std::optional<std::string>(std::string(*s)) : std::nullopt;
}

// Copies the name and signature out of the record but takes the interned kind as it is. Role 1
// becomes is_member.
OutlineEntry owned_entry(const EntryView& e) {
  OutlineEntry o;
  o.name = std::string(e.name);
  o.signature = std::string(e.signature);
  o.kind = e.kind;
  o.start_byte = e.start_byte;
  o.end_byte = e.end_byte;
  o.start_row = e.start_row;
  o.start_column = e.start_column;
  o.end_row = e.end_row;
  o.end_column = e.end_column;
  o.is_member = e.role == 1;
  o.symbol_type = e.symbol_type;
  return o;
}

}  // namespace

Result<ProductView> decode_product(std::span<const uint8_t> bytes) { return read_view(bytes); }

// 44 bytes reach through the error count (40 + 4), while the four values returned end at 40. The
// offsets follow the order in which header() writes the fields, and the sections behind the header
// are not examined.
std::optional<StoredProductStamp> stored_product_stamp(std::span<const uint8_t> record) {
  // Up to the error count: the fields the reuse checks read.
  if (record.size() < 44 || std::memcmp(record.data(), kMagic, 4) != 0 ||
      *read_le_at<uint32_t>(record, 4) != kProductGeneration)
    return std::nullopt;
  return StoredProductStamp{*read_le_at<uint64_t>(record, 8), *read_le_at<int64_t>(record, 16),
                            *read_le_at<uint64_t>(record, 24), *read_le_at<uint64_t>(record, 32)};
}

// Decodes all arguments of a row at once and reports damage as an error, where ProductEntryReader
// would simply stop. The row must belong to the given view.
Result<std::vector<CallArgument>> decode_row_arguments(const ProductView& view, const ProductRowView& row) {
  std::vector<CallArgument> out;
  if (row.argument_count == 0) return out;
  // Tested before the subtraction, whose unsigned result would wrap if the end lay before the
  // beginning.
  if (row.arguments_end < row.arguments_begin ||
      !range_fits(row.arguments_begin, row.arguments_end - row.arguments_begin, view.bytes.size()))
    return fail(product_truncated_error());
  // The cursor sees only this row's slice, so a damaged length cannot make it read into the next
  // row.
  ProductCursor c(view.bytes.subspan(row.arguments_begin, row.arguments_end - row.arguments_begin));
  reserve_capped(out, row.argument_count, kArgumentReserveCap);
  for (uint16_t i = 0; i < row.argument_count; ++i) {
    CallArgument a;
    TRY(read_argument(c, &a));
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<OutlineItem> owned_items(const ProductView& v) {
  std::vector<OutlineItem> items;
  items.reserve(v.items.size());
  for (const ItemView& iv : v.items) {
    OutlineItem item;
    item.entry = owned_entry(iv.entry);
    item.is_import = iv.is_import;
    item.is_exported = iv.is_exported;
    item.members.reserve(iv.members.size());
    for (const MemberView& m : iv.members) item.members.push_back(OutlineMember{owned_entry(m.entry), m.is_public});
    items.push_back(std::move(item));
  }
  return items;
}

// An empty, reversed or out-of-range list sets left_ to 0, and next() then returns nothing from
// the first call.
ProductEntryReader::ProductEntryReader(const ProductView& view, const ProductRowView& row) : left_(row.argument_count) {
  if (row.argument_count == 0 || row.arguments_end < row.arguments_begin ||
      !range_fits(row.arguments_begin, row.arguments_end - row.arguments_begin, view.bytes.size())) {
    left_ = 0;
    return;
  }
  rest_ = view.bytes.subspan(row.arguments_begin, row.arguments_end - row.arguments_begin);
}

std::optional<CallArgument> ProductEntryReader::next() {
  if (left_ == 0) return std::nullopt;
  // A new cursor starts at 0 on the remaining bytes, so its position after the read is exactly the
  // size of the argument to cut off.
  ProductCursor c(rest_);
  CallArgument a;
  if (!read_argument(c, &a).ok()) {
    left_ = 0;  // a damaged list ends here; its error is not reported
    return std::nullopt;
  }
  rest_ = rest_.subspan(c.pos());
  --left_;
  return a;
}

// Decodes to a view first, so the errors are those of decode_product, then copies the borrowed
// texts. The result may outlive the input bytes.
Result<FileProduct> decode_product_owned(std::span<const uint8_t> bytes) {
  auto view = read_view(bytes);
  if (!view.ok()) return fail(std::move(view).error());
  const ProductView& v = *view;
  FileProduct p;
  p.file_size = v.header.file_size;
  p.modified_ns = v.header.modified_ns;
  p.content_digest = v.header.content_digest;
  p.extraction_key = v.header.extraction_key;
  p.error_count = v.header.error_count;
  p.error_bytes = v.header.error_bytes;
  // Pairs are plain numbers and can be copied as they are, as can the sketches below.
  p.error_spans = v.error_spans;
  p.swallow_recoveries = v.swallow_recoveries;
  p.items = owned_items(v);
  p.rows.reserve(v.rows.size());
  for (const ProductRowView& rv : v.rows) {
    ProductRow r;
    r.name = std::string(rv.name);
    // Decoded again from the range noted by read_row, because the view holds no arguments.
    auto args = decode_row_arguments(v, rv);
    if (!args.ok()) return fail(std::move(args).error());
    r.arguments = std::move(*args);
    r.alias = owned(rv.alias);
    r.qualifier = owned(rv.qualifier);
    r.receiver_name = owned(rv.receiver_name);
    r.receiver_type = owned(rv.receiver_type);
    r.scope = rv.scope;
    r.start = rv.start;
    r.end = rv.end;
    r.category = rv.category;
    r.qualifier_kind = rv.qualifier_kind;
    r.receiver_type_role = rv.receiver_type_role;
    p.rows.push_back(std::move(r));
  }
  for (const EntityParamsView& g : v.entity_params) {
    ProductEntityParams e;
    e.definition_index = g.definition_index;
    for (const auto& [name, type] : g.params) e.params.emplace_back(std::string(name), owned(type));
    p.entity_params.push_back(std::move(e));
  }
  for (const auto& [name, type] : v.returns) p.returns.emplace_back(std::string(name), std::string(type));
  p.sketches = v.sketches;
  for (const RequestView& r : v.requests)
    p.requests.push_back(ProductRequest{std::string(r.method), std::string(r.target), r.scope, r.start, r.end});
  return p;
}

#undef TRY

// --------------------------------------------------------------- equality

namespace {
bool entries_equal(const OutlineEntry& a, const OutlineEntry& b) {
  return a.name == b.name && a.signature == b.signature && a.kind == b.kind && a.start_byte == b.start_byte &&
         a.end_byte == b.end_byte && a.start_row == b.start_row && a.start_column == b.start_column &&
         a.end_row == b.end_row && a.end_column == b.end_column && a.is_member == b.is_member &&
         a.symbol_type == b.symbol_type;
}
// The member counts are compared first, so the loop can use one index for both lists.
bool items_equal(const OutlineItem& a, const OutlineItem& b) {
  if (!entries_equal(a.entry, b.entry) || a.is_import != b.is_import || a.is_exported != b.is_exported ||
      a.members.size() != b.members.size())
    return false;
  for (size_t i = 0; i < a.members.size(); ++i)
    if (!entries_equal(a.members[i].entry, b.members[i].entry) || a.members[i].is_public != b.members[i].is_public)
      return false;
  return true;
}
bool sketches_equal(const SketchRecord& a, const SketchRecord& b) {
  return a.definition == b.definition && a.sketch == b.sketch && a.shingles == b.shingles;
}
}  // namespace

// Order counts: the same rows in another order make two products unequal. So does a differing
// header field, even if the rest is identical. The form of std::equal with both ends also returns
// false when the lengths differ, and the plain numbers come first so that most differences are
// found before any list is walked.
bool products_equal(const FileProduct& a, const FileProduct& b) {
  return a.format_generation == b.format_generation && a.file_size == b.file_size &&
         a.modified_ns == b.modified_ns && a.content_digest == b.content_digest &&
         a.extraction_key == b.extraction_key && a.error_count == b.error_count &&
         a.error_bytes == b.error_bytes && a.error_spans == b.error_spans &&
         a.swallow_recoveries == b.swallow_recoveries &&
         std::equal(a.items.begin(), a.items.end(), b.items.begin(), b.items.end(), items_equal) &&
         a.rows == b.rows && a.entity_params == b.entity_params && a.returns == b.returns &&
         std::equal(a.sketches.begin(), a.sketches.end(), b.sketches.begin(), b.sketches.end(), sketches_equal) &&
         a.requests == b.requests;
}

}  // namespace tembic
