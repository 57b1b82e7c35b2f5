/*
 * Decodes a product record into views that borrow its bytes, and copies such views into owned
 * products. One cursor moves through the record while small read functions take the fields in the
 * order they were written, and the first error discards the whole view. A row's arguments are
 * walked during the decode only to check them and note their byte range; ProductEntryReader
 * decodes them again from that range when asked. The record bytes must therefore outlive a view
 * and any reader made from it. The stamp lookup skips the decode and reads the header at fixed
 * offsets.
 */
#include "ingest/products/product_reader.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/byte_io.h"
#include "base/static_text.h"
#include "base/utf8.h"

namespace tembic {
namespace {

// Reservation caps: a damaged count cannot allocate much before the bytes
// run out.
constexpr uint64_t kPairReserveCap = 16;
constexpr uint64_t kParamReserveCap = 64;
// The caps limit only the first reservation, not the list: a count of 5000 reserves 1024 elements
// and the vector grows as further ones are really read.
constexpr uint64_t kListReserveCap = 1024;

Error truncated() { return Error{"truncated product"}; }

// The size test must stay first: it guarantees the four magic bytes and the four generation bytes
// at offset 4 before either is looked at.
bool has_magic_and_generation(std::span<const uint8_t> bytes) {
  return bytes.size() >= 8 && std::memcmp(bytes.data(), kProductMagic.data(), kProductMagic.size()) == 0 &&
         *read_le_at<uint32_t>(bytes, 4) == kProductGeneration;
}

// The read cursor: every read advances or fails, leaving nothing half-read.
class ProductCursor {
 public:
  explicit ProductCursor(std::span<const uint8_t> bytes) : r_(bytes) {}

  // Counts from the start of the span the cursor was given. That equals a record offset in
  // read_view, but in ProductEntryReader::next it is relative to the bytes still left.
  uint64_t pos() const { return r_.pos(); }
  bool at_end() const { return r_.at_end(); }

  // Reads the fields in order, each by its type: integers little-endian, a
  // string_view a text, an optional one an optional text. Stops at the first
  // failure.
  template <class... Fields>
  Status<> read(Fields&... fields) {
    // The fold runs left to right and && skips the remaining fields once st holds an error, so the
    // order of the arguments is the order of the fields in the record.
    Status<> st = Unit{};
    ((st = field(fields), st.ok()) && ...);
    return st;
  }

  // The block has no length prefix. It is copied out, so unlike a text it does not depend on the
  // record bytes afterwards.
  Status<> block64(std::array<uint8_t, 64>& out) {
    std::span<const uint8_t> b;
    if (!r_.bytes(64, b)) return fail(truncated());
    std::memcpy(out.data(), b.data(), 64);
    return Unit{};
  }
  // A count that must not exceed the bytes remaining after it.
  Status<> count(uint32_t& n) {
    uint64_t at = r_.pos();
    if (!r_.u32(n)) return fail(truncated());
    // An element takes at least one byte, so a larger count cannot be true. With 120 bytes left,
    // 120 passes and 121 is refused before anything is reserved for it.
    if (n > r_.remaining()) {
      r_.seek(at);
      return fail_msg("product count exceeds remaining bytes");
    }
    return Unit{};
  }

 private:
  Status<> field(uint8_t& v) { return r_.u8(v) ? Status<>(Unit{}) : fail(truncated()); }
  Status<> field(uint16_t& v) { return r_.u16(v) ? Status<>(Unit{}) : fail(truncated()); }
  Status<> field(uint32_t& v) { return r_.u32(v) ? Status<>(Unit{}) : fail(truncated()); }
  Status<> field(uint64_t& v) { return r_.u64(v) ? Status<>(Unit{}) : fail(truncated()); }
  // The cast keeps the bit pattern, so times before the epoch survive: eight 0xFF bytes give -1.
  Status<> field(int64_t& v) {
    uint64_t u = 0;
    if (!r_.u64(u)) return fail(truncated());
    v = static_cast<int64_t>(u);
    return Unit{};
  }
  // A u32 length and that many bytes of UTF-8.
  Status<> field(std::string_view& out) {
    uint64_t at = r_.pos();
    uint32_t n = 0;
    std::string_view s;
    if (!r_.u32(n) || !r_.text(n, s)) {
      r_.seek(at);
      return fail(truncated());
    }
    // The caller's view is set only after this check, so a text that fails it never reaches the
    // view being built.
    if (!is_valid_utf8(s)) return fail_msg("product string is not UTF-8");
    out = s;
    return Unit{};
  }
  // A presence byte (any non-zero value is present) and the text.
  Status<> field(std::optional<std::string_view>& out) {
    uint64_t at = r_.pos();
    uint8_t present = 0;
    if (!r_.u8(present)) return fail(truncated());
    // Cleared before the presence test, so an absent text also removes a value the caller's
    // variable held before.
    out.reset();
    if (present == 0) return Unit{};
    std::string_view s;
    auto st = field(s);
    if (!st.ok()) {
      r_.seek(at);
      return st;
    }
    out = s;
    return Unit{};
  }

