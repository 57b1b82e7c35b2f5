// The typed graph queries of a session, answered from one loaded graph (so
// every answer of a session comes from the same generation), and its search
// of a pinned generation directory. All selector-based queries resolve
// through resolve_selector and fail with its error texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "graph/edge_kind.h"
#include "index/graph_query/session_records.h"
#include "index/graph_query/symbol_selector.h"
#include "index/search/node_view.h"
#include "index/search/search_filter.h"
#include "index/search/search_hit.h"
#include "index/search/searcher.h"
#include "kg/knowledge_graph.h"
#include "resolve/evidence_record.h"

namespace tembic {

enum class ReachDirection : uint8_t { Out, In };

// Every matched node's view, in resolve order, with `in_degree` and
// `out_degree` filled from its reverse and forward adjacency rows; no
// ambiguity rule, unreadable nodes left out. Errors: the selector's.
Result<std::vector<NodeView>> session_nodes(const KnowledgeGraph& g, const SymbolSelector& sel);

// The neighbours a relation verb names (the verb table of the graph verbs),
// as related rows, or no match, or the candidates of an ambiguous selector.
// Errors: "unknown graph verb '<verb>'" (for any other verb, `node`
// included, before the selector is resolved), the selector's, the
// adjacency's.
Result<RelatedOutcome> session_related(const KnowledgeGraph& g, std::string_view verb, const SymbolSelector& sel);

// A breadth-first traversal from every matched node, each with a visited set
// of its own, following edges whose relation is in `relations` and whose
// grade is at least `min_grade`, along the forward adjacency (Out) or the
// reverse one (In), at most `max_depth` edges deep when given. Each node is
// reported once per start node, at its smallest depth, with the first edge
// (frontier order, then stored order) that reached it; the start node never.
// Neighbour ids at or beyond the node count and adjacency rows that cannot
// be read are skipped. Errors: the selector's.
Result<ReachOutcome> session_reachable(const KnowledgeGraph& g, const SymbolSelector& sel, ReachDirection direction,
                                       std::span<const EdgeRelation> relations, std::optional<uint32_t> max_depth,
                                       uint8_t min_grade);

// The evidence rows of node `from` that explain a reference: with `to`, the
// rows resolved to that node (the name is ignored); with a name only, first
// the rows left without a target whose name hash is that of the name, then
// the rows resolved to a node of that name; else none. Empty when the graph
// has no evidence family. Never fails.
std::vector<WhyEvidence> session_why(const KnowledgeGraph& g, uint64_t from, std::optional<uint64_t> to,
                                     const std::optional<std::string>& name);

// One evidence row as the session shows it: `to` only for a row resolved to
// a node, names for the relation (low byte of the stored kind), outcome
// (codes above 2 "unknown"), grade (0 "unresolved") and reason (0 and codes
// above 14 "unknown").
WhyEvidence why_evidence_of(const EvidenceRecord& row);

// The hits of `query` on the generation `searcher` opened. Errors: the
// search's, unchanged.
Result<std::vector<SearchHit>> session_search(const Searcher& searcher, std::string_view query, uint64_t k,
                                              const SearchFilter& filter);

// The minimum grade a text names: none or empty 0, and, ASCII case folded,
// "exact" 100, "constrained" 85, "heuristic" 1. Error: "unknown grade
// '<folded text>' (exact | constrained | heuristic)".
Result<uint8_t> parse_min_grade(const std::optional<std::string>& text);

// The display name of a relation code; 9 and every code above 14 "unknown".
std::string_view relation_display_name(uint8_t code);

}  // namespace tembic
