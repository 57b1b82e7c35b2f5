// The outline walk over the runtime's subtrees: item rules by node kind, members
// inside matched items, swallow recovery, then assembly and the nested pass.
#include "outline/outline_walk.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <unordered_set>
#include <utility>

#include "config/rule_match.h"
#include "core/node_position.h"
#include "outline/outline_entry.h"

namespace tembic {

namespace {

constexpr TSSymbol kErrorSymbol = static_cast<TSSymbol>(-1);

bool is_error_node(TSNode n) { return ts_node_symbol(n) == kErrorSymbol; }

// Empties the environment in place, keeping its storage.
void reset_env(EnvSlot& env) { env.roll_back(EnvCheckpoint{}); }

// One attempt of a rule core at a node with an emptied environment; on
// failure the environment is emptied again for the next attempt.
bool try_match_rule_core(const RuleCore& core, const NodeRef& node, EnvSlot& env) {
  reset_env(env);
  if (rule_core_match(core, node, env)) return true;
  reset_env(env);
  return false;
}

// A predicate at a match; its own captures are rolled back, so they never
// reach the item.
bool eval_outline_predicate(const CompiledPredicate& p, NodeMatch& m) {
  if (const bool* b = std::get_if<bool>(&p)) return *b;
  EnvSlot env(std::move(m.env));
  const EnvCheckpoint cp = env.checkpoint();
  const bool matched = rule_match(std::get<Rule>(p), m.node, env).has_value();
  env.roll_back(cp);
  m.env = env.take();
  return matched;
}

// Whether the grammar has a literal-token kind spelled `name`.
bool names_anonymous_kind(const TSLanguage* lang, std::string_view name) {
  if (name.empty() || lang == nullptr) return false;
  return ts_language_symbol_for_name(lang, name.data(), static_cast<uint32_t>(name.size()), false) != 0;
}

// Where the last top-level node of the tree ends, extras left out: over the
// whole top level, whatever the start node. Remembered for the last tree on
// this thread, since a regional walk starts once at each child of its region.
uint64_t top_level_end_of(const NodeRef& start) {
  thread_local const ParsedRoot* root = nullptr;
  thread_local uint64_t serial = 0, end = 0;
  if (root == start.root && serial == start.root->serial) return end;
  end = 0;
  for (NodeChildren children(start.with(start.root->root_node())); children.has_current(); children.advance()) {
    TSNode c = children.current().node;
    if (!ts_node_is_extra(c)) end = std::max<uint64_t>(end, ts_node_end_byte(c));
  }
  root = start.root;
  serial = start.root->serial;
  return end;
}

class OutlineWalk {
 public:
  OutlineWalk(const CombinedExtractor& extractor, const NodeRef& start, std::vector<RecoveryEvent>& events)
      : start_(start),
        tree_(start.root),
        extractor_(extractor),
        events_(events),
        columns_(start.root->source),
        grammar_(ts_language_of(start.root->language)) {
    visible_step_start(&step_, start.node);
    path_.push_back(start.node);
    climb_.push_back(kUnknown);
    trail_.root = start.root;
    for (const NodeRef& a : node_ancestors(start, start.root->root_node())) trail_.path.push_back(a.node);
    trail_base_ = trail_.path.size();
    trail_.current = start.node;
    if (CombinedExtractor::any_rules(extractor.swallow_rules)) {
      top_level_end_ = top_level_end_of(start);
      if (top_level_end_ != 0)
        for (TSNode p = ts_node_parent(start.node); !ts_node_is_null(p); p = ts_node_parent(p)) above_start_.push_back(p);
    }
  }

  ~OutlineWalk() { visible_walk_stack_free(&step_.stack); }
  OutlineWalk(const OutlineWalk&) = delete;
  OutlineWalk& operator=(const OutlineWalk&) = delete;

  // The next match, or none once the walk has ended.
  std::optional<OutlineMatch> combined_walk();

  // The ancestors of the node the walk stands on, for the relations of the rules
  // matched there while the walk's trail is published.
  detail::WalkTrail& trail() { return trail_; }

