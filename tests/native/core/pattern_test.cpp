/*
 * Checks how pattern text is compiled and how compiled patterns match syntax trees, in JavaScript
 * except for one Python test of error texts. Most tests compile a pattern, parse a snippet, try
 * the nodes in pre-order until one matches, and then read the captures from the environment that
 * the match left behind. Tests that need one exact node, or a pattern no source text would
 * produce, call the matcher directly with their own slot. Captured nodes point into the parsed
 * tree, so the tree has to stay alive while they are inspected.
 */
#include "core/pattern.h"

#include <gtest/gtest.h>

#include "tree_fixtures.h"

namespace tembic {
namespace {

using namespace testing_trees;

// The environment of the first node, in pre-order, that the pattern matches.
std::optional<MetaVarEnv> first_match(const Pattern& p, const ParsedRoot& r, NodeRef* where = nullptr) {
  // Each node gets its own slot, so bindings from a failed attempt cannot influence the next node.
  for (const NodeRef& n : all_nodes(r)) {
    EnvSlot slot;
    EnvCheckpoint cp = slot.checkpoint();
    // The checkpoint is closed on both paths: released on a match, before the environment is taken
    // out, and rolled back on a mismatch.
    if (pattern_matches(p, n, slot)) {
      slot.release(cp);
      if (where) *where = n;
      return slot.take();
    }
    slot.roll_back(cp);
  }
  return std::nullopt;
}

// Strictness is set after compiling, so it changes how the pattern is matched and not how it is
// parsed. The captures are reduced to a bool before the tree goes away at the return.
bool matches_somewhere(std::string_view pattern, std::string_view code, Strictness s = Strictness::Smart) {
  Pattern p = compile(pattern);
  p.strictness = s;
  auto r = parse(code);
  return first_match(p, *r).has_value();
}

// Hands the error back instead of failing the test. The storage string is a local here because
// pre-processing may put the rewritten text in it, and that text must live until parse_pattern has
// read it.
Result<Pattern, PatternError> try_compile(std::string_view text, std::optional<std::string_view> selector = {}) {
  std::string storage;
  return parse_pattern(js(), pre_process_pattern(js(), text, storage), selector);
}

// The program and the expression statement around the call have one child each, so compiling steps
// through them and the pattern starts at the call_expression. Without a selector, root_kind stays
// unset.
TEST(ParsePattern, DescendsThroughSingleNodes) {
  Pattern p = compile("console.log(x)");
  EXPECT_EQ(p.node.form, PatternNode::Form::Inner);
  EXPECT_EQ(p.node.kind_id, kind_id_for_name(js(), "call_expression"));
  EXPECT_FALSE(p.root_kind);
  EXPECT_EQ(p.strictness, Strictness::Smart);

  Pattern var = compile("$A");
  EXPECT_EQ(var.node.form, PatternNode::Form::Variable);
  EXPECT_EQ(var.node.var.name, "A");
}

// The variant column is the position of the alternative inside the error type, so reordering the
// alternatives breaks this table. The last two rows differ in why the selector fails:
// `no_such_kind` is no kind of the grammar, while `class_body` is one but does not occur in the
// context.
TEST(ParsePattern, Errors) {
  struct Case {
    std::string text;
    std::optional<std::string> selector;
    size_t variant;
    std::string message;
  } cases[] = {
      {"$$$ARGS", {}, 3,
       "Standalone multi meta variable `$$$ARGS` is invalid. Use `$VAR` or wrap `$$$VAR` in a larger pattern."},
      {"", {}, 1, "No AST root is detected. Please check the pattern source ``."},
      {"a; b;", {}, 2, "Multiple AST nodes are detected. Please check the pattern source `a; b;`."},
      {"class A { x = 1 }", std::string("no_such_kind"), 4, "Kind `no_such_kind` is invalid."},
      {"let x = 1", std::string("class_body"), 5,
       "Fails to create Contextual pattern: selector `class_body` matches no node in the context `let x = 1`."},
  };
  for (const Case& c : cases) {
    auto r = try_compile(c.text, c.selector);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().variant().index(), c.variant) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().cause(), nullptr);
  }
}

