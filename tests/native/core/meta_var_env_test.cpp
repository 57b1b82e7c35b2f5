/*
 * Builds small trees, takes nodes out of them as captures and checks how an environment binds,
 * restores and prints them. The nodes refer into the parsed tree, so the parse result is held for
 * the whole of a test. Checkpoints come from the slot while writes go to the environment that slot
 * gives out, and each checkpoint is closed by a roll back or a release, inner ones first.
 */
#include "core/meta_var_env.h"

#include <gtest/gtest.h>

#include "tree_fixtures.h"

namespace tembic {
namespace {

using namespace testing_trees;

MetaVariable one(std::string name) { return MetaVariable{MetaVarForm::CaptureOne, std::move(name), true}; }
MetaVariable many(std::string name) { return MetaVariable{MetaVarForm::CaptureMany, std::move(name), false}; }

// The children of the arguments node of the n-th call, parentheses dropped.
std::vector<NodeRef> call_args(const ParsedRoot& r, size_t n) {
  // Commas and comments stay in the list along with the arguments; at() throws if the source has
  // fewer calls than n + 1.
  NodeRef args = nodes_of_kind(r, "arguments").at(n);
  std::vector<NodeRef> out;
  for (NodeChildren it(args); it.has_current(); it.advance()) {
    NodeRef c = it.current();
    if (c.text() != "(" && c.text() != ")") out.push_back(c);
  }
  return out;
}

TEST(MetaVarEnv, SingleBindingKeepsLastEqualNodeAndRefusesOthers) {
  auto r = parse("x; x; y;");
  auto ids = nodes_of_kind(*r, "identifier");
  MetaVarEnv env;
  EXPECT_TRUE(env.bind_single("A", ids[0]));
  EXPECT_TRUE(env.bind_single("A", ids[1]));
  // Both nodes read "x", so this comparison tells the two apart by place, not by text: an equal
  // rebind replaces the node.
  EXPECT_EQ(*env.get_single("A"), ids[1]);
  EXPECT_FALSE(env.bind_single("A", ids[2]));
  EXPECT_EQ(*env.get_single("A"), ids[1]);
  EXPECT_EQ(env.singles().size(), 1u);
}

// f and g differ in spacing alone, so their lists agree; h has one argument where f has two and is
// refused.
TEST(MetaVarEnv, MultiBindingComparesNamedNodesOnly) {
  auto r = parse("f(a, b); g(a,b); h(a);");
  struct Case {
    size_t second;
    bool agree;
  } cases[] = {{1, true}, {2, false}};
  for (const Case& c : cases) {
    MetaVarEnv env;
    ASSERT_TRUE(env.bind_multi("ARGS", call_args(*r, 0)));
    EXPECT_EQ(env.bind_multi("ARGS", call_args(*r, c.second)), c.agree) << c.second;
    // An accepted rebind leaves the later call's nodes in place, a refused one leaves those of
    // call 0.
    EXPECT_EQ(env.get_multi("ARGS").front(), call_args(*r, c.agree ? c.second : 0).front());
  }
}

TEST(MetaVarEnv, RollBackRestoresEarlierCapturesAndRemovesNewOnes) {
  auto r = parse("x; x; y; f(a, b); g(a,b);");
  auto ids = nodes_of_kind(*r, "identifier");
  EnvSlot slot;
  MetaVarEnv& env = slot.make_private();
  ASSERT_TRUE(env.bind_single("A", ids[0]));
  ASSERT_TRUE(env.bind_multi("ARGS", call_args(*r, 0)));
  env.insert_transformed(one("A"), "T", "first");

  EnvCheckpoint cp = slot.checkpoint();
  ASSERT_TRUE(env.bind_single("A", ids[1]));
  ASSERT_TRUE(env.bind_single("B", ids[2]));
  ASSERT_TRUE(env.bind_multi("ARGS", call_args(*r, 1)));
  env.insert_transformed(one("A"), "T", "second");
  env.append_relational_match(ids[2]);
  // Three entries match the three binds made since the checkpoint. The binds before it are not
  // counted, nor are the transformed value and the relational match, which must still be undone
  // below.
  EXPECT_EQ(env.undo_log().size(), 3u);
  slot.roll_back(cp);

  EXPECT_EQ(*env.get_single("A"), ids[0]);
  EXPECT_FALSE(env.get_single("B"));
  EXPECT_EQ(env.get_multi("ARGS").front(), call_args(*r, 0).front());
  EXPECT_EQ(*env.get_transformed("T"), "first");
  EXPECT_TRUE(env.relational_matches().empty());
  EXPECT_TRUE(env.undo_log().empty());
  EXPECT_EQ(env.nesting(), 0u);

  // Nested scopes: the inner release keeps the log for the outer roll back;
  // the outermost release empties it.
  EnvCheckpoint outer = slot.checkpoint();
  EnvCheckpoint inner = slot.checkpoint();
  ASSERT_TRUE(env.bind_single("A", ids[1]));
  slot.release(inner);
  EXPECT_EQ(env.undo_log().size(), 1u);
  slot.roll_back(outer);
  EXPECT_EQ(*env.get_single("A"), ids[0]);

  outer = slot.checkpoint();
  ASSERT_TRUE(env.bind_single("A", ids[1]));
  slot.release(outer);
  EXPECT_TRUE(env.undo_log().empty());
  EXPECT_EQ(*env.get_single("A"), ids[1]);
}

TEST(EnvSlot, SharedSlotCopiesOnFirstWriteAndRollsBackToTheReference) {
  auto r = parse("x; y;");
  auto ids = nodes_of_kind(*r, "identifier");
  MetaVarEnv outer;
  ASSERT_TRUE(outer.bind_single("A", ids[0]));

  // The slot refers to outer until its first write, so outer has to outlive it.
  EnvSlot slot = EnvSlot::shared(outer);
  EXPECT_TRUE(slot.is_shared());
  EXPECT_EQ(*slot->get_single("A"), ids[0]);
  EnvCheckpoint cp = slot.checkpoint();
  ASSERT_TRUE(slot.make_private().bind_single("B", ids[1]));
  EXPECT_FALSE(slot.is_shared());
  EXPECT_FALSE(outer.get_single("B"));
  slot.roll_back(cp);
  EXPECT_TRUE(slot.is_shared());
  // The address is compared because an equal copy would not show that the slot went back to the
  // reference.
  EXPECT_EQ(&slot.env(), &outer);
  EXPECT_FALSE(slot->get_single("B"));
}

TEST(MetaVarEnv, MetaVarText) {
  auto r = parse("  f(a, /* c */ b);");
  auto args = call_args(*r, 0);
  MetaVarEnv env;
  ASSERT_TRUE(env.bind_multi("EMPTY", {}));
  ASSERT_TRUE(env.bind_multi("ARGS", args));
  ASSERT_TRUE(env.bind_single("A", args[0]));
  env.insert_transformed(one("A"), "A", "transformed");
  env.insert_transformed(one("A"), "T", "only transformed");
  EXPECT_FALSE(env.meta_var_text(many("EMPTY")));
  EXPECT_FALSE(env.meta_var_text(many("NONE")));
  // The text runs from the first node's start to the last one's end in the source, so spacing and
  // the comment survive.
  EXPECT_EQ(*env.meta_var_text(many("ARGS")), "a, /* c */ b");
  // "A" is bound both ways, and the single capture wins over the transformed value.
  EXPECT_EQ(*env.meta_var_text(one("A")), "a");
  EXPECT_EQ(*env.meta_var_text(one("T")), "only transformed");
  EXPECT_FALSE(env.meta_var_text(MetaVariable{MetaVarForm::IgnoreOne, "", true}));
}

TEST(MetaVarEnv, MultiLineTransformedValueIsDeIndentedByItsSourceNode) {
  auto r = parse("if (x) {\n    foo;\n}");
  NodeRef foo = node_with_text(*r, "identifier", "foo");
  MetaVarEnv env;
  ASSERT_TRUE(env.bind_single("F", foo));
  // foo stands after four spaces, so up to that much is taken off later lines: "    b" becomes
  // "b", while "  c" has only two and is kept whole.
  env.insert_transformed(one("F"), "OUT", "a\n    b\n  c");
  EXPECT_EQ(*env.get_transformed("OUT"), "a\nb\n  c");
  // With no node bound to the source name there is no indentation to remove, and the value is
  // stored as given.
  env.insert_transformed(one("UNBOUND"), "RAW", "a\n    b");
  EXPECT_EQ(*env.get_transformed("RAW"), "a\n    b");
}

}  // namespace
}  // namespace tembic
