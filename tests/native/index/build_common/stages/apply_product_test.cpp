// Product application: which entries become rows, how the reference fields
// are filled, the owned and in-place forms agreeing, the one-shot slot and a
// damaged argument list.
#include <gtest/gtest.h>

#include <thread>

#include "base/static_text.h"
#include "index/build_common/stages/apply_product_forms.h"

namespace tembic {
namespace {

// Builds one small file product by hand, applies it to a graph writer and a set of pending rows,
// and checks what comes out. The helpers fill single entries, product rows and arguments, and
// sample() joins them into a product in which some records point at row 3, which does not exist.
// The tests send this product through the owned, encoded, ids-only and one-shot forms. Row numbers
// in the product refer to the file node (0), the function (1) and the method (2), and the interner
// turns ids in the rows back into text.
OutlineEntry entry(std::string name, uint32_t start, uint32_t end, bool member, SymbolKind kind) {
  OutlineEntry e;
  e.name = std::move(name);
  e.signature = "sig " + e.name;
  e.kind = intern_static_text("function_definition");
  e.start_byte = start;
  e.end_byte = end;
  e.is_member = member;
  e.symbol_type = kind;
  return e;
}

// The byte range is derived from scope and category so that expected positions can be worked out
// by hand: row("helper", 2, 7) starts at 10 * 2 + 7 = 27 and ends at 30.
ProductRow row(std::string name, uint32_t scope, uint8_t category) {
  ProductRow r;
  r.name = std::move(name);
  r.scope = scope;
  r.category = category;
  r.start = 10 * scope + category;
  r.end = r.start + 3;
  return r;
}

CallArgument arg(uint16_t position, ArgumentClass cls, std::optional<std::string> text) {
  CallArgument a;
  a.position = position;
  a.cls = cls;
  a.text = std::move(text);
  return a;
}

// A file with one function (row 1) holding a method (row 2).
FileProduct sample() {
  FileProduct p;
  OutlineItem f;
  f.entry = entry("run", 0, 100, false, SymbolKind::Class);
  f.members.push_back(OutlineMember{entry("step", 10, 40, true, SymbolKind::Method), true});
  p.items.push_back(f);

  ProductRow file_owned = row("top", 0, 0);  // owned by the File node
  file_owned.qualifier = "pkg";
  file_owned.alias = "t";
  ProductRow call = row("helper", 2, 7);  // kind 7 is stored as a call
  // Class 3 lies outside the kept classes 0 to 2, so "skip" must vanish. The last argument has a
  // kept class but no text, so it must still give a row.
  call.arguments = {arg(0, ArgumentClass::Identifier, "x"), arg(1, static_cast<ArgumentClass>(3), "skip"),
                    arg(2, ArgumentClass::Call, std::nullopt)};
  call.receiver_name = "self";
  call.receiver_type = "Runner";
  call.receiver_type_role = 2;
  call.qualifier_kind = 9;  // out of range: mode 0
  ProductRow impl = row("Base", 1, 3);  // kind 3 carries no argument rows
  impl.arguments = {arg(0, ArgumentClass::Identifier, "y")};
  p.rows = {file_owned, call, impl, row("lost", 3, 0)};  // row 3 does not exist

  // Three cases by row number: the function with two names, the method with an empty list, and row
  // 3, which has no node.
  p.entity_params = {{1, {{"a", std::nullopt}, {"b", "int"}}}, {2, {}}, {3, {{"c", std::nullopt}}}};
  p.returns = {{"run", "int"}};
  SketchRecord s1, s2;
  s1.definition = 1;
  s1.sketch[0] = 7;
  s1.shingles = 12;
  s2.definition = 3;  // equals the row count: skipped
  p.sketches = {s1, s2};
  // The first request belongs to the method in row 2; the second names row 3 and must be dropped.
  p.requests = {{"GET", "/a", 2, 5, 9}, {"POST", "/b", 3, 1, 2}};
  return p;
}

TEST(ApplyProduct, EntriesOfExistingRowsAndReferenceFields) {
  ShardedInterner interner;
  GraphWriter w;
  PendingRows rows;
  auto made = apply_product(interner, "src/app.py", sample(), w, rows.refs, &rows);
  ASSERT_TRUE(made.ok()) << made.error().message;
  ASSERT_EQ(made->size(), 3u);
  // Ids come back in row order, so scope n in the sample is element n here.
  const uint64_t file = (*made)[0].node, fn = (*made)[1].node, method = (*made)[2].node;

  // Four product rows give three references, because "lost" has scope 3 and there is no such node
  // to own it.
  ASSERT_EQ(rows.refs.size(), 3u);
  EXPECT_EQ(rows.refs[0].owner, file);
  EXPECT_EQ(interner.intern_text(rows.refs[0].second_text_id).value(), "pkg");  // the qualifier
  EXPECT_EQ(interner.intern_text(rows.refs[0].first_text_id).value(), "t");     // the alias
  EXPECT_EQ(rows.refs[0].fourth_text_id, 0u);
  EXPECT_EQ(rows.refs[0].tag, 0xFF);
  EXPECT_EQ(rows.refs[1].owner, method);
  EXPECT_EQ(rows.refs[1].kind, 0);
  EXPECT_EQ(rows.refs[1].flag, 0);
  EXPECT_EQ(rows.refs[1].tag, 2);
  EXPECT_EQ(interner.intern_text(rows.refs[1].fourth_text_id).value(), "Runner");
  EXPECT_EQ(rows.refs[2].kind, 3);
  for (const RefRow& r : rows.refs) EXPECT_EQ(interner.intern_text(r.path_id).value(), "src/app.py");

  // Kind 7 keeps its entries of kinds 0..2 (receiver present: flag 1).
  ASSERT_EQ(rows.args.size(), 2u);
  // 27 and 30 are the call's own range as computed by row().
  EXPECT_EQ(rows.args[0], (ArgRow{"x", std::nullopt, method, 27, 30, 0, 0, 1}));
  EXPECT_EQ(rows.args[1].value, 2);
  // This row comes from the argument without text, so it has no expression.
  EXPECT_FALSE(rows.args[1].expression);

  // Python: the empty list and the list of a missing row give nothing.
  ASSERT_EQ(rows.params.size(), 1u);
  // Only the names are kept; the type "int" of b does not reach the row.
  EXPECT_EQ(rows.params[0], (ParamRow{{"a", "b"}, fn}));
  EXPECT_EQ(rows.rets, (std::vector<RetRow>{{"run", "int"}}));
  ASSERT_EQ(rows.sigs.size(), 1u);
  EXPECT_EQ(rows.sigs[0].node, fn);
  EXPECT_EQ(rows.sigs[0].value, 12u);
  EXPECT_EQ(rows.reqs, (std::vector<RequestSiteRow>{{"GET", "/a", method, 5, 9}}));
}

TEST(ApplyProduct, GoFilesGiveNoParameterRowsAndNoSinkGivesOnlyRefs) {
  ShardedInterner interner;
  GraphWriter w;
  PendingRows rows;
  // The product is the same as before and only the path differs, so the missing parameter rows
  // follow from the path. The argument rows are still written.
  ASSERT_TRUE(apply_product(interner, "main.go", sample(), w, rows.refs, &rows).ok());
  EXPECT_TRUE(rows.params.empty());
  EXPECT_EQ(rows.args.size(), 2u);

  GraphWriter w2;
  std::vector<RefRow> refs;
  auto ids = apply_product_ids(interner, "main.go", sample(), w2);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->size(), 3u);
}

TEST(ApplyProduct, OwnedAndDecodedFormsGiveIdenticalRows) {
  std::vector<uint8_t> record;
  ASSERT_TRUE(encode_product(sample(), record).ok());
  // Both runs share one interner because the rows hold text ids: equal texts then have equal ids
  // and the rows can be compared directly.
  ShardedInterner interner;
  GraphWriter wa, wb;
  PendingRows a, b;
  ASSERT_TRUE(apply_product(interner, "src/app.py", sample(), wa, a.refs, &a).ok());
  ASSERT_TRUE(apply_parsed_encoded(interner, "src/app.py", record, wb, b).ok());
  EXPECT_EQ(a, b);
  EXPECT_EQ(wa.node_count(), wb.node_count());
}

TEST(ApplyProduct, ArgumentListCutInsideAnEntryKeepsTheEntriesBeforeIt) {
  FileProduct p;
  ProductRow call = row("f", 0, 0);
  call.arguments = {arg(0, ArgumentClass::Identifier, "first"), arg(1, ArgumentClass::Identifier, "second")};
  p.rows = {call};
  std::vector<uint8_t> record;
  ASSERT_TRUE(encode_product(p, record).ok());
  auto view = decode_product(record);
  ASSERT_TRUE(view.ok());
  // The end offset is moved in a copy of the view, while the encoded bytes stay complete.
  ProductView cut = *view;
  // The second entry loses its last bytes.
  cut.rows[0].arguments_end -= 3;
  ShardedInterner interner;
  GraphWriter w;
  PendingRows rows;
  ASSERT_TRUE(apply_decoded_product(interner, "a.c", cut, w, rows.refs, &rows).ok());
  ASSERT_EQ(rows.args.size(), 1u);
  EXPECT_EQ(rows.args[0].expression, "first");
  // The damaged list costs the call its second argument but not its reference row.
  EXPECT_EQ(rows.refs.size(), 1u);
}

TEST(ApplyProduct, SlotIsAppliedOnceAndWorkersShareIds) {
  ShardedInterner interner;
  std::optional<FileProduct> slot = sample();
  GraphWriter w;
  PendingRows rows;
  ASSERT_TRUE(apply_product_once(interner, "a.py", slot, w, rows).ok());
  // The same slot is passed again, and the call must fail instead of adding the rows a second
  // time.
  auto again = apply_product_once(interner, "a.py", slot, w, rows);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "applied once");

  std::vector<RefRow> r1, r2;
  // Each thread has its own writer and its own output vector, so the interner is the only object
  // both of them use.
  std::thread t1([&] {
    GraphWriter tw;
    (void)apply_product(interner, "b.py", sample(), tw, r1, nullptr);
  });
  std::thread t2([&] {
    GraphWriter tw;
    (void)apply_product(interner, "c.py", sample(), tw, r2, nullptr);
  });
  t1.join();
  t2.join();
  ASSERT_EQ(r1.size(), r2.size());
  // Only name ids are compared. The two files have different paths, so their path ids are not
  // expected to agree.
  for (size_t i = 0; i < r1.size(); ++i) EXPECT_EQ(r1[i].name_id, r2[i].name_id);
}

}  // namespace
}  // namespace tembic
