// SymbolSelector: how every graph question names its starting symbol (a
// name, narrowed by path suffix, kind, node id or external id), and
// `resolve_selector`, which turns one into the matching node ids. The graph
// verbs and the session queries all resolve through it, so they agree on
// what a selector matches and on its two error texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kg/knowledge_graph.h"
#include "kg/node_access.h"

namespace tembic {

struct SymbolSelector {
  // Selects the nodes carrying this external id; takes precedence over an
  // "eid:" name.
  std::optional<ExternalId> external_id;
  std::optional<uint64_t> node_id;
  // Compared byte for byte; "eid:" and hexadecimal digits is an external id;
  // empty is no name.
  std::string name;
  std::optional<std::string> path;  // a byte-wise suffix of the node's stored path
  std::optional<std::string> kind;  // a NodeKind display name, any ASCII case
  bool all = false;                 // merge every match instead of reporting ambiguity
  bool ids = false;                 // graph verb lines only: show node ids and grade names
};

// The value of the text after "eid:": an optional "+", then one or more
// hexadecimal digits of either case (leading zeros allowed), below 2^128.
// None for anything else.
std::optional<ExternalId> parse_external_id_digits(std::string_view digits);

// The ids matching `sel`: with a node id, that node alone when it passes
// every filter given; else, in external-id mode, every node carrying the id
// (a scan in id order), then the name, kind and path filters; else the
// nodes of the name in find_nodes_by_name order, then the kind and path
// filters; else none. Errors, checked in this order before any node is read:
// "unknown symbol kind '<kind>'", "malformed external id '<text after eid:>'".
// A pure read of the graph; safe from many threads at once.
Result<std::vector<uint64_t>> resolve_selector(const KnowledgeGraph& g, const SymbolSelector& sel);

}  // namespace tembic
