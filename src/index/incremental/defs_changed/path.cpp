/*
 * Turns a set of edited files into a full surgery plan, or declines by returning nothing. The
 * edited files are processed first; the names they affect lead to dirty files, which are rebuilt
 * from stored products and linked together with the edited ones. The prior signature rows and
 * similar pairs are then translated to successor rows and the pairing is repaired there. Records,
 * link outcomes and signature swaps are matched by position, edited files before dirty ones, so
 * that order has to hold from the link to the final assembly.
 */
#include "index/incremental/defs_changed/path.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "base/mapped_file.h"
#include "base/phase_trace.h"
#include "base/safe_fs.h"
#include "base/storage_identity.h"
#include "index/build_common/stages/apply_product.h"
#include "index/incremental/defs_changed/row_identity.h"
#include "index/incremental/scoped_link/pairing.h"
#include "ingest/products/product_reader.h"
#include "kg/graph_writer.h"
#include "kg/node_access.h"
#include "kg/sig_store.h"
#include "outline/builtin_rules.h"
#include "resolve/include_reach.h"

namespace tembic {

// A quarter of the files, rounded down, but at least one: 40 files allow 10 dirty files, and 3
// files allow 1 although 3 / 4 is 0. The caller declines only above the cap, so a count equal to
// it passes.
uint64_t defs_changed_cap(uint64_t files) { return std::max<uint64_t>(1, files / 4); }

std::vector<uint64_t> usage_dirty_keys(const UsageFamily& usage, std::span<const DefsChangedFileRecord> records) {
  // Filled from all records before any referrer is looked up. An edited file that uses a name
  // affected by another edited file must not become dirty as well, or it would enter the session
  // twice.
  std::unordered_set<uint64_t> edited;
  for (const DefsChangedFileRecord& r : records) edited.insert(r.file_key);
  std::vector<uint64_t> keys;
  for (const DefsChangedFileRecord& r : records)
    for (const std::string& name : r.affected_names)
      for (uint64_t key : usage_referrers(usage, name))
        if (!edited.contains(key)) keys.push_back(key);
  // One file may refer to several affected names, so its key can occur repeatedly. The ascending
  // order also becomes the order of the dirty files in the session.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

KeyPaths manifest_paths_by_key(const Manifest& manifest, std::string_view source_root) {
  KeyPaths paths;
  paths.reserve(manifest.entries.size());
  // The key is taken from the path relative to the source root, but the value is the manifest's
  // own path, which is later compared with the path stored in the prior graph. If two entries give
  // the same key, the first stays.
  for (const ManifestEntry& e : manifest.entries) paths.emplace(file_key(tree_relative_path(e.path, source_root)), e.path);
  return paths;
}

std::optional<std::string> dirty_file_path(uint64_t key, const KeyPaths& paths, const BucketMap& prior_map,
                                           const KnowledgeGraph& prior) {
  auto path = paths.find(key);
  if (path == paths.end()) return std::nullopt;
  const FileTableEntry* block = find_block_by_key(prior_map.files(), key);
  // A block without rows has no node of its own: its first row is the next
  // file's.
  if (!block || block->rows == 0) return std::nullopt;
  std::optional<NodeRecord> first = node_row(prior, block->first_row);
  // The path stored on the file's first node has to agree with the manifest's, so a key alone is
  // not enough to pick the file.
  if (!first || first->path != path->second) return std::nullopt;
  return std::string(path->second);
}

std::optional<std::vector<DirtyFileSource>> dirty_file_sources(std::span<const uint64_t> keys, const KeyPaths& paths,
                                                               const ProductPack& products, ShardedInterner& interner,
                                                               const BucketMap& prior_map,
                                                               const KnowledgeGraph& prior) {
  std::vector<DirtyFileSource> out;
  out.reserve(keys.size());
  // One file that cannot be rebuilt gives up the whole list, since a link without it would leave
  // its references unresolved against the changed names.
  for (uint64_t key : keys) {
    std::optional<std::string> path = dirty_file_path(key, paths, prior_map, prior);
    if (!path) return std::nullopt;
    std::optional<std::span<const uint8_t>> bytes = pack_product_bytes(products, *path);
    if (!bytes) return std::nullopt;
    auto view = decode_product(*bytes);
    if (!view) return std::nullopt;
    // The product is decoded twice: the view is what gets applied, and the owned form is what the
    // returned source keeps.
    auto owned = decode_product_owned(*bytes);
    if (!owned) return std::nullopt;
    if (!builtin_outline_rules()) return std::nullopt;
    // The writer and references are new for each file and are discarded after the step. Only the
    // node ids it yields are kept, in the order of the applied rows, so they are ids from a writer
    // that held this file alone.
    GraphWriter writer;
    std::vector<RefRow> refs;
    auto applied = apply_decoded_product(interner, *path, *view, writer, refs, nullptr);
    if (!applied) return std::nullopt;
    DirtyFileSource& s = out.emplace_back();
    s.applied_ids.reserve(applied->size());
    for (const CanonicalRow& r : *applied) s.applied_ids.push_back(r.node);
    s.path = std::move(*path);
    s.product = std::move(*owned);
    s.file_key = key;
  }
  return out;
}

namespace {

// Adds to the running totals, so one tally can be fed from every session file in turn.
void add_tallies(SurgeryTally& into, const ResolveTallies& t) {
  into.resolved += t.resolved_confident;
  into.ambiguous += t.resolved_tie;
  into.external += t.external;
  into.masked += t.masked;
}

}  // namespace

// An empty result means that no plan could be made and carries no reason; some of the declines
// leave a trace line. Nothing is returned half built, because `out` is filled only after the link
// and the pairing have succeeded.
std::optional<DefsChangedBuild> build_defs_changed_plan(std::span<const ManifestEntry* const> edited,
                                                        const ProductPack& products, const DefsChangedPathContext& ctx) {
  const BucketMap& prior_map = *ctx.prior.bucket_map;
  const KnowledgeGraph& prior = ctx.prior.graph;

  // The per-file pass; no affected name in any file leaves nothing to do here.
  const FilePassContext pass{ctx.rules, products,  ctx.interner, ctx.inputs.root_text, prior_map,
                             prior,     ctx.inputs.file_size_limit, ctx.inputs.touched};
  auto records = run_defs_changed_pass(edited, pass);
  if (!records) return std::nullopt;
  // Names are counted per file, so a name affected in two edited files counts twice. Here only
  // zero matters; the total is otherwise just traced.
  uint64_t affected = 0;
  for (const DefsChangedFileRecord& r : *records) affected += r.affected_names.size();
  if (affected == 0) return std::nullopt;

  // The usage-dirty referrers and the cap.
  std::optional<UsageFamily> usage = open_usage(ctx.prior_gen);
  if (!usage) return std::nullopt;
  const std::vector<uint64_t> dirty_keys = usage_dirty_keys(*usage, *records);
  // The dirty keys are copies, so the family can be released before the heavier steps.
  usage.reset();
  const uint64_t cap = defs_changed_cap(ctx.inputs.manifest->entries.size());
  if (dirty_keys.size() > cap) {
    phase_trace("defs-changed: escalating (" + std::to_string(dirty_keys.size()) + " dirty files past the cap " +
                std::to_string(cap) + ")");
    return std::nullopt;
  }
  phase_trace("defs-changed: " + std::to_string(records->size()) + " edited files, " + std::to_string(affected) +
              " affected names -> " + std::to_string(dirty_keys.size()) + " dirty files");

  // The dirty files from their stored products.
  const KeyPaths paths = manifest_paths_by_key(*ctx.inputs.manifest, ctx.inputs.root_text);
  auto dirty = dirty_file_sources(dirty_keys, paths, products, ctx.interner, prior_map, prior);
  if (!dirty) return std::nullopt;

  // The scoped link over the successor universe, with the prior reach graph
  // when it reads.
  std::vector<EditedFileRecord> edited_inputs;
  edited_inputs.reserve(records->size());
  for (const DefsChangedFileRecord& r : *records) edited_inputs.push_back(overlay_record(r));
  std::vector<DirtyFileRecord> dirty_inputs;
  dirty_inputs.reserve(dirty->size());
  for (const DirtyFileSource& s : *dirty) dirty_inputs.push_back(s.record());
  std::optional<ReachGraph> reach;
  if (auto bytes = MappedFile::open(path_join(ctx.prior_gen, "reach.bin"))) reach = read_reach_file(bytes->bytes());
  const ScopedLinkInputs link_inputs{ctx.interner, &products, cap, reach ? &*reach : nullptr};
  auto outcomes = scoped_link_defs_changed(link_inputs, prior, prior_map.files(), edited_inputs, dirty_inputs);
  // The loops below index outcomes by position across both lists, so a differing count is turned
  // into a decline instead of pairing results with the wrong files.
  if (outcomes && outcomes->size() != records->size() + dirty->size())
    outcomes = fail(ScopedError("scoped: session outcome count mismatch"));
  if (!outcomes) {
    phase_trace("defs-changed: scoped resolution declined: " + outcomes.error());
    return std::nullopt;
  }
  phase_trace("defs-changed: scoped resolution done");
  edited_inputs.clear();
  dirty_inputs.clear();

  // The successor universe, and the prior sig rows and pairs carried into it.
  std::vector<IdentityBlockInput> blocks;
  blocks.reserve(records->size());
  for (const DefsChangedFileRecord& r : *records) {
    // The block stores its fresh row count in 32 bits; a larger seal is declined rather than
    // truncated by the cast.
    if (r.seal.node_count > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    blocks.push_back({r.unmoved_mask, r.prior_first_row, r.prior_rows, static_cast<uint32_t>(r.seal.node_count),
                      r.file_key});
  }
  const RowIdentity identity = build_row_identity(blocks);
  std::optional<SigFamily> sigs = open_sigs(ctx.prior_gen);
  if (!sigs) return std::nullopt;
  std::optional<std::vector<StoredSigRow>> stored = read_sig_rows(*sigs, prior_map);
  if (!stored) return std::nullopt;
  sigs.reset();
  std::vector<TranslatedSigRow> translated = translate_sig_rows(identity, *stored);
  // Both the translated and the departed rows are derived from `stored`, so it can be released
  // only after this line.
  const std::vector<DepartedSigRow> departed = departed_sig_rows(identity, *stored);
  stored.reset();
  phase_trace("defs-changed: sigs family loaded+translated");
  auto prior_pairs = similar_pairs(prior);
  if (!prior_pairs) return std::nullopt;
  TranslatedPairs pairs = translate_prior_pairs(identity, *prior_pairs);
  auto successor = successor_bucket_map(identity, prior_map);
  if (!successor) return std::nullopt;

  // The pairing repaired over the successor file table.
  std::vector<SigRow> rows;
  rows.reserve(translated.size());
  for (const TranslatedSigRow& r : translated) rows.push_back({r.signature, r.node, r.shingles});
  translated = {};
  std::vector<SigSwapEntry> swaps;
  swaps.reserve(records->size());
  // Only edited files get a swap. Their outcomes come first, so the same index serves `records`
  // and `outcomes`. The signature rows are moved out here, and the later assembly takes other
  // fields of the same outcomes.
  for (size_t i = 0; i < records->size(); ++i) {
    SigSwapEntry swap{(*records)[i].file_key, std::move((*outcomes)[i].signature_rows), {}};
    for (const DepartedSigRow& d : departed)
      if (d.file_key == swap.file_key) swap.departed.push_back({d.signature, 0, d.shingles});
    swaps.push_back(std::move(swap));
  }
  auto pairing = scoped_pair_similar((*successor)->files(), (*successor)->bucket_count(), std::move(rows), pairs.kept,
                                     swaps);
  if (!pairing) {
    phase_trace("defs-changed: pairing repair declined: " + pairing.error());
    return std::nullopt;
  }
  phase_trace("defs-changed: pairing repaired");

  DefsChangedBuild out;
  DefsChangedPlan& plan = out.plan;
  plan.similar_pairs = std::move(pairing->pairs);
  plan.similar_dirty_ids = std::move(pairing->changed);
  // Rows whose pairing changed and rows orphaned by the translation form one set: {5, 9} with {9,
  // 2} ends as {2, 5, 9}.
  plan.similar_dirty_ids.insert(plan.similar_dirty_ids.end(), pairs.orphans.begin(), pairs.orphans.end());
  std::sort(plan.similar_dirty_ids.begin(), plan.similar_dirty_ids.end());
  plan.similar_dirty_ids.erase(std::unique(plan.similar_dirty_ids.begin(), plan.similar_dirty_ids.end()),
                               plan.similar_dirty_ids.end());
  plan.sig_rows.reserve(pairing->rows.size());
  for (const SigRow& r : pairing->rows) {
    // The pairing works with wider row ids than the plan stores, so an id that does not fit
    // declines the build.
    if (r.node > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    plan.sig_rows.push_back({r.signature, static_cast<uint32_t>(r.node), r.value});
  }

  // The session files: the edited files in manifest order, then the dirty
  // files ascending by key.
  plan.session_files.reserve(outcomes->size());
  for (size_t i = 0; i < outcomes->size(); ++i) {
    ScopedFileOutcome& o = (*outcomes)[i];
    // Outcomes past the edited files belong to the dirty ones: with 2 records, outcome 3 takes its
    // key from dirty file 1.
    const uint64_t key = i < records->size() ? (*records)[i].file_key : (*dirty)[i - records->size()].file_key;
    plan.session_files.push_back({std::move(o.evidence), std::move(o.edges), std::move(o.request_edges),
                                  std::move(o.dataflow), key});
    add_tallies(out.tally, o.tallies);
  }
  out.tally.dirty_files = dirty->size();
  plan.edited_files.reserve(records->size());
  out.files.resize(records->size());
  out.seals.reserve(records->size());
  // `edited[i]` is taken as the manifest entry of record `i`, which relies on the pass returning
  // its records in the order of `edited`. The record itself goes into `seals` last, after the
  // mask, product, path and key have been read from it.
  for (size_t i = 0; i < records->size(); ++i) {
    DefsChangedFileRecord& r = (*records)[i];
    plan.edited_files.push_back({r.file_key, r.unmoved_mask});
    out.files[i].entry = edited[i];
    out.files[i].fresh = std::move(r.product);
    out.edited_paths.push_back(r.path);
    const uint64_t key = r.file_key;
    out.seals.push_back({key, std::move(r)});
  }
  // The paths are moved out only now, when the dirty sources have no further use; their keys were
  // read for the session files above.
  for (DirtyFileSource& s : *dirty) out.dirty_paths.push_back(std::move(s.path));
  out.successor_map = std::move(*successor);
  return out;
}

}  // namespace tembic
