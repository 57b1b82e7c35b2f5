// Node names and selectors of the reference walk.
#include "ingest/refs/ref_names.h"

#include <algorithm>
#include <array>
#include <deque>

#include "base/unicode_text.h"
#include "ingest/refs/type_text.h"

namespace tembic {

namespace {

// Turns syntax-tree nodes into names and finds nodes through selectors. A caller usually narrows a
// node with select_chain or select_nodes, which rest on the field lookups and on search_kinds,
// then passes the result to leaf_name, which descends to the simple name. receiver_type_name and
// classify_scope_text go one step further and replace a self word by the owning type, asked
// through the caller's lookup. The only state is a pair of per-thread caches of field ids, so no
// locking is needed.
constexpr std::array<std::string_view, 16> kIdentifierKinds = {
    "word",          "name",           "atom",          "variable",          "constant",
    "module_id",     "identifier",     "value_name",    "module_name",       "command_name",
    "type_identifier", "attr_identifier", "field_identifier", "simple_identifier", "builtin_identifier",
    "property_identifier",
};

// Tried in this order.
constexpr std::array<std::string_view, 10> kNameFields = {
    "name", "field", "attribute", "property", "method", "suffix", "constructor", "module", "path", "right",
};

// These kinds matter to leaf_name only when a node has none of the name fields: its last named
// child is then taken as the rightmost part.
constexpr std::array<std::string_view, 22> kPathKinds = {
    "dot",
    "module",
    "remote",
    "attrpath",
    "expression",
    "value_path",
    "dotted_name",
    "module_path",
    "field_access",
    "namespace_name",
    "qualified_name",
    "aliased_import",
    "field_expression",
    "scope_resolution",
    "constructor_path",
    "navigation_suffix",
    "select_expression",
    "scoped_identifier",
    "member_expression",
    "variable_expression",
    "navigation_expression",
    "member_access_expression",
};

constexpr std::size_t kMaxIdentifierBytes = 64;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view kind) {
  return std::find(table.begin(), table.end(), kind) != table.end();
}

// The grammar's ids of the name fields (0 where it has none), looked up once
// per grammar and thread: grammars stay loaded for the life of the process.
using NameFieldIds = std::array<TSFieldId, kNameFields.size()>;
// Returns a copy, because a reference into the cache could dangle once a later push_back moves the
// entries. Slot i belongs to kNameFields[i], so the ids keep the order in which leaf_name must try
// them.
NameFieldIds name_field_ids(const TSLanguage* grammar) {
  struct Entry {
    const TSLanguage* grammar;
    NameFieldIds ids;
  };
  thread_local std::vector<Entry> cache;
  for (const Entry& e : cache)
    if (e.grammar == grammar) return e.ids;
  Entry e{grammar, {}};
  for (std::size_t i = 0; i < kNameFields.size(); ++i)
    e.ids[i] = ts_language_field_id_for_name(grammar, kNameFields[i].data(),
                                             static_cast<uint32_t>(kNameFields[i].size()));
  cache.push_back(e);
  return e.ids;
}

// The ids hold only for `grammar`: the same field name can have a different number in another
// grammar.
struct FieldIdCache {
  const TSLanguage* grammar = nullptr;
  std::vector<std::pair<std::string, TSFieldId>> ids;
};

// Not inlined: the caller keeps the address, where the compiler would look
// the thread's copy up again at each use.
[[gnu::noinline]] FieldIdCache& field_id_cache() {
  thread_local FieldIdCache cache;
  return cache;
}

// The grammar's id of field `field` (0 when it has none). The runtime's
// lookup compares the name with every field name of the grammar, so each
// thread keeps the ids it looked up for the last grammar asked.
TSFieldId field_id_in(const TSLanguage* grammar, std::string_view field) {
  FieldIdCache& cache = field_id_cache();
  // Switching grammars empties the list before the search below, or an id of the previous grammar
  // could be returned under the same name.
  if (cache.grammar != grammar) {
    cache.grammar = grammar;
    cache.ids.clear();
  }
  for (const auto& [name, id] : cache.ids)
    if (name == field) return id;
  const TSFieldId id = ts_language_field_id_for_name(grammar, field.data(), static_cast<uint32_t>(field.size()));
  // An id of 0 is stored as well, so a field the grammar lacks is not looked up again at each
  // call.
  cache.ids.emplace_back(std::string(field), id);
  return id;
}

}  // namespace

std::optional<NodeRef> child_in_field(const NodeRef& n, std::string_view field) {
  TSNode c = ts_node_child_by_field_id(n.node, field_id_in(ts_tree_language(n.node.tree), field));
  if (ts_node_is_null(c)) return std::nullopt;
  return n.with(c);
}