 private:
  NodeRef current() const { return start_.with(path_.back()); }
  uint32_t depth() const { return static_cast<uint32_t>(path_.size() - 1); }

  // The next node in pre-order, inside the current one's subtree or past it.
  void descend() { step(true); }
  void advance() { step(false); }
  void step(bool enter) {
    const VisibleStepEnd end = visible_step_next(&step_, enter);
    if (end == VisibleStepOutOfMemory) throw std::bad_alloc();
    if (end == VisibleStepDone) {
      path_.resize(1);
      climb_.resize(1);
      trail_.truncate(trail_base_);
      trail_.current = path_.back();
      active_ = false;
      return;
    }
    const std::size_t d = step_.depth;
    if (d == path_.size()) {
      trail_.path.push_back(path_.back());
      path_.push_back(step_.node);
      climb_.push_back(kUnknown);
    } else {
      path_.resize(d + 1);
      climb_.resize(d + 1);
      trail_.truncate(trail_base_ + d);
      path_.back() = step_.node;
      climb_.back() = kUnknown;
    }
    trail_.current = step_.node;
  }

  bool is_lifted_id(TSNode n) const { return lifted_ids_.contains(n.id); }
  bool blocks_recovery(TSNode ancestor) const {
    const uint16_t k = ts_node_symbol(ancestor);
    return !rules_for_kind(extractor_.swallow_rules, k).empty() ||
           std::find(lifted_kinds_.begin(), lifted_kinds_.end(), k) != lifted_kinds_.end();
  }
  // Recovery eligibility of the current node (lift_floor_ non-zero and the
  // node starts at or after it): false means "descend without matching".
  bool recovery_eligible(TSNode node);

  // The first rule of `slots` for the node's kind that matches; the match's
  // captures stay in env_.
  std::optional<uint32_t> match_slot(const KindIndexedRules& slots, const NodeRef& node);
  NodeMatch take_match(const NodeRef& node) {
    NodeMatch m{env_.take(), node};
    env_ = EnvSlot();
    return m;
  }
  void give_back(NodeMatch& m) {
    env_ = EnvSlot(std::move(m.env));
    reset_env(env_);
  }

  using MemberIndex = std::unordered_map<uint16_t, std::vector<uint32_t>>;
  // A type declared inside an item, found while that item's members were
  // collected: an item of its own, with its own members.
  struct LiftedMatch {
    OutlineMatch match;
    uint64_t start = 0;
  };

  OutlineItem build_outline_item(const CompiledItemRule& rule, NodeMatch& m, std::vector<OutlineMember> members);
  std::optional<std::string> render_member_of(const CompiledItemRule& rule, const NodeMatch& m);
  // The members of the item the walk stands on; the types declared inside it are
  // appended to `lifted` in the order met, with their own members.
  std::vector<OutlineMember> collect_members(const MemberIndex& by_kind, std::vector<LiftedMatch>& lifted);
  // The item rule that makes `node` a type of its own inside another item: the
  // first walk rule matching it, when that rule has member rules and is not
  // transparent. Its captures stay in env_.
  std::optional<uint32_t> lifted_type_rule(const NodeRef& node);
  // Applies the filter and the checks of the lift floor to a finished match
  // and queues it for emission.
  void queue_match(OutlineMatch match, uint64_t start, uint64_t floor_at_step);
  // Swallow recovery at the current node; returns whether a lifted
  // definition was found (the walk has then moved into the node).
  bool try_swallow(const CompiledItemRule& rule, NodeMatch& m, std::optional<OutlineMatch>& emitted,
                   const std::optional<std::string>& member_of);

