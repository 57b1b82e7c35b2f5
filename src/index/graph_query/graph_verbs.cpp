/*
 * Answers relation questions about symbols in a loaded graph as plain text, one line per node. A
 * selector is resolved to node ids, the verb is mapped to an edge relation, and the neighbours of
 * those ids are gathered, merged and printed. Having no match, several matches or no neighbours is
 * an ordinary answer with its own text; errors are kept for an unknown verb and for failures while
 * loading, resolving or reading edges.
 */
#include "index/graph_query/graph_verbs.h"

#include <algorithm>
#include <array>

#include "graph/node_kind.h"
#include "index/generation/graph_load.h"
#include "index/search/query_text_escape.h"
#include "kg/node_access.h"

namespace tembic {

namespace {

struct VerbEntry {
  std::string_view verb;
  EdgeRelation relation;
};

// Matched exactly and case-sensitively. "refs" and "references" are two spellings of one relation;
// "node" is absent because answer_graph_verb handles it before looking here.
constexpr std::array<VerbEntry, 7> kVerbs = {{
    {"refs", EdgeRelation::References},
    {"references", EdgeRelation::References},
    {"callers", EdgeRelation::Calls},
    {"importers", EdgeRelation::Imports},
    {"typeusers", EdgeRelation::OfType},
    {"implementors", EdgeRelation::Implements},
    {"similar", EdgeRelation::SimilarTo},
}};

// `ids` wins over `similar`: with it the grade is shown as a band name even for similar nodes.
// Without it a grade of 87 prints as "(~87% similar)" for the similarity relation and is left out
// for the others.
void append_relation_line(std::string& out, const NodeRecord& row, uint64_t id, uint8_t grade, bool similar,
                          bool ids) {
  append_line_text(out, row.name);
  out += " [";
  out += node_kind_name(row.kind);
  out += "] ";
  append_line_text(out, row.path);
  if (ids) {
    out += " (id " + std::to_string(id) + "; ";
    out += grade_band_name(grade);
    out += ")";
  } else if (similar) {
    out += " (~" + std::to_string(grade) + "% similar)";
  }
  out += '\n';
}

// The selector's name as a line shows it.
std::string line_text(std::string_view text) {
  std::string out;
  append_line_text(out, text);
  return out;
}

void append_listing(std::string& out, const KnowledgeGraph& g, const std::vector<uint64_t>& nodes) {
  for (uint64_t id : nodes) {
    // An id whose view does not load is skipped without a message.
    if (std::optional<NodeView> view = load_node_view(g, id)) append_node_listing_line(out, *view);
  }
}

}  // namespace

std::optional<EdgeRelation> graph_verb_relation(std::string_view verb) {
  for (const VerbEntry& e : kVerbs) {
    if (e.verb == verb) return e.relation;
  }
  return std::nullopt;
}

// Merges the edges of all `nodes` into one list with each neighbour once, in ascending id order.
// One node whose edges cannot be read fails the whole call, so no partial list is returned.
Result<std::vector<std::pair<uint64_t, uint8_t>>> related_neighbours(const KnowledgeGraph& g,
                                                                    const std::vector<uint64_t>& nodes,
                                                                    EdgeRelation relation) {
  std::vector<std::pair<uint64_t, uint8_t>> all;
  for (uint64_t id : nodes) {
    auto edges = edges_of_relation(g, id, static_cast<uint8_t>(relation));
    if (!edges) return fail(std::move(edges).error());
    all.insert(all.end(), edges->begin(), edges->end());
  }
  // Equal ids end up side by side with the highest grade first, and unique keeps the first of each
  // run. So (7, 40), (3, 90), (7, 80) becomes (3, 90), (7, 80).
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  });
  auto same_id = [](const auto& a, const auto& b) { return a.first == b.first; };
  all.erase(std::unique(all.begin(), all.end(), same_id), all.end());
  return all;
}

void append_node_listing_line(std::string& out, const NodeView& node) {
  out += "id " + std::to_string(node.id) + "  ";
  append_line_text(out, node.name);
  out += " [" + node.kind + "] ";
  append_line_text(out, node.path);
  if (!node.signature.empty()) {
    out += "  ";
    append_line_text(out, node.signature);
  }
  if (node.external_id) {
    out += "  ";
    append_line_text(out, *node.external_id);
  }
  out += '\n';
}

Result<std::string> answer_graph_verb(const KnowledgeGraph& g, std::string_view verb, const SymbolSelector& sel) {
  auto matched = resolve_selector(g, sel);
  if (!matched) return fail(std::move(matched).error());
  const std::vector<uint64_t>& nodes = *matched;
  std::string out;
  if (nodes.empty()) return "(no results for '" + line_text(sel.name) + "' \u2014 no symbol matches that selector)\n";
  // Lists every match, however many there are, so this comes before the ambiguity check.
  if (verb == "node") {
    append_listing(out, g, nodes);
    return out;
  }
  const std::optional<EdgeRelation> relation = graph_verb_relation(verb);
  if (!relation) return fail_msg("unknown graph verb '" + std::string(verb) + "'");
  // Several matches are merged only on request. Otherwise the candidates are listed with their
  // ids, from which the caller can pick one for --id, and no edges are read.
  if (nodes.size() >= 2 && !sel.all) {
    out = "ambiguous: '" + line_text(sel.name) + "' matches " + std::to_string(nodes.size()) +
          " definitions \u2014 refine with --path/--kind/--id, or --all to merge:\n";
    append_listing(out, g, nodes);
    return out;
  }
  auto neighbours = related_neighbours(g, nodes, *relation);
  if (!neighbours) return fail(std::move(neighbours).error());
  if (neighbours->empty()) return "(no results for '" + line_text(sel.name) + "')\n";
  // The grade is printed as a percentage for this relation only.
  const bool similar = *relation == EdgeRelation::SimilarTo;
  for (const auto& [id, grade] : *neighbours) {
    // A neighbour without a row in the node store gets no line.
    if (std::optional<NodeRecord> row = node_row(g, id)) append_relation_line(out, *row, id, grade, similar, sel.ids);
  }
  return out;
}

Result<std::string> run_index_graph(const std::string& index_dir, std::string_view verb, const SymbolSelector& sel) {
  auto graph = load_graph(index_dir);
  if (!graph) return fail(std::move(graph).error());
  return answer_graph_verb(*graph, verb, sel);
}

}  // namespace tembic
