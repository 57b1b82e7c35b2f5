// Compiling reference tables into per-kind tables.
#include <gtest/gtest.h>

#include <memory>

#include "config/reference_table.h"

namespace tembic {
namespace {

// Checks how a reference table, which names syntax node kinds as strings, becomes arrays indexed
// by the grammar's numeric kind ids. The tests build a `RefSpec`, compile it against the Rust
// grammar, and look kinds up through `slot` and `opens_type_params`. Expected ids come from the
// same grammar by name, so no numeric id is written into the tests. The cases cover names the
// grammar lacks, precedence when one kind is listed under several headings, and the conversion of
// child selectors.
const QzLang kRust = QzLang::builtin(SupportLang::Rust);

uint16_t rust_kind(const char* k) { return kind_id_for_name(kRust, k); }

CompiledRefSpec compile(RefSpec s) { return compile_ref_spec_kinds(kRust, std::make_shared<const RefSpec>(std::move(s))); }

TEST(CompileReferenceTable, NothingResolvesGivesTablesOfLengthOne) {
  RefSpec s;
  s.calls = {CallEntry{Sel::first_named_child(), "no_such_call", {}, {}}};
  s.imports = {ImportEntry{Sel::first_named_child(), "no_such_import", {}, false}};
  s.types = {"no_such_type"};
  s.type_params = {"no_such_params"};
  s.routes = {RouteEntry{"no_such_route", {}, {}, {}, false, {}}};
  s.requests = {RequestEntry{"no_such_request", {}, {}, {}, {}, {}, {}, {}}};
  // Names the grammar lacks resolve to kind id 0. The indexed tables therefore cover id 0 alone,
  // while the import, route and request lists still hold one 0 per entry, which keeps them
  // parallel to the source lists.
  CompiledRefSpec c = compile(s);
  EXPECT_EQ(c.slots, std::vector<KindSlot>{KindSlot{}});
  EXPECT_EQ(c.type_param_kinds, std::vector<uint8_t>{0});
  EXPECT_EQ(c.import_kinds, std::vector<uint16_t>{0});
  EXPECT_EQ(c.route_kinds, std::vector<uint16_t>{0});
  EXPECT_EQ(c.request_kinds, std::vector<uint16_t>{0});
  EXPECT_EQ(c.slot(0), KindSlot{});
  // An id past the end of the table reads as an empty slot, so callers can look up any `uint16_t`
  // without a bounds check.
  EXPECT_EQ(c.slot(0xFFFF), KindSlot{});
}

TEST(CompileReferenceTable, EmptyReferenceTable) {
  CompiledRefSpec c = compile(RefSpec{});
  EXPECT_EQ(c.slots.size(), 1u);
  EXPECT_EQ(c.type_param_kinds.size(), 1u);
  // This list has one element per import entry, so it is empty here, whereas the tables indexed by
  // kind keep their element for id 0.
  EXPECT_TRUE(c.import_kinds.empty());
  ASSERT_NE(c.ref_table, nullptr);
}

TEST(CompileReferenceTable, SlotPrecedenceAndFirstEntryWins) {
  RefSpec s;
  // Slot indexes are positions in this list. `call_expression` appears at 0 and 2 and keeps 0;
  // `use_declaration` sits at 3 and `scoped_identifier` at 4, the indexes that survive when a
  // later heading changes the tag.
  s.calls = {
      CallEntry{Sel::of_field("function"), "call_expression", {}, {}},
      CallEntry{Sel::first_named_child(), "macro_invocation", {}, {}},
      CallEntry{Sel::of_field("other"), "call_expression", {}, {}},
      CallEntry{Sel::first_named_child(), "use_declaration", {}, {}},
      CallEntry{Sel::first_named_child(), "scoped_identifier", {}, {}},
  };
  s.implements = {ImplEntry{{}, "impl_item"}, ImplEntry{Sel::of_field("trait"), "impl_item"},
                  ImplEntry{{}, "macro_invocation"}};
  s.imports = {ImportEntry{Sel::of_field("argument"), "use_declaration", {}, false}};
  s.types = {"type_identifier", "scoped_identifier"};
  s.type_params = {"type_parameters"};
  s.routes = {RouteEntry{"attribute_item", {}, {}, {}, false, {}}};  // does not size the tables
  CompiledRefSpec c = compile(s);

  EXPECT_EQ(c.slot(rust_kind("call_expression")), (KindSlot{KindSlot::Call, 0}));
  // Implementation over call, keeping the first implementation entry.
  EXPECT_EQ(c.slot(rust_kind("macro_invocation")), (KindSlot{KindSlot::Impl, 2}));
  EXPECT_EQ(c.slot(rust_kind("impl_item")), (KindSlot{KindSlot::Impl, 0}));
  // Import over call: the tag changes, the old index stays.
  EXPECT_EQ(c.slot(rust_kind("use_declaration")), (KindSlot{KindSlot::Import, 3}));
  // Type over call.
  EXPECT_EQ(c.slot(rust_kind("scoped_identifier")), (KindSlot{KindSlot::Type, 4}));
  EXPECT_EQ(c.slot(rust_kind("type_identifier")), (KindSlot{KindSlot::Type, 0}));
  EXPECT_TRUE(c.opens_type_params(rust_kind("type_parameters")));
  EXPECT_FALSE(c.opens_type_params(rust_kind("call_expression")));

  // The table length is the highest resolved id plus one. `attribute_item` is left out of this
  // maximum because only a route names it.
  uint16_t highest = 0;
  for (const char* k : {"call_expression", "macro_invocation", "use_declaration", "scoped_identifier",
                        "impl_item", "type_identifier", "type_parameters"})
    highest = std::max(highest, rust_kind(k));
  EXPECT_EQ(c.slots.size(), highest + 1u);
  EXPECT_EQ(c.type_param_kinds.size(), c.slots.size());
  EXPECT_EQ(c.route_kinds, std::vector<uint16_t>{rust_kind("attribute_item")});
}

TEST(CompileReferenceTable, ConvertSelectorVariantByVariant) {
  EXPECT_EQ(convert_selector(SelFirstNamedChild{}), Sel::first_named_child());
  EXPECT_EQ(convert_selector(SelField{"name"}), Sel::of_field("name"));
  EXPECT_EQ(convert_selector(SelFieldLast{"path"}), Sel::of_field_last("path"));
  EXPECT_EQ(convert_selector(SelChildOfKind{{"a", "b"}}), Sel::child_of_kind({"a", "b"}));
  EXPECT_EQ(convert_selectors({SelField{"x"}, SelFirstNamedChild{}}),
            (std::vector<Sel>{Sel::of_field("x"), Sel::first_named_child()}));
}

}  // namespace
}  // namespace tembic
