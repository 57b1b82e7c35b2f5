/*
 * Runs the manifest's files through one stream frame, which yields the filled graph writer, while
 * a pack writer started beforehand is fed through the channel ends held in the file context. When
 * the frame returns, the pack writer's input is closed before any error is looked at; then the
 * spills are closed and their paths and record counts handed on for the link. The scratch files
 * stay in the staging directory until a separate call removes them.
 */
#include "index/full_build/stream_stage.h"

#include <filesystem>
#include <span>
#include <system_error>

#include "base/phase_trace.h"
#include "base/safe_fs.h"
#include "index/full_build/build_stream.h"
#include "index/generation/generation.h"
#include "ingest/pipeline/build_stamp.h"
#include "ingest/pipeline/pending_rows.h"
#include "ingest/pipeline/stream_frame.h"
#include "ingest/products/pack_writer.h"
#include "ingest/products/products_pack.h"

namespace tembic {

namespace {

std::string heap_scratch_path(const std::string& staging) { return path_join(staging, "strings.heap.tmp"); }

}  // namespace

std::string refs_spill_path(const std::string& staging) { return path_join(staging, ".refs.spill"); }

void remove_stream_scratch(const std::string& staging) {
  const std::string spill_path = refs_spill_path(staging);
  // The results of these removals are dropped, so a file that is absent or cannot be removed goes
  // unreported.
  for (const char* ext : {"args", "params", "rets", "sigs", "reqs"})
    (void)remove_file_no_follow(spill_companion_path(spill_path, ext));
  (void)remove_file_no_follow(spill_path);
  (void)remove_file_no_follow(heap_scratch_path(staging));
  (void)remove_file_no_follow(pack_spool_path(staging));
}

std::set<std::string> dir_file_names(const std::string& dir) {
  std::set<std::string> out;
  if (auto names = list_dir(dir))
    for (std::string& n : *names) out.insert(std::move(n));
  return out;
}

Result<std::vector<std::string>> list_legacy_products(const std::string& index_dir) {
  const std::string products_dir = path_join(index_dir, "products");
  std::error_code ec;
  std::filesystem::create_directories(products_dir, ec);
  if (ec) return fail_msg("cannot create " + products_dir + ": " + ec.message());
  std::vector<std::string> legacy;
  // Only a failed creation is an error: a directory that cannot be listed counts as holding no
  // such files. The names come out sorted, as the set orders them.
  for (const std::string& n : dir_file_names(products_dir))
    if (is_legacy_product_name(n)) legacy.push_back(n);
  return legacy;
}

void remove_legacy_products(const std::string& index_dir, const std::vector<std::string>& names) {
  const std::string products_dir = path_join(index_dir, "products");
  for (const std::string& n : names) (void)remove_file_no_follow(path_join(products_dir, n));
}

Result<StreamedTree> stream_stage(const StreamStageInput& in) {
  const Manifest& manifest = *in.manifest;
  StreamedTree out;
  // Asked once and kept in the result, so that the pack writer and the work order below follow the
  // same layout.
  out.bucketed = use_bucketed_format();

  // The products-pack writer, over the prior generation's products.
  std::shared_ptr<const ProductPack> prior_products = open_products(in.prior_gen, in.root_text);
  PackWriterLink link = make_pack_writer_link(in.staging, prior_products, in.root_text, out.bucketed);
  link.stop = in.stop;
  std::vector<std::string> manifest_paths;
  // The paths keep the manifest's order even when the files are worked bucket by bucket.
  manifest_paths.reserve(manifest.entries.size());
  for (const ManifestEntry& e : manifest.entries) manifest_paths.push_back(e.path);
  auto pack = PackWriterHandle::start(std::move(link), std::move(manifest_paths));
  if (!pack) return fail(std::move(pack).error());
  out.pack = std::move(*pack);

  // Declared after the pack writer, so its sender is gone before any join.
  StreamFileContext ctx;
  ctx.rules = in.rules;
  ctx.interner = in.interner;
  ctx.prior_manifest_mtime = in.prior_manifest_mtime;
  ctx.verified = in.verified;
  ctx.prior_products = prior_products;
  ctx.pack_tx = out.pack.sender();
  ctx.pool_tx = out.pack.pool_tx();
  ctx.pool_rx = out.pack.pool_rx();
  ctx.progress = in.progress;
  ctx.stop = in.stop;
  ctx.budget_bytes = in.config.budget_bytes;

  // The work order: the manifest's, or bucket by bucket.
  std::vector<ManifestEntry> bucket_work;
  // The span owns nothing, so the reordered entries live at function scope, where they outlast the
  // frame that reads them.
  std::span<const ManifestEntry> work(manifest.entries);
  if (out.bucketed) {
    bucket_work = bucket_order(manifest.entries, in.root_text);
    work = bucket_work;
  }

  phase_trace("stream: start");
  const std::string spill_path = refs_spill_path(in.staging);
  auto spills = SpillSet::create(spill_path);
  if (!spills) return fail(std::move(spills).error());
  ProductStreamPolicy policy(ctx, *spills, heap_scratch_path(in.staging));
  auto streamed = run_stream_frame(policy, work, in.config);
  // Done ahead of the error checks, so every return from here on leaves the pack writer with its
  // input closed.
  ctx.pack_tx.reset();
  out.pack.close_input();
  // The policy's own failure goes first and hides the frame's error when both are set.
  if (auto e = policy.failure()) return fail(std::move(*e));
  if (!streamed) return fail(std::move(streamed).error());
  // A spill that fails to close ends the stage before its path reaches the link.
  for (SpillWriter& w : spills->writers)
    if (auto st = w.close(); !st) return fail(std::move(st).error());

  out.writer = std::move(streamed->main);
  out.extracted = streamed->extracted;
  out.skipped = streamed->reused;
  // The reference spill with its imports and implementations; the side spills.
  out.link_input.refs_spill = spill_path;
  out.link_input.spilled = spills->refs().records();
  add_side_references(out.link_input, spills->refs().side_list());
  spills->refs().side_list() = {};
  // Writers are picked by position, 1 to 5, and fill the set's fields in that order; changing the
  // order on one side alone would hand the link the wrong spill.
  auto entry_of = [&](size_t i) { return SpillEntry{spills->writers[i].path(), 0, spills->writers[i].records()}; };
  out.link_spills = LinkSpillSet{entry_of(1), entry_of(2), entry_of(3), entry_of(4), entry_of(5)};
  return out;
}

}  // namespace tembic
