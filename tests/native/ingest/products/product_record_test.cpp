// The product record: round trips through the view and the owned test form,
// every reader error from a mutated record, and the writer's width checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/static_text.h"
#include "ingest/products/owned_product.h"
#include "ingest/products/product_writer.h"

namespace tembic {
namespace {

OutlineEntry entry(std::string name, uint64_t start, uint64_t end, bool member, SymbolKind kind) {
  OutlineEntry e;
  e.name = std::move(name);
  // Built from e.name, because the parameter was moved from on the line before.
  e.signature = "sig " + e.name;
  e.kind = intern_static_text(member ? "field_declaration" : "function_definition");
  e.start_byte = start;
  e.end_byte = end;
  e.start_row = 1;
  e.start_column = 2;
  e.end_row = 3;
  e.end_column = 4;
  e.is_member = member;
  e.symbol_type = kind;
  return e;
}

// Fills each section of the record at least once, so that a round trip passes through all of them.
// The byte offsets used by ReaderErrors depend on this sample having exactly one error span and
// one swallow recovery; adding another pair shifts them by 8.
FileProduct sample_product() {
  FileProduct p;
  p.file_size = 1234;
  // A negative time checks that the sign survives encoding.
  p.modified_ns = -5;
  p.content_digest = 0xABCDEF;
  p.extraction_key = 0x123456789;
  p.error_count = 3;
  p.error_bytes = 20;
  p.error_spans = {{10, 30}};
  p.swallow_recoveries = {{7, 1}};
  OutlineItem item;
  item.entry = entry("Canary", 0, 50, false, SymbolKind::Class);
  item.is_exported = true;
  item.members.push_back(OutlineMember{entry("field", 10, 20, true, SymbolKind::Field), false});
  p.items.push_back(item);
  OutlineItem import;
  import.entry = entry("dep", 60, 70, false, SymbolKind::Module);
  import.is_import = true;
  import.is_exported = false;
  p.items.push_back(import);
  // A later definition of the file with a distinct key, and one member with one.
  OutlineItem later = item;
  later.entry.start_byte = 72;
  later.entry.end_byte = 90;
  // The items before this one keep an empty key, and so does the member added below, so entries
  // with and without a key stand side by side in one record.
  later.entry.key = "Outer.Canary";
  later.members[0].entry.key = "Outer.Canary.field";
  later.members.push_back(OutlineMember{entry("other", 80, 85, true, SymbolKind::Field), true});
  p.items.push_back(later);

  ProductRow call;
  call.name = "helper";
  call.scope = 1;
  call.start = 12;
  call.end = 18;
  call.receiver_name = "obj";
  call.receiver_type = "Obj";
  call.receiver_type_role = 2;
  // Must come back as an empty text and not as an absent one; alias, left unset in this row,
  // covers the absent case.
  call.qualifier = "";  // present and empty
  call.qualifier_kind = 3;
  call.arguments = {CallArgument{std::string("k"), std::string("x"), 0, ArgumentClass::Identifier},
                    CallArgument{std::nullopt, std::nullopt, 1, ArgumentClass::Literal}};
  ProductRow plain;
  // Leaves most fields at their defaults, which the round-trip test reads back: role 255, no
  // arguments and no receiver type.
  plain.name = "other";
  plain.category = kCategoryImport;
  plain.alias = "o";
  p.rows = {call, plain};
  p.entity_params = {ProductEntityParams{1, {{"a", "int"}, {"b", std::nullopt}}}};
  p.returns = {{"f", "int"}};
  SketchRecord s;
  s.definition = 1;
  s.shingles = 40;
  // Each byte differs from the others, so a shifted or swapped sketch cannot compare equal.
  for (int i = 0; i < 64; ++i) s.sketch[i] = static_cast<uint8_t>(i);
  p.sketches = {s};
  p.requests = {ProductRequest{"GET", "/api", 1, 3, 9}};
  return p;
}

// Uses EXPECT because the fatal ASSERT macros work only in functions that return void. If encoding
// fails, the failure is recorded and the caller goes on with whatever is in the buffer.
std::vector<uint8_t> encoded(const FileProduct& p) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(encode_product(p, out).ok());
  return out;
}

// Runs the same bytes through the view reader and the owned reader and requires the same verdict
// and message from both, so each case of the tests below covers two readers. An empty result means
// that the bytes were accepted.
std::string decode_error(const std::vector<uint8_t>& bytes) {
  auto v = decode_product(bytes);
  auto o = decode_product_owned(bytes);
  EXPECT_EQ(v.ok(), o.ok());
  if (v.ok()) return "";
  EXPECT_EQ(v.error().message, o.error().message);
  return v.error().message;
}

TEST(ProductRecord, EmptyProductIs84Bytes) {
  FileProduct p;
  auto bytes = encoded(p);
  // The fixed part takes 52 bytes, and the eight empty sections add a 4-byte count each: 52 + 32 =
  // 84.
  ASSERT_EQ(bytes.size(), 84u);
  EXPECT_EQ(std::memcmp(bytes.data(), "TPRD", 4), 0);
  EXPECT_EQ(bytes[4], 21);
  auto back = decode_product_owned(bytes);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_TRUE(products_equal(*back, p));
}

TEST(ProductRecord, RoundTripsThroughBothReaders) {
  FileProduct p = sample_product();
  auto bytes = encoded(p);
  auto owned = decode_product_owned(bytes);
  ASSERT_TRUE(owned.ok()) << owned.error().message;
  EXPECT_TRUE(products_equal(*owned, p));
  // Encoding the decoded product again must give the same bytes, which also catches differences
  // that products_equal does not look at.
  std::vector<uint8_t> again;
  ASSERT_TRUE(encode_product(*owned, again).ok());
  EXPECT_EQ(again, bytes);

  // The view points into bytes, so that vector must stay alive and unchanged for as long as the
  // view or its rows are read.
  auto view = decode_product(bytes);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->header.modified_ns, -5);
  ASSERT_EQ(view->rows.size(), 2u);
  const ProductRowView& call = view->rows[0];
  EXPECT_EQ(call.qualifier, std::optional<std::string_view>(""));
  EXPECT_EQ(call.alias, std::nullopt);
  EXPECT_EQ(call.receiver_type_role, 2);
  EXPECT_EQ(call.argument_count, 2);
  auto args = decode_row_arguments(*view, call);
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(*args, p.rows[0].arguments);
  ASSERT_EQ(view->items.size(), 3u);
  EXPECT_EQ(view->items[0].entry.key, "");
  EXPECT_EQ(view->items[2].entry.key, "Outer.Canary");
  EXPECT_EQ(view->items[2].members[0].entry.key, "Outer.Canary.field");
  EXPECT_EQ(view->items[2].members[1].entry.key, "");
  const ProductRowView& plain = view->rows[1];
  EXPECT_EQ(plain.receiver_type_role, 255);
  EXPECT_EQ(plain.argument_count, 0);
  EXPECT_EQ(plain.receiver_type, std::nullopt);
  // Texts are borrowed from the record.
  const auto* base = reinterpret_cast<const char*>(bytes.data());
  EXPECT_GE(call.name.data(), base);
  EXPECT_LT(call.name.data(), base + bytes.size());
}

