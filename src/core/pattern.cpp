/*
 * Compiles pattern text into a PatternNode tree and matches that tree against syntax nodes.
 * Compiling parses the text, picks the selected node or descends to the first node that is not a
 * single-child wrapper, and copies it through Converter. Matching enters at pattern_matches;
 * match_pattern_node settles leaves and variables and hands inner nodes to match_sequence, which
 * calls back for their children. The match functions share one EnvSlot that is written as captures
 * are made, and a failed match does not undo them.
 */
#include "core/pattern.h"

#include "core/parse.h"

namespace tembic {

std::string_view strictness_text(Strictness s) {
  switch (s) {
    case Strictness::Cst: return "cst";
    case Strictness::Smart: return "smart";
    case Strictness::Ast: return "ast";
    case Strictness::Relaxed: return "relaxed";
    case Strictness::Signature: return "signature";
    case Strictness::Template: return "template";
  }
  // Reached only for a value outside the enumerators.
  return "smart";
}

PatternNode PatternNode::variable(MetaVariable m) {
  PatternNode n;
  n.form = Form::Variable;
  n.var = std::move(m);
  return n;
}

PatternNode PatternNode::leaf(uint16_t kind, bool named, std::string text) {
  PatternNode n;
  n.form = Form::Leaf;
  n.kind_id = kind;
  n.named = named;
  n.text = std::move(text);
  return n;
}

PatternNode PatternNode::inner(uint16_t kind, std::vector<PatternNode> children) {
  PatternNode n;
  n.form = Form::Inner;
  n.kind_id = kind;
  n.children = std::move(children);
  return n;
}

namespace {

// Exactly one child, or two of which the second is missing or has an empty
// kind name.
bool is_single_node(TSNode n) {
  uint32_t count = ts_node_child_count(n);
  if (count == 1) return true;
  if (count != 2) return false;
  TSNode second = ts_node_child(n, 1);
  const char* type = ts_node_type(second);
  return ts_node_is_missing(second) || type == nullptr || type[0] == '\0';
}

// Once too_deep is set the returned tree is unusable, so the caller must test the flag first. The
// flag is not reset, so each conversion needs a new Converter.
struct Converter {
  char32_t expando;
  bool too_deep = false;