namespace {

std::optional<NodeRef> last_named_child(const NodeRef& n) {
  uint32_t count = ts_node_named_child_count(n.node);
  if (count == 0) return std::nullopt;
  // The count is unsigned: without the zero test above, count - 1 would wrap round to 4294967295.
  return n.with(ts_node_named_child(n.node, count - 1));
}

// The children of `n` in field `field`, in order (all, or only the last).
std::vector<NodeRef> children_in_field(const NodeRef& n, std::string_view field, bool last_only) {
  std::vector<NodeRef> out;
  const TSFieldId id =
      ts_language_field_id_for_name(ts_node_language(n.node), field.data(), static_cast<uint32_t>(field.size()));
  // The cursor reports 0 for a child that is in no field, so going on with id 0 would collect all
  // those children as matches.
  if (id == 0) return out;
  TreeCursor cursor(n.node);
  if (!ts_tree_cursor_goto_first_child(cursor.get())) return out;
  do {
    if (ts_tree_cursor_current_field_id(cursor.get()) == id) {
      // Each match replaces the one before it: three children in the field leave just the third.
      if (last_only) out.clear();
      out.push_back(n.with(cursor.node()));
    }
  } while (ts_tree_cursor_goto_next_sibling(cursor.get()));
  return out;
}

// "Self" counts whether or not the configured receivers list it; the comparison is exact and
// case-sensitive.
bool is_self_word(std::string_view name, std::span<const std::string> self_receivers) {
  return name == "Self" || std::find(self_receivers.begin(), self_receivers.end(), name) != self_receivers.end();
}

std::optional<std::string> owning_type(const OwnerTypeLookup& owner_type, uint64_t span_id) {
  // Calling an empty std::function throws, so an empty lookup has to be tested first.
  return owner_type ? owner_type(span_id) : std::nullopt;
}

// Breadth-first search below `node`; stops after `limit` matches.
std::vector<NodeRef> search_kinds(const NodeRef& node, std::span<const std::string> kinds, std::size_t limit) {
  std::vector<NodeRef> out;
  // With no kinds nothing can match, and the search would otherwise visit the whole subtree for
  // nothing.
  if (kinds.empty()) return out;
  std::deque<TSNode> work;
  TreeCursor cursor(node.node);
  auto push_children = [&](TSNode n) {
    // One cursor serves every node. Resetting it to `n` makes `n` its root, so the steps below
    // reach the children of `n` and cannot leave for its siblings.
    ts_tree_cursor_reset(cursor.get(), n);
    if (!ts_tree_cursor_goto_first_child(cursor.get())) return;
    do work.push_back(cursor.node());
    while (ts_tree_cursor_goto_next_sibling(cursor.get()));
  };
  // Starting from the children rather than from `node` keeps the node itself out of the result,
  // even when its own kind is listed.
  push_children(node.node);
  while (!work.empty()) {
    TSNode n = work.front();
    work.pop_front();
    const std::string_view kind = ts_node_type(n);
    if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) {
      out.push_back(node.with(n));
      if (out.size() >= limit) break;
    } else {
      // Only a node that does not match is expanded. Its children join the back of the queue,
      // behind the rest of its own level, which puts shallow matches first.
      push_children(n);
    }
  }
  return out;
}

}  // namespace

bool is_identifier_kind(std::string_view kind) { return listed(kIdentifierKinds, kind); }
bool is_path_kind(std::string_view kind) { return listed(kPathKinds, kind); }

// Each round moves to a child, so the loop ends at the latest at a leaf. For `a.b.c` parsed as a
// member_expression with `c` in its property field, the first round steps to `c` and the second
// returns "c", as an identifier without named children.
std::optional<std::string_view> leaf_name(const NodeRef& start) {
  NodeRef n = start;
  for (;;) {
    const std::string_view kind = node_kind_name(n);
    // An alias gives its whole text at once, before the name fields could lead further down.
    if (kind == "alias") return n.text();
    if (is_identifier_kind(kind)) {
      auto last = last_named_child(n);
      // An identifier kind can still wrap named children in some grammars; the last of them is
      // then examined in the next round.
      if (!last) return n.text();
      n = *last;
      continue;
    }
    std::optional<NodeRef> next;
    // The first field that holds a child decides: a node with both a `name` and a `path` child
    // continues with `name`.
    for (TSFieldId id : name_field_ids(ts_node_language(n.node))) {
      if (id == 0) continue;
      TSNode c = ts_node_child_by_field_id(n.node, id);
      if (!ts_node_is_null(c)) {
        next = n.with(c);
        break;
      }
    }
    // A kind outside the path table gets no such fallback, so a node without name fields gives no
    // name instead of an arbitrary last child.
    if (!next && is_path_kind(kind)) {
      next = last_named_child(n);
      if (!next) return std::nullopt;
    }
    if (!next) return std::nullopt;
    n = *next;
  }
}