TEST(ProductRecord, InternedKindsArePointerEqualAcrossDecodes) {
  auto bytes = encoded(sample_product());
  auto a = decode_product(bytes);
  auto b = decode_product_owned(bytes);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->items[0].entry.kind.data(), b->items[0].entry.kind.data());
  // Interning a temporary string with the same content gives the same pointer, so kinds can be
  // compared by address, and the interned text does not live in the temporary.
  EXPECT_EQ(a->items[0].entry.kind.data(), intern_static_text(std::string("function_definition")).data());
  EXPECT_NE(a->items[0].members[0].entry.kind.data(), a->items[0].entry.kind.data());
}

// Offsets of the sample record used by the mutations below.
constexpr size_t kItemsCount = 52 + 4 + 8 + 4 + 8;  // after the two pair sections
// Item fields start after the 4-byte item count, at 76 + 4 = 80: the role byte, the symbol type
// byte at 81, a 4-byte text length, and the first text byte at 86, which the UTF-8 case
// overwrites.
constexpr size_t kFirstRole = kItemsCount + 4;

TEST(ProductRecord, ReaderErrors) {
  auto good = encoded(sample_product());
  ASSERT_EQ(decode_error(good), "");
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  // Both helpers change a fresh copy of the good record, so the cases do not build on each other
  // and each error has a single cause.
  auto with = [&](size_t at, uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  auto u32_at = [&](size_t at, uint32_t v) {
    auto b = good;
    std::memcpy(b.data() + at, &v, 4);
    return b;
  };
  // The order of the reader's checks shows in the short inputs: three bytes are too few to judge
  // the magic, four wrong ones are refused for the magic and not for the length, and the right
  // magic with generation 21 gets as far as the missing rest.
  std::vector<Case> cases = {
      {"3 bytes", {'T', 'P', 'R'}, "truncated product"},
      {"bad magic, 4 bytes", {'T', 'P', 'R', 'X'}, "bad product magic"},
      {"magic only", {'T', 'P', 'R', 'D', 21}, "truncated product"},
      {"generation 20", with(4, 20), "product from a different format generation"},
      {"generation 22", with(4, 22), "product from a different format generation"},
      {"header cut", std::vector<uint8_t>(good.begin(), good.begin() + 40), "truncated product"},
      {"items count too large", u32_at(kItemsCount, 0xFFFFFF), "product count exceeds remaining bytes"},
      {"role 2", with(kFirstRole, 2), "unknown entry role tag 2"},
      {"symbol 31", with(kFirstRole + 1, 31), "unknown symbol type tag 31"},
      {"not UTF-8", with(kFirstRole + 2 + 4, 0xFF), "product string is not UTF-8"},
  };
  auto longer = good;
  longer.push_back(0);
  cases.push_back({"trailing byte", longer, "trailing bytes after product"});
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.bytes), c.error) << c.what;

  // Cut anywhere past the header's first 24 bytes: truncated, or a count
  // that no longer fits.
  for (size_t n = 24; n < good.size(); ++n) {
    // A cut record that decoded without error would give an empty text here, which matches neither
    // message and fails the test.
    std::string e = decode_error(std::vector<uint8_t>(good.begin(), good.begin() + n));
    EXPECT_TRUE(e == "truncated product" || e == "product count exceeds remaining bytes") << n << ": " << e;
  }
}

