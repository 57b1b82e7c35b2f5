/*
 * Decides whether a compiled rule matches at a syntax tree node and collects the captures it
 * makes. rule_match opens a DepthScope and hands the rule to dispatch; composite, relational and
 * utility rules come back through rule_match for their inner rules, so one per-thread depth count
 * covers the whole nesting. Captures go into the caller's EnvSlot, and branches that fail are
 * rolled back to a checkpoint. Nesting too deep, or a utility whose registration is gone, marks
 * the thread's match as abandoned: each level then answers no match, and the loops leave early.
 * The reason waits in thread-local storage, so a caller that must tell failure from a plain
 * non-match calls take_rule_match_error afterwards.
 */
#include "config/rule_match.h"

#include <algorithm>
#include <atomic>

#include <re2/re2.h>

#include "base/overload.h"
#include "config/rule_core.h"
#include "config/utility_maps.h"
#include "core/node_position.h"

namespace tembic {

Rule::~Rule() = default;

Rule make_relation_rule_inside(Rule inner, CompiledStopBy stop_by, std::optional<uint16_t> field) {
  return Rule(InsideRule{{std::make_unique<Rule>(std::move(inner)), std::move(stop_by), field}});
}
Rule make_relation_rule_has(Rule inner, CompiledStopBy stop_by, std::optional<uint16_t> field) {
  return Rule(HasRule{{std::make_unique<Rule>(std::move(inner)), std::move(stop_by), field}});
}
// Sibling relations carry no field: match_siblings does not read it.
Rule make_relation_rule_precedes(Rule inner, CompiledStopBy stop_by) {
  return Rule(PrecedesRule{{std::make_unique<Rule>(std::move(inner)), std::move(stop_by), std::nullopt}});
}
Rule make_relation_rule_follows(Rule inner, CompiledStopBy stop_by) {
  return Rule(FollowsRule{{std::make_unique<Rule>(std::move(inner)), std::move(stop_by), std::nullopt}});
}
Rule make_not_rule(Rule inner) { return Rule(NotRule{std::make_unique<Rule>(std::move(inner))}); }
Rule make_nth_child_rule(int32_t step, int32_t offset, std::optional<Rule> of_rule, bool reverse) {
  NthChildRule r;
  r.step = step;
  r.offset = offset;
  if (of_rule) r.of_rule = std::make_unique<Rule>(std::move(*of_rule));
  r.reverse = reverse;
  return Rule(std::move(r));
}

namespace {

// Per-thread nesting of rule_match. Trivially destructible, so that the
// thread's copy is reached without a guard at each level.
struct MatchState {
  uint32_t depth = 0;
  bool aborted = false;  // the current top-level match is being abandoned
};
thread_local MatchState t_match_state;

// Not inlined: its caller keeps the address it returns, where the compiler
// would otherwise look the thread's copy up again at each use.
[[gnu::noinline]] MatchState& match_state() { return t_match_state; }

// The thread's first failure since it was taken.
std::optional<RuleMatchError>& match_error() {
  // Kept apart from MatchState, which has to stay trivially destructible. The message outlives the
  // match that set it: leaving the top level clears the mark but not this.
  thread_local std::optional<RuleMatchError> error;
  return error;
}

// Threads whose current match is being abandoned. While there are none,
// which is nearly always, abandoned() answers without looking up the
// thread's state; a thread's own count is seen by that thread in order.
std::atomic<uint32_t> g_abandoning{0};

void set_aborted(MatchState& s, bool aborted) {
  // Counting changes only keeps each thread's share of g_abandoning at 0 or 1. Two failures within
  // one match add 1 in all, and the single clearing at the top level takes it back to 0; without
  // this test the count would stay above zero or wrap below it.
  if (s.aborted == aborted) return;
  s.aborted = aborted;
  if (aborted)
    g_abandoning.fetch_add(1, std::memory_order_relaxed);
  else
    g_abandoning.fetch_sub(1, std::memory_order_relaxed);
}

void abandon_match(std::string message) {
  set_aborted(match_state(), true);
  std::optional<RuleMatchError>& error = match_error();
  // A message not yet taken is kept, even if it came from an earlier top-level match, so callers
  // should take it after each match they care about.
  if (!error) error = RuleMatchError{std::move(message)};
}

bool abandoned() { return g_abandoning.load(std::memory_order_relaxed) != 0 && match_state().aborted; }

class DepthScope {
 public:
  DepthScope() : s_(match_state()) {
    if (s_.depth == 0) set_aborted(s_, false);
    ++s_.depth;
  }
  // The top level clears the mark as it leaves, so that an abandoned match
  // does not keep every thread looking.
  ~DepthScope() {
    if (--s_.depth == 0) set_aborted(s_, false);
  }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;
  // The scope has already counted itself, so exactly kMaxRuleMatchDepth levels may run and the
  // next one fails.
  bool too_deep() const { return s_.depth > kMaxRuleMatchDepth; }
  // abandoned() without a second look-up of the thread's state.
  bool abandoned() const { return s_.aborted; }

