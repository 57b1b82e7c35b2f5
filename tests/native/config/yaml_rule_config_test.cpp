// Rule cores, rewriters, fixes and language values read from buffered YAML
// documents.
#include <gtest/gtest.h>

#include "in_child_process.h"
#include <unistd.h>

#include <string>
#include <variant>
#include <vector>

#include "config/yaml/rule_config_reader.h"
#include "lang-registry/dynamic_registry.h"
#include "yaml_test_support.h"

namespace tembic {
namespace {

// Shared by many unrelated bad inputs: when no form of the value fits, the reason each form gave
// is dropped and only this text comes back.
const std::string kFixerMismatch = "data did not match any variant of untagged enum SerializableFixer";
const std::string kLangMismatch = "data did not match any variant of untagged enum QzLang";

// A rule as the tests write it: its `kind`, or "?".
std::string show_rule(const SerializableRule& r) { return r.kind ? *r.kind : "?"; }

// An absent map prints `_` and an empty one `{}`, so a case can tell the two apart. Entries print
// in the map's own order, which lets a case check where a repeated name ends up.
std::string show_rule_map(const std::optional<NamedMap<SerializableRule>>& m) {
  if (!m) return "_";
  std::string out = "{";
  // A size above 1 means something follows the opening brace, so the first entry gets no leading
  // comma.
  for (const auto& [name, rule] : *m) out += (out.size() > 1 ? "," : "") + name + ":" + show_rule(rule);
  return out + "}";
}

// Sections print in a fixed order whatever order the document used. Rules are cut down to their
// `kind`, so differences in other rule fields do not show here.
std::string show_core(const SerializableRuleCore& c) {
  std::string out = "rule=" + show_rule(c.rule) + " constraints=" + show_rule_map(c.constraints) +
                    " utils=" + show_rule_map(c.utils) + " transform=";
  if (!c.transform) return out + "_";
  out += "{";
  // Only names are printed, not the transforms themselves. The text already holds the earlier
  // sections, so the comma depends on the last character being the brace, not on the size as in
  // show_rule_map.
  for (const auto& [name, t] : *c.transform) out += (out.back() == '{' ? "" : ",") + name;
  return out + "}";
}

// Parts that are not set print nothing: `{x}` means a template alone. A null title therefore looks
// the same as a missing one.
std::string show_fix_config(const SerializableFixConfig& f) {
  // Each conditional needs its own parentheses because `?:` binds more loosely than `+`.
  return "{" + f.template_ + (f.expandEnd ? " end=" + show_rule(f.expandEnd->rule) : "") +
         (f.expandStart ? " start=" + show_rule(f.expandStart->rule) : "") + (f.title ? " title=" + *f.title : "") +
         "}";
}

// The delimiters show which form was chosen: quotes for a plain string, braces for one
// configuration, brackets around a list. `[x, {kind: a}, {kind: b}, t]` printing without brackets
// proves it was read as a single configuration.
std::string show_fixer(const SerializableFixer& f) {
  if (const auto* t = std::get_if<std::string>(&f)) return "'" + *t + "'";
  if (const auto* c = std::get_if<SerializableFixConfig>(&f)) return show_fix_config(*c);
  std::string out = "[";
  // Only the list is left at this point; std::get would throw std::bad_variant_access for another
  // alternative.
  for (const auto& c : std::get<std::vector<SerializableFixConfig>>(f)) out += show_fix_config(c);
  return out + "]";
}

// Reads the document `yaml` as a host map whose own key is `host`: the core
// comes from every other entry.
std::string read_core(std::string_view yaml) {
  auto v = testing::buffer_document(yaml);
  // The prefix keeps a failure to buffer the document apart from a message of the reader under
  // test.
  if (!v.ok()) return "buffer: " + v.error().display();
  FlatEntries rest;
  // Entries are passed on in document order, which the case on the first failure relies on. The
  // is_text test comes first so that an integer key such as `7` is never read as text; it goes to
  // the reader, which has to skip it.
  for (const auto& entry : v->entries())
    if (!(entry.first.is_text() && entry.first.as_text() == "host")) rest.keep(entry);
  auto core = de_rule_core_content(rest);
  return core.ok() ? show_core(*core) : core.error().display();
}

// A failure returns only its message, without the elements before it. An empty list gives an empty
// string.
std::string read_rewriters(std::string_view yaml) {
  auto v = testing::buffer_document(yaml);
  if (!v.ok()) return "buffer: " + v.error().display();
  auto list = de_rewriters_content_ref(*v);
  if (!list.ok()) return list.error().display();
  std::string out;
  for (const auto& r : *list) out += "<" + r.id + " fix=" + show_fixer(r.fix) + " " + show_core(r.core) + ">";
  return out;
}

// Goes through the choice between all fixer forms, so a bad configuration shows up only as
// kFixerMismatch. read_fix_config calls the configuration reader directly to see the precise
// message behind it.
std::string read_fixer(std::string_view yaml) {
  auto v = testing::buffer_document(yaml);
  if (!v.ok()) return "buffer: " + v.error().display();
  auto f = de_fixer_content_ref(*v);
  return f.ok() ? show_fixer(*f) : f.error().display();
}

std::string read_fix_config(std::string_view yaml) {
  auto v = testing::buffer_document(yaml);
  if (!v.ok()) return "buffer: " + v.error().display();
  auto f = de_fix_config_content_ref(*v);
  return f.ok() ? show_fix_config(*f) : f.error().display();
}

// `want` is compared whole and holds either the printed value or the error text.
struct Case {
  std::string yaml;
  std::string want;
};

// A key counts as seen even when its value is null: `transform: ~` followed by `transform: {}` is
// a duplicate. Keys match by exact case, so `Rule: 5` is just an unknown key.
TEST(YamlRuleConfigTest, RuleCore) {
  const Case cases[] = {
      {"rule: {kind: a}", "rule=a constraints=_ utils=_ transform=_"},
      // The host's own keys and unknown keys are left alone.
      {"host: 1\nrule: {kind: a}\nRule: 5\n7: x", "rule=a constraints=_ utils=_ transform=_"},
      {"host: 1", "missing field `rule`"},
      {"rule: {kind: a}\nrule: {kind: b}", "duplicate field `rule`"},
      {"rule: {kind: a}\nutils: {}\nutils: {}", "duplicate field `utils`"},
      {"rule: {kind: a}\ntransform: ~\ntransform: {}", "duplicate field `transform`"},
      // Null maps are no maps; empty maps are present.
      {"rule: {kind: a}\nconstraints: ~\nutils:\ntransform: null", "rule=a constraints=_ utils=_ transform=_"},
      {"rule: {kind: a}\nconstraints: {}\nutils: {}\ntransform: {}", "rule=a constraints={} utils={} transform={}"},
      // A repeated name keeps the later rule at its first place.
      {"rule: {kind: a}\nutils: {u: {kind: b}, v: {kind: c}, u: {kind: d}}",
       "rule=a constraints=_ utils={u:d,v:c} transform=_"},
      {"rule: {kind: a}\nconstraints: {A: {kind: b}}\ntransform: {T: x}",
       "rule=a constraints={A:b} utils=_ transform={T}"},
      // Values: each reader's own message comes back.
      {"rule: ~", "invalid type: unit value, expected struct SerializableRule"},
      {"rule: {kind: a, kinds: b}",
       "unknown field `kinds`, expected one of `pattern`, `kind`, `regex`, `nthChild`, `range`, `inside`, `has`, "
       "`precedes`, `follows`, `all`, `any`, `not`, `matches`"},
      {"rule: {kind: a}\nutils: [u]", "invalid type: sequence, expected a map"},
      {"rule: {kind: a}\nconstraints: {1: {kind: b}}", "invalid type: integer `1`, expected a string"},
      {"rule: {kind: a}\nconstraints: {A: {kind: ~}}", "Maybe field cannot be null."},
      {"rule: {kind: a}\ntransform: x", "invalid type: string \"x\", expected a map"},
      {"rule: {kind: a}\ntransform: {T: 5}", "data did not match any variant of untagged enum Transformation"},
      // The first failure in document order decides.
      {"utils: 5\nrule: ~", "invalid type: integer `5`, expected a map"},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the streamed document tells which
  // one failed.
  for (const Case& c : cases) EXPECT_EQ(read_core(c.yaml), c.want) << c.yaml;
}

// With several required fields missing, `id` is reported ahead of `rule`, as `{fix: x}` shows. A
// key of `3` is ignored, but `-1` is refused as a field identifier.
TEST(YamlRuleConfigTest, Rewriters) {
  const Case cases[] = {
      {"[]", ""},
      {"- {id: r, fix: x, rule: {kind: a}}", "<r fix='x' rule=a constraints=_ utils=_ transform=_>"},
      // Other keys, `language` included, are ignored; so are integer keys.
      {"- {id: r, fix: x, rule: {kind: a}, language: rust, 3: y, Id: z}",
       "<r fix='x' rule=a constraints=_ utils=_ transform=_>"},
      {"- {id: r, fix: x, rule: {kind: a}, utils: {u: {kind: b}}}\n- {id: s, fix: '', rule: {kind: c}}",
       "<r fix='x' rule=a constraints=_ utils={u:b} transform=_><s fix='' rule=c constraints=_ utils=_ transform=_>"},
      {"- {fix: x}", "missing field `id`"},
      {"- {fix: x, rule: {kind: a}}", "missing field `id`"},
      {"- {id: r, rule: {kind: a}}", "missing field `fix`"},
      {"- {id: r, fix: x}", "missing field `rule`"},
      {"- {id: r, id: s, fix: x, rule: {kind: a}}", "duplicate field `id`"},
      {"- {id: r, fix: x, fix: y, rule: {kind: a}}", "duplicate field `fix`"},
      {"- {id: 5, fix: x, rule: {kind: a}}", "invalid type: integer `5`, expected a string"},
      {"- {-1: x, id: r, fix: x, rule: {kind: a}}", "invalid type: integer `-1`, expected field identifier"},
      {"- {[k]: x, id: r}", "invalid type: sequence, expected field identifier"},
      {"- {id: r, fix: 5, rule: {kind: a}}", kFixerMismatch},
      // The first failing element stops the list.
      {"- {id: r, fix: x, rule: {kind: a}}\n- x\n- 5", "invalid type: string \"x\", expected struct SerializableRewriter"},
      {"{id: r}", "invalid type: map, expected a sequence"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_rewriters(c.yaml), c.want) << c.yaml;
}

// The sequence form holds template, end, start and title in that order. `[{template: x}, [y,
// {kind: a}, {kind: b}, ~]]` cannot be one configuration, since its first element is no string, so
// it is read as a list of two. A null is accepted for the title but not for either relation.
TEST(YamlRuleConfigTest, Fixers) {
  const Case cases[] = {
      {"''", "''"},
      {"'$A + $B'", "'$A + $B'"},
      {"[]", "[]"},
      {"{template: x, titel: y}", "{x}"},
      {"{template: x, expandEnd: {kind: ','}, expandStart: {kind: '('}, title: t}", "{x end=, start=( title=t}"},
      {"{template: x, title: ~}", "{x}"},
      // A null relation fails every form: the untagged message only.
      {"{template: x, expandEnd: }", kFixerMismatch},
      {"[x, ~, ~, t]", kFixerMismatch},
      // Sequence form of one configuration, then the list form.
      {"[x, {kind: a}, {kind: b}, t]", "{x end=a start=b title=t}"},
      {"[{template: x}, [y, {kind: a}, {kind: b}, ~]]", "[{x}{y end=a start=b}]"},
      {"[x]", kFixerMismatch},
      {"5", kFixerMismatch},
      {"true", kFixerMismatch},
      {"~", kFixerMismatch},
      {"{title: t}", kFixerMismatch},
  };
  for (const Case& c : cases) EXPECT_EQ(read_fixer(c.yaml), c.want) << c.yaml;
}

// Integer keys stand for field positions: 0 is the template, 1 the end, 3 the title, and 4 is
// ignored. So `3: t` followed by `title: u` is a duplicate. The length in a message is not always
// the element count: sequences of one, two and three elements all report 3.
TEST(YamlRuleConfigTest, FixConfigMessages) {
  // Used by the too-short sequences only; a sequence that is too long gets a different wording.
  const std::string positional = "struct SerializableFixConfig with 4 elements";
  const Case cases[] = {
      {"{title: t}", "missing field `template`"},
      {"{template: ~}", "invalid type: unit value, expected a string"},
      {"{template: x, expandEnd: }", "Maybe field cannot be null."},
      {"{template: x, expandStart: ~}", "Maybe field cannot be null."},
      {"{template: x, expandEnd: 5}", "invalid type: integer `5`, expected struct Relation"},
      {"{template: x, template: y}", "duplicate field `template`"},
      {"{template: x, 3: t, title: u}", "duplicate field `title`"},
      {"{0: x, 1: {kind: a}, 4: z}", "{x end=a}"},
      {"{template: x, true: y}", "invalid type: boolean `true`, expected field identifier"},
      {"[]", "invalid length 0, expected " + positional},
      {"[x]", "invalid length 3, expected " + positional},
      {"[x, {kind: a}]", "invalid length 3, expected " + positional},
      {"[x, ~]", "Maybe field cannot be null."},
      {"[x, {kind: a}, {kind: b}]", "invalid length 3, expected " + positional},
      {"[x, {kind: a}, {kind: b}, t, u]", "invalid length 5, expected 4 elements in sequence"},
      {"[5, {kind: a}, {kind: b}, t]", "invalid type: integer `5`, expected a string"},
      {"x", "invalid type: string \"x\", expected struct SerializableFixConfig"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_fix_config(c.yaml), c.want) << c.yaml;
  // A lone configuration is not taken as a list of one: the list reader insists on a sequence.
  auto list = testing::buffer_document("{template: x}");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(de_fix_config_list_content_ref(*list).error().display(), "invalid type: map, expected a sequence");
}

std::string read_lang(std::string_view yaml) {
  auto v = testing::buffer_document(yaml);
  if (!v.ok()) return "buffer: " + v.error().display();
  auto lang = de_qz_lang_content_ref(*v);
  if (!lang.ok()) return lang.error().display();
  // The prefix is needed because a registered language may carry a built-in name, and the
  // displayed name alone would not tell which was chosen.
  return (lang->is_builtin() ? "builtin " : "dynamic ") + display_language(*lang);
}

// Built-in names match in any letter case and through aliases such as `PY` and `c++`, and print
// under one standard name. Surrounding spaces are not trimmed.
TEST(YamlRuleConfigTest, Languages) {
  const Case cases[] = {
      {"pYtHoN", "builtin Python"},
      {"PY", "builtin Python"},
      {"'c++'", "builtin Cpp"},
      {"cobol", kLangMismatch},
      {"' python'", kLangMismatch},
      {"5", kLangMismatch},
      {"~", kLangMismatch},
      {"[python]", kLangMismatch},
  };
  for (const Case& c : cases) EXPECT_EQ(read_lang(c.yaml), c.want) << c.yaml;
  auto v = testing::buffer_document("cobol");
  ASSERT_TRUE(v.ok());
  // The built-in and custom readers each have their own message; read_lang shows neither, because
  // the combined reader replaces both with kLangMismatch.
  EXPECT_EQ(de_language_content_ref(*v).error().display(), "cobol is not supported!");
  EXPECT_EQ(de_custom_language_content_ref(*v).error().display(), "unknown language `cobol`.");
}

// The registry is set once per process, so these run in a forked child.
void dynamic_language_checks() {
  std::vector<DynamicLangEntry> entries(3);
  entries[0].name = "python";  // shadowed by the built-in name
  entries[1].name = "mylang";
  entries[1].expando_char = U'_';
  entries[2].name = "mylang";  // the first of two equal names wins
  // All entries borrow the Rust grammar, as the checks below look only at names, index and expando
  // character.
  for (auto& e : entries) e.grammar = builtin_grammar(SupportLang::Rust);
  publish_dynamic_registry(std::move(entries), {});

  EXPECT_EQ(read_lang("python"), "builtin Python");
  EXPECT_EQ(read_lang("mylang"), "dynamic mylang");
  // Registered names must match in exact case, unlike built-in ones.
  EXPECT_EQ(read_lang("MyLang"), kLangMismatch);
  auto v = testing::buffer_document("mylang");
  ASSERT_TRUE(v.ok());
  auto lang = de_qz_lang_content_ref(*v);
  ASSERT_TRUE(lang.ok());
  // Index 1 is the position in the published list: the shadowed `python` still occupies 0, and
  // picking the later `mylang` would give 2.
  EXPECT_EQ(lang->dynamic_lang().index, 1u);
  EXPECT_EQ(lang->dynamic_lang().expando, U'_');
}

// GoogleTest runs suites whose names end in DeathTest before the others, which suits a test that
// forks. What the child publishes stays in its own memory, so the registry of the parent process
// is untouched.
TEST(YamlRuleConfigDeathTest, DynamicLanguages) {
  expect_checks_pass_in_child(dynamic_language_checks);
}

}  // namespace
}  // namespace tembic
