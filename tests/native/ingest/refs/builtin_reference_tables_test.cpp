// The built-in reference tables, their compiled tables and the
// declaration kinds, checked against the pinned grammars.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ingest/refs/builtin_reference_tables.h"
#include "lang-registry/dynamic_registry.h"
#include "test_paths.h"

namespace tembic {
namespace {

using L = SupportLang;

// Checks each language index two ways: whether it has static data, and whether the compiled lookup
// agrees. Bit i of the mask stands for the language whose enum value is i, so reordering the enum,
// or adding or dropping a table, changes the constant.
TEST(BuiltinReferenceTables, PresenceMaskMatchesTheStaticArray) {
  uint64_t mask = 0;
  for (int i = 0; i < kBuiltinLanguageCount; ++i)
    if (static_reference_table(static_cast<L>(i)) != nullptr) mask |= uint64_t{1} << i;
  // The low hex digit B is binary 1011, so languages 0, 1 and 3 have a table and language 2 has
  // none. The constant has 32 set bits, which must agree with the count checked at the end of this
  // test.
  EXPECT_EQ(mask, 0x5BBFBC6736BBull);
  int count = 0;
  for (int i = 0; i < kBuiltinLanguageCount; ++i) {
    const CompiledRefSpec* c = ref_spec_for_language(QzLang::builtin(static_cast<L>(i)));
    // Compilation must neither lose a language nor invent one: a compiled entry exists exactly
    // when static data does.
    EXPECT_EQ(c != nullptr, static_reference_table(static_cast<L>(i)) != nullptr) << display_name(static_cast<L>(i));
    if (c != nullptr) {
      ++count;
      EXPECT_FALSE(c->ref_table->calls.empty()) << display_name(static_cast<L>(i));
    }
  }
  EXPECT_EQ(count, 32);
}

TEST(BuiltinReferenceTables, LanguagesWithoutReferenceTable) {
  for (L l : {L::CMake, L::Css, L::Dockerfile, L::GraphQL, L::Html, L::Ini, L::JsDoc, L::Json, L::Make,
              L::Markdown, L::Astro, L::Proto, L::Svelte, L::Toml, L::Xml, L::Vue, L::Yaml}) {
    EXPECT_EQ(static_reference_table(l), nullptr) << display_name(l);
    EXPECT_EQ(ref_spec_for_language(QzLang::builtin(l)), nullptr) << display_name(l);
  }
  // A dynamic language and the empty language have no built-in index, so the lookup has to answer
  // null for them as well.
  EXPECT_EQ(ref_spec_for_language(QzLang::dynamic(DynamicLang{U'µ', 0})), nullptr);
  EXPECT_EQ(ref_spec_for_language(QzLang::none()), nullptr);
}

// Languages may share one static table, but kind ids belong to a grammar, so each language needs
// its own compiled entry.
TEST(BuiltinReferenceTables, SharedStaticDataCompiledPerGrammar) {
  EXPECT_EQ(static_reference_table(L::JavaScript), static_reference_table(L::TypeScript));
  EXPECT_EQ(static_reference_table(L::JavaScript), static_reference_table(L::Tsx));
  EXPECT_EQ(static_reference_table(L::C), static_reference_table(L::Cpp));
  const CompiledRefSpec* js = ref_spec_for_language(QzLang::builtin(L::JavaScript));
  const CompiledRefSpec* ts = ref_spec_for_language(QzLang::builtin(L::TypeScript));
  const CompiledRefSpec* tsx = ref_spec_for_language(QzLang::builtin(L::Tsx));
  ASSERT_TRUE(js && ts && tsx);
  // Different objects with equal contents: the pointers must differ while the comparison below,
  // which looks through them, must hold.
  EXPECT_NE(js->ref_table.get(), ts->ref_table.get());
  EXPECT_EQ(*js->ref_table, *ts->ref_table);
  for (auto [c, l] : {std::pair{js, L::JavaScript}, std::pair{ts, L::TypeScript}, std::pair{tsx, L::Tsx}}) {
    uint16_t call = builtin_kind_id(l, "call_expression");
    // Id 0 means that the grammar has no such kind. Stopping here keeps the slot check below from
    // looking up slot 0 by mistake.
    ASSERT_NE(call, 0);
    EXPECT_EQ(c->slot(call), (KindSlot{KindSlot::Call, 0})) << display_name(l);
    EXPECT_EQ(c->import_kinds, std::vector<uint16_t>{builtin_kind_id(l, "import_statement")});
  }
  // JavaScript has no type_identifier kind: no type slot, only TypeScript's.
  EXPECT_EQ(builtin_kind_id(L::JavaScript, "type_identifier"), 0);
  // The shared data can name a kind that only some of its grammars know. Here the same type entry
  // yields a slot for TypeScript and none for JavaScript.
  uint16_t ty = builtin_kind_id(L::TypeScript, "type_identifier");
  EXPECT_EQ(ts->slot(ty).tag, KindSlot::Type);
}

TEST(BuiltinReferenceTables, SolidityKeepsBothImportEntriesOfOneKind) {
  const CompiledRefSpec* c = ref_spec_for_language(QzLang::builtin(L::Solidity));
  ASSERT_NE(c, nullptr);
  // The size is asserted first because the lines below index entries 0 and 1.
  ASSERT_EQ(c->ref_table->imports.size(), 2u);
  uint16_t k = builtin_kind_id(L::Solidity, "import_directive");
  // The id list runs parallel to the import entries, so one kind with two entries appears twice.
  // Removing duplicates would lose the second entry, the one with a string target.
  EXPECT_EQ(c->import_kinds, (std::vector<uint16_t>{k, k}));
  // The slot holds a single tag per kind, so it can say that the node is an import but not that
  // two entries apply; the repeated id above carries that.
  EXPECT_EQ(c->slot(k).tag, KindSlot::Import);
  EXPECT_FALSE(c->ref_table->imports[0].string_target);
  EXPECT_TRUE(c->ref_table->imports[1].string_target);
  EXPECT_EQ(c->ref_table->imports[1].target, Sel::of_field("source"));
}

TEST(BuiltinReferenceTables, SectionsOfSomeLanguages) {
  const RefSpec* rust = static_reference_table(L::Rust);
  ASSERT_NE(rust, nullptr);
  EXPECT_EQ(rust->imports[0].qualifier.kind, QualSource::Kind::TargetPath);
  EXPECT_EQ(rust->type_placeholders, (std::vector<std::string>{"Self", "_"}));
  ASSERT_EQ(rust->routes.size(), 2u);
  EXPECT_EQ(rust->routes[0].handler.kind, HandlerAt::Kind::UnwrappedArgument);
  // The same number as in the document form further down, where this handler is written as
  // !unwrappedArgument 1.
  EXPECT_EQ(rust->routes[0].handler.argument, 1);
  // The selectors form a path and their order matters: from the attribute_item to its attribute
  // child, then to the identifier or scoped_identifier inside it.
  EXPECT_EQ(rust->routes[1].name,
            (std::vector<Sel>{Sel::child_of_kind({"attribute"}), Sel::child_of_kind({"identifier", "scoped_identifier"})}));

  const RefSpec* elixir = static_reference_table(L::Elixir);
  ASSERT_EQ(elixir->text_rules.size(), 16u);
  // Rules 11 and 12 are neighbours with different actions, so these two lines pin the list's
  // order. Inserting a rule before them shifts both and fails the test.
  EXPECT_EQ(elixir->text_rules[11], (TextRule{"defexception", TextAction::SkipDefinition}));
  EXPECT_EQ(elixir->text_rules[12], (TextRule{"import", TextAction::ImportFirstArg}));

  const RefSpec* go = static_reference_table(L::Go);
  ASSERT_EQ(go->requests.size(), 3u);
  // An optional holding 0 is not an empty optional: argument 0 is a real position, so code reading
  // this must test for presence and not for a nonzero value.
  EXPECT_EQ(go->requests[2].method_from_arg, std::optional<uint8_t>(0));
  EXPECT_EQ(go->requests[0].event_names, std::vector<std::string>{"Publish"});
  EXPECT_EQ(go->routes[1].names.size(), 17u);

  const RefSpec* py = static_reference_table(L::Python);
  EXPECT_EQ(py->imports[0].qualifier, (QualSource{QualSource::Kind::NodeField, "module_name"}));
  EXPECT_EQ(py->routes[0].handler.via, std::optional<std::string>("definition"));
  EXPECT_EQ(py->requests[0].verb_names.back(), "request");

  const RefSpec* php = static_reference_table(L::Php);
  EXPECT_EQ(php->calls[3].scope_field, std::optional<std::string>("scope"));
  EXPECT_EQ(php->self_receivers, (std::vector<std::string>{"$this", "self", "static"}));
}

TEST(BuiltinReferenceTables, DeclarationKindTables) {
  for (L l : {L::Go, L::Java, L::Python, L::Rust, L::Tsx, L::TypeScript})
    EXPECT_NE(decl_kinds_for_language(QzLang::builtin(l)), nullptr) << display_name(l);
  // JavaScript shares its reference table with TypeScript but not its declaration kinds, so having
  // one table says nothing about having the other.
  EXPECT_EQ(decl_kinds_for_language(QzLang::builtin(L::JavaScript)), nullptr);
  EXPECT_EQ(decl_kinds_for_language(QzLang::builtin(L::C)), nullptr);
  // Comparing data pointers proves that both languages use the same storage, not merely equal
  // copies.
  EXPECT_EQ(static_decl_kinds(L::Tsx).data(), static_decl_kinds(L::TypeScript).data());

  const DeclKindTable* java = decl_kinds_for_language(QzLang::builtin(L::Java));
  const DeclKind* local = java->entry_for(builtin_kind_id(L::Java, "local_variable_declaration"));
  ASSERT_NE(local, nullptr);
  // An empty name field goes with the Declarators mode: the entry names no field of its own for
  // the declared name.
  EXPECT_EQ(local->name_field, "");
  EXPECT_EQ(local->name_mode, DeclKind::Declarators);
  EXPECT_EQ(java->entry_for(builtin_kind_id(L::Java, "method_invocation")), nullptr);
  // The largest value a uint16_t can hold must give null like any other id without an entry, so
  // the lookup has to bound its index.
  EXPECT_EQ(java->entry_for(0xFFFF), nullptr);

  const DeclKindTable* go = decl_kinds_for_language(QzLang::builtin(L::Go));
  const DeclKind* short_var = go->entry_for(builtin_kind_id(L::Go, "short_var_declaration"));
  ASSERT_NE(short_var, nullptr);
  EXPECT_EQ(short_var->name_field, "left");
  // An absent type or value field is an empty optional, while an absent name field is an empty
  // string, as in the Java entry above. Callers have to test the two differently.
  EXPECT_EQ(short_var->type_field, std::nullopt);
  EXPECT_EQ(short_var->value_field, std::optional<std::string_view>("right"));
}

TEST(BuiltinReferenceTables, UserReferenceTableReplacesTheBuiltinOne) {
  auto user = admit_reference_table_sources(std::vector<ReferenceTableSource>{
      {"u.yaml", "language: rust\ncalls: [{kind: macro_invocation}]\n"}});
  ASSERT_TRUE(user.ok()) << user.error();
  const CompiledRefSpec* rust = reference_table_for_file(*user, QzLang::builtin(L::Rust));
  ASSERT_NE(rust, nullptr);
  // The document lists one call entry, and exactly that one remains; the built-in call_expression
  // entry is gone.
  EXPECT_EQ(rust->ref_table->calls.size(), 1u);
  EXPECT_TRUE(rust->ref_table->imports.empty());  // sections are never merged
  // A kind that the built-in table marks as a call now has the default slot, so the compiled slots
  // are replaced too, not just the source table.
  EXPECT_EQ(rust->slot(builtin_kind_id(L::Rust, "call_expression")), KindSlot{});
  // A language the user documents don't mention falls back to the built-in entry itself, hence the
  // pointer comparison. With neither a user nor a built-in table, as for Css below, the result is
  // null.
  EXPECT_EQ(reference_table_for_file(*user, QzLang::builtin(L::Go)), ref_spec_for_language(QzLang::builtin(L::Go)));
  EXPECT_EQ(reference_table_for_file(*user, QzLang::builtin(L::Css)), nullptr);
}

// The built-in Rust and Python reference tables written as user documents
// read, convert and compile to the very same reference table and tables.
TEST(BuiltinReferenceTables, SameReferenceTableWrittenAsDocuments) {
  // One source holds two documents split by the --- line, and each becomes the table of its own
  // language. Whole tables are compared below, so a section left out here, such as types for
  // Python, must be empty in the built-in table too. A change to the built-in Rust or Python table
  // needs the same change here.
  const char* yaml = R"(language: rust
calls:
  - kind: call_expression
    callee: !field function
imports:
  - kind: use_declaration
    target: !field argument
    qualifier: targetPath
implements:
  - kind: impl_item
    target: !field trait
types: [type_identifier]
typeParams: [type_parameters]
typePlaceholders: [Self, _]
staticCalleeKinds: [scoped_identifier]
methodCalleeKinds: [field_expression]
selfReceivers: [self]
routes:
  - kind: call_expression
    name: [!field function]
    names: [route]
    args: [!field arguments]
    handler: !unwrappedArgument 1
  - kind: attribute_item
    name: [!childOfKind [attribute], !childOfKind [identifier, scoped_identifier]]
    names: [get, post, put, delete, patch, head, options, route]
    args: [!childOfKind [attribute], !field arguments]
    handler: !nextSibling [function_item]
requests:
  - kind: call_expression
    name: [!field function]
    verbNames: [get, post, put, delete, patch, head]
    receivers: [client, reqwest, http_client]
    args: [!field arguments]
---
language: python
calls:
  - {kind: call, callee: !field function}
imports:
  - {kind: import_from_statement, target: !field name, qualifier: !nodeField module_name}
  - {kind: import_statement, target: !childOfKind [dotted_name, aliased_import]}
implements:
  - {kind: class_definition, target: !field superclasses}
methodCalleeKinds: [attribute]
selfReceivers: [self, cls]
routes:
  - kind: decorator
    name: [!childOfKind [call], !field function]
    names: [get, post, put, delete, patch, head, options, route, api_route, websocket]
    args: [!childOfKind [call], !field arguments]
    handler: !decoratedDefinition {ancestors: [decorated_definition], via: definition}
  - {kind: call, name: [!field function], names: [path], args: [!field arguments], pathAny: true,
     handler: lastArgument}
  - {kind: call, name: [!field function], names: [subscribe, on], args: [!field arguments], pathAny: true,
     handler: lastArgument}
requests:
  - kind: call
    name: [!field function]
    verbNames: [get, post, put, delete, patch, head, options, request]
    receivers: [requests, httpx, client, session, http, api]
    args: [!field arguments]
  - {kind: call, name: [!field function], eventNames: [emit, publish, dispatch], args: [!field arguments]}
)";
  auto user = admit_reference_table_sources(std::vector<ReferenceTableSource>{{"same.yaml", yaml}});
  ASSERT_TRUE(user.ok()) << user.error();
  for (L l : {L::Rust, L::Python}) {
    const CompiledRefSpec& mine = user->at(QzLang::builtin(l));
    const CompiledRefSpec* builtin = ref_spec_for_language(QzLang::builtin(l));
    // First the source form is compared with the static data, then the compiled slots and id lists
    // with the built-in entry. A failure here points at reading or converting the document, a
    // failure only below points at compiling.
    EXPECT_EQ(*mine.ref_table, *static_reference_table(l)) << display_name(l);
    EXPECT_EQ(mine.slots, builtin->slots) << display_name(l);
    EXPECT_EQ(mine.type_param_kinds, builtin->type_param_kinds);
    EXPECT_EQ(mine.import_kinds, builtin->import_kinds);
    EXPECT_EQ(mine.route_kinds, builtin->route_kinds);
    EXPECT_EQ(mine.request_kinds, builtin->request_kinds);
  }
}

TEST(BuiltinReferenceTables, TablesBuiltOnceUnderConcurrentFirstUse) {
  // Each thread must see the very same compiled entry.
  std::vector<const CompiledRefSpec*> seen(8);
  // The result vector has its full size before any thread starts, and each thread writes only its
  // own element, so the writes need no lock and no reallocation can move them.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { seen[i] = ref_spec_for_language(QzLang::builtin(L::Kotlin)); });
  // All threads must be joined before the results are read; the join makes their writes visible
  // here.
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
}

// Every kind and field the built-in tables name, as (grammar key, class,
// name) rows of the grammar-fit data.
struct NameRow {
  std::string lang, cls, name;
  // The ordering covers all three members because std::set treats rows as equal when neither is
  // less. Leaving one out would merge distinct rows, such as a kind and a field of the same name.
  bool operator<(const NameRow& o) const {
    return std::tie(lang, cls, name) < std::tie(o.lang, o.cls, o.name);
  }
};

// Adds the grammar names one selector uses. Sel::of_field("source") gives one field row, and a
// child_of_kind selector with identifier and scoped_identifier gives two kind rows.
void add_sel(std::set<NameRow>& out, const std::string& key, const Sel& s) {
  if (s.kind == Sel::Kind::Field || s.kind == Sel::Kind::FieldLast) out.insert({key, "field", s.field});
  for (const auto& k : s.kinds) out.insert({key, "kind", k});
}

// Walks the static tables, not the compiled ones, so a name that a grammar lacks is still
// collected instead of vanishing as id 0. The set folds repeats within a grammar, while shared
// tables give separate rows for each grammar key.
std::set<NameRow> names_of_tables() {
  std::set<NameRow> out;
  for (int i = 0; i < kBuiltinLanguageCount; ++i) {
    auto l = static_cast<L>(i);
    // Cuts the prefix by length alone, so tree_sitter_rust becomes rust. Every entry name is
    // expected to start with that prefix.
    std::string key(grammar_entry_name(l).substr(std::string_view("tree_sitter_").size()));
    auto kind = [&](const std::string& k) { out.insert({key, "kind", k}); };
    auto field = [&](const std::string& f) { out.insert({key, "field", f}); };
    if (const RefSpec* s = static_reference_table(l)) {
      for (const auto& e : s->calls) {
        kind(e.kind);
        add_sel(out, key, e.callee);
        if (e.receiver_field) field(*e.receiver_field);
        if (e.scope_field) field(*e.scope_field);
      }
      for (const auto& e : s->imports) {
        kind(e.kind);
        add_sel(out, key, e.target);
        // Only a NodeField qualifier carries a field name; Rust's TargetPath, for one, names none.
        if (e.qualifier.kind == QualSource::Kind::NodeField) field(e.qualifier.field);
      }
      for (const auto& e : s->implements) {
        kind(e.kind);
        if (e.target) add_sel(out, key, *e.target);
      }
      // Only lists of node kinds belong here. Type placeholders and self receivers, such as _ or
      // $this, are source text and would never match a grammar name. A new kind list in the
      // reference table has to be added here to be checked.
      for (const auto* list : {&s->types, &s->type_params, &s->static_callee_kinds, &s->method_callee_kinds,
                               &s->type_ref_wrappers})
        for (const auto& k : *list) kind(k);
      for (const auto& e : s->routes) {
        kind(e.kind);
        for (const auto& sel : e.name) add_sel(out, key, sel);
        for (const auto& sel : e.args) add_sel(out, key, sel);
        // The handler can name node kinds, such as function_item, and a field to go through, such
        // as definition for Python's decorators. The route names themselves, like get or post, are
        // source text and are left out.
        for (const auto& k : e.handler.kinds) kind(k);
        if (e.handler.via) field(*e.handler.via);
      }
      for (const auto& e : s->requests) {
        kind(e.kind);
        for (const auto& sel : e.name) add_sel(out, key, sel);
        for (const auto& sel : e.args) add_sel(out, key, sel);
      }
    }
    // Stands outside the reference table branch, so declaration kinds are collected even for a
    // language without a reference table.
    for (const DeclKind& d : static_decl_kinds(l)) {
      kind(std::string(d.kind));
      // Without this test, an entry like Java's local_variable_declaration would ask for a field
      // with an empty name.
      if (!d.name_field.empty()) field(std::string(d.name_field));
      if (d.type_field) field(std::string(*d.type_field));
      if (d.value_field) field(std::string(*d.value_field));
    }
  }
  return out;
}

TEST(BuiltinReferenceTables, EveryNamedKindAndFieldIsInTheGrammarFitData) {
  std::set<NameRow> listed;
  std::ifstream in(std::string(test_paths::kDataDir) + "/grammar_fit.tsv");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::stringstream ss(line);
    NameRow r;
    // Takes the first three tab-separated columns, for example rust, kind, use_declaration;
    // further columns are ignored.
    std::getline(ss, r.lang, '\t');
    std::getline(ss, r.cls, '\t');
    std::getline(ss, r.name, '\t');
    listed.insert(r);
  }
  // A file that can't be opened yields no lines, so this stops with a clear failure instead of
  // reporting each name as missing.
  ASSERT_FALSE(listed.empty());
  std::string missing;
  // The check runs one way: each name in the tables must be listed, but the file may list more.
  // Missing rows are gathered in the file's own column order, so a single run shows them all,
  // ready to paste.
  for (const NameRow& r : names_of_tables())
    if (!listed.count(r)) missing += r.lang + "\t" + r.cls + "\t" + r.name + "\n";
  EXPECT_TRUE(missing.empty()) << "add these rows to grammar_fit.tsv:\n" << missing;
}

}  // namespace
}  // namespace tembic
