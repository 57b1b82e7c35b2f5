/*
 * Decides, for one edited file at a time, whether its change fits a fast path, and builds the
 * record that path takes. Both passes start in `common_steps`, which compares the products, then
 * applies and seals the file alone. They then set row i of that seal against row `first_row + i`
 * of the prior graph: the stable pass refuses at the first moved field, while the changed pass
 * records which names and rows moved. Results are handed over only after the last check, but names
 * already put into the shared interner are not taken back when a file is refused.
 */
#include "index/incremental/frame/file_passes.h"

#include <algorithm>
#include <map>
#include <optional>

#include "base/par_collect.h"
#include "base/phase_trace.h"
#include "base/storage_identity.h"
#include "index/build_common/stages/apply_product.h"
#include "index/incremental/frame/compose_frame.h"
#include "index/incremental/frame/product_families.h"
#include "ingest/products/product_reader.h"
#include "kg/graph_seal.h"
#include "kg/node_access.h"
#include "outline/builtin_rules.h"

namespace tembic {

namespace {

using PassError = std::string;

// A reason the path prints: traced, and the failure's text.
PassError ineligible(std::string_view pass, std::string_view path, std::string_view reason) {
  // The same string is traced and returned, so the two cannot drift apart: pass "defs-stable",
  // path "a.cc" and reason "returns" give "defs-stable: ineligible (a.cc): returns".
  std::string line(pass);
  line += ": ineligible (";
  line += path;
  line += "): ";
  line += reason;
  phase_trace(line);
  return line;
}

// A failure that declines without a trace.
PassError untraced(std::string_view pass, std::string_view path, std::string_view what) {
  std::string text(pass);
  text += ": ";
  text += path;
  text += ": ";
  text += what;
  return text;
}

// What the common steps give the pass-specific ones.
struct CommonFile {
  EditedFile fresh;
  // Holds this file only, so its rows count from 0, while the prior block starts at
  // `prior.first_row`.
  KnowledgeGraph seal;
  // Node ids in the order the apply step returned its rows, not sorted here.
  std::vector<uint64_t> applied_ids;
  uint64_t file_key = 0;
  FileTableEntry prior;
};

// The family list is the only check that differs between the two passes. The product comparison
// comes before apply and seal, so a file refused on a family costs no graph work and adds no names
// to the interner.
Result<CommonFile, PassError> common_steps(std::string_view pass, std::span<const ProductFamily> families,
                                           const ManifestEntry& entry, const FilePassContext& ctx) {
  const std::string& path = entry.path;
  // 1. The fresh product, its size and time from the entry, encoded.
  std::optional<EditedFile> fresh = reextract_file(entry, ctx.rules, ctx.file_size_limit, ctx.touched);
  if (!fresh) return fail(untraced(pass, path, "not re-extracted"));
  // 2. The prior record, its range inside its bucket.
  std::optional<std::span<const uint8_t>> prior_bytes = pack_product_bytes(ctx.prior_products, path);
  if (!prior_bytes) return fail(untraced(pass, path, "no prior product"));
  // 3. Both decoded.
  auto prior_view = decode_product(*prior_bytes);
  if (!prior_view) return fail(untraced(pass, path, "prior product: " + prior_view.error().message));
  auto fresh_view = decode_product(fresh->fresh);
  if (!fresh_view) return fail(untraced(pass, path, "fresh product: " + fresh_view.error().message));
  // 4. The path's families.
  if (std::optional<std::string_view> moved = first_moved_family(families, *prior_view, *fresh_view))
    return fail(ineligible(pass, path, *moved));
  // 5. Seals are built only under the built-in outline rules.
  if (!builtin_outline_rules()) return fail(untraced(pass, path, "built-in outline rules unavailable"));
  // 6. The file alone on a writer over the shared interner, sealed.
  CommonFile out;
  GraphWriter writer;
  std::vector<RefRow> refs;
  auto applied = apply_decoded_product(ctx.interner, path, *fresh_view, writer, refs, nullptr);
  if (!applied) return fail(untraced(pass, path, "apply: " + applied.error().message));
  out.applied_ids.reserve(applied->size());
  for (const CanonicalRow& r : *applied) out.applied_ids.push_back(r.node);
  auto seal = seal_graph(std::move(writer));
  if (!seal) return fail(untraced(pass, path, "seal: " + seal.error().message));
  out.seal = std::move(*seal);
  // 7. The file key and the file's prior block.
  out.file_key = file_key(tree_relative_path(path, ctx.source_root));
  const FileTableEntry* prior = ctx.prior_map.find_file(out.file_key);
  // A file can have a prior product and still no block in the node store. There are then no rows
  // to compare with, and this refusal is traced, unlike the apply and seal failures above.
  if (!prior) return fail(ineligible(pass, path, "outside the prior universe"));
  out.prior = *prior;
  // Moved last because `fresh_view` was decoded from these bytes and is read until the apply step
  // is over.
  out.fresh = std::move(*fresh);
  return out;
}

// A definition entry: compared on offset, kind, signature, exported flag and
// external id.
struct DefinitionEntry {
  // Counted from the start of the file's block, so a block that only shifted in the graph compares
  // equal. Within the file it is strict: rows A, B becoming X, A, B move A from 0 to 1 and B from
  // 1 to 2, so all three names count as affected.
  uint64_t offset = 0;
  NodeKind kind = NodeKind::Other;
  std::string_view signature;
  bool exported = false;
  std::optional<ExternalId> external_id;
  bool operator==(const DefinitionEntry&) const = default;
};

// All rows that share one name, so repeated names are compared as a whole list, not one by one.
struct NameRows {
  std::vector<DefinitionEntry> entries;  // in row order
  std::vector<NodeKind> kinds;
};
using DefinitionLists = std::map<std::string_view, NameRows>;

// The definition lists of rows `first` to `first + count - 1`; absent rows
// are skipped.
DefinitionLists definition_lists(const KnowledgeGraph& g, uint64_t first, uint64_t count) {
  DefinitionLists lists;
  for (uint64_t k = 0; k < count; ++k) {
    std::optional<NodeRecord> row = node_row(g, first + k);
    // A skipped row still uses up its offset: if row 1 of three is absent, the last one keeps k =
    // 2.
    if (!row) continue;
    NameRows& at = lists[row->name];
    at.entries.push_back({k, row->kind, row->signature, row->exported, row->external_id});
    at.kinds.push_back(row->kind);
  }
  return lists;
}

// The first loop finds names that vanished or whose entries differ in number, order or content;
// the second finds names that are new. A name present on both sides is judged by the first loop
// alone.
std::vector<std::string> affected_names(const DefinitionLists& prior, const DefinitionLists& fresh) {
  std::vector<std::string> names;
  for (const auto& [name, rows] : prior) {
    auto it = fresh.find(name);
    if (it == fresh.end() || it->second.entries != rows.entries) names.emplace_back(name);
  }
  for (const auto& [name, rows] : fresh)
    if (!prior.contains(name)) names.emplace_back(name);
  // Each loop yields its names in order, but the second appends after the first: a vanished "b"
  // and a new "a" arrive as b, a. The sort restores the byte order the record promises.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Tests every row under the name, so one Route among several functions of that name is enough. A
// name missing from the list gives false, which lets the caller ask both sides without checking
// first.
bool names_route_or_channel(const DefinitionLists& lists, std::string_view name) {
  auto it = lists.find(name);
  if (it == lists.end()) return false;
  return std::any_of(it->second.kinds.begin(), it->second.kinds.end(),
                     [](NodeKind k) { return k == NodeKind::Route || k == NodeKind::Channel; });
}

// The definition keys of two rows agree: name, kind, signature, exported
// flag and external id; two absent rows agree, one absent row does not.
bool definition_keys_agree(const std::optional<NodeRecord>& a, const std::optional<NodeRecord>& b) {
  if (!a || !b) return !a && !b;
  return a->name == b->name && a->kind == b->kind && a->signature == b->signature && a->exported == b->exported &&
         a->external_id == b->external_id;
}

}  // namespace

// The result points into `r`, so `r` must stay alive and at the same address while the overlay is
// in use.
EditedFileRecord overlay_record(const DefsChangedFileRecord& r) {
  return EditedFileRecord{r.path, &r.fresh, r.applied_ids, r.file_key, &r.seal};
}

Result<EditedFileResult, std::string> defs_stable_file_pass(const ManifestEntry& entry, const FilePassContext& ctx) {
  constexpr std::string_view pass = "defs-stable";
  auto common = common_steps(pass, kDefsStableFamilies, entry, ctx);
  if (!common) return fail(std::move(common).error());
  CommonFile& c = *common;
  const std::string& path = entry.path;
  // Must come before the loop, which runs over the prior rows only: a fresh row added at the end
  // would otherwise go unseen.
  if (c.prior.rows != c.seal.node_count) return fail(ineligible(pass, path, "node row count moved"));
  EditedFileResult out;
  out.rows.reserve(c.prior.rows);
  for (uint64_t j = 0; j < c.prior.rows; ++j) {
    std::optional<NodeRecord> fresh = node_row(c.seal, j);
    std::optional<NodeRecord> prior = node_row(ctx.prior_graph, c.prior.first_row + j);
    if (!fresh || !prior) return fail(untraced(pass, path, "node row " + std::to_string(j) + " unreadable"));
    // Spans and the content hash are left out of this test: they may change, and the fresh values
    // go into `rows` below.
    if (fresh->name != prior->name || fresh->path != prior->path || fresh->signature != prior->signature ||
        fresh->exported != prior->exported || fresh->kind != prior->kind ||
        fresh->external_id != prior->external_id)
      return fail(ineligible(pass, path, "stable node field moved at ordinal " + std::to_string(j)));
    out.rows.push_back({fresh->span_start, fresh->span_end, fresh->content_hash});
  }
  out.path = path;
  // The names cross over here: `c.fresh.fresh` is the encoded record and becomes `product`, while
  // `c.fresh.product` is the decoded product and becomes `fresh`.
  out.product = std::move(c.fresh.fresh);
  out.fresh = std::move(c.fresh.product);
  out.applied_ids = std::move(c.applied_ids);
  out.file_key = c.file_key;
  return out;
}

Result<DefsChangedFileRecord, std::string> defs_changed_file_pass(const ManifestEntry& entry,
                                                                  const FilePassContext& ctx) {
  constexpr std::string_view pass = "defs-changed";
  auto common = common_steps(pass, kDefsChangedFamilies, entry, ctx);
  if (!common) return fail(std::move(common).error());
  CommonFile& c = *common;
  DefsChangedFileRecord out;
  {
    // The lists borrow texts from both graphs; they end before the seal moves.
    const DefinitionLists prior = definition_lists(ctx.prior_graph, c.prior.first_row, c.prior.rows);
    // The seal's rows start at 0 and the prior ones at `first_row`, yet both lists store offsets
    // from their own start, which makes them comparable.
    const DefinitionLists fresh = definition_lists(c.seal, 0, c.seal.node_count);
    out.affected_names = affected_names(prior, fresh);
    // Both sides are asked because a removed Route appears only in the prior list and an added one
    // only in the fresh list.
    for (const std::string& name : out.affected_names)
      if (names_route_or_channel(prior, name) || names_route_or_channel(fresh, name)) {
        // Carries no path, unlike the text `ineligible` builds, so it is traced and returned by
        // hand.
        const std::string line = "defs-changed: ineligible (a Route/Channel definition moved)";
        phase_trace(line);
        return fail(line);
      }
  }
  // Starts at all zeros so that prior rows beyond the fresh count read as moved. With 5 prior and
  // 3 fresh rows, entries 3 and 4 stay 0; with 7 fresh rows, the last two have no entry.
  out.unmoved_mask.assign(c.prior.rows, 0);
  for (uint64_t i = 0; i < c.prior.rows && i < c.seal.node_count; ++i)
    out.unmoved_mask[i] =
        definition_keys_agree(node_row(ctx.prior_graph, c.prior.first_row + i), node_row(c.seal, i)) ? 1 : 0;
  // The lists and the mask loop above read `c.seal`, so it can be moved only from here on.
  out.seal = std::move(c.seal);
  out.path = entry.path;
  out.product = std::move(c.fresh.fresh);
  out.fresh = std::move(c.fresh.product);
  out.applied_ids = std::move(c.applied_ids);
  out.file_key = c.file_key;
  out.prior_first_row = c.prior.first_row;
  out.prior_rows = c.prior.rows;
  return out;
}

Result<std::vector<EditedFileResult>, std::string> run_defs_stable_pass(std::span<const ManifestEntry* const> edited,
                                                                        const FilePassContext& ctx) {
  // Each pointer is dereferenced unchecked, so `edited` must hold no null entries.
  return par_first_error<EditedFileResult>(
      edited, [&](const ManifestEntry* e) { return defs_stable_file_pass(*e, ctx); });
}

Result<std::vector<DefsChangedFileRecord>, std::string> run_defs_changed_pass(
    std::span<const ManifestEntry* const> edited, const FilePassContext& ctx) {
  // The workers share one `ctx`, and through it the interner and the `touched` products.
  return par_first_error<DefsChangedFileRecord>(
      edited, [&](const ManifestEntry* e) { return defs_changed_file_pass(*e, ctx); });
}

}  // namespace tembic