std::optional<std::string_view> identifier_leaf_text(const NodeRef& node) {
  if (!is_identifier_kind(node_kind_name(node))) return std::nullopt;
  std::string_view t = node.text();
  // The limit counts bytes, not characters, so a name in a multi-byte script reaches it with fewer
  // letters.
  if (t.empty() || t.size() > kMaxIdentifierBytes || contains_white_space(t)) return std::nullopt;
  return t;
}

std::optional<std::string_view> literal_text(const NodeRef& node) {
  // White space goes first so that the quotes stand at the ends when they are trimmed. Space
  // inside the quotes is not trimmed again: `" a"` gives none.
  std::string_view t = trim_quotes_and_angles(trim_white_space(node.text()));
  if (t.empty() || contains_white_space(t)) return std::nullopt;
  return t;
}

std::string trim_to_owned(std::string_view text) { return std::string(trim_white_space(text)); }

std::optional<NodeRef> select_node(const NodeRef& node, const Sel& sel) {
  switch (sel.kind) {
    case Sel::Kind::Field: return child_in_field(node, sel.field);
    case Sel::Kind::FieldLast: {
      auto all = children_in_field(node, sel.field, true);
      if (all.empty()) return std::nullopt;
      return all.back();
    }
    case Sel::Kind::FirstNamedChild:
      if (ts_node_named_child_count(node.node) == 0) return std::nullopt;
      return node.with(ts_node_named_child(node.node, 0));
    case Sel::Kind::ChildOfKind: {
      // The limit of 1 ends the search at the first match, the shallowest one and the leftmost on
      // its level.
      auto found = search_kinds(node, sel.kinds, 1);
      if (found.empty()) return std::nullopt;
      return found.front();
    }
  }
  return std::nullopt;
}

std::vector<NodeRef> select_nodes(const NodeRef& node, const Sel& sel) {
  switch (sel.kind) {
    case Sel::Kind::Field: {
      auto all = children_in_field(node, sel.field, false);
      // The cursor pass sees direct children only. When it finds nothing the single-child lookup
      // is asked too, so this selector gives a node here whenever select_node gives one.
      if (all.empty())
        if (auto first = child_in_field(node, sel.field)) all.push_back(*first);
      return all;
    }
    case Sel::Kind::ChildOfKind: return descendants_of_kinds(node, sel.kinds);
    // The remaining kinds, FieldLast and FirstNamedChild, name at most one node, so the single
    // form answers for them.
    default: {
      auto one = select_node(node, sel);
      if (!one) return {};
      return {*one};
    }
  }
}

std::vector<NodeRef> descendants_of_kinds(const NodeRef& node, std::span<const std::string> kinds) {
  // The cast gives the largest std::size_t, a limit no result list reaches.
  return search_kinds(node, kinds, static_cast<std::size_t>(-1));
}

std::optional<NodeRef> select_chain(const NodeRef& node, std::span<const Sel> chain) {
  NodeRef n = node;
  for (const Sel& s : chain) {
    auto next = select_node(n, s);
    if (!next) return std::nullopt;
    n = *next;
  }
  return n;
}

std::optional<std::string> receiver_type_name(const NodeRef& node, std::span<const std::string> self_receivers,
                                              const OwnerTypeLookup& owner_type, uint64_t span_id) {
  std::string_view name;
  if (auto leaf = leaf_name(node)) {
    name = *leaf;
  } else {
    name = trim_white_space(node.text());
    if (name.empty() || contains_white_space(name)) return std::nullopt;
  }
  // Self words are resolved before anything else, so with an empty lookup, or one that knows no
  // owner, the result is none and not the text "Self".
  if (is_self_word(name, self_receivers)) return owning_type(owner_type, span_id);
  // Only the leaf is compared: a path `crate::T` whose name is `T` gives "T", while `crate` on its
  // own gives none.
  if (name == "crate" || name == "super") return std::nullopt;
  return std::string(name);
}

ScopeClass classify_scope_text(const NodeRef& node, std::span<const std::string> self_receivers,
                               const OwnerTypeLookup& owner_type, uint64_t span_id) {
  std::string_view text = trim_white_space(node.text());
  // Compares the whole trimmed text, not the leaf name, so a longer path that ends in a self word
  // does not count. The test comes before the identifier rule, which could otherwise claim such a
  // word as kind 3.
  if (is_self_word(text, self_receivers)) return ScopeClass{2, owning_type(owner_type, span_id)};
  if (is_identifier_text(text)) return ScopeClass{3, std::string(text)};
  return ScopeClass{2, std::nullopt};
}

}  // namespace tembic
