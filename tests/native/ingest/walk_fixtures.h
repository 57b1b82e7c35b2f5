// Runs the reference walk over a small text with the built-in reference table
// of its language and collects everything it produced.
#pragma once

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ingest/refs/reference_walk.h"
#include "ingest/refs/span_lookup.h"
#include "core/tree_fixtures.h"

namespace tembic::testing_walk {

struct WalkResult {
  std::unique_ptr<ParsedRoot> root;
  std::vector<ReferenceRow> rows;  // pending items merged
  WalkRows raw;                    // as the walk left them
  std::vector<DeclFact> facts;
  std::vector<RequestRow> requests;
};

inline std::vector<DefinitionSpan> file_span() {
  return {DefinitionSpan{0, std::numeric_limits<uint64_t>::max(), 0}};
}

inline WalkResult walk_text(std::string_view text, SupportLang lang, std::vector<DefinitionSpan> spans = file_span(),
                            std::vector<DefinitionRecord> records = {DefinitionRecord{}}) {
  WalkResult r;
  const QzLang q = QzLang::builtin(lang);
  r.root = testing_trees::parse(text, q);
  const CompiledRefSpec* ref_table = ref_spec_for_language(q);
  EXPECT_NE(ref_table, nullptr);
  extract_references(testing_trees::root_of(*r.root), std::nullopt, *ref_table, decl_kinds_for_language(q), spans,
                     records, r.raw, r.facts, r.requests, nullptr);
  WalkRows copy = r.raw;
  append_unique_rows(std::move(copy.pending), std::move(copy.locals), r.rows);
  return r;
}

// The rows of one category.
inline std::vector<ReferenceRow> of_category(const std::vector<ReferenceRow>& rows, uint8_t category) {
  std::vector<ReferenceRow> out;
  for (const auto& row : rows)
    if (row.category == category) out.push_back(row);
  return out;
}

inline std::vector<std::string> names(const std::vector<ReferenceRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.name);
  return out;
}

inline std::string opt(const std::optional<std::string>& s) { return s ? *s : "<none>"; }

}  // namespace tembic::testing_walk