// Python writes meta-variables with another sign inside; errors quote the
// pattern as the user wrote it.
TEST(ParsePattern, ErrorsQuoteTheWrittenText) {
  const QzLang python = QzLang::builtin(SupportLang::Python);
  struct Case {
    std::string written;
    std::optional<std::string> selector;
    std::string message;
  } cases[] = {
      {"$$$ARGS", {},
       "Standalone multi meta variable `$$$ARGS` is invalid. Use `$VAR` or wrap `$$$VAR` in a larger pattern."},
      {"$A\n$B", {}, "Multiple AST nodes are detected. Please check the pattern source `$A\n$B`."},
      {"f($X)", std::string("class_definition"),
       "Fails to create Contextual pattern: selector `class_definition` matches no node in the context `f($X)`."},
  };
  for (const Case& c : cases) {
    // Takes the text as written, without the separate pre-processing call that try_compile makes,
    // so the message can be compared with the user's own spelling.
    auto r = compile_written_pattern(python, c.written, c.selector);
    ASSERT_FALSE(r.ok()) << c.written;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// On its own, `x = 1` would parse as an assignment expression; the class around it makes it a
// field. The selector then picks that field out of the context and records its kind as root_kind.
TEST(ParsePattern, ContextualPatternTakesTheSelectedNode) {
  auto r = try_compile("class A { x = 1 }", "field_definition");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->root_kind, kind_id_for_name(js(), "field_definition"));
  auto code = parse("class B { x = 1; y = 2 }");
  NodeRef at{};
  ASSERT_TRUE(first_match(*r, *code, &at));
  EXPECT_EQ(at.text(), "x = 1");
}

// An ellipsis may bind nothing, as in `console.log()`, but a comma written before it still needs a
// counterpart, so `foo($A, $$$)` rejects `foo(x)`. Separators inside a multi capture are kept:
// `$$$ARGS` over `a, b` yields three nodes. With a fixed `z` between two ellipses, the commas
// beside `z` belong to neither capture, which leaves `x , y` and `w`.
TEST(PatternMatch, CapturesOfCalls) {
  struct Case {
    std::string pattern, code;
    bool matches;
    std::string var;                      // checked when not empty
    std::vector<std::string> want_nodes;  // texts bound to var (single: one element)
  } cases[] = {
      {"console.log($A)", "console.log(x)", true, "A", {"x"}},
      {"console.log($A)", "console.log(x, y)", false, "", {}},
      {"console.log($$$ARGS)", "console.log()", true, "$$$ARGS", {}},
      {"console.log($$$ARGS)", "console.log(a, b)", true, "$$$ARGS", {"a", ",", "b"}},
      {"foo($A, $$$)", "foo(x)", false, "", {}},
      {"foo($A, $$$)", "foo(x, y, z)", true, "A", {"x"}},
      {"f($$$A, $$$B)", "f(x, y)", true, "$$$A", {}},
      {"f($$$A, $$$B)", "f(x, y)", true, "$$$B", {",", "y"}},
      {"f($$$A, z, $$$B)", "f(x, y, z, w)", true, "$$$A", {"x", ",", "y"}},
      {"f($$$A, z, $$$B)", "f(x, y, z, w)", true, "$$$B", {"w"}},
      {"$A == $A", "x == x", true, "A", {"x"}},
      {"$A == $A", "x == y", false, "", {}},
  };
  for (const Case& c : cases) {
    Pattern p = compile(c.pattern);
    auto r = parse(c.code);
    auto env = first_match(p, *r);
    ASSERT_EQ(env.has_value(), c.matches) << c.pattern << " on " << c.code;
    if (!env || c.var.empty()) continue;
    // The `$$$` prefix marks a multi capture, which is stored under the bare name: `$$$ARGS` is
    // looked up as `ARGS`.
    if (c.var.rfind("$$$", 0) == 0) {
      std::string name = c.var.substr(3);
      // For a row that wants no nodes, comparing texts alone might not tell an empty capture from
      // an absent one, so the name itself must be present first.
      ASSERT_TRUE(std::any_of(env->multis().begin(), env->multis().end(),
                              [&](const MultiCapture& m) { return m.name == name; }))
          << c.pattern;
      EXPECT_EQ(texts(env->get_multi(name)), c.want_nodes) << c.pattern << " on " << c.code;
    } else {
      auto n = env->get_single(c.var);
      ASSERT_TRUE(n) << c.pattern;
      EXPECT_EQ(std::string(n->text()), c.want_nodes.at(0));
    }
  }
}

TEST(PatternMatch, RepeatedVariableKeepsTheSecondEqualNode) {
  Pattern p = compile("$A == $A");
  auto r = parse("x == x");
  auto env = first_match(p, *r);
  ASSERT_TRUE(env);
  // Both identifiers read `x`, so a text comparison could not tell them apart. Comparing nodes
  // shows that the binding is the right-hand one, at index 1.
  EXPECT_EQ(*env->get_single("A"), nodes_of_kind(*r, "identifier").at(1));
}

// The pattern ends before the else clause. Smart tolerates the extra trailing node in the code,
// Ast does not.
TEST(PatternMatch, TrailingElseBranchUnderSmartAndAst) {
  const char* code = "if (x) { y } else { z }";
  EXPECT_TRUE(matches_somewhere("if ($A) { $B }", code, Strictness::Smart));
  EXPECT_FALSE(matches_somewhere("if ($A) { $B }", code, Strictness::Ast));
}

// A comment is a named node in the JavaScript grammar, and Ast refuses it just as Cst does, both
// between arguments and after the last one. The final row is the control: without a comment Cst
// matches, so the comment is what causes the refusals.
TEST(PatternMatch, CommentsUnderEachStrictness) {
  using S = Strictness;
  struct Case {
    std::string pattern, code;
    S s;
    bool matches;
  } cases[] = {
      {"foo($A, $B)", "foo(x, /* c */ y)", S::Cst, false},
      {"foo($A, $B)", "foo(x, /* c */ y)", S::Smart, true},
      {"foo($A, $B)", "foo(x, /* c */ y)", S::Ast, false},
      {"foo($A, $B)", "foo(x, /* c */ y)", S::Relaxed, true},
      {"foo($A, $B)", "foo(x, /* c */ y)", S::Signature, true},
      {"foo($A, $B)", "foo(x, /* c */ y)", S::Template, true},
      {"foo(x)", "foo(x /* c */)", S::Cst, false},
      {"foo(x)", "foo(x /* c */)", S::Smart, true},
      {"foo(x)", "foo(x /* c */)", S::Ast, false},
      {"foo(x)", "foo(x /* c */)", S::Relaxed, true},
      {"foo(x)", "foo(x /* c */)", S::Signature, true},
      {"foo(x)", "foo(x /* c */)", S::Template, true},
      {"foo(x)", "foo(x)", S::Cst, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(matches_somewhere(c.pattern, c.code, c.s), c.matches)
        << c.pattern << " on " << c.code << " as " << strictness_text(c.s);
}

TEST(PatternMatch, SignatureIgnoresLeafTextAndTemplateIgnoresInnerKinds) {
  EXPECT_TRUE(matches_somewhere("foo(1)", "foo(2)", Strictness::Signature));
  EXPECT_FALSE(matches_somewhere("foo(1)", "foo(2)", Strictness::Smart));

  // The arrow function's `(a)` is a formal_parameters node, while the pattern `(a)` alone compiles
  // to a parenthesized_expression. The tokens are equal and only the inner kind differs, which is
  // exactly what Template overlooks and Smart does not.
  auto r = parse("((a) => 1)");
  NodeRef params = nodes_of_kind(*r, "formal_parameters").at(0);
  Pattern p = compile("(a)");
  ASSERT_EQ(p.node.kind_id, kind_id_for_name(js(), "parenthesized_expression"));
  EnvSlot slot;
  p.strictness = Strictness::Template;
  EXPECT_TRUE(pattern_matches(p, params, slot));
  p.strictness = Strictness::Smart;
  EXPECT_FALSE(pattern_matches(p, params, slot));
}

TEST(PatternMatch, ErrorKindAcceptsAnyKind) {
  auto r = parse("x;");
  NodeRef stmt = nodes_of_kind(*r, "expression_statement").at(0);
  std::vector<PatternNode> kids;
  kids.push_back(PatternNode::variable(*parse_meta_var("$A", U'$')));
  // Built by hand so that the kind is exactly the error kind. Its one child `$A` binds `x`, and
  // the semicolon left over in the statement is tolerated under Smart.
  PatternNode error_inner = PatternNode::inner(kErrorKindId, std::move(kids));
  EnvSlot slot;
  EXPECT_EQ(match_pattern_node(error_inner, stmt, slot, Strictness::Smart), StepResult::Consumed);
  EXPECT_EQ(slot->get_single("A")->text(), "x");
  // Same children with a different real kind: the mismatch shows that the error kind alone let the
  // first case through.
  PatternNode other = error_inner;
  other.kind_id = kind_id_for_name(js(), "program");
  EnvSlot fresh;
  EXPECT_EQ(match_pattern_node(other, stmt, fresh, Strictness::Smart), StepResult::Mismatch);
  EXPECT_EQ(match_pattern_node(PatternNode::leaf(kErrorKindId, false, ""), stmt, fresh, Strictness::Cst),
            StepResult::Consumed);
}

TEST(PatternMatch, DoubleDollarMatchesUnnamedTokens) {
  auto r = parse("f(x)");
  NodeRef paren = node_with_text(*r, "(", "(");
  ASSERT_FALSE(paren.is_named());
  EnvSlot slot;
  EXPECT_EQ(match_pattern_node(PatternNode::variable(*parse_meta_var("$$A", U'$')), paren, slot, Strictness::Smart),
            StepResult::Consumed);
  // A new name is used because A is already bound in this slot; the mismatch therefore comes from
  // `(` being unnamed and not from a conflicting capture.
  EXPECT_EQ(match_pattern_node(PatternNode::variable(*parse_meta_var("$B", U'$')), paren, slot, Strictness::Smart),
            StepResult::Mismatch);
}

// `$_C` and the bare `$$$` capture nothing and are left out, and the repeated `$A` counts once.
// The set holds views and not copies, so the pattern stays in scope for the comparison.
TEST(PatternVarNames, CollectsCapturingVariablesOnly) {
  Pattern p = compile("f($A, $$B, $_C, $$$D, $$$, $A)");
  std::unordered_set<std::string_view> names;
  pattern_var_names(p.node, names);
  EXPECT_EQ(names, (std::unordered_set<std::string_view>{"A", "B", "D"}));
}

// The search includes its starting node, so asking for a call returns the outer call and not
// `g(x)`. The first identifier in pre-order is the callee `f`, before `x` and `y`.
TEST(FindDescendantByKind, PreOrderFromTheNodeItself) {
  auto r = parse("f(g(x), y)");
  NodeRef call = nodes_of_kind(*r, "call_expression").at(0);
  auto self = find_descendant_by_kind(call.kind_id(), call);
  ASSERT_TRUE(self);
  EXPECT_EQ(self->node, call);
  auto id = find_descendant_by_kind(kind_id_for_name(js(), "identifier"), call);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->node.text(), "f");
  EXPECT_FALSE(find_descendant_by_kind(kind_id_for_name(js(), "class_body"), call));
}

// Depth 2 around `x` gives `[[x]]`.
std::string nested_arrays(int depth, std::string_view inner) {
  std::string s(depth, '[');
  s += inner;
  s += std::string(depth, ']');
  return s;
}

TEST(DeepInput, TenThousandLevelsGiveAnErrorOrACorrectAnswer) {
  auto deep = try_compile(nested_arrays(10000, "x"));
  ASSERT_FALSE(deep.ok());
  EXPECT_TRUE(deep.error().is<PatternError::Parse>());

  // The trees differ at most in the innermost leaf, so the comparison has to go through all 10000
  // levels before it can give the right answer.
  auto a = parse(nested_arrays(10000, "x")), b = parse(nested_arrays(10000, "x")),
       c = parse(nested_arrays(10000, "y"));
  NodeRef ra = nodes_of_kind(*a, "array").at(0), rb = nodes_of_kind(*b, "array").at(0),
          rc = nodes_of_kind(*c, "array").at(0);
  EXPECT_TRUE(nodes_equal(ra, rb));
  EXPECT_FALSE(nodes_equal(ra, rc));

  // A shallow pattern over a deep tree, and a pattern just within the bound.
  EXPECT_TRUE(matches_somewhere("[[$A]]", nested_arrays(10000, "x")));
  EXPECT_TRUE(try_compile(nested_arrays(200, "x")).ok());
}

}  // namespace
}  // namespace tembic