TEST(ProductRecord, PresenceByteAnyNonZeroIsPresent) {
  FileProduct p;
  ProductRow r;
  r.name = "n";
  r.qualifier = "q";
  p.rows = {r};
  auto bytes = encoded(p);
  // Row layout: scope, name (4+1), category, start, end, qualifierKind, then
  // the qualifier's presence byte.
  size_t at = 52 + 4 + 4 + 4 + 4 + 4 + 5 + 1 + 4 + 4 + 1;
  // Proves that the computed offset, 87 for this record, really hits the presence byte before it
  // is changed. If the row layout moves, the test stops here instead of altering some other field.
  ASSERT_EQ(bytes[at], 1);
  bytes[at] = 7;
  auto back = decode_product_owned(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->rows[0].qualifier, std::optional<std::string>("q"));
}

TEST(ProductRecord, WriterRefusesWhatItsFieldsCannotHold) {
  // The three bytes stand for content the caller already has. A refused encode must leave them as
  // they were, which is checked after each failure.
  std::vector<uint8_t> out = {1, 2, 3};
  FileProduct p = sample_product();
  // 4294967296 is one more than a 32-bit field can hold. It sits in a member of an item, so nested
  // entries have to be checked too.
  p.items[0].members[0].entry.end_byte = uint64_t{1} << 32;
  auto st = encode_product(p, out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "position exceeds u32");
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));

  FileProduct q = sample_product();
  // One more than the 65535 that a 16-bit count can hold.
  q.rows[0].arguments.resize(65536);
  st = encode_product(q, out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "row arguments exceed u16");
  EXPECT_EQ(out.size(), 3u);

  ProductEncoder enc(out);
  enc.count(uint64_t{1} << 32);
  // After the first failure, later calls neither replace the stored error nor add bytes to the
  // output, so a caller can write a whole record and look at the result of finish alone.
  enc.text("written after the failure");
  st = enc.finish();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "product count exceeds u32");
  EXPECT_EQ(out.size(), 3u);
}

}  // namespace
}  // namespace tembic
