// Admitting user reference tables: language resolution, kind
// checks with optional entries, one reference table per language, the
// digest bytes of a source, and language names of rule documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/reference_table_admit.h"
#include "config/yaml/rule_config_reader.h"

namespace tembic {
namespace {

const QzLang kRust = QzLang::builtin(SupportLang::Rust);

// Success becomes an empty string, so a case that is admitted by mistake shows up as a mismatch
// with its expected message.
std::string admit_error(std::vector<ReferenceTableSource> sources) {
  auto r = admit_reference_table_sources(sources);
  return r.ok() ? std::string() : r.error();
}

TEST(AdmitReferenceTables, CompilesEachLanguagesReferenceTable) {
  const char* rust =
      "language: rust\n"
      "calls:\n"
      "  - {kind: call_expression, callee: !field function}\n"
      "  - {kind: no_such_call, optional: true}\n"
      "imports:\n"
      "  - {kind: use_declaration, target: !field argument, qualifier: targetPath}\n"
      "textRules:\n"
      "  - {callee: include, action: importFirstArg}\n"
      "types: [type_identifier]\n"
      "typeParams: [type_parameters]\n"
      "routes:\n"
      "  - {kind: no_such_route, optional: true, name: [], names: [], args: [], handler: lastArgument}\n"
      "selfReceivers: [self]\n"
      "---\n"
      "language: ts\n"
      "calls: [{kind: call_expression}]\n";
  // One source may hold several documents. The two here go to different languages and end up as
  // two entries of the result.
  auto r = admit_reference_table_sources(std::vector<ReferenceTableSource>{{"a.yaml", rust}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  const CompiledRefSpec& c = r->at(kRust);
  // The entry for no_such_call is dropped because it is optional and the grammar lacks that kind.
  // The route below it goes the same way, leaving an empty list.
  EXPECT_EQ(c.ref_table->calls.size(), 1u);
  EXPECT_TRUE(c.ref_table->routes.empty());
  // A slot pairs a tag with an index into the list of that tag, so call_expression leads to
  // calls[0].
  EXPECT_EQ(c.slot(kind_id_for_name(kRust, "call_expression")), (KindSlot{KindSlot::Call, 0}));
  EXPECT_EQ(c.slot(kind_id_for_name(kRust, "use_declaration")).tag, KindSlot::Import);
  EXPECT_EQ(c.ref_table->imports[0].qualifier.kind, QualSource::Kind::TargetPath);
  EXPECT_EQ(c.ref_table->text_rules, (std::vector<TextRule>{{"include", TextAction::ImportFirstArg}}));
  EXPECT_EQ(c.ref_table->self_receivers, std::vector<std::string>{"self"});
  EXPECT_TRUE(c.opens_type_params(kind_id_for_name(kRust, "type_parameters")));
  // The document says ts, and the map key is the language that alias resolves to.
  EXPECT_TRUE(r->count(QzLang::builtin(SupportLang::TypeScript)));
}

// Messages repeat the language as the document spells it, so RUST stays in capitals although it
// resolves to Rust. A duplicate is found after resolution: js and javascript collide, and the
// message names the second spelling and the source it came from. Writing optional: false has the
// same effect as leaving the key out. With several sources, the message names the one that holds
// the fault.
TEST(AdmitReferenceTables, Messages) {
  struct Case {
    std::vector<ReferenceTableSource> sources;
    std::string message;
  } cases[] = {
      {{{"a.yaml", ""}}, "a.yaml: parse ref spec: missing field `language`"},
      {{{"a.yaml", "language: rust\ntypes: ~\n"}},
       "a.yaml: parse ref spec: types: invalid type: unit value, expected a sequence at line 2 column 8"},
      {{{"a.yaml", "language: rust\n"}, {"b.yaml", "language: [x]\n"}},
       "b.yaml: parse ref spec: language: invalid type: sequence, expected a string at line 1 column 11"},
      {{{"a.yaml", "language: Klingon\n"}},
       "unknown language 'Klingon' in ref spec a.yaml — register the custom language first"},
      {{{"a.yaml", "language: rust\ncalls: [{kind: nope}]\n"}},
       "unknown node kind 'nope' in calls of ref spec for language 'rust' (a.yaml); fix the kind or mark the "
       "entry `optional: true`"},
      {{{"a.yaml", "language: RUST\nimplements: [{kind: impl_item}, {kind: nope, optional: false}]\n"}},
       "unknown node kind 'nope' in implements of ref spec for language 'RUST' (a.yaml); fix the kind or mark "
       "the entry `optional: true`"},
      {{{"a.yaml", "language: rust\ntypes: [type_identifier, nope]\n"}},
       "unknown node kind 'nope' in types of ref spec for language 'rust' (a.yaml); fix the kind or mark the "
       "entry `optional: true`"},
      {{{"a.yaml", "language: rust\ntypeParams: [nope]\n"}},
       "unknown node kind 'nope' in typeParams of ref spec for language 'rust' (a.yaml); fix the kind or mark "
       "the entry `optional: true`"},
      {{{"a.yaml", "language: rust\nrequests: [{kind: nope, name: [], args: []}]\n"}},
       "unknown node kind 'nope' in requests of ref spec for language 'rust' (a.yaml); fix the kind or mark the "
       "entry `optional: true`"},
      // Sections are checked in order: calls before imports.
      {{{"a.yaml", "language: rust\nimports: [{kind: nope1}]\ncalls: [{kind: nope2}]\n"}},
       "unknown node kind 'nope2' in calls of ref spec for language 'rust' (a.yaml); fix the kind or mark the "
       "entry `optional: true`"},
      {{{"a.yaml", "language: rust\n---\nlanguage: Rust\n"}},
       "two ref specs target language 'Rust' (second in a.yaml) — exactly one spec per language"},
      {{{"a.yaml", "language: js\n"}, {"b.yaml", "language: javascript\n"}},
       "two ref specs target language 'javascript' (second in b.yaml) — exactly one spec per language"},
      // All documents of a source are read before any is admitted.
      {{{"a.yaml", "language: Klingon\n---\n- x\n"}},
       "a.yaml: parse ref spec: invalid type: sequence, expected struct SerializableRefSpec at line 3 column 1"},
  };
  // The whole message is compared, including the source name and the hint at its end.
  for (const Case& c : cases) EXPECT_EQ(admit_error(c.sources), c.message) << c.message;
}

// Kind checks cover the kind of an entry and the types and typeParams lists. Names in text rules,
// callee kind lists, receiver fields and selectors are admitted even if the grammar does not know
// them, so a misspelling there raises no error.
TEST(AdmitReferenceTables, TextRulesAndKindListsAreNotChecked) {
  auto r = admit_reference_table_sources(std::vector<ReferenceTableSource>{
      {"a.yaml",
       "language: rust\ntextRules: [{callee: nope, action: skipDefinition}]\nstaticCalleeKinds: [nope]\n"
       "calls: [{kind: call_expression, receiverField: nope, callee: !childOfKind [nope]}]\n"}});
  ASSERT_TRUE(r.ok()) << r.error();
  // The unknown name is kept as written and not dropped like an optional entry.
  EXPECT_EQ(r->at(kRust).ref_table->static_callee_kinds, std::vector<std::string>{"nope"});
}

// The digest covers a tag, the source name and the length of the content as well as the content
// itself. Changing this framing changes the digest of every source.
TEST(AdmitReferenceTables, DigestBytesOfASource) {
  Xxh3Stream s;
  feed_reference_table_source_digest(s, "a.yaml", "language: rust\n");
  // The explicit size is needed because the literal starts with a zero byte, where a plain C
  // string would end. The count is 1 + 7 + 1 for the tag and its zeros, then 6 + 1 for the name
  // and its zero, 16 in all.
  std::string bytes("\0refspec\0a.yaml\0", 16);
  // The length is eight bytes with the lowest first. The content "language: rust" plus its newline
  // has 15 bytes, hence 0x0f and seven zeros.
  bytes += std::string("\x0f\0\0\0\0\0\0\0", 8);
  bytes += "language: rust\n";
  // Feeding the stream piece by piece must equal hashing the joined bytes at once.
  EXPECT_EQ(s.digest(), xxh3_64(bytes));
}

TEST(AdmitReferenceTables, LanguageNamesOfRuleDocuments) {
  // Letter case does not matter for these names, and the short alias rs is accepted as well.
  for (const char* name : {"Rust", "rust", "RUST", "rs"}) {
    auto l = de_language_name(name);
    ASSERT_TRUE(l.ok()) << name;
    EXPECT_EQ(*l, SupportLang::Rust);
  }
  // The error repeats the name as given, without changing its case.
  EXPECT_EQ(de_language_name("Klingon").error().display(), "Klingon is not supported!");
}

}  // namespace
}  // namespace tembic
