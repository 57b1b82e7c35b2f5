/*
 * Answers questions about one loaded graph: a selector becomes node ids, the ids lead to adjacency
 * rows, a neighbour union or a breadth-first walk, and views are loaded last for what is shown. In
 * node lists and walks, a node whose view cannot be loaded drops out without failing the answer.
 * The evidence lookup takes node ids instead of a selector, and the search goes to a Searcher
 * rather than the graph. Nothing here keeps state between calls.
 */
#include "index/graph_query/session_queries.h"

#include <algorithm>
#include <array>

#include "base/xxh3.h"
#include "graph/adjacency.h"
#include "index/graph_query/graph_verbs.h"
#include "index/search/phrase_conjunction.h"
#include "kg/evidence.h"
#include "kg/node_access.h"

namespace tembic {

namespace {

std::vector<NodeView> views_of(const KnowledgeGraph& g, const std::vector<uint64_t>& nodes) {
  std::vector<NodeView> views;
  for (uint64_t id : nodes) {
    if (std::optional<NodeView> v = load_node_view(g, id)) views.push_back(std::move(*v));
  }
  return views;
}

uint64_t row_length(const CsrAdjacency& a, uint64_t node) {
  auto range = csr_range(a, node);
  return range ? range->second - range->first : 0;
}

// A node reached by a traversal, before its view is loaded.
struct RawStep {
  uint32_t node = 0;
  uint32_t via = 0;
  uint32_t depth = 0;
  EdgeKind kind = 0;
};

// Appends to `steps` without clearing it, so a caller can run several walks into one list.
// `frontier` holds the nodes found at the current depth and `next` those one edge further. A
// `max_depth` of 0 or an empty `relations` adds nothing.
void traverse(const CsrAdjacency& adjacency, uint64_t node_count, uint64_t start,
              std::span<const EdgeRelation> relations, std::optional<uint32_t> max_depth, uint8_t min_grade,
              std::vector<RawStep>& steps) {
  // Must come before the bitmap is touched, since a start at or beyond the count could index past
  // its last word.
  if (start >= node_count) return;
  // One bit per node, rounded up to whole words: 65 nodes take (65 + 63) / 64 = 2 words, and node
  // 64 is bit 0 of the second.
  std::vector<uint64_t> visited((node_count + 63) / 64, 0);
  auto test_and_set = [&visited](uint32_t id) {
    uint64_t& word = visited[id / 64];
    const uint64_t bit = uint64_t{1} << (id % 64);
    const bool was = (word & bit) != 0;
    word |= bit;
    return was;
  };
  // Marking the start first keeps a cycle or a self-edge from reporting it as reached.
  test_and_set(static_cast<uint32_t>(start));
  std::vector<uint32_t> frontier = {static_cast<uint32_t>(start)};
  std::vector<uint32_t> next;
  uint32_t depth = 0;
  while (!frontier.empty() && !(max_depth && depth >= *max_depth)) {
    ++depth;
    next.clear();
    for (uint32_t from : frontier) {
      auto targets = csr_targets(adjacency, from);
      auto kinds = csr_kinds(adjacency, from);
      if (!targets || !kinds || targets->size() != kinds->size()) continue;
      for (size_t i = 0; i < targets->size(); ++i) {
        const uint32_t to = (*targets)[i];
        const EdgeKind kind = (*kinds)[i];
        const auto relation = static_cast<EdgeRelation>(edge_relation_code(kind));
        if (std::find(relations.begin(), relations.end(), relation) == relations.end()) continue;
        // The order matters: test_and_set marks the node, so it must run last. An edge refused for
        // its grade leaves its target unmarked, and a later edge with a sufficient grade can still
        // reach it. The bound on `to` also keeps the bitmap access in range.
        if (edge_grade(kind) < min_grade || to >= node_count || test_and_set(to)) continue;
        steps.push_back({to, from, depth, kind});
        next.push_back(to);
      }
    }
    frontier.swap(next);
  }
}

// Indexed by the stored reason code, so the order must not change: code 4 gives "same-file" and
// code 14 "receiver-chained".
constexpr std::array<std::string_view, 15> kReasonNames = {
    "unknown",          "import-path",          "qualifier-match",      "qualifier-tie",
    "same-file",        "same-file-tie",        "visible-export",       "visible-tie",
    "import-bound",     "receiver-annotated",   "receiver-constructed", "receiver-param-typed",
    "receiver-field-typed", "receiver-typed-tie", "receiver-chained"};

std::string_view outcome_name(uint8_t code) {
  switch (code) {
    case kOutcomeEdge:
      return "edge";
    case kOutcomeExternal:
      return "external";
    case kOutcomeMasked:
      return "masked";
    default:
      return "unknown";  // no name exists for other codes (255 marks a row without outcome)
  }
}

}  // namespace

WhyEvidence why_evidence_of(const EvidenceRecord& r) {
  WhyEvidence e;
  if (r.outcome == kOutcomeEdge && r.to != kNoNode) e.to = r.to;
  e.relation = std::string(relation_display_name(static_cast<uint8_t>(r.relation & 0xFF)));
  e.outcome = std::string(outcome_name(r.outcome));
  e.grade = r.grade == 0 ? "unresolved" : std::string(grade_band_name(r.grade));
  e.reason = std::string(r.reason < kReasonNames.size() ? kReasonNames[r.reason] : "unknown");
  e.from = r.from;
  e.span_start = r.span_start;
  e.span_end = r.span_end;
  e.candidates = r.candidate_count;
  return e;
}

std::string_view relation_display_name(uint8_t code) {
  const std::string_view name = edge_relation_name(code);
  return name.empty() ? "unknown" : name;
}

Result<std::vector<NodeView>> session_nodes(const KnowledgeGraph& g, const SymbolSelector& sel) {
  auto matched = resolve_selector(g, sel);
  if (!matched) return fail(std::move(matched).error());
  std::vector<NodeView> views = views_of(g, *matched);
  // Degrees are whole row lengths, so edges of every relation count, and an unreadable row gives
  // 0.
  for (NodeView& v : views) {
    v.in_degree = row_length(g.reverse, v.id);
    v.out_degree = row_length(g.forward, v.id);
  }
  return views;
}

Result<RelatedOutcome> session_related(const KnowledgeGraph& g, std::string_view verb, const SymbolSelector& sel) {
  const std::optional<EdgeRelation> relation = graph_verb_relation(verb);
  if (!relation) return fail_msg("unknown graph verb '" + std::string(verb) + "'");
  auto matched = resolve_selector(g, sel);
  if (!matched) return fail(std::move(matched).error());
  if (matched->empty()) return RelatedOutcome{NoMatch{}};
  if (matched->size() >= 2 && !sel.all) return RelatedOutcome{AmbiguousSelector{views_of(g, *matched)}};
  auto neighbours = related_neighbours(g, *matched, *relation);
  if (!neighbours) return fail(std::move(neighbours).error());
  return RelatedOutcome{SelectorHits<RelatedRow>{build_related_rows(g, *neighbours, *relation)}};
}

Result<ReachOutcome> session_reachable(const KnowledgeGraph& g, const SymbolSelector& sel, ReachDirection direction,
                                       std::span<const EdgeRelation> relations, std::optional<uint32_t> max_depth,
                                       uint8_t min_grade) {
  auto matched = resolve_selector(g, sel);
  if (!matched) return fail(std::move(matched).error());
  if (matched->empty()) return ReachOutcome{NoMatch{}};
  if (matched->size() >= 2 && !sel.all) return ReachOutcome{AmbiguousSelector{views_of(g, *matched)}};
  const CsrAdjacency& adjacency = direction == ReachDirection::Out ? g.forward : g.reverse;
  // Frontiers hold 32-bit ids: no node id of a graph reaches 2^32.
  const uint64_t node_count = std::min<uint64_t>(g.node_count, uint64_t{1} << 32);
  std::vector<RawStep> raw;
  // Steps are appended start by start, so with `all` the rows are grouped by match and not sorted
  // by depth overall. One match can appear as a step of another's walk.
  for (uint64_t start : *matched) traverse(adjacency, node_count, start, relations, max_depth, min_grade, raw);
  const std::string edge_direction = direction == ReachDirection::Out ? "out" : "in";
  SelectorHits<ReachStep> hits;
  for (const RawStep& s : raw) {
    std::optional<NodeView> view = load_node_view(g, s.node);
    // Dropping a step here does not cut the walk: nodes found through it are still reported, and
    // their `via` can name a node absent from the rows.
    if (!view) continue;
    hits.rows.push_back(ReachStep{std::move(*view), {},
                                  std::string(relation_display_name(edge_relation_code(s.kind))),
                                  std::string(grade_band_name(edge_grade(s.kind))), edge_direction, s.via, s.depth});
  }
  return ReachOutcome{std::move(hits)};
}

std::vector<WhyEvidence> session_why(const KnowledgeGraph& g, uint64_t from, std::optional<uint64_t> to,
                                     const std::optional<std::string>& name) {
  std::vector<WhyEvidence> out;
  // Ids from kNoNode up are refused before the cast to 32 bits below, which drops high bits and
  // could otherwise land on another node.
  if (g.evidence->kind == EvidenceBacking::Kind::None || from >= kNoNode) return out;
  if (!to && !name) return out;
  const std::vector<EvidenceRecord> rows = evidence_for_node(*g.evidence, static_cast<uint32_t>(from));
  if (to) {
    for (const EvidenceRecord& r : rows) {
      if (r.to != kNoNode && r.to == *to && r.outcome != 255) out.push_back(why_evidence_of(r));
    }
    return out;
  }
  // Rows without a target have no node to take a name from, so they are matched through the low 32
  // bits of the name's hash.
  const auto hash = static_cast<uint32_t>(xxh3_64(*name));
  for (const EvidenceRecord& r : rows) {
    if (r.to == kNoNode && r.name_hash == hash) out.push_back(why_evidence_of(r));
  }
  // These rows have a target, so the node's own name is compared. The loop above takes rows
  // without one, so no row is added twice.
  for (const EvidenceRecord& r : rows) {
    if (r.outcome == kOutcomeEdge && r.to != kNoNode && node_name(g, r.to) == std::string_view(*name))
      out.push_back(why_evidence_of(r));
  }
  return out;
}

Result<std::vector<SearchHit>> session_search(const Searcher& searcher, std::string_view query, uint64_t k,
                                              const SearchFilter& filter) {
  auto outcome = run_phrase_conjunction(searcher, query, k, filter);
  if (!outcome) return fail(std::move(outcome).error());
  return std::move(outcome->hits);
}

Result<uint8_t> parse_min_grade(const std::optional<std::string>& text) {
  if (!text || text->empty()) return uint8_t{0};
  std::string folded = *text;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Each value is the lowest grade let through, not an exact match: with "constrained" an edge
  // graded 100 passes as well, and one graded 84 does not.
  if (folded == "exact") return uint8_t{100};
  if (folded == "constrained") return uint8_t{85};
  if (folded == "heuristic") return uint8_t{1};
  return fail_msg("unknown grade '" + folded + "' (exact | constrained | heuristic)");
}

}  // namespace tembic
