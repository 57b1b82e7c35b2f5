// Small helpers shared by the rule-engine tests: parse a text, find nodes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_ref.h"
#include "core/parse.h"
#include "core/pattern.h"
#include "language/qz_lang.h"

namespace tembic::testing_trees {

inline QzLang js() { return QzLang::builtin(SupportLang::JavaScript); }

// The root lives on the heap because NodeRef keeps its address: moving the unique_ptr around
// leaves existing nodes valid.
inline std::unique_ptr<ParsedRoot> parse(std::string_view text, QzLang lang = js()) {
  auto r = parse_source(text, lang);
  EXPECT_TRUE(r.ok());
  return std::make_unique<ParsedRoot>(std::move(r).value());
}

inline NodeRef root_of(const ParsedRoot& r) { return NodeRef{&r, r.root_node()}; }

// Every node in pre-order (the root first).
inline std::vector<NodeRef> all_nodes(const ParsedRoot& r) {
  std::vector<NodeRef> out;
  TSTreeCursor c = ts_tree_cursor_new(r.root_node());
  for (;;) {
    out.push_back(NodeRef{&r, ts_tree_cursor_current_node(&c)});
    // Go down first; at a leaf, climb until some ancestor has a next sibling. For `f(x)` this
    // visits the call, `f`, the arguments, then `(`, `x` and `)`. When no parent is left, moved is
    // still false and the walk ends.
    if (ts_tree_cursor_goto_first_child(&c)) continue;
    bool moved = false;
    while (!(moved = ts_tree_cursor_goto_next_sibling(&c)))
      if (!ts_tree_cursor_goto_parent(&c)) break;
    if (!moved) break;
  }
  // The cursor owns memory that the C library allocated, so it must be deleted by hand.
  ts_tree_cursor_delete(&c);
  return out;
}

// The nodes of a kind in pre-order.
inline std::vector<NodeRef> nodes_of_kind(const ParsedRoot& r, std::string_view kind) {
  std::vector<NodeRef> out;
  for (const NodeRef& n : all_nodes(r))
    if (node_kind_name(n) == kind) out.push_back(n);
  return out;
}

// The first node of a kind whose text is `text`.
inline NodeRef node_with_text(const ParsedRoot& r, std::string_view kind, std::string_view text) {
  for (const NodeRef& n : nodes_of_kind(r, kind))
    if (n.text() == text) return n;
  // The failure is recorded without stopping the test, so the root is returned to give the caller
  // a valid node.
  ADD_FAILURE() << "no " << kind << " with text " << text;
  return root_of(r);
}

inline Pattern compile(std::string_view text, QzLang lang = js()) {
  std::string storage;
  auto r = parse_pattern(lang, pre_process_pattern(lang, text, storage));
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
  return std::move(r).value();
}

// Copies the texts, so the result no longer depends on the tree.
inline std::vector<std::string> texts(const std::vector<NodeRef>& nodes) {
  std::vector<std::string> out;
  for (const NodeRef& n : nodes) out.emplace_back(n.text());
  return out;
}

}  // namespace tembic::testing_trees
