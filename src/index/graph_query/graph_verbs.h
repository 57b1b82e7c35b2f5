// The graph verbs: which nodes of one generation relate to a symbol, as text
// lines. `node` lists the selected nodes; each relation verb reads one
// relation of the reverse adjacency (the nodes with such an edge pointing at
// the symbol). The verb table and the neighbour union are shared with the
// session's related query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "graph/edge_kind.h"
#include "index/graph_query/symbol_selector.h"
#include "index/search/node_view.h"
#include "kg/knowledge_graph.h"

namespace tembic {

// The relation a verb reads: "refs" and "references" references, "callers"
// calls, "importers" imports, "typeusers" of_type, "implementors"
// implements, "similar" similar_to. Exact and case-sensitive; every other
// text, "node" included, gives none.
std::optional<EdgeRelation> graph_verb_relation(std::string_view verb);

// The union of the in-edges of `relation` over `nodes`: each neighbour once,
// with the highest grade by which any of them reaches it, by id ascending.
// Errors: the adjacency's, for a node whose row it cannot read.
Result<std::vector<std::pair<uint64_t, uint8_t>>> related_neighbours(const KnowledgeGraph& g,
                                                                    const std::vector<uint64_t>& nodes,
                                                                    EdgeRelation relation);

// "id {id}  {name} [{kind}] {path}", then "  {signature}" when it is not
// empty, then "  eid:…" when the node has an external id, then a newline.
void append_node_listing_line(std::string& out, const NodeView& node);

// The answer of `verb` about the symbol `sel` selects in `g`: the
// no-results text when nothing matches (before the verb is looked at), the
// node listing for `node`, the ambiguity text and listing for two or more
// matches without `all`, else one line per neighbour. Errors: the
// selector's, "unknown graph verb '<verb>'", the adjacency's.
Result<std::string> answer_graph_verb(const KnowledgeGraph& g, std::string_view verb, const SymbolSelector& sel);

// answer_graph_verb on the live generation of `index_dir`, loaded afresh on
// every call (no cache); a load failure is returned as the error. Owns what
// it loads; any number of calls may run at once.
Result<std::string> run_index_graph(const std::string& index_dir, std::string_view verb, const SymbolSelector& sel);

}  // namespace tembic
