// Small graphs for the knowledge-graph tests.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "base/safe_fs.h"
#include "kg/graph_seal.h"
#include "kg/graph_writer.h"
#include "outline/outline_item.h"
#include "fs_fixture.h"

namespace tembic::testing_kg {

// The span defaults to 0 to 0, enough for tests that look only at names, kinds or edges.
inline OutlineItem item(std::string name, SymbolKind kind, std::string sig = "", uint64_t start = 0,
                        uint64_t end = 0) {
  OutlineItem it;
  it.entry.name = std::move(name);
  it.entry.symbol_type = kind;
  it.entry.signature = std::move(sig);
  it.entry.start_byte = start;
  it.entry.end_byte = end;
  return it;
}

// Sets the member flag that item leaves at its default; the caller attaches the result to the
// members of an item.
inline OutlineMember member(std::string name, SymbolKind kind, std::string sig = "") {
  OutlineMember m;
  m.entry.name = std::move(name);
  m.entry.symbol_type = kind;
  m.entry.signature = std::move(sig);
  m.entry.is_member = true;
  return m;
}

// Adds one file with the given function names to the writer.
inline void add_file(GraphWriter& w, const std::string& path, const std::vector<std::string>& functions) {
  std::vector<OutlineItem> items;
  // The signature is derived from the name, so function b gets (b).
  for (const auto& f : functions) items.push_back(item(f, SymbolKind::Function, "(" + f + ")"));
  // Forgetting earlier identities lets the same path be added again as new nodes.
  w.clear_identity_index();
  auto rows = compute_canonical_ids(w, path, items);
  // A failed ASSERT returns from this helper only, so the calling test carries on; it also
  // requires the helper to return void.
  ASSERT_TRUE(rows) << rows.error().message;
}

}  // namespace tembic::testing_kg