 private:
  MatchState& s_;
};

using MaybeNode = std::optional<NodeRef>;

// For a rule whose outcome at a node depends on that node alone and whose
// match records nothing (kinds, text, position, and `all`, `any` and `not` of
// such rules): the levels of rule_match it nests. Nothing for any other rule.
std::optional<uint32_t> node_only_height(const Rule& rule) {
  // One level for the list rule itself plus its tallest member; a single member of unknown height
  // makes the whole unknown. For `all` of a kind and a `not` of a regex: the kind is 1, the `not`
  // is 1 + 1 = 2, so the `all` is 3. An empty list gives 1.
  auto of_members = [](const std::vector<Rule>& members) -> std::optional<uint32_t> {
    uint32_t h = 0;
    for (const Rule& m : members) {
      std::optional<uint32_t> mh = node_only_height(m);
      if (!mh) return std::nullopt;
      h = std::max(h, *mh);
    }
    return h + 1;
  };
  return std::visit(Overload{
                        [](const KindRule&) -> std::optional<uint32_t> { return 1; },
                        [](const RegexRule&) -> std::optional<uint32_t> { return 1; },
                        [](const RangeRule&) -> std::optional<uint32_t> { return 1; },
                        [](const NthChildRule& r) -> std::optional<uint32_t> {
                          // ofRule may capture, and its result can depend on captures already
                          // made, so such a rule does not qualify.
                          if (r.of_rule) return std::nullopt;
                          return 1;
                        },
                        [&](const AllRule& r) { return of_members(r.members); },
                        [&](const AnyRule& r) { return of_members(r.members); },
                        [](const NotRule& r) -> std::optional<uint32_t> {
                          std::optional<uint32_t> h = node_only_height(*r.rule);
                          if (!h) return std::nullopt;
                          return *h + 1;
                        },
                        [](const auto&) -> std::optional<uint32_t> { return std::nullopt; },
                    },
                    rule.variant());
}

// Whether `child` is `parent`'s child for `field`.
bool is_field_child(TSNode parent, TSNode child, uint16_t field) {
  // The field belongs to the link between parent and child, so the cursor has to start at the
  // parent and step down to the child before it can be asked.
  TreeCursor cur(parent);
  return cursor_goto_child(cur, child) && ts_tree_cursor_current_field_id(cur.get()) == field;
}

bool stop_matches(const CompiledStopBy& stop, const NodeRef& n) {
  // The stop rule neither sees the caller's captures nor adds to them. If its match is abandoned
  // this answers false, which is why the loops that use it go on to test abandoned() as well.
  return stop.rule != nullptr && match_with_fresh_env(*stop.rule, n).has_value();
}

// Runs the inner rule at a candidate; on success records the relational match.
MaybeNode try_related(const CompiledRelation& rel, const NodeRef& candidate, EnvSlot& env) {
  // What comes back is the node the inner rule returned, so a relation yields the related node,
  // whereas `all`, `any` and `not` yield the node they were asked about.
  MaybeNode r = rule_match(*rel.rule, candidate, env);
  if (r) env.append_relational_match(*r);
  return r;
}

MaybeNode match_inside(const CompiledRelation& rel, const NodeRef& node, EnvSlot& env) {
  const Ancestors ancestors(node);
  // Ordered from the root down, with the parent last. For a node x under root, call, args, index 2
  // is args and its field check looks at x, while index 0 is root and its check looks at call.
  const std::span<const TSNode> up = ancestors.nodes();
  if (up.empty()) return std::nullopt;
  struct Path {
    const NodeRef& node;
    std::span<const TSNode> up;
    size_t size() const { return up.size(); }
    NodeRef operator[](size_t i) const { return node.with(up[i]); }
  } path{node, up};
  auto field_ok = [&](size_t i) {
    if (!rel.field) return true;
    const TSNode below = i + 1 < up.size() ? up[i + 1] : node.node;
    return is_field_child(up[i], below, *rel.field);
  };
  const size_t last = path.size() - 1;
  switch (rel.stop_by.kind) {
    case CompiledStopBy::Kind::Neighbor:
      return field_ok(last) ? try_related(rel, path[last], env) : std::nullopt;
    case CompiledStopBy::Kind::End: {
      // The parent is tried on its own: its field check involves the node itself, so the answer
      // cannot be shared with other nodes. Higher up, both ends of the check are ancestors.
      if (field_ok(last)) {
        note_ancestor_test();
        if (MaybeNode r = try_related(rel, path[last], env)) return r;
        if (abandoned()) return std::nullopt;
      }
      // An inner rule that looks at the ancestor alone gives every candidate
      // below that ancestor the same answer there: a walk's trail keeps it.
      const std::optional<uint32_t> height = node_only_height(*rel.rule);
      // The deepest level the inner rule can reach is the current depth plus its height. If that
      // could pass the limit, the outcome would depend on the depth as well as on the ancestor,
      // and a remembered answer would be wrong; the plain loop below handles that case.
      if (height && match_state().depth + *height <= kMaxRuleMatchDepth) {
        const std::optional<size_t> i = ancestors.deepest_above_parent(&rel, [&](size_t k) {
          EnvSlot probe;
          return field_ok(k) && rule_match(*rel.rule, path[k], probe).has_value();
        });
        // The probe slots were thrown away, so the ancestor found is matched once more to record
        // the relational match in the caller's slot.
        return i ? try_related(rel, path[*i], env) : std::nullopt;
      }
      // The parent has been tried, so with last = 2 this visits 1 and then 0. Testing before the
      // decrement keeps the unsigned index from wrapping.
      for (size_t i = last; i-- > 0;) {
        if (!field_ok(i)) continue;
        note_ancestor_test();
        if (MaybeNode r = try_related(rel, path[i], env)) return r;
        if (abandoned()) return std::nullopt;
      }
      return std::nullopt;
    }
    case CompiledStopBy::Kind::Rule:
      for (size_t i = path.size(); i-- > 0;) {
        // The stop is inclusive: an ancestor that matches the stop rule is still tried before the
        // climb ends. It ends the climb even when its field check fails.
        const bool stop = stop_matches(rel.stop_by, path[i]);
        if (field_ok(i))
          if (MaybeNode r = try_related(rel, path[i], env)) return r;
        if (stop || abandoned()) return std::nullopt;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// Pre-order over the descendants of `start` (not `start` itself). `visit`
// returns true to descend into the node it was given.
template <class Visit>
MaybeNode walk_descendants(const NodeRef& start, Visit&& visit) {
  // A tree-sitter cursor cannot leave the node it was created on, so the walk ends when
  // goto_parent fails at `start`.
  TreeCursor cur(start.node);
  if (!ts_tree_cursor_goto_first_child(cur.get())) return std::nullopt;
  for (;;) {
    NodeRef n = start.with(cur.node());
    MaybeNode found;
    bool descend = visit(n, found);
    if (found) return found;
    if (abandoned()) return std::nullopt;
    if (descend && ts_tree_cursor_goto_first_child(cur.get())) continue;
    // With no child to enter, climb until some level has a next sibling. In a(b(c), d) started at
    // a, the order is b, c, d: after c the cursor climbs to b and steps to d.
    while (!ts_tree_cursor_goto_next_sibling(cur.get()))
      if (!ts_tree_cursor_goto_parent(cur.get())) return std::nullopt;
  }
}

MaybeNode match_has(const CompiledRelation& rel, const NodeRef& node, EnvSlot& env) {
  const CompiledStopBy& stop = rel.stop_by;
  if (!rel.field) {
    switch (stop.kind) {
      case CompiledStopBy::Kind::Neighbor:
        for (NodeChildren it(node); it.has_current(); it.advance()) {
          if (MaybeNode r = try_related(rel, it.current(), env)) return r;
          if (abandoned()) return std::nullopt;
        }
        return std::nullopt;
      case CompiledStopBy::Kind::End:
        return walk_descendants(node, [&](const NodeRef& n, MaybeNode& found) {
          found = try_related(rel, n, env);
          return true;
        });
      case CompiledStopBy::Kind::Rule:
        return walk_descendants(node, [&](const NodeRef& n, MaybeNode& found) {
          found = try_related(rel, n, env);
          // A node that matches the stop rule has been tried itself, but its subtree is skipped;
          // the walk goes on with its siblings.
          return !found && !stop_matches(stop, n);
        });
    }
    return std::nullopt;
  }
  // With a field, the search is confined to that child and what lies under it; other children of
  // the node are not looked at.
  TSNode fc = ts_node_child_by_field_id(node.node, *rel.field);
  if (ts_node_is_null(fc)) return std::nullopt;
  NodeRef child = node.with(fc);
  if (MaybeNode r = try_related(rel, child, env)) return r;
  if (abandoned()) return std::nullopt;
  switch (stop.kind) {
    case CompiledStopBy::Kind::Neighbor:
      return std::nullopt;
    case CompiledStopBy::Kind::End:
      return walk_descendants(child, [&](const NodeRef& n, MaybeNode& found) {
        found = try_related(rel, n, env);
        return true;
      });
    case CompiledStopBy::Kind::Rule:
      if (stop_matches(stop, child)) return std::nullopt;
      for (NodeChildren it(child); it.has_current(); it.advance()) {
        if (MaybeNode r = try_related(rel, it.current(), env)) return r;
        if (abandoned()) return std::nullopt;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// Later (forward) or earlier siblings, nearest first.
// Siblings are exactly the parent's children list, walked from the node.
MaybeNode match_siblings(const CompiledRelation& rel, const NodeRef& node, EnvSlot& env, bool forward) {
  std::optional<SiblingPosition> pos = node_sibling_position(node);
  if (!pos) return std::nullopt;
  uint32_t i = pos->index;
  auto step = [&] {
    // The bound is tested before moving, since the index is unsigned. With 3 siblings and the node
    // at index 1, going forward visits 2 and going back visits 0, then the step fails.
    if (forward ? i + 1 >= pos->size() : i == 0) return false;
    i = forward ? i + 1 : i - 1;
    return true;
  };
  switch (rel.stop_by.kind) {
    case CompiledStopBy::Kind::Neighbor:
      return step() ? try_related(rel, node.with(pos->at(i)), env) : std::nullopt;
    case CompiledStopBy::Kind::End:
      while (step()) {
        if (MaybeNode r = try_related(rel, node.with(pos->at(i)), env)) return r;
        if (abandoned()) return std::nullopt;
      }
      return std::nullopt;
    case CompiledStopBy::Kind::Rule:
      while (step()) {
        NodeRef sib = node.with(pos->at(i));
        // As with ancestors, the sibling that matches the stop rule is itself still tried.
        const bool stop = stop_matches(rel.stop_by, sib);
        if (MaybeNode r = try_related(rel, sib, env)) return r;
        if (stop || abandoned()) return std::nullopt;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

MaybeNode match_nth_child(const NthChildRule& r, const NodeRef& node, EnvSlot& env) {
  std::optional<SiblingPosition> pos = node_sibling_position(node);
  if (!pos) return std::nullopt;
  // 1-based position among the named children (those matching ofRule, when
  // given), and their count for positions taken from the end. Without ofRule
  // both come from the parent's list, counted once for all its children.
  int64_t position = 0, count = 0;
  if (!r.of_rule) {
    if (!node.is_named()) return std::nullopt;
    position = pos->list->named_before[pos->index] + 1;
    count = pos->list->named_count;
  } else {
    for (uint32_t i = 0; i < pos->size(); ++i) {
      NodeRef c = node.with(pos->at(i));
      // Unnamed children take no position, so an unnamed node ends with position 0 and does not
      // match.
      if (!c.is_named()) continue;
      // Sees the caller's captures; its own are dropped with the slot.
      EnvSlot probe = EnvSlot::shared(env.env());
      const bool ok = rule_match(*r.of_rule, c, probe).has_value();
      // A failure must end the count here, or the child would be passed over as if ofRule had
      // simply not matched it.
      if (abandoned()) return std::nullopt;
      if (!ok) continue;
      ++count;
      if (i == pos->index) position = count;
      // Going forward, the position is final once the node is reached. In reverse the full count
      // is needed, so the loop runs to the end.
      if (position != 0 && !r.reverse) break;
    }
  }
  if (position == 0) return std::nullopt;
  // The second of five becomes 5 - 2 + 1 = 4, the fourth from the end.
  if (r.reverse) position = count - position + 1;
  const int64_t a = r.step, diff = position - static_cast<int64_t>(r.offset);
  // Matches when position = a * n + offset for some n >= 0. With step 2 and offset 1, position 3
  // gives diff 2 and n = 1, a hit. With step -1 and offset 3, position 2 gives n = 1, a hit, but
  // position 5 gives n = -2, a miss. A zero step is handled apart to avoid dividing by zero, and
  // 64 bits keep the subtraction from overflowing.
  const bool hit = a == 0 ? diff == 0 : (diff % a == 0 && diff / a >= 0);
  if (!hit) return std::nullopt;
  // The probe's captures are gone, so ofRule runs again at the node to leave them in the caller's
  // slot.
  if (r.of_rule) rule_match(*r.of_rule, node, env);
  return node;
}

// Characters (not UTF-8 continuation bytes) between the last line feed before
// `byte` and `byte`.
uint64_t column_at(std::string_view source, uint32_t byte) {
  uint64_t count = 0;
  // Scans backwards from `byte`, clamped to the source. In "x\nñb" the b is at byte 4: the second
  // byte of ñ is skipped, its first is counted, and the line feed stops the scan, giving column 1
  // where a byte column would be 2.
  for (size_t i = std::min<size_t>(byte, source.size()); i > 0; --i) {
    unsigned char c = static_cast<unsigned char>(source[i - 1]);
    if (c == '\n') break;
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool match_range(const RangeRule& r, const NodeRef& node) {
  // Rows are compared with tree-sitter's own, which start at 0. They are tested first because a
  // column needs a scan of the source; a column that is not given accepts any.
  if (ts_node_start_point(node.node).row != r.start_line || ts_node_end_point(node.node).row != r.end_line)
    return false;
  const std::string_view src = node.root->source;
  if (r.start_column && column_at(src, node.start_byte()) != *r.start_column) return false;
  if (r.end_column && column_at(src, node.end_byte()) != *r.end_column) return false;
  return true;
}

MaybeNode match_utility(const ReferentRule& ref, const NodeRef& node, EnvSlot& env) {
  std::string gone = std::string(kRegistrationGone) + " (invariant)";
  {
    std::shared_ptr<LocalUtilMap> local = ref.local.lock();
    if (!local) {
      // An expired map is a failure and not a mere non-match, which an enclosing `not` would turn
      // into a match.
      abandon_match(std::move(gone));
      return std::nullopt;
    }
    // Local utilities hide global ones with the same id and share the caller's slot, so their
    // captures reach the caller. `local` keeps the map alive while the rule inside it runs.
    if (auto it = local->rules.find(ref.id); it != local->rules.end()) return rule_match(it->second, node, env);
  }
  std::shared_ptr<GlobalUtilMap> global = ref.global.lock();
  if (!global) {
    abandon_match(std::move(gone));
    return std::nullopt;
  }
  if (auto it = global->cores.find(ref.id); it != global->cores.end()) {
    // A global utility matches in a slot of its own: it does not see the caller's captures, and
    // its own are dropped on return.
    EnvSlot own;
    return rule_core_match(it->second, node, own, nullptr);
  }
  return std::nullopt;
}

MaybeNode dispatch(const Rule& rule, const NodeRef& node, EnvSlot& env) {
  return std::visit(
      Overload{
          [&](const Pattern& p) -> MaybeNode {
            // A cheap rejection by kind before the pattern is walked.
            if (p.root_kind && *p.root_kind != node.kind_id()) return std::nullopt;
            EnvCheckpoint cp = env.checkpoint();
            if (match_pattern_node(p.node, node, env, p.strictness) == StepResult::Consumed) {
              env.release(cp);
              return node;
            }
            // A pattern may have captured some nodes before it failed; those captures must not
            // stay in the slot.
            env.roll_back(cp);
            return std::nullopt;
          },
          [&](const KindRule& k) -> MaybeNode {
            return node.kind_id() == k.kind ? MaybeNode(node) : std::nullopt;
          },
          [&](const RegexRule& r) -> MaybeNode {
            std::string_view text = node.text();
            // The regex may match anywhere in the node's text, since PartialMatch is unanchored. A
            // rule without a regex matches nothing.
            return r.regex && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *r.regex)
                       ? MaybeNode(node)
                       : std::nullopt;
          },
          [&](const NthChildRule& r) { return match_nth_child(r, node, env); },
          [&](const RangeRule& r) -> MaybeNode { return match_range(r, node) ? MaybeNode(node) : std::nullopt; },
          [&](const InsideRule& r) { return match_inside(r.relation, node, env); },
          [&](const HasRule& r) { return match_has(r.relation, node, env); },
          [&](const PrecedesRule& r) { return match_siblings(r.relation, node, env, true); },
          [&](const FollowsRule& r) { return match_siblings(r.relation, node, env, false); },
          [&](const AllRule& r) -> MaybeNode {
            // When a kind set is present, a node outside it is rejected without running the
            // members.
            if (r.kinds && !r.kinds->contains(node.kind_id())) return std::nullopt;
            EnvCheckpoint cp = env.checkpoint();
            for (const Rule& m : r.members) {
              // Members run in order on one slot, so later ones see the captures of earlier ones.
              // The first failure undoes them all; an empty list matches.
              if (!rule_match(m, node, env)) {
                env.roll_back(cp);
                return std::nullopt;
              }
            }
            env.release(cp);
            return node;
          },
          [&](const AnyRule& r) -> MaybeNode {
            if (r.kinds && !r.kinds->contains(node.kind_id())) return std::nullopt;
            for (const Rule& m : r.members) {
              // Each member gets its own checkpoint, so a failed alternative leaves nothing behind
              // for the next. The first match wins, and an empty list matches nothing.
              EnvCheckpoint cp = env.checkpoint();
              if (rule_match(m, node, env)) {
                env.release(cp);
                return node;
              }
              env.roll_back(cp);
              if (abandoned()) return std::nullopt;
            }
            return std::nullopt;
          },
          [&](const NotRule& r) -> MaybeNode {
            EnvCheckpoint cp = env.checkpoint();
            const bool inner = rule_match(*r.rule, node, env).has_value();
            // Rolled back either way: a `not` leaves no captures, even when its inner rule
            // matched.
            env.roll_back(cp);
            return inner ? std::nullopt : MaybeNode(node);
          },
          [&](const MatchesRule& r) { return match_utility(r.referent, node, env); },
      },
      rule.variant());
}

}  // namespace

std::optional<NodeRef> rule_match(const Rule& rule, const NodeRef& node, EnvSlot& env) {
  DepthScope scope;
  // Once the match is abandoned, every further attempt returns here without doing any work.
  if (scope.abandoned()) return std::nullopt;
  if (scope.too_deep()) {
    abandon_match("rule matching nested deeper than " + std::to_string(kMaxRuleMatchDepth) +
                  " levels: a utility or relation refers back to itself");
    return std::nullopt;
  }
  MaybeNode r = dispatch(rule, node, env);
  // An abandoned inner match looks like a non-match, so a `not` around it would have produced a
  // node. Dropping the result here keeps that from spreading. The mark is read before the scope's
  // destructor can clear it.
  if (scope.abandoned()) return std::nullopt;
  return r;
}

std::optional<NodeRef> match_sibling_relation(const CompiledRelation& relation, const NodeRef& node, EnvSlot& env,
                                              bool forward) {
  // Runs a sibling relation that is not wrapped in a Rule. The scope makes this call a level of
  // its own, so when it is the outermost one the abandoned mark lasts until the check below and is
  // cleared on return. The depth limit is left to the rule_match calls inside.
  DepthScope scope;
  if (scope.abandoned()) return std::nullopt;
  MaybeNode r = match_siblings(relation, node, env, forward);
  if (scope.abandoned()) return std::nullopt;
  return r;
}

std::optional<NodeMatch> match_with_fresh_env(const Rule& rule, const NodeRef& node) {
  // The captures are handed over on a match and dropped with the slot otherwise.
  EnvSlot env;
  MaybeNode r = rule_match(rule, node, env);
  if (!r) return std::nullopt;
  return NodeMatch{env.take(), *r};
}

std::optional<RuleMatchError> take_rule_match_error() {
  std::optional<RuleMatchError>& error = match_error();
  std::optional<RuleMatchError> out = std::move(error);
  // Moving from an optional leaves it holding a value. Without the reset, abandon_match would take
  // the emptied message for an earlier failure and discard the next one.
  error.reset();
  return out;
}

}  // namespace tembic