  NodeRef start_;
  const ParsedRoot* tree_;
  VisibleStep step_{};
  std::vector<TSNode> path_;  // path_[d]: the walk's node at depth d (0: start)
  // The cursor's node and its ancestors from the tree's root: the ones above
  // the start (trail_base_ of them), then path_ without its last.
  detail::WalkTrail trail_;
  std::size_t trail_base_ = 0;
  // climb_[d]: what climbing from path_[d] upwards (path_[d] included) meets
  // first, a lifted node (kClear) or a blocking one (kBlocked), memoised so
  // that the climbs of a deep wreck stay linear; reset by every lift.
  static constexpr uint8_t kUnknown = 0, kClear = 1, kBlocked = 2;
  std::vector<uint8_t> climb_;
  uint8_t climb_above_start_ = kUnknown;
  uint8_t climb_state(std::size_t d);
  uint8_t climb_above_start();
  bool active_ = true;
  EnvSlot env_;
  std::string scratch_;
  std::unordered_set<const void*> lifted_ids_;
  std::vector<uint16_t> lifted_kinds_;
  const CombinedExtractor& extractor_;
  std::vector<RecoveryEvent>& events_;
  ColumnCounter columns_;
  const TSLanguage* grammar_;
  std::vector<TSNode> above_start_;  // the start node's ancestors, parent first
  uint64_t top_level_end_ = 0;
  uint64_t lift_floor_ = 0;
  std::deque<OutlineMatch> queued_;  // finished matches not yet emitted
};

uint8_t OutlineWalk::climb_above_start() {
  if (climb_above_start_ != kUnknown) return climb_above_start_;
  climb_above_start_ = kClear;
  for (TSNode a : above_start_) {
    if (is_lifted_id(a)) break;
    if (blocks_recovery(a)) {
      climb_above_start_ = kBlocked;
      break;
    }
  }
  return climb_above_start_;
}

uint8_t OutlineWalk::climb_state(std::size_t d) {
  if (climb_[d] != kUnknown) return climb_[d];
  std::size_t from = d;
  while (from > 0 && climb_[from - 1] == kUnknown) --from;
  for (std::size_t i = from; i <= d; ++i) {
    const uint8_t further = i == 0 ? climb_above_start() : climb_[i - 1];
    climb_[i] = is_lifted_id(path_[i]) ? kClear : blocks_recovery(path_[i]) ? kBlocked : further;
  }
  return climb_[d];
}

bool OutlineWalk::recovery_eligible(TSNode node) {
  // The node's ancestors, nearest first: the walk's path, then above the
  // start node. A lifted ancestor ends the climb.
  const std::size_t d = path_.size() - 1;
  const uint8_t above = d == 0 ? climb_above_start() : climb_state(d - 1);
  if (above == kBlocked) return false;
  if (ts_node_has_error(node)) {
    NodeChildren children(start_.with(node));
    for (; children.has_current(); children.advance())
      if (is_error_node(children.current().node)) return false;
  }
  return true;
}

std::optional<uint32_t> OutlineWalk::match_slot(const KindIndexedRules& slots, const NodeRef& node) {
  for (uint32_t index : rules_for_kind(slots, node.kind_id())) {
    if (try_match_rule_core(extractor_.items[index].rule.core, node, env_)) return index;
  }
  return std::nullopt;
}

OutlineItem OutlineWalk::build_outline_item(const CompiledItemRule& rule, NodeMatch& m,
                                            std::vector<OutlineMember> members) {
  OutlineItem item;
  item.entry = outline_item_from_match(rule.rule, false, m, scratch_, columns_);
  item.members = std::move(members);
  item.is_import = eval_outline_predicate(rule.is_import, m);
  item.is_exported = eval_outline_predicate(rule.is_exported, m);
  return item;
}

std::optional<std::string> OutlineWalk::render_member_of(const CompiledItemRule& rule, const NodeMatch& m) {
  if (!rule.member_of) return std::nullopt;
  std::string rendered = render_name_template(*rule.member_of, m, scratch_);
  if (rendered.empty()) return std::nullopt;
  return rendered;
}

std::optional<uint32_t> OutlineWalk::lifted_type_rule(const NodeRef& node) {
  std::optional<uint32_t> index = match_slot(extractor_.walk_rules, node);
  if (!index) return std::nullopt;
  const CompiledItemRule& rule = extractor_.items[*index];
  if (rule.transparent || !extractor_.members_by_parent.contains(rule.rule.id)) {
    reset_env(env_);
    return std::nullopt;
  }
  return index;
}

std::vector<OutlineMember> OutlineWalk::collect_members(const MemberIndex& by_kind, std::vector<LiftedMatch>& lifted) {
  // One frame per open owner: the item itself, then each type lifted inside
  // it that the walk is still in. `target` indexes `lifted`, npos for the
  // item.
  constexpr std::size_t kOwner = static_cast<std::size_t>(-1);
  struct Frame {
    uint32_t depth;
    const MemberIndex* by_kind;
    std::size_t target;
  };
  std::vector<OutlineMember> members;
  std::vector<Frame> frames{{depth(), &by_kind, kOwner}};
  descend();
  while (active_) {
    while (!frames.empty() && depth() <= frames.back().depth) frames.pop_back();
    if (frames.empty()) break;
    const Frame frame = frames.back();
    const NodeRef node = current();
    std::vector<OutlineMember>& into = frame.target == kOwner ? members : lifted[frame.target].match.item.members;
    bool matched = false;
    if (auto it = frame.by_kind->find(node.kind_id()); it != frame.by_kind->end()) {
      for (uint32_t index : it->second) {
        const CompiledMemberRule& rule = extractor_.members[index];
        if (!try_match_rule_core(rule.rule.core, node, env_)) continue;
        NodeMatch m = take_match(node);
        OutlineMember member{outline_item_from_match(rule.rule, true, m, scratch_, columns_),
                             eval_outline_predicate(rule.is_public, m)};
        give_back(m);
        if (extractor_.filter.members && bool_filter_accepts(extractor_.filter.member_visibility, member.is_public))
          into.push_back(std::move(member));
        matched = true;
        break;
      }
      reset_env(env_);
    }
    if (matched) {
      advance();
      continue;
    }
    // A type declared here is a definition of its own: its members are its
    // own, not the enclosing item's. A direct child of the owner's node is
    // part of the owner's own declaration (the class of an export
    // statement), never a type of its own.
    std::optional<uint32_t> index;
    if (depth() > frame.depth + 1) index = lifted_type_rule(node);
    if (index) {
      const CompiledItemRule& rule = extractor_.items[*index];
      NodeMatch m = take_match(node);
      std::optional<std::string> member_of = render_member_of(rule, m);
      OutlineItem item = build_outline_item(rule, m, {});
      give_back(m);
      lifted.push_back(
          LiftedMatch{OutlineMatch{std::move(item), std::move(member_of), rule.continues_previous}, node.start_byte()});
      frames.push_back(Frame{depth(), &extractor_.members_by_parent.find(rule.rule.id)->second, lifted.size() - 1});
    }
    descend();
  }
  return members;
}

void OutlineWalk::queue_match(OutlineMatch match, uint64_t start, uint64_t floor_at_step) {
  if (!accept_outline_item(extractor_.filter, match.item)) return;
  if (floor_at_step != 0 && start >= floor_at_step) {
    if (names_anonymous_kind(grammar_, match.item.entry.name)) return;
    if (!events_.empty()) ++events_.back().lifted_items;
  }
  queued_.push_back(std::move(match));
}

bool OutlineWalk::try_swallow(const CompiledItemRule& rule, NodeMatch& m, std::optional<OutlineMatch>& emitted,
                              const std::optional<std::string>& member_of) {
  const TSNode n = m.node.node;
  // 1. The first definition in the body that looks like a top-level one.
  std::optional<uint64_t> lifted_start;
  {
    TreeCursor search(n);
    bool moved = ts_tree_cursor_goto_first_child(search.get());
    uint32_t depth = 1;
    auto skip = [&] {
      for (;;) {
        if (ts_tree_cursor_goto_next_sibling(search.get())) return true;
        if (depth <= 1 || !ts_tree_cursor_goto_parent(search.get())) return false;
        --depth;
      }
    };
    while (moved && !lifted_start) {
      const NodeRef node = start_.with(search.node());
      bool skip_subtree = false;
      for (uint32_t index : rules_for_kind(extractor_.swallow_rules, node.kind_id())) {
        if (!try_match_rule_core(extractor_.items[index].rule.core, node, env_)) continue;
        NodeMatch cm = take_match(node);
        std::string name = outline_item_from_match(extractor_.items[index].rule, false, cm, scratch_, columns_).name;
        give_back(cm);
        if (names_anonymous_kind(grammar_, name))
          skip_subtree = true;
        else
          lifted_start = node.start_byte();
        break;
      }
      reset_env(env_);
      if (lifted_start) break;
      if (!skip_subtree && match_slot(extractor_.walk_rules, node)) skip_subtree = true;
      if (!skip_subtree && ts_tree_cursor_goto_first_child(search.get())) {
        ++depth;
        continue;
      }
      moved = skip();
    }
  }
  if (!lifted_start) return false;
  const uint64_t s = *lifted_start;

  // 2. The end of the node's own content: the child (or grandchild of a
  // child that straddles S) ending last at or before S.
  std::optional<TSNode> last;
  std::vector<TSNode> straddling{n};
  for (std::size_t i = 0; i < straddling.size(); ++i) {
    NodeChildren children(start_.with(straddling[i]));
    for (; children.has_current(); children.advance()) {
      TSNode c = children.current().node;
      if (ts_node_start_byte(c) >= s) break;
      if (ts_node_end_byte(c) <= s) {
        if (!last || ts_node_end_byte(c) > ts_node_end_byte(*last)) last = c;
      } else {
        straddling.push_back(c);
      }
    }
  }

  // 3. The item, ending at its own content.
  OutlineItem item = build_outline_item(rule, m, {});
  if (last) {
    item.entry.end_byte = ts_node_end_byte(*last);
    const TSPoint ep = ts_node_end_point(*last);
    item.entry.end_row = ep.row;
    item.entry.end_column = ep.column <= item.entry.end_byte
                                ? columns_.column(item.entry.end_byte - ep.column, item.entry.end_byte)
                                : columns_.column(item.entry.end_byte);
  }

  // 4. to 6.
  lifted_ids_.insert(n.id);
  const uint32_t named = ts_node_named_child_count(n);
  if (named > 0) {
    TSNode body = ts_node_named_child(n, named - 1);
    lifted_ids_.insert(body.id);
    const uint16_t k = ts_node_symbol(body);
    if (std::find(lifted_kinds_.begin(), lifted_kinds_.end(), k) == lifted_kinds_.end()) lifted_kinds_.push_back(k);
  }
  std::fill(climb_.begin(), climb_.end(), kUnknown);
  climb_above_start_ = kUnknown;
  lift_floor_ = std::max(lift_floor_, s);
  events_.push_back(RecoveryEvent{ts_node_start_byte(n), 0});
  descend();

  // 7.
  if (accept_outline_item(extractor_.filter, item)) emitted = OutlineMatch{std::move(item), member_of};
  return true;
}

std::optional<OutlineMatch> OutlineWalk::combined_walk() {
  while (queued_.empty() && active_) {
    const NodeRef node = current();
    const uint64_t start = node.start_byte(), end = node.end_byte();
    bool eligible = false;
    if (lift_floor_ != 0) {
      if (end <= lift_floor_) {
        advance();
        continue;
      }
      if (start < lift_floor_) {
        descend();
        continue;
      }
      if (!recovery_eligible(node.node)) {
        descend();
        continue;
      }
      eligible = true;
    }

    std::optional<uint32_t> index = match_slot(extractor_.walk_rules, node);
    if (!index && eligible) index = match_slot(extractor_.recovery_rules, node);
    if (!index) {
      descend();
      continue;
    }
    const CompiledItemRule& rule = extractor_.items[*index];
    NodeMatch m = take_match(node);

    std::optional<std::string> member_of = render_member_of(rule, m);

    if (rule.swallow_recovery && top_level_end_ != 0 && end >= top_level_end_ && ts_node_has_error(node.node)) {
      std::optional<OutlineMatch> emitted;
      if (try_swallow(rule, m, emitted, member_of)) {
        give_back(m);
        if (emitted) return emitted;
        continue;
      }
    }

    const uint64_t floor_at_step = lift_floor_;
    OutlineItem item = build_outline_item(rule, m, {});
    give_back(m);
    std::vector<LiftedMatch> lifted;
    if (rule.transparent) {
      descend();
    } else if (auto it = extractor_.members_by_parent.find(rule.rule.id); it != extractor_.members_by_parent.end()) {
      item.members = collect_members(it->second, lifted);
    } else {
      advance();
    }

    // The item, then the types declared inside it, in the order met.
    queue_match(OutlineMatch{std::move(item), std::move(member_of), rule.continues_previous}, start, floor_at_step);
    for (LiftedMatch& l : lifted) queue_match(std::move(l.match), l.start, floor_at_step);
  }
  if (queued_.empty()) return std::nullopt;
  OutlineMatch next = std::move(queued_.front());
  queued_.pop_front();
  return next;
}

}  // namespace

std::vector<OutlineMatch> collect_outline_matches(const CombinedExtractor& extractor, const NodeRef& start,
                                                  std::vector<RecoveryEvent>& events) {
  std::vector<OutlineMatch> out;
  OutlineWalk walk(extractor, start, events);
  detail::TrailScope scope(walk.trail());
  while (auto m = walk.combined_walk()) out.push_back(std::move(*m));
  // A match abandoned at the nesting cap is simply no match here; leave no
  // stale error for the thread's next caller.
  (void)take_rule_match_error();
  return out;
}

struct NestedItemCollector::State {
  explicit State(std::string_view source) : columns(source) {}
  EnvSlot env;
  std::string scratch;
  ColumnCounter columns;
  std::vector<OutlineItem> items;
};

NestedItemCollector::NestedItemCollector(const CombinedExtractor& extractor, const ParsedRoot& root)
    : extractor_(extractor),
      any_rules_(CombinedExtractor::any_rules(extractor.nested_rules)),
      state_(std::make_unique<State>(root.source)) {}

NestedItemCollector::~NestedItemCollector() = default;

void NestedItemCollector::visit(const NodeRef& node, uint16_t kind) {
  const std::vector<uint32_t>& rules = rules_for_kind(extractor_.nested_rules, kind);
  if (rules.empty()) return;
  State& s = *state_;
  for (uint32_t index : rules) {
    const CompiledItemRule& rule = extractor_.items[index];
    if (!try_match_rule_core(rule.rule.core, node, s.env)) continue;
    NodeMatch m{s.env.take(), node};
    OutlineItem item;
    item.entry = outline_item_from_match(rule.rule, false, m, s.scratch, s.columns);
    item.is_import = eval_outline_predicate(rule.is_import, m);
    item.is_exported = eval_outline_predicate(rule.is_exported, m);
    s.env = EnvSlot(std::move(m.env));
    if (accept_outline_item(extractor_.filter, item)) s.items.push_back(std::move(item));
    break;
  }
  reset_env(s.env);
}

std::vector<OutlineItem> NestedItemCollector::take() {
  // A match abandoned at the nesting cap is simply no match here.
  (void)take_rule_match_error();
  return std::exchange(state_->items, {});
}

std::vector<OutlineItem> run_outline_extractor(const CombinedExtractor& extractor, const NodeRef& start,
                                               std::vector<RecoveryEvent>& events) {
  std::vector<OutlineItem> items = assemble_outline_items(collect_outline_matches(extractor, start, events));
  NestedItemCollector nested(extractor, *start.root);
  if (!nested.any_rules()) return items;
  walk_pre_order_with_trail(start, [&](const NodeRef& node, uint16_t kind) {
    nested.visit(node, kind);
    return false;
  });
  for (OutlineItem& item : nested.take()) items.push_back(std::move(item));
  return items;
}

}  // namespace tembic
