/*
 * Follows a transform from its text form to the value it leaves in a match's environment.
 * parse_transform yields a record, compile_transform resolves its source variable,
 * setup_transforms orders a whole map by dependency, and apply_transform stores the results one by
 * one so that later transforms can read them. The value functions for substrings, replacements and
 * rewrite edits are also tested directly with tables. Rewriters are supplied through two small
 * test classes that stand behind the same interfaces as real ones.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <string>
#include <vector>

#include "core/tree_fixtures.h"
#include "config/transform.h"
#include "config/transform_apply.h"
#include "config/transform_parse.h"

namespace tembic {
namespace {

using namespace testing_trees;

// The messages of `e` and its causes, joined by " | ".
std::string chain(const ErrorChainLink& e) {
  std::string out;
  for (const std::string& m : error_chain_messages(e)) out += (out.empty() ? "" : " | ") + m;
  return out;
}

// Gives "ok" for text that parses, so a case that wrongly succeeds shows up as an ordinary
// mismatch with its expected message.
std::string parse_error(std::string_view text) {
  auto r = parse_transform(text);
  return r.ok() ? std::string("ok") : chain(r.error());
}

TEST(ParseTransform, Records) {
  {
    auto r = parse_transform("substring($A, startChar=1, endChar=-1)");
    ASSERT_TRUE(r.ok());
    const auto& s = std::get<Substring>(*r);
    // The record keeps the source with its sigil; splitting it into a form and a name is left to
    // compile_transform.
    EXPECT_EQ(s.source, "$A");
    EXPECT_EQ(s.startChar, 1);
    EXPECT_EQ(s.endChar, -1);
  }
  {
    // A bare trailing comma is enough; every trailing ")" is dropped.
    auto r = parse_transform("substring($A,)");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(std::get<Substring>(*r).startChar);
    auto twice = parse_transform("substring($A, endChar=-1))");
    ASSERT_TRUE(twice.ok());
    EXPECT_EQ(std::get<Substring>(*twice).endChar, -1);
  }
  {
    // A repeated key keeps its last value; Unicode white space is trimmed.
    auto r = parse_transform("\u00a0substring\u3000( $$$ARGS\u2003, startChar=1, startChar=0x10)");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::get<Substring>(*r).source, "$$$ARGS");
    // 0x10 is read as a hexadecimal integer, 16, and replaces the earlier 1.
    EXPECT_EQ(std::get<Substring>(*r).startChar, 16);
  }
  {
    // Single-quoted YAML keeps backslashes; a quoted comma is part of the value.
    auto r = parse_transform("replace($A, replace='\\d+', by=',')");
    ASSERT_TRUE(r.ok());
    const auto& rep = std::get<Replace>(*r);
    // The replace field holds a regex rather than text, so the comparison goes through source().
    // The doubled backslash is C++ escaping; the parsed text contains \d+.
    EXPECT_EQ(rep.replace.source(), "\\d+");
    EXPECT_EQ(rep.by, ",");
  }
  {
    auto r = parse_transform("convert($NAME, toCase=snakeCase, separatedBy=[dash, caseChange])");
    ASSERT_TRUE(r.ok());
    const auto& c = std::get<Convert>(*r);
    EXPECT_EQ(c.toCase, StringCase::SnakeCase);
    EXPECT_EQ(c.separatedBy, (std::vector<Separator>{Separator::Dash, Separator::CaseChange}));
    auto absent = parse_transform("convert($A, toCase=upperCase)");
    ASSERT_TRUE(absent.ok());
    // An omitted separatedBy stays unset rather than becoming an empty list.
    EXPECT_FALSE(std::get<Convert>(*absent).separatedBy);
  }
  {
    auto r = parse_transform("rewrite($$$B, rewriters=[one, 'two'], joinBy=', ')");
    ASSERT_TRUE(r.ok());
    const auto& w = std::get<Rewrite>(*r);
    // Bare and quoted list items give the same strings.
    EXPECT_EQ(w.rewriters, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(w.joinBy, ", ");
  }
}

// Covers the ways parsing can fail: broken syntax quotes the whole input, an unknown transform or
// argument quotes its name, and a bad value adds the cause from the value's own conversion. Values
// are typed, so '1' in quotes is a string and is refused for startChar, while a bare 1 is an
// integer and is refused for by. 3000000000 is an integer too, but above the i32 maximum of
// 2147483647.
TEST(ParseTransform, Errors) {
  struct Case {
    std::string text;
    std::string want;  // the messages of the error chain
  } cases[] = {
      {"substring $A", "`substring $A` has syntax error."},
      {"convert($A toCase=upperCase)", "`convert($A toCase=upperCase)` has syntax error."},
      {"convert($A, toCase)", "`convert($A, toCase)` has syntax error."},
      {"replace($A, replace='x, by=y)", "`replace($A, replace='x, by=y)` has syntax error."},
      {"convert($A, separatedBy=[dash, by=1)", "`convert($A, separatedBy=[dash, by=1)` has syntax error."},
      {"upcase($A, x=1)", "`upcase` is not a valid transformation."},
      {"substring($A, start=1)", "`start` is not a valid argument."},
      {"substring($A, source=$B)", "`source` is not a valid argument."},
      // An unquoted value ends at the first comma, so the next key is "b, by".
      {"replace($A, replace=a,b, by=c)", "`b, by` is not a valid argument."},
      // White space after a closing quote leaves the comma in the next key.
      {"replace($A, replace='x' , by='y')", "`, by` is not a valid argument."},
      {"replace($A, by='x')", "Argument `replace` is required."},
      {"replace($A, replace=x)", "Argument `by` is required."},
      {"convert($A, separatedBy=[dash])", "Argument `to_case` is required."},
      {"rewrite($A, joinBy=x)", "Argument `rewriters` is required."},
      // The invalid argument is found before the missing one.
      {"replace($A, with=x)", "`with` is not a valid argument."},
      {"replace($A, replace='(', by=x)", "Invalid regex. | missing ): ("},
      {"convert($A, toCase=titleCase)",
       "Invalid argument value. | unknown variant `titleCase`, expected one of `lowerCase`, `upperCase`, "
       "`capitalize`, `camelCase`, `snakeCase`, `kebabCase`, `pascalCase`"},
      {"convert($A, toCase=lowerCase, separatedBy=dash)",
       "Invalid argument value. | invalid type: string \"dash\", expected a sequence"},
      {"substring($A, startChar=abc)", "Invalid argument value. | invalid type: string \"abc\", expected i32"},
      {"substring($A, startChar='1')", "Invalid argument value. | invalid type: string \"1\", expected i32"},
      {"substring($A, startChar=3000000000)",
       "Invalid argument value. | invalid value: integer `3000000000`, expected i32"},
      {"replace($A, replace=x, by=1)", "Invalid argument value. | invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.want) << c.text;

  // An unknown escape in a YAML double-quoted scalar.
  std::string dq = parse_error("replace($A, replace=\"\\d+\", by=x)");
  // The rest of the message is wording from the YAML side, so the test pins just the prefix and
  // the mention of an escape.
  EXPECT_TRUE(dq.starts_with("Invalid argument value. | ")) << dq;
  EXPECT_NE(dq.find("escape"), std::string::npos) << dq;
}

TEST(SubstringValue, Table) {
  using O = std::optional<int32_t>;
  // Positions count code points, the end is exclusive, and a negative value counts back from the
  // end. For "(abc)" with 1 and -1 the length is 5, so the range is 1 to 4 and gives "abc".
  // Positions outside the text are clamped to its ends, even INT32_MIN and INT32_MAX, and a start
  // at or after the end gives an empty result.
  struct Case {
    std::string text;
    O start, end;
    std::string want;
  } cases[] = {
      {"(abc)", 1, -1, "abc"},
      {"hello", -2, {}, "lo"},
      {"abc", 10, {}, ""},
      {"abc", {}, -10, ""},
      {"abc", 2, 1, ""},
      {"abc", -10, {}, "abc"},
      {"abc", {}, 10, "abc"},
      {"abc", INT32_MIN, INT32_MAX, "abc"},
      {"éa", 1, {}, "a"},  // code points, not bytes
      {"日本語", 1, 2, "本"},
      {"", -1, 1, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(substring_value(c.text, c.start, c.end), c.want) << c.text;
}

TEST(ReplaceValue, Expansion) {
  // A name after "$" runs as far as it can, so "$1a" asks for a group "1a" and expands to nothing,
  // while "${1}a" gives group 1 followed by "a". Unknown groups such as $9 vanish, "$$" gives one
  // dollar sign, and a "$" that starts no valid name stays as written.
  struct Case {
    std::string regex, by, text, want;
  } cases[] = {
      {"(\\w+)_(\\w+)", "${2}_$1", "foo_bar", "bar_foo"},
      // $2_ names a group called "2_", which does not exist.
      {"(\\w+)_(\\w+)", "$2_$1", "foo_bar", "foo"},
      {"(\\w+)_(\\w+)", "$$", "foo_bar", "$"},
      {"(\\w+)_(\\w+)", "${1}a|$1a|$0|$9|${}|$-|$", "foo_bar", "fooa||foo_bar||${}|$-|$"},
      {"(?P<word>[a-z]+)", "<$word>", "ab 12 cd", "<ab> 12 <cd>"},
      {"(?P<word>[a-z]+)", "<${word}s>", "ab", "<abs>"},
      {"(a)|(b)", "[$1$2]", "ab", "[a][b]"},  // a group not taking part expands to nothing
      {"z", "y", "abc", "abc"},
      {"x*", "-", "abxd", "-a-b--d-"},  // empty matches step over one code point
      {"", "|", "é", "|é|"},
      {"\\d", "#", "a1b22", "a#b##"},
  };
  for (const Case& c : cases) {
    RE2 re(c.regex);
    ASSERT_TRUE(re.ok()) << c.regex;
    // For "x*" on "abxd", empty matches before a and b give "-a-b", the x itself becomes "-", and
    // the empty matches before d and at the end add "-d-", which makes "-a-b--d-".
    EXPECT_EQ(replace_value(c.text, re, c.by), c.want) << c.regex << " by " << c.by;
  }
}

// Expressions whose alternatives run to the end are searched by their heads;
// every replacement must come out as the whole expression's would.
TEST(ReplaceValue, AlternativesRunningToTheEndReplaceAsTheWholeExpression) {
  // The patterns probe how alternatives are told apart: "|" inside a class or after a backslash
  // separates nothing, "]" right after "[" is a literal, and "\\[" opens no class. Mistaking any
  // of these would cut the expression in the wrong place.
  struct Case {
    std::string regex;
    bool split;
  } cases[] = {
      {"\\s*\\{[\\s\\S]*$", true},
      {"\\s*\\{[\\s\\S]*$|;\\s*$", true},
      {";\\s*$|\\s*\\{[\\s\\S]*$", true},
      {"\\n[\\s\\S]*$", true},
      {"[\\s\\S]*$", true},
      {"(a)(b)?[\\s\\S]*$|(c)|d[\\s\\S]*$", true},
      {"(?:x|\\{)[\\s\\S]*$", true},
      {"b*[\\s\\S]*$|b", true},
      {"\\b[\\s\\S]*$|$", true},
      {"[|][\\s\\S]*$", true},
      {"[]{][\\s\\S]*$", true},
      {"\\|[\\s\\S]*$|\\{", true},
      // Not split: no alternative runs to the end, or a form a split could change.
      {"\\{[\\s\\S]*", false},
      {"(\\{[\\s\\S]*$)", false},
      {"\\[\\s\\S]*$", false},
      {"(?i)A[\\s\\S]*$|b", false},
      {"(?P<n>a)[\\s\\S]*$", false},
      {"\\Q[\\E[\\s\\S]*$", false},
      {"[[:space:]][\\s\\S]*$", false},
  };
  // The texts include an empty one, ones with no match, several lines, and multibyte letters next
  // to a brace, where a wrong byte offset would show.
  const std::string texts[] = {"",        "fn f() { body }",  "fn f();  ",       "a {\n b;\n}\n",  "x\ny\nz",
                               "abc|d{e", "bbb",              " \t{",           "é{ü}",            "ca;b {",
                               "{",       "no match here",    "|{|",             "]{ ] {",          "aab c"};
  for (const Case& c : cases) {
    auto compiled = TransformRegex::compile(c.regex);
    ASSERT_TRUE(compiled.ok()) << c.regex;
    // tail_cut() is non-null when the expression was split. Checking it keeps the comparison below
    // meaningful, since an expression that silently stayed whole would pass it trivially.
    EXPECT_EQ(compiled->tail_cut() != nullptr, c.split) << c.regex;
    // The expected value comes from the plain RE2 overload on the same expression, so no results
    // are written by hand. The replacement "$$" also checks that expansion works the same on both
    // paths.
    for (const std::string& text : texts)
      for (std::string_view by : {"", "<>", "$$"})
        EXPECT_EQ(replace_value(text, *compiled, by), replace_value(text, compiled->regex(), by))
            << c.regex << " on \"" << text << "\" by " << by;
  }
}

// Takes a text form through parsing and compilation, so a test can look at the resolved source.
CompiledTransform compiled(std::string_view text) {
  auto record = parse_transform(text);
  EXPECT_TRUE(record.ok()) << text;
  auto c = compile_transform(*record, js());
  EXPECT_TRUE(c.ok()) << text;
  return std::move(c).value();
}

TEST(CompileTransform, Source) {
  EXPECT_EQ(compiled("substring($A,)").source, (MetaVariable{MetaVarForm::CaptureOne, "A", true}));
  EXPECT_EQ(compiled("substring($$$ARGS,)").source, (MetaVariable{MetaVarForm::CaptureMany, "ARGS", false}));
  for (std::string_view bad : {"A", "$a", "$A B", ""}) {
    // Building the record directly skips the text parser, so the error can come from compilation
    // alone.
    auto c = compile_transform(Substring{std::string(bad), {}, {}}, js());
    ASSERT_FALSE(c.ok()) << bad;
    EXPECT_EQ(c.error().message(), "source `" + std::string(bad) + "` should be $-prefixed.");
  }
  // Meta-variables that bind no name.
  for (std::string_view unnamed : {"$_", "$_X", "$$$", "$$$_X"}) {
    auto c = compile_transform(Substring{std::string(unnamed), {}, {}}, js());
    ASSERT_FALSE(c.ok()) << unnamed;
    // The alternative is checked as well as the message, to tell this error apart from the one for
    // a missing sigil.
    EXPECT_TRUE(c.error().is<TransformError::UnnamedVar>()) << unnamed;
    EXPECT_EQ(c.error().message(), "transform var must be named");
  }
  // Python rules write "$", which the language's expando character replaces.
  auto py = compile_transform(Substring{"$A", {}, {}}, QzLang::builtin(SupportLang::Python));
  ASSERT_TRUE(py.ok());
  // The name comes out the same as for js(), with nothing left of the replaced "$".
  EXPECT_EQ(py->source.name, "A");
}

NamedMap<Transformation> transform_map(std::vector<std::pair<std::string, std::string>> entries) {
  NamedMap<Transformation> map;
  // Stores the texts unparsed, so a malformed one becomes an error of setup_transforms rather than
  // of this helper.
  for (auto& [name, text] : entries) map.insert_or_assign(name, Transformation(text));
  return map;
}

// Lists the names in the order the transforms will be applied.
std::vector<std::string> order_of(const CompiledTransforms& ts) {
  std::vector<std::string> out;
  for (const auto& [name, t] : ts) out.push_back(name);
  return out;
}

TEST(SetupTransforms, OrderAndErrors) {
  {
    // C from $B runs after B from $A whatever the map order.
    auto r = setup_transforms(
        transform_map({{"C", "convert($B, toCase=upperCase)"}, {"X", "substring($A,)"}, {"B", "substring($A,)"}}),
        js());
    ASSERT_TRUE(r.ok());
    // C comes first in the map but needs B, so B is placed ahead of it; X depends on no other
    // entry and keeps its place at the end.
    EXPECT_EQ(order_of(*r), (std::vector<std::string>{"B", "C", "X"}));
  }
  {
    auto r = setup_transforms(transform_map({{"A", "substring($B,)"}, {"B", "substring($$$A,)"}}), js());
    ASSERT_FALSE(r.ok());
    // The cycle is reported under A, the first entry. B reads $$$A, so a multiple capture counts
    // as a dependency just as $A does.
    EXPECT_EQ(r.error().message(), "`A` has a cyclic dependency.");
  }
  {
    auto r = setup_transforms(transform_map({{"A", "substring($A,)"}}), js());
    ASSERT_FALSE(r.ok());
    // A transform that reads its own name is a cycle of length one.
    EXPECT_EQ(r.error().message(), "`A` has a cyclic dependency.");
  }
  {
    // The first failing entry, in map order, ends the setup.
    auto r = setup_transforms(transform_map({{"A", "substring(B,)"}, {"C", "nope($A,)"}}), js());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(chain(r.error()), "source `B` should be $-prefixed.");
    // With the two entries swapped, C's parse failure is reported instead of A's source error. Map
    // order is therefore insertion order, and an entry is parsed and compiled before the next one
    // is looked at.
    auto p = setup_transforms(transform_map({{"C", "nope($A,)"}, {"A", "substring(B,)"}}), js());
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(chain(p.error()), "Cannot parse transform string. | `nope` is not a valid transformation.");
  }
  {
    // Object-form records go straight to compilation.
    NamedMap<Transformation> map;
    map.insert_or_assign("T", Transformation(TransformRecord(Convert{"$A", StringCase::KebabCase, std::nullopt})));
    auto r = setup_transforms(map, js());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(std::holds_alternative<CompiledConvert>(r->front().second.kind));
  }
  {
    // A long chain is ordered without recursion.
    std::vector<std::pair<std::string, std::string>> entries;
    // T0 reads T1, T1 reads T2, and so on up to T19999, which reads T20000. That name is not in
    // the map, so it counts as an outside variable and not as an error. The order must come out
    // fully reversed.
    for (int i = 0; i < 20000; ++i)
      entries.emplace_back("T" + std::to_string(i), "substring($T" + std::to_string(i + 1) + ",)");
    auto r = setup_transforms(transform_map(entries), js());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->front().first, "T19999");
    EXPECT_EQ(r->back().first, "T0");
  }
}

// Runs `transforms` (text forms, in application order after setup) on the
// match of `pattern` in `code`.
MetaVarEnv apply_all(const ParsedRoot& root, std::string_view kind, std::string_view pattern,
                     std::vector<std::pair<std::string, std::string>> transforms,
                     const TransformRewriterMap* rewriters = nullptr) {
  // Stays empty if no node matches; the transforms then run with every source unbound.
  MetaVarEnv env;
  Pattern p = compile(pattern);
  for (const NodeRef& n : nodes_of_kind(root, kind)) {
    // A fresh slot for each candidate keeps bindings from a failed attempt out of the next one.
    EnvSlot slot;
    if (pattern_matches(p, n, slot)) {
      env = slot.take();
      break;
    }
  }
  auto ts = setup_transforms(transform_map(std::move(transforms)), js());
  EXPECT_TRUE(ts.ok());
  // Copied before any transform runs, so it keeps the bare match, while env, which the context
  // holds by reference, collects the results.
  const MetaVarEnv enclosing = env;
  TransformContext ctx{rewriters, env, enclosing};
  // Order matters here: a transform stores its value under its name before the next one reads its
  // source.
  for (const auto& [name, t] : *ts) apply_transform(name, t, ctx);
  return env;
}

TEST(ApplyTransform, ValuesLandInTheEnvironment) {
  auto root = parse("fooBar(first_arg, 2);");
  MetaVarEnv env = apply_all(*root, "call_expression", "$F($$$ARGS)",
                             {{"SNAKE", "convert($F, toCase=snakeCase)"},
                              {"LOUD", "convert($SNAKE, toCase=upperCase)"},
                              {"ARGS2", "replace($$$ARGS, replace='(\\w+)_(\\w+)', by='${2}_$1')"},
                              {"NONE", "substring($MISSING, startChar=1)"}});
  // The expected name order is not spelled out here: LOUD can be right only if SNAKE was applied
  // before it.
  EXPECT_EQ(env.get_transformed("SNAKE"), "foo_bar");
  EXPECT_EQ(env.get_transformed("LOUD"), "FOO_BAR");  // reads an earlier transform's value
  // The source is the whole text of the captured arguments, "first_arg, 2"; the part the regex
  // does not match is kept.
  EXPECT_EQ(env.get_transformed("ARGS2"), "arg_first, 2");
  // An unbound source gives the empty text, not an absent value.
  EXPECT_EQ(env.get_transformed("NONE"), "");
}

// A rewriter for the tests: matches nodes of one kind, binds the node to N,
// optionally applies its own transforms, and renders `fix`.
class KindRewriter final : public TransformRewriter {
 public:
  // transform_names is passed on to the template parser. A fix that uses the result of the
  // rewriter's own transform, such as $T, has to list that name here.
  KindRewriter(std::string kind, std::string fix, std::vector<std::string_view> transform_names = {})
      : kind_(std::move(kind)), fix_(parse_fix_template(fix, U'$', transform_names)) {}

  std::optional<NodeMatch> match_rewriter(const NodeRef& node, const MetaVarEnv& enclosing) const override {
    if (node_kind_name(node) != kind_) return std::nullopt;
    // Works on a copy, so N and the results of the rewriter's own transforms stay out of the
    // enclosing environment.
    MetaVarEnv env = enclosing;
    // A failed binding counts as no match rather than as an error.
    if (!env.bind_single("N", node)) return std::nullopt;
    if (own_ != nullptr) {
      // Own transforms look up rewriters in map_, which may contain this very rewriter; the
      // self-rewriting test relies on that.
      TransformContext ctx{map_, env, enclosing};
      for (const auto& [name, t] : *own_) apply_transform(name, t, ctx);
    }
    return NodeMatch{std::move(env), node};
  }
  const FixTemplate& fix_template() const override { return fix_; }
  std::optional<NodeRef> expand_start_sibling(const NodeRef& node, const MetaVarEnv&) const override {
    // When switched on, widens the edit to the previous sibling. ts_node_prev_sibling also returns
    // unnamed nodes, so for the second argument of a call this is the comma. A first child has no
    // previous sibling and is not widened.
    if (!expand_start_) return std::nullopt;
    TSNode prev = ts_node_prev_sibling(node.node);
    if (ts_node_is_null(prev)) return std::nullopt;
    return node.with(prev);
  }
  std::optional<NodeRef> expand_end_sibling(const NodeRef&, const MetaVarEnv&) const override {
    return std::nullopt;
  }

  // Tests set these three members after construction and before applying a transform. The pointers
  // are not owned, so what they point to must outlive the call.
  bool expand_start_ = false;
  const CompiledTransforms* own_ = nullptr;
  const TransformRewriterMap* map_ = nullptr;

 private:
  std::string kind_;
  FixTemplate fix_;
};

// Looks up rewriters by id for the tests. The map does not own its entries, and an unknown id
// gives null, which the callers treat as a rewriter that changes nothing.
class Rewriters final : public TransformRewriterMap {
 public:
  const TransformRewriter* find_rewriter(std::string_view id) const override {
    // The key is converted because this std::map has no transparent comparator and cannot search
    // by string_view.
    auto it = map.find(std::string(id));
    return it == map.end() ? nullptr : it->second;
  }
  std::map<std::string, const TransformRewriter*> map;
};

TEST(ApplyTransform, RewriteSplicesOrJoins) {
  KindRewriter num("number", "num($N)");
  KindRewriter call("call_expression", "CALL");
  Rewriters rw;
  // The two transforms list these ids in opposite order and still agree on g(3), since the two
  // rewriters accept different kinds.
  rw.map = {{"num", &num}, {"call", &call}};
  auto root = parse("foo(1, x, 2, g(3));");
  MetaVarEnv env = apply_all(*root, "call_expression", "foo($$$ARGS)",
                             {{"SPLICED", "rewrite($$$ARGS, rewriters=[call, num])"},
                              {"JOINED", "rewrite($$$ARGS, rewriters=[num, call], joinBy=' + ')"},
                              {"UNKNOWN", "rewrite($$$ARGS, rewriters=[nope])"},
                              {"UNKNOWN_JOINED", "rewrite($$$ARGS, rewriters=[nope], joinBy=',')"},
                              {"UNBOUND", "rewrite($NOPE, rewriters=[num])"}},
                             &rw);
  // The call's edit covers its argument, whose edit is dropped.
  EXPECT_EQ(env.get_transformed("SPLICED"), "num(1), x, num(2), CALL");
  // Only the rewritten pieces, joined; the text between them is not kept.
  EXPECT_EQ(env.get_transformed("JOINED"), "num(1) + num(2) + CALL");
  // No rewriter means no edits. Splicing then returns the source text unchanged, while joining has
  // no pieces and returns an empty text.
  EXPECT_EQ(env.get_transformed("UNKNOWN"), "1, x, 2, g(3)");
  EXPECT_EQ(env.get_transformed("UNKNOWN_JOINED"), "");
  EXPECT_EQ(env.get_transformed("UNBOUND"), "");
}

TEST(ApplyTransform, RewriteWidenedBeforeTheSourceIsClamped) {
  // The edit of x starts at the comma before it, outside the captured text.
  KindRewriter ident("identifier", "<$N>");
  // Makes the edit begin before the captured text, at the comma.
  ident.expand_start_ = true;
  Rewriters rw;
  rw.map = {{"ident", &ident}};
  auto root = parse("foo(1, x);");
  MetaVarEnv env = apply_all(*root, "call_expression", "foo(1, $X)",
                             {{"T", "rewrite($X, rewriters=[ident])"}}, &rw);
  // The captured text is just "x". The part of the edit before it is cut off, so the result is the
  // replacement alone, without the comma.
  EXPECT_EQ(env.get_transformed("T"), "<x>");
}

// An edit is its new text, a start position in the whole source, and the number of bytes it
// replaces. With the base text at 100, {"X", 101, 2} replaces "bc", and {"Y", 104, 0} inserts
// before "e", which gives "aXdYef".
TEST(SpliceRewriteEdits, Table) {
  const std::string base_text = "abcdef";  // at byte 100 of its source
  using E = std::vector<RewriteEdit>;
  struct Case {
    E edits;
    // Unset means splicing into the base text; a value, even with no edits to join, means that the
    // replacement texts alone are returned.
    std::optional<std::string> join;
    std::string want;
  } cases[] = {
      {{}, std::nullopt, "abcdef"},
      {{}, ",", ""},
      {{{"X", 101, 2}, {"Y", 104, 0}}, std::nullopt, "aXdYef"},
      {{{"X", 101, 2}, {"Y", 102, 1}}, std::nullopt, "aXdef"},  // overlapping: dropped
      {{{"X", 101, 2}, {"Y", 104, 0}}, "+", "X+Y"},
      {{{"X", 101, 2}, {"Y", 102, 1}}, "+", "X"},
      {{{"X", 90, 12}}, std::nullopt, "Xcdef"},  // starts before the base text
      {{{"X", 90, 5}}, std::nullopt, "Xabcdef"},  // ends before it too
      {{{"X", 104, 50}}, std::nullopt, "abcdX"},  // runs past its end
      {{{"X", 200, 1}}, std::nullopt, "abcdefX"},
  };
  // Edits that reach outside the base text are clamped to it. {"X", 90, 12} covers 90 to 102, so
  // it removes "ab"; {"X", 90, 5} ends at 95 and removes nothing, so X is put in front.
  for (const Case& c : cases) EXPECT_EQ(splice_rewrite_edits(base_text, 100, c.edits, c.join), c.want);
}

TEST(ApplyTransform, SelfRewritingRewriterTerminates) {
  // A rewriter whose own transform rewrites its matched node with itself.
  auto own = setup_transforms(transform_map({{"T", "rewrite($N, rewriters=[self])"}}), js());
  ASSERT_TRUE(own.ok());
  KindRewriter self("identifier", "[$T]", {"T"});
  Rewriters rw;
  rw.map = {{"self", &self}};
  // The rewriter, its transforms and the map refer to one another, so the links are closed after
  // all three exist.
  self.own_ = &*own;
  self.map_ = &rw;
  auto root = parse("foo(x);");
  MetaVarEnv env = apply_all(*root, "call_expression", "foo($X)", {{"OUT", "rewrite($X, rewriters=[self])"}}, &rw);
  // Only the outer rewrite takes effect. The nested one leaves x as it is, so $T is "x" and the
  // brackets appear once.
  EXPECT_EQ(env.get_transformed("OUT"), "[x]");
}

}  // namespace
}  // namespace tembic
