// Node names and selectors of the reference walk: the cross-language name
// helpers built on fixed tables of identifier kinds, path kinds and name
// fields, the four selectors and selector chains, and the receiver
// classifiers that resolve self receivers to the owning type.
//
// Every helper takes a node of a parsed root and never fails; "none" is the
// absence of a result. Texts returned as views borrow the root's source.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/reference_table.h"
#include "core/node_ref.h"

namespace tembic {

// Node kinds that are plain identifiers (16) and paths (22) in some grammar.
bool is_identifier_kind(std::string_view kind);
bool is_path_kind(std::string_view kind);

// The rightmost simple name of an expression: `a.b.c` gives "c",
// `pkg::Type::new` "new"; a string, a number or a call gives none. An
// identifier without named children gives its whole text, however long.
std::optional<std::string_view> leaf_name(const NodeRef& node);
// The node's text when the node is of an identifier kind, 1 to 64 bytes
// and without white space; else none.
std::optional<std::string_view> identifier_leaf_text(const NodeRef& node);
// The text trimmed of white space, then of quotes, backquotes and angle
// brackets at both ends; none when empty or holding white space.
std::optional<std::string_view> literal_text(const NodeRef& node);
// `text` without surrounding white space, as an owned copy.
std::string trim_to_owned(std::string_view text);

// The node's child in field `field`, or none (also for a field its grammar
// does not have).
std::optional<NodeRef> child_in_field(const NodeRef& n, std::string_view field);
// The first target node of a selector, or none.
std::optional<NodeRef> select_node(const NodeRef& node, const Sel& sel);
// Every target node of a selector, in order.
std::vector<NodeRef> select_nodes(const NodeRef& node, const Sel& sel);
// Breadth-first below `node` (the node itself excluded): every node whose
// kind is one of `kinds`, without searching inside a match; shallowest first.
std::vector<NodeRef> descendants_of_kinds(const NodeRef& node, std::span<const std::string> kinds);
// Applies `chain` with select_node, each step to the previous result; an
// empty chain gives `node` itself, a step giving none gives none.
std::optional<NodeRef> select_chain(const NodeRef& node, std::span<const Sel> chain);

// Names the type that owns the definition an enclosing span stands for:
// given the span's id word, the owning type's name of the definition record
// of that index, or none (also for an index past the records). An empty
// lookup names nothing.
using OwnerTypeLookup = std::function<std::optional<std::string>(uint64_t span_id)>;

// The qualifier named by a static path: its leaf name (or its trimmed text
// when it has none and holds no white space); "Self" and self receivers
// give the owning type; "crate" and "super" give none.
std::optional<std::string> receiver_type_name(const NodeRef& node, std::span<const std::string> self_receivers,
                                              const OwnerTypeLookup& owner_type, uint64_t span_id);

// How a receiver qualifies a call: kind 2 with the owning type for a self
// receiver, kind 3 with the text for an identifier-like text, kind 2 with
// none otherwise.
struct ScopeClass {
  uint8_t qualifier_kind = 2;
  std::optional<std::string> qualifier;
  bool operator==(const ScopeClass&) const = default;
};
ScopeClass classify_scope_text(const NodeRef& node, std::span<const std::string> self_receivers,
                               const OwnerTypeLookup& owner_type, uint64_t span_id);

}  // namespace tembic