  PatternNode convert(const NodeRef& n, uint32_t depth) {
    // The root has depth 0, so with a limit of 1000 a node at depth 999 is converted and one at
    // depth 1000 sets the flag.
    if (depth >= kMaxPatternDepth) {
      too_deep = true;
      return {};
    }
    // Tested before the children, so a node whose whole text is a meta-variable becomes one
    // Variable even when the grammar wraps that text in several nodes.
    if (auto m = parse_meta_var(n.text(), expando)) return PatternNode::variable(std::move(*m));
    if (ts_node_child_count(n.node) == 0) return PatternNode::leaf(n.kind_id(), n.is_named(), std::string(n.text()));
    std::vector<PatternNode> children;
    children.reserve(ts_node_child_count(n.node));
    for (NodeChildren it(n); it.has_current(); it.advance()) {
      NodeRef c = it.current();
      // Missing nodes are inserted by the parser during recovery and do not stand in the pattern
      // text, so they set no goal. An Inner can therefore end up with no children.
      if (c.is_missing()) continue;
      children.push_back(convert(c, depth + 1));
      if (too_deep) return {};
    }
    return PatternNode::inner(n.kind_id(), std::move(children));
  }
};

// The first node of kind `kind` in pre-order from `start` itself.
std::optional<TSNode> first_of_kind(TSNode start, uint16_t kind) {
  if (ts_node_symbol(start) == kind) return start;
  TSTreeCursor cur = ts_tree_cursor_new(start);
  std::optional<TSNode> found;
  for (;;) {
    // Goes down if it can, else to the next sibling, else climbs until an ancestor has one. The
    // cursor cannot climb above `start`; when it tries, `moved` stays false and the search ends.
    if (!ts_tree_cursor_goto_first_child(&cur)) {
      bool moved = false;
      while (!(moved = ts_tree_cursor_goto_next_sibling(&cur)))
        if (!ts_tree_cursor_goto_parent(&cur)) break;
      if (!moved) break;
    }
    TSNode n = ts_tree_cursor_current_node(&cur);
    if (ts_node_symbol(n) == kind) {
      found = n;
      break;
    }
  }
  // Both ways out of the loop pass here, because the cursor owns memory that must be released.
  ts_tree_cursor_delete(&cur);
  return found;
}

std::string too_deep_text() {
  return "pattern nesting is deeper than " + std::to_string(kMaxPatternDepth) + " levels";
}

}  // namespace

Result<Pattern, PatternError> parse_pattern(QzLang lang, std::string_view text,
                                            std::optional<std::string_view> selector,
                                            std::optional<std::string_view> written) {
  auto quoted = [&] { return std::string(written.value_or(text)); };
  auto parsed = parse_source(text, lang);
  if (!parsed) return fail(PatternError(PatternError::Parse{parsed.error().message}));
  const ParsedRoot& root = *parsed;
  Converter conv{expando_char(lang)};
  Pattern out;
  TSNode top = root.root_node();
  if (selector) {
    uint16_t kind = kind_id_for_name(lang, *selector);
    // Zero marks a name the language does not know; stopping here reports InvalidKind instead of a
    // failed search.
    if (kind == 0)
      return fail(PatternError(PatternError::InvalidKind{KindMatcherError({std::string(*selector)})}));
    auto found = first_of_kind(top, kind);
    if (!found)
      return fail(PatternError(PatternError::NoSelectorInContext{quoted(), std::string(*selector)}));
    out.node = conv.convert(NodeRef{&root, *found}, 0);
    // Kept apart from the node because a Variable stores no kind: if the selected node's text is
    // just a meta-variable, root_kind alone restricts what the pattern matches.
    out.root_kind = ts_node_symbol(*found);
  } else {
    if (ts_node_child_count(top) == 0) return fail(PatternError(PatternError::NoContent{quoted()}));
    if (!is_single_node(top)) return fail(PatternError(PatternError::MultipleNode{quoted()}));
    // Peels off wrappers: a root holding one statement that holds one call with a callee and
    // arguments yields the call, since that has two real children.
    TSNode n = top;
    while (is_single_node(n)) n = ts_node_child(n, 0);
    out.node = conv.convert(NodeRef{&root, n}, 0);
  }
  // Must come before the ellipsis test: a conversion that went too deep leaves a default Leaf,
  // which would pass that test and be returned as a pattern.
  if (conv.too_deep) return fail(PatternError(PatternError::Parse{too_deep_text()}));
  if (out.node.is_ellipsis()) return fail(PatternError(PatternError::RootMultiMetaVar{quoted()}));
  return out;
}

Result<Pattern, PatternError> compile_written_pattern(QzLang lang, std::string_view written,
                                                      std::optional<std::string_view> selector) {
  // Declared here so that a view into it stays valid until parse_pattern returns.
  std::string storage;
  return parse_pattern(lang, pre_process_pattern(lang, written, storage), selector, written);
}

namespace {

// Only two named nodes are a real conflict; otherwise whichever side is unnamed is passed over, or
// both are.
StepResult ast_rule(bool pattern_named, bool candidate_named) {
  if (pattern_named) return candidate_named ? StepResult::Mismatch : StepResult::TrivialCandidate;
  return candidate_named ? StepResult::TrivialPattern : StepResult::TrivialBoth;
}

// Unlike ast_rule, this never passes over the pattern leaf, so every token written in the pattern
// has to be found.
StepResult smart_rule(bool candidate_named) {
  return candidate_named ? StepResult::Mismatch : StepResult::TrivialCandidate;
}

bool skips_candidate_extras(Strictness s) {
  return s == Strictness::Smart || s == Strictness::Relaxed || s == Strictness::Signature ||
         s == Strictness::Template;
}

StepResult match_leaf(const PatternNode& p, const NodeRef& c, Strictness s) {
  const bool kinds_agree = p.kind_id == c.kind_id() || p.kind_id == kErrorKindId;
  // An unnamed leaf is settled by its kind alone; a named one, such as an identifier, also needs
  // equal text.
  if (kinds_agree && (!p.named || c.text() == p.text)) return StepResult::Consumed;
  if (s == Strictness::Cst) return StepResult::Mismatch;
  if (s == Strictness::Ast) return ast_rule(p.named, c.is_named());
  // Cst and Ast have returned by now, so an extra such as a comment is passed over here even when
  // it is a named node.
  if (c.is_extra()) return StepResult::TrivialCandidate;
  switch (s) {
    case Strictness::Smart: return smart_rule(c.is_named());
    case Strictness::Relaxed: return ast_rule(p.named, c.is_named());
    // The texts differ at this point, so identifiers `foo` and `bar` match here because they share
    // a kind.
    case Strictness::Signature: return kinds_agree ? StepResult::Consumed : ast_rule(p.named, c.is_named());
    case Strictness::Template: return c.text() == p.text ? StepResult::Consumed : smart_rule(c.is_named());
    default: return StepResult::Mismatch;
  }
}

StepResult match_variable(const MetaVariable& m, const NodeRef& c, EnvSlot& env, Strictness s) {
  // Comes before any binding, so that a comment in front of an argument is not captured in its
  // place.
  if (skips_candidate_extras(s) && c.is_extra()) return StepResult::TrivialCandidate;
  switch (m.form) {
    case MetaVarForm::CaptureOne:
      if (m.named_only && !c.is_named()) return StepResult::Mismatch;
      return env.make_private().bind_single(m.name, c) ? StepResult::Consumed : StepResult::Mismatch;
    case MetaVarForm::IgnoreOne:
      return m.named_only && !c.is_named() ? StepResult::Mismatch : StepResult::Consumed;
    case MetaVarForm::IgnoreMany:
      return StepResult::Consumed;
    case MetaVarForm::CaptureMany:
      return env.make_private().bind_multi(m.name, {c}) ? StepResult::Consumed : StepResult::Mismatch;
  }
  return StepResult::Mismatch;
}

bool is_unnamed_leaf(const PatternNode& p) { return p.form == PatternNode::Form::Leaf && !p.named; }

// Whether goals left over when the candidates ran out still let the match succeed.
bool leftover_goals_ok(const std::vector<PatternNode>& goals, size_t from, Strictness s) {
  // Cst fails on any leftover goal, even an ellipsis that could have taken nothing.
  if (s == Strictness::Cst) return false;
  for (size_t i = from; i < goals.size(); ++i) {
    const PatternNode& g = goals[i];
    if (g.is_ellipsis()) continue;
    if (s == Strictness::Smart || s == Strictness::Template) return false;
    if (is_unnamed_leaf(g)) continue;
    // A variable that accepts unnamed nodes may be left over like an unnamed token; it then gets
    // no binding.
    if (g.form == PatternNode::Form::Variable && !g.var.named_only &&
        (g.var.form == MetaVarForm::CaptureOne || g.var.form == MetaVarForm::IgnoreOne))
      continue;
    return false;
  }
  return true;
}

// With one goal consumed and a named, non-extra candidate remaining, Smart accepts, while Cst,
// Ast, Relaxed, Signature and Template refuse.
bool trailing_candidate_skippable(const NodeRef& c, Strictness s) {
  switch (s) {
    case Strictness::Cst: return false;
    case Strictness::Smart: return true;
    case Strictness::Ast: return !c.is_named();
    case Strictness::Relaxed:
    case Strictness::Signature: return !c.is_named() || c.is_extra();
    case Strictness::Template: return c.is_extra();
  }
  return false;
}

// Expects an ellipsis goal. The view borrows the name from the pattern, which must outlive its
// use.
std::optional<std::string_view> ellipsis_name(const PatternNode& g) {
  if (g.var.form == MetaVarForm::CaptureMany) return std::string_view(g.var.name);
  return std::nullopt;
}

// Matches the goals against the children of `parent` with a one-candidate
// look-ahead. Steps: H picks the kind of goal, E lets an ellipsis take as few
// candidates as it can, S matches a single goal, N moves to the next goal
// after a consumed one, T checks the candidates left after the last goal.
StepResult match_sequence(const std::vector<PatternNode>& goals, const NodeRef& parent, EnvSlot& env,
                          Strictness s) {
  const size_t n = goals.size();
  if (n == 0) return StepResult::Consumed;
  NodeChildren cand(parent);
  enum class Step { H, E, S, N, T };
  Step step = Step::H;
  size_t gi = 0;
  std::vector<NodeRef> taken;
  // Neither `gi` nor `cand` ever moves back, and each cycle of steps advances at least one of
  // them, so the loop ends.
  for (;;) {
    switch (step) {
      case Step::H:
        step = goals[gi].is_ellipsis() ? Step::E : Step::S;
        break;

      case Step::E: {
        const std::optional<std::string_view> name = ellipsis_name(goals[gi]);
        // Without a name the taken nodes are discarded, so they are not collected.
        taken.clear();
        auto take_rest = [&] {
          for (; cand.has_current(); cand.advance())
            if (name) taken.push_back(cand.current());
        };
        // Moves `taken` away, so each pass through this step may call it only once.
        auto bound = [&](size_t skipped) { return update_ellipsis_env(env, name, std::move(taken), skipped); };
        if (gi + 1 == n) {
          take_rest();
          return bound(0) ? StepResult::Consumed : StepResult::Mismatch;
        }
        size_t j = gi + 1, skipped = 0;
        // Unnamed tokens after the ellipsis are poor landmarks, since a comma may recur inside the
        // run, so the search aims at the first goal beyond them. For `$$$A , 9` against `1 , 2 ,
        // 9` it takes `1 , 2 ,` and then drops one node, leaving `1 , 2`.
        while (j < n && is_unnamed_leaf(goals[j])) {
          ++skipped;
          ++j;
        }
        // Only unnamed tokens follow, so they are accounted for by count: `$$$A )` against `1 , 2
        // )` takes four nodes and binds the first three.
        if (j == n) {
          take_rest();
          return bound(skipped) ? StepResult::Consumed : StepResult::Mismatch;
        }
        const PatternNode& next = goals[j];
        if (!cand.has_current()) return StepResult::Mismatch;
        // With two ellipses in a row the first takes exactly one candidate and the second the
        // rest, so at least two candidates must remain.
        if (next.is_ellipsis()) {
          if (name) taken.push_back(cand.current());
          cand.advance();
          if (!cand.has_current()) return StepResult::Mismatch;
          if (!bound(skipped)) return StepResult::Mismatch;
          gi = j;
          step = Step::H;
          break;
        }
        for (;;) {
          // The probe only asks whether the next goal fits here. Its captures are undone even on
          // success, because step S matches the same candidate again and makes them for good.
          EnvCheckpoint cp = env.checkpoint();
          StepResult probe = match_pattern_node(next, cand.current(), env, s);
          env.roll_back(cp);
          // The first fit ends the run and is not reconsidered if a later goal fails. A candidate
          // that is merely passable still goes to the ellipsis.
          if (probe == StepResult::Consumed) break;
          if (name) taken.push_back(cand.current());
          cand.advance();
          if (!cand.has_current()) return StepResult::Mismatch;
        }
        if (!bound(skipped)) return StepResult::Mismatch;
        // Jumps over the skipped tokens as well; the goal at `j` is known not to be an ellipsis,
        // so H is not needed.
        gi = j;
        step = Step::S;
        break;
      }

      case Step::S: {
        if (!cand.has_current()) return leftover_goals_ok(goals, gi, s) ? StepResult::Consumed : StepResult::Mismatch;
        StepResult r = match_pattern_node(goals[gi], cand.current(), env, s);
        switch (r) {
          case StepResult::TrivialCandidate:
            cand.advance();
            break;
          case StepResult::Consumed:
            cand.advance();
            step = Step::N;
            break;
          case StepResult::TrivialBoth:
            cand.advance();
            if (gi + 1 == n)
              step = Step::T;
            else
              ++gi;
            break;
          // The candidate is kept, so after the last goal step T still has to judge it.
          case StepResult::TrivialPattern:
            if (gi + 1 == n)
              step = Step::T;
            else
              ++gi;
            break;
          case StepResult::Mismatch:
            return StepResult::Mismatch;
        }
        break;
      }

      case Step::N:
        if (gi + 1 == n) {
          step = Step::T;
          break;
        }
        // Running out right after a consumed goal is a Mismatch; leftover_goals_ok is asked only
        // when candidates run out in step S.
        if (!cand.has_current()) return StepResult::Mismatch;
        ++gi;
        step = Step::H;
        break;

      case Step::T:
        for (; cand.has_current(); cand.advance())
          if (!trailing_candidate_skippable(cand.current(), s)) return StepResult::Mismatch;
        return StepResult::Consumed;
    }
  }
}

}  // namespace

StepResult match_pattern_node(const PatternNode& p, const NodeRef& c, EnvSlot& env, Strictness s) {
  switch (p.form) {
    case PatternNode::Form::Leaf:
      return match_leaf(p, c, s);
    case PatternNode::Form::Variable:
      return match_variable(p.var, c, env, s);
    case PatternNode::Form::Inner:
      if (s != Strictness::Template && p.kind_id != kErrorKindId && p.kind_id != c.kind_id())
        return StepResult::Mismatch;
      // A childless candidate fails under every strictness, including Template, which has skipped
      // the kind comparison above.
      if (ts_node_child_count(c.node) == 0) return StepResult::Mismatch;
      return match_sequence(p.children, c, env, s);
  }
  return StepResult::Mismatch;
}

bool pattern_matches(const Pattern& pattern, const NodeRef& node, EnvSlot& env) {
  if (pattern.root_kind && *pattern.root_kind != node.kind_id()) return false;
  // At the root there is no sibling to move on to, so the Trivial results count as no match too.
  return match_pattern_node(pattern.node, node, env, pattern.strictness) == StepResult::Consumed;
}

bool update_ellipsis_env(EnvSlot& env, std::optional<std::string_view> name, std::vector<NodeRef> nodes,
                         size_t skipped) {
  // Returns before make_private, so an unnamed ellipsis leaves the environment untouched.
  if (!name) return true;
  MetaVarEnv& e = env.make_private();
  // Guards the unsigned subtraction: one node taken with two skipped gives an empty list instead
  // of wrapping around.
  nodes.resize(nodes.size() > skipped ? nodes.size() - skipped : 0);
  return e.bind_multi(*name, std::move(nodes));
}

// Ignored variables contribute no name, and a leaf ends the recursion because its child list is
// empty.
void pattern_var_names(const PatternNode& node, std::unordered_set<std::string_view>& names) {
  if (node.form == PatternNode::Form::Variable) {
    if (node.var.form == MetaVarForm::CaptureOne || node.var.form == MetaVarForm::CaptureMany)
      names.insert(node.var.name);
    return;
  }
  for (const PatternNode& c : node.children) pattern_var_names(c, names);
}

// Shares its search with the selector lookup in parse_pattern, so both pick the same node for the
// same start and kind.
std::optional<NodeMatch> find_descendant_by_kind(uint16_t kind, const NodeRef& node) {
  auto found = first_of_kind(node.node, kind);
  if (!found) return std::nullopt;
  return NodeMatch{MetaVarEnv(), node.with(*found)};
}

}  // namespace tembic
