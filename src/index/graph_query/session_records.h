// The typed answers of session graph queries: the outcome of a selector-based
// query (no match, ambiguous with its candidates, or hits), one node reached
// by a traversal, and one evidence row of a reference's resolution.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "index/search/node_view.h"

namespace tembic {

// The selector matched no node.
struct NoMatch {
  bool operator==(const NoMatch&) const = default;
};

// The selector matched two or more nodes and its `all` flag is false: one view
// per matched node in resolve order, unreadable nodes left out.
struct AmbiguousSelector {
  std::vector<NodeView> candidates;
  bool operator==(const AmbiguousSelector&) const = default;
};

// One node reached by a traversal.
struct ReachStep {
  NodeView node;
  std::vector<std::string> flow_exprs;  // the traversal records none
  std::string relation;                 // display name of the edge's relation
  std::string grade;                    // "structural", "heuristic", "constrained" or "exact"
  std::string edge_direction;           // "out" or "in"
  uint64_t via = 0;                     // the node it was reached from
  uint32_t depth = 0;                   // edges from the start node; 1 for neighbours
  bool operator==(const ReachStep&) const = default;
};

template <typename Row>
struct SelectorHits {
  std::vector<Row> rows;
  bool operator==(const SelectorHits&) const = default;
};

using RelatedOutcome = std::variant<NoMatch, AmbiguousSelector, SelectorHits<RelatedRow>>;
using ReachOutcome = std::variant<NoMatch, AmbiguousSelector, SelectorHits<ReachStep>>;

// One evidence row of the resolution of a reference.
struct WhyEvidence {
  std::optional<uint64_t> to;  // present only when the outcome is "edge"
  std::string relation;
  std::string outcome;  // "edge", "external" or "masked"
  std::string grade;    // "unresolved", "heuristic", "constrained" or "exact"
  std::string reason;
  uint64_t from = 0;
  uint32_t span_start = 0;
  uint32_t span_end = 0;
  uint32_t candidates = 0;
  bool operator==(const WhyEvidence&) const = default;
};

}  // namespace tembic
