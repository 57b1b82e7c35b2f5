// The outline walk: matches item rules by node kind over a syntax tree,
// collects members inside matched items (a type declared inside an item is
// an item of its own, with its own members), lifts definitions that a parse
// error swallowed into a preceding body (swallow recovery), assembles the
// items and appends the items of the `nested` rules. Iterative over a tree
// cursor; one call runs on one thread, many calls may share an extractor.
#pragma once

#include <memory>
#include <vector>

#include "core/node_ref.h"
#include "outline/combined_extractor.h"
#include "outline/outline_item.h"

namespace tembic {

// The outline of the subtree at `start`: the assembled items of the walk,
// followed by the items of the nested pass. Appends one RecoveryEvent to
// `events` per swallow recovery and counts into the last one.
std::vector<OutlineItem> run_outline_extractor(const CombinedExtractor& extractor, const NodeRef& start,
                                               std::vector<RecoveryEvent>& events);

// The walk's raw matches in emission order (no nested pass, no assembly).
std::vector<OutlineMatch> collect_outline_matches(const CombinedExtractor& extractor, const NodeRef& start,
                                                  std::vector<RecoveryEvent>& events);

// The nested pass fed node by node: given every node of a subtree in
// pre-order, `take` returns what the nested pass of run_outline_extractor
// appends for that subtree. Lets another walk that visits every node carry
// the pass instead of a walk of its own. One thread; the extractor must
// outlive it.
class NestedItemCollector {
 public:
  NestedItemCollector(const CombinedExtractor& extractor, const ParsedRoot& root);
  ~NestedItemCollector();
  NestedItemCollector(const NestedItemCollector&) = delete;
  NestedItemCollector& operator=(const NestedItemCollector&) = delete;

  // Whether the extractor has nested rules at all.
  bool any_rules() const { return any_rules_; }
  // Matches the nested rules of the node's kind (`kind`, its kind id) at `node`.
  void visit(const NodeRef& node, uint16_t kind);
  // The items found so far, in visiting order; leaves the collector empty.
  std::vector<OutlineItem> take();

 private:
  struct State;
  const CombinedExtractor& extractor_;
  bool any_rules_;
  std::unique_ptr<State> state_;
};

}  // namespace tembic
