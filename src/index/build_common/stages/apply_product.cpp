/*
 * Turns one file's decoded product into graph nodes first and link rows second, because every
 * later row names its node through the canonical rows that the first step returns. Definition
 * indexes in the product are positions in that row list, so one bounds-checked lookup serves
 * parameters, signatures, request sites and references alike. Reference rows are made on every
 * call, the other kinds only when the caller passes a place for them.
 */
#include "index/build_common/stages/apply_product.h"

#include <optional>
#include <string>

#include "language/qz_lang.h"
#include "resolve/reference_rows.h"

namespace tembic {

// Nothing is rolled back on failure: return pairs, nodes and reference rows added before the error
// stay in the caller's containers.
Result<std::vector<CanonicalRow>> apply_decoded_product(ShardedInterner& interner, std::string_view path,
                                                        const ProductView& v, GraphWriter& w,
                                                        std::vector<RefRow>& refs, PendingRows* others) {
  // 1. File-level return-type pairs.
  if (others != nullptr)
    for (const auto& [name, type] : v.returns) others->rets.push_back(RetRow{std::string(name), std::string(type)});

  // 2-4. Nodes and structural edges; identities are unique within the file.
  w.clear_identity_index();
  const std::vector<OutlineItem> items = owned_items(v);
  auto rows_made = compute_canonical_ids(w, path, items);
  if (!rows_made) return rows_made;
  const std::vector<CanonicalRow>& rows = *rows_made;
  // With 3 rows, indexes 0 to 2 give a node and 3 gives nothing, which makes the caller skip that
  // entry instead of reading past the end.
  auto node_of = [&](uint32_t index) -> std::optional<uint64_t> {
    if (index >= rows.size()) return std::nullopt;
    return rows[index].node;
  };
  auto path_id = interner.intern_name(path);
  if (!path_id) return fail(std::move(path_id).error());

  // 5. Parameter lists (Python only), signatures, request sites.
  if (others != nullptr) {
    if (!v.entity_params.empty() && lang_of_path(path) == QzLang::builtin(SupportLang::Python)) {
      for (const EntityParamsView& e : v.entity_params) {
        auto node = node_of(e.definition_index);
        if (!node || e.params.empty()) continue;
        std::vector<std::string> names;
        names.reserve(e.params.size());
        for (const auto& pr : e.params) names.emplace_back(pr.first);
        others->params.push_back(ParamRow{std::move(names), *node});
      }
    }
    for (const SketchRecord& s : v.sketches)
      if (auto node = node_of(s.definition)) others->sigs.push_back(SigRow{s.sketch, *node, s.shingles});
    for (const RequestView& r : v.requests)
      if (auto node = node_of(r.scope))
        others->reqs.push_back(RequestSiteRow{std::string(r.method), std::string(r.target), *node, r.start, r.end});
  }

  // 6. References in row order.
  const bool arguments_recorded = path_records_call_arguments(path);
  for (const ProductRowView& row : v.rows) {
    auto owner = node_of(row.scope);
    if (!owner) continue;
    // The argument count has to be in the fields before the reference row is built from them
    // below.
    ReferenceRowFields fields = reference_row_fields(row);
    fields.arguments = call_argument_count(fields, row.argument_count, arguments_recorded);
    if (others != nullptr && reference_passes_arguments(fields.category)) {
      // Argument entries are walked only for categories that pass arguments, and the walk ends at
      // the first entry the reader does not give.
      ProductEntryReader reader(v, row);
      while (auto a = reader.next())
        if (auto arg = argument_row_of(fields, *a, *owner)) others->args.push_back(std::move(*arg));
    }
    auto r = reference_row_of(interner, fields, *owner, *path_id);
    if (!r) return fail(std::move(r).error());
    refs.push_back(*r);
  }
  return rows_made;
}

}  // namespace tembic
