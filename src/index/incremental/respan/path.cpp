/*
 * Tests whether an edit to one file changed nothing but spans, and if so builds the plan the
 * respan surgery takes. The products are compared first, then their reference rows are paired by
 * index to map old spans to new ones, and last the file is sealed alone and held against its prior
 * block. A failure at any step drops the whole plan, so a caller never gets one that is partly
 * filled.
 */
#include "index/incremental/respan/path.h"

#include <algorithm>

#include "base/phase_trace.h"
#include "base/storage_identity.h"
#include "base/xxh3.h"
#include "index/build_common/stages/apply_product.h"
#include "index/incremental/frame/product_families.h"
#include "ingest/products/product_reader.h"
#include "kg/graph_seal.h"
#include "kg/node_access.h"
#include "outline/builtin_rules.h"

namespace tembic {

namespace {

// Inserts key -> value; false when the key is there with another value.
template <class Map>
bool insert_agreeing(Map& map, const typename Map::key_type& key, const typename Map::mapped_type& value) {
  // `emplace` leaves an existing entry as it is, so `at` then shows the earlier value: (5, 9)
  // twice for one key passes, (5, 9) and then (6, 10) fails.
  auto [at, inserted] = map.emplace(key, value);
  return inserted || at->second == value;
}

}  // namespace

std::optional<RespanFilePlan> respan_file_plan(const EditedFile& file, const RespanFileContext& ctx) {
  const std::string& path = file.entry->path;
  // The prior record and both products decoded.
  std::optional<std::span<const uint8_t>> prior_bytes = pack_product_bytes(ctx.prior_products, path);
  if (!prior_bytes) return std::nullopt;
  auto prior = decode_product(*prior_bytes);
  auto fresh = decode_product(file.fresh);
  if (!prior || !fresh) return std::nullopt;
  if (std::optional<std::string_view> moved = moved_product_family(*prior, *fresh)) {
    phase_trace("respan: ineligible (" + path + "): " + std::string(*moved));
    return std::nullopt;
  }

  // The span maps; the reference counts agree after the family test.
  RespanFilePlan plan;
  for (size_t i = 0; i < prior->rows.size() && i < fresh->rows.size(); ++i) {
    const ProductRowView& p = prior->rows[i];
    const ProductRowView& n = fresh->rows[i];
    // The surgery looks evidence rows up by their stored name hash, so this must be cut to the
    // same 32 bits.
    const auto name_hash = static_cast<uint32_t>(xxh3_64(p.name));
    const SpanKey to{n.start, n.end};
    // The second map has no name in its key, so two references with the same old span must share a
    // new span even if their names differ.
    if (!insert_agreeing(plan.reference_spans, NamedSpanKey{name_hash, p.start, p.end}, to) ||
        !insert_agreeing(plan.position_spans, SpanKey{p.start, p.end}, to))
      return std::nullopt;
  }

  // The file alone, sealed under the built-in outline rules.
  if (!builtin_outline_rules()) return std::nullopt;
  GraphWriter writer;
  std::vector<RefRow> refs;
  if (!apply_decoded_product(ctx.interner, path, *fresh, writer, refs, nullptr)) return std::nullopt;
  auto seal = seal_graph(std::move(writer));
  if (!seal) return std::nullopt;

  // Its block in the prior node store, row for row.
  plan.file_key = file_key(tree_relative_path(path, ctx.source_root));
  const FileTableEntry* block = ctx.prior_map.find_file(plan.file_key);
  if (!block || block->rows != seal->node_count) return std::nullopt;
  plan.rows.reserve(block->rows);
  for (uint64_t i = 0; i < block->rows; ++i) {
    std::optional<NodeRecord> n = node_row(*seal, i);
    std::optional<NodeRecord> p = node_row(ctx.prior_graph, block->first_row + i);
    if (!n || !p) return std::nullopt;
    if (n->name != p->name || n->path != p->path || n->signature != p->signature || n->kind != p->kind ||
        n->exported != p->exported || n->external_id != p->external_id)
      return std::nullopt;
    plan.rows.push_back({n->span_start, n->span_end, n->content_hash});
  }
  return plan;
}

}  // namespace tembic