  ByteReader r_;
};

// Hands an error up to the caller, rebuilt by fail() for the enclosing function's return type. The
// do/while makes it one statement, which lets it follow an if without braces, as the optional keys
// below do.
#define TRY(expr)                                       \
  do {                                                  \
    auto _st = (expr);                                  \
    if (!_st.ok()) return fail(std::move(_st).error()); \
  } while (0)

Status<> read_entry(ProductCursor& c, EntryView& e) {
  uint8_t role = 0, symbol = 0;
  TRY(c.read(role));
  // Both tags are checked before they are stored or cast, so symbol_type holds only known kinds.
  // Role 0 is a top-level entry and 1 a member; 2 fails with "unknown entry role tag 2".
  if (role > 1) return fail_msg("unknown entry role tag " + std::to_string(role));
  TRY(c.read(symbol));
  if (symbol >= kSymbolKindCount) return fail_msg("unknown symbol type tag " + std::to_string(symbol));
  e.role = role;
  e.symbol_type = static_cast<SymbolKind>(symbol);
  std::string_view kind;
  TRY(c.read(e.name, e.start_byte, e.end_byte, e.start_row, e.start_column, e.end_row, e.end_column, e.signature,
             kind));
  // The kind is the one text not left pointing into the record: an owned entry takes it over as it
  // is and may outlive the bytes.
  e.kind = intern_static_text(kind);
  return Unit{};
}

// An item with its members; each entry is followed by its flag byte.
Status<> read_item(ProductCursor& c, ItemView& item) {
  uint8_t flags = 0;
  uint32_t members = 0;
  TRY(read_entry(c, item.entry));
  TRY(c.read(flags));
  item.is_import = flags & 1;
  item.is_exported = flags & 2;
  // The key is stored only when bit 4 is set; otherwise it stays empty, which means the default
  // key. Flags of 5 mean an import that is not exported and has a key next.
  if (flags & 4) TRY(c.read(item.entry.key));
  TRY(c.count(members));
  item.members.reserve(members);
  for (uint32_t k = 0; k < members; ++k) {
    MemberView& m = item.members.emplace_back();
    TRY(read_entry(c, m.entry));
    // The variable is reused but its bits mean something else here: for a member 2 announces a
    // key, while for the item 2 was the export flag and 4 the key.
    TRY(c.read(flags));
    m.is_public = flags & 1;
    if (flags & 2) TRY(c.read(m.entry.key));
  }
  return Unit{};
}

// With a null out the argument is only checked and stepped over, which is how read_row uses it.
// Both uses share one parse, so bytes accepted there decode again in ProductEntryReader.
Status<> read_argument(ProductCursor& c, CallArgument* out) {
  uint16_t position = 0;
  uint8_t cls = 0;
  std::optional<std::string_view> keyword, text;
  TRY(c.read(position, cls, keyword, text));
  if (out != nullptr) {
    out->position = position;
    out->cls = static_cast<ArgumentClass>(cls);
    if (keyword) out->keyword = std::string(*keyword);
    if (text) out->text = std::string(*text);
  }
  return Unit{};
}

// Presence bits after the alias: 1 receiver name, 2 receiver type (with its
// role), 4 arguments.
Status<> read_row(ProductCursor& c, ProductRowView& r) {
  uint8_t presence = 0;
  TRY(c.read(r.scope, r.name, r.category, r.start, r.end, r.qualifier_kind, r.qualifier, r.alias, presence));
  // emplace() yields a plain string_view, so the text is read without a presence byte of its own;
  // the bit tested here has already served as one.
  if (presence & 1) TRY(c.read(r.receiver_name.emplace()));
  // The role is stored only along with a type. Without one it keeps its default of 255.
  if (presence & 2) TRY(c.read(r.receiver_type.emplace(), r.receiver_type_role));
  if (presence & 4) {
    TRY(c.read(r.argument_count));
    // The range is kept instead of the arguments, so a row view stays small. Two arguments lying
    // at offsets 300 to 340 leave a count of 2 and those two numbers.
    r.arguments_begin = c.pos();
    for (uint16_t i = 0; i < r.argument_count; ++i) TRY(read_argument(c, nullptr));
    r.arguments_end = c.pos();
  }
  return Unit{};
}

Status<> read_entity_params(ProductCursor& c, EntityParamsView& g) {
  uint32_t pairs = 0;
  TRY(c.read(g.definition_index));
  TRY(c.count(pairs));
  g.params.reserve(std::min<uint64_t>(pairs, kParamReserveCap));
  for (uint32_t k = 0; k < pairs; ++k) {
    // The pair is added first and filled in place; if a read fails, it goes away with the rest of
    // the unfinished view.
    auto& [name, type] = g.params.emplace_back();
    TRY(c.read(name, type));
  }
  return Unit{};
}

Status<> read_pair(ProductCursor& c, U32Pair& p) { return c.read(p.first, p.second); }
Status<> read_return(ProductCursor& c, std::pair<std::string_view, std::string_view>& r) {
  return c.read(r.first, r.second);
}
Status<> read_sketch(ProductCursor& c, SketchRecord& s) {
  TRY(c.read(s.definition, s.shingles));
  return c.block64(s.sketch);
}
// The integers precede the two texts in the record, unlike in RequestView, so this list must not
// be reordered to match the struct.
Status<> read_request(ProductCursor& c, RequestView& r) { return c.read(r.scope, r.start, r.end, r.method, r.target); }

// One section: its count, then that many elements read by `read`, reserving
// at most `cap` up front.
template <class T, class Read>
Status<> read_section(ProductCursor& c, std::vector<T>& out, uint64_t cap, Read read) {
  uint32_t n = 0;
  TRY(c.count(n));
  out.reserve(std::min<uint64_t>(n, cap));
  for (uint32_t i = 0; i < n; ++i) TRY(read(c, out.emplace_back()));
  return Unit{};
}

// The size checks are staged so that the error is the most telling one: six bytes with a wrong
// magic give "bad product magic", six with the right one "truncated product". Once the magic has
// matched, the combined test below can fail only on the generation.
Result<ProductView> read_view(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return fail(truncated());
  if (std::memcmp(bytes.data(), kProductMagic.data(), kProductMagic.size()) != 0) return fail_msg("bad product magic");
  if (bytes.size() < 8) return fail(truncated());
  if (!has_magic_and_generation(bytes)) return fail_msg("product from a different format generation");
  if (bytes.size() < 24) return fail(truncated());
  ProductCursor c(bytes);
  ProductView v;
  v.bytes = bytes;
  ProductHeader& h = v.header;
  // Both were checked above and are read again only to move the cursor past them, which keeps its
  // positions equal to record offsets for the argument ranges.
  uint32_t magic = 0, generation = 0;
  TRY(c.read(magic, generation, h.file_size, h.modified_ns, h.content_digest, h.extraction_key, h.error_count,
             h.error_bytes));

  // Sections carry no tag, so their order alone tells them apart and must match the order in which
  // encode_product writes them.
  TRY(read_section(c, v.error_spans, kPairReserveCap, read_pair));
  TRY(read_section(c, v.swallow_recoveries, kPairReserveCap, read_pair));
  // Items and rows take at least a byte each, so their counts bound them.
  TRY(read_section(c, v.items, UINT32_MAX, read_item));
  TRY(read_section(c, v.rows, UINT32_MAX, read_row));
  TRY(read_section(c, v.entity_params, kListReserveCap, read_entity_params));
  TRY(read_section(c, v.returns, kListReserveCap, read_return));
  TRY(read_section(c, v.sketches, kListReserveCap, read_sketch));
  TRY(read_section(c, v.requests, kListReserveCap, read_request));

  if (!c.at_end()) return fail_msg("trailing bytes after product");
  return v;
}

#undef TRY

// Copies the texts that borrow from the record; the kind is interned and needs no copy.
OutlineEntry owned_entry(const EntryView& e) {
  return OutlineEntry{.name = std::string(e.name), .signature = std::string(e.signature), .key = std::string(e.key),
                      .kind = e.kind,
                      .start_byte = e.start_byte, .end_byte = e.end_byte, .start_row = e.start_row,
                      .start_column = e.start_column, .end_row = e.end_row, .end_column = e.end_column,
                      .is_member = e.role == 1, .symbol_type = e.symbol_type};
}

}  // namespace

Result<ProductView> decode_product(std::span<const uint8_t> bytes) { return read_view(bytes); }

// Damage behind the header goes unnoticed here, since only a full decode looks at the sections.
std::optional<StoredProductStamp> stored_product_stamp(std::span<const uint8_t> record) {
  // Through the error count: the fields the reuse checks read.
  if (record.size() < kProductErrorBytesAt || !has_magic_and_generation(record)) return std::nullopt;
  return StoredProductStamp{
      *read_le_at<uint64_t>(record, kProductFileSizeAt), *read_le_at<int64_t>(record, kProductModifiedAt),
      *read_le_at<uint64_t>(record, kProductContentDigestAt), *read_le_at<uint64_t>(record, kProductExtractionKeyAt)};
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

Result<FileProduct> decode_product_owned(std::span<const uint8_t> bytes) {
  auto view = read_view(bytes);
  if (!view) return fail(std::move(view).error());
  const ProductView& v = *view;
  FileProduct p;
  // Assigns just the header part of the product, all its fields at once.
  static_cast<ProductHeader&>(p) = v.header;
  p.error_spans = v.error_spans;
  p.swallow_recoveries = v.swallow_recoveries;
  p.items = owned_items(v);
  // Keeps an absent text apart from a present but empty one.
  auto owned_text = [](std::optional<std::string_view> t) {
    return t ? std::optional<std::string>(std::string(*t)) : std::nullopt;
  };
  p.rows.reserve(v.rows.size());
  for (const ProductRowView& r : v.rows) {
    ProductRow& row = p.rows.emplace_back();
    row.name = std::string(r.name);
    row.alias = owned_text(r.alias);
    row.qualifier = owned_text(r.qualifier);
    row.receiver_name = owned_text(r.receiver_name);
    row.receiver_type = owned_text(r.receiver_type);
    row.scope = r.scope;
    row.start = r.start;
    row.end = r.end;
    row.category = r.category;
    row.qualifier_kind = r.qualifier_kind;
    row.receiver_type_role = r.receiver_type_role;
    row.arguments.reserve(r.argument_count);
    // read_view has already walked these arguments, so the loop ends by reaching the count and not
    // at damage.
    ProductEntryReader args(v, r);
    while (std::optional<CallArgument> a = args.next()) row.arguments.push_back(std::move(*a));
  }
  p.entity_params.reserve(v.entity_params.size());
  for (const EntityParamsView& g : v.entity_params) {
    ProductEntityParams& owned = p.entity_params.emplace_back();
    owned.definition_index = g.definition_index;
    owned.params.reserve(g.params.size());
    for (const auto& [name, type] : g.params) owned.params.emplace_back(std::string(name), owned_text(type));
  }
  p.returns.reserve(v.returns.size());
  for (const auto& [name, type] : v.returns) p.returns.emplace_back(std::string(name), std::string(type));
  p.sketches = v.sketches;
  p.requests.reserve(v.requests.size());
  for (const RequestView& r : v.requests)
    p.requests.push_back(ProductRequest{std::string(r.method), std::string(r.target), r.scope, r.start, r.end});
  return p;
}

// The row must come from this view, as its offsets are applied to the view's bytes. The order of
// the tests matters: with begin 340 and end 300 the unsigned difference would wrap to a huge
// length, so end is compared first. A refused range leaves a reader that yields nothing.
ProductEntryReader::ProductEntryReader(const ProductView& view, const ProductRowView& row) : left_(row.argument_count) {
  if (row.argument_count == 0 || row.arguments_end < row.arguments_begin ||
      !range_fits(row.arguments_begin, row.arguments_end - row.arguments_begin, view.bytes.size())) {
    left_ = 0;
    return;
  }
  rest_ = view.bytes.subspan(row.arguments_begin, row.arguments_end - row.arguments_begin);
}

// Each call decodes one argument from the front of the remaining bytes and cuts it off. An
// argument without keyword and with the text "abc" takes 2 + 1 + 1 + 8 = 12 bytes, so 40 remaining
// bytes become 28.
std::optional<CallArgument> ProductEntryReader::next() {
  if (left_ == 0) return std::nullopt;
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

}  // namespace tembic
