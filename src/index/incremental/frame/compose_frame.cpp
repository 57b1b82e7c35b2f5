#include "index/incremental/frame/compose_frame.h"

#include <algorithm>

#include "base/generation_layout.h"
#include "base/mapped_file.h"
#include "base/phase_trace.h"
#include "base/safe_fs.h"
#include "base/stop_request.h"
#include "index/build_common/compose_steps.h"
#include "index/build_common/stages/pack_writer_handle.h"
#include "index/cochange/cochange.h"
#include "index/generation/commit.h"
#include "index/generation/generation.h"
#include "ingest/pipeline/touched_extract.h"
#include "ingest/products/pack_writer.h"
#include "ingest/products/product_writer.h"
#include "kg/node_store.h"

namespace tembic {

namespace {

std::string with_prefix(std::string_view name, std::string_view text) {
  std::string line(name);
  line += text;
  return line;
}

// Whether the prior generation holds the table of contents of every family
// a path reads.
bool family_tables_present(const std::string& prior_gen) {
  return std::all_of(std::begin(kGenerationFamilies), std::end(kGenerationFamilies), [&](const GenerationFamily& f) {
    return entry_type(path_join(prior_gen, std::string(f.name) + "/toc.bin")) == EntryType::Regular;
  });
}

BuildReport frame_report(const FastPath& path, const ComposeInputs& in, size_t edited, const SurgeryTally& tally,
                         const std::string& index_dir) {
  BuildReport r = commit_report(path.note, in, edited + tally.dirty_files, index_dir);
  r.resolved = tally.resolved;
  r.ambiguous = tally.ambiguous;
  r.external = tally.external;
  r.masked = tally.masked;
  r.respanned = path.respanned;
  return r;
}

}  // namespace

std::optional<EditedFile> reextract_file(const ManifestEntry& e, const CompiledRules& rules, uint64_t size_limit,
                                         TouchedProducts* touched) {
  std::optional<TouchedProduct> extracted = extract_touched_file(e, rules, size_limit, touched);
  if (!extracted) return std::nullopt;
  EditedFile f;
  f.entry = &e;
  f.product = std::move(extracted->product);
  f.fresh = std::move(extracted->encoded);
  return f;
}

BuildEnding run_compose_frame(const FastPath& path, const std::string& index_dir, const std::string& prior_gen,
                              const ComposeInputs& in, const CompiledRules& rules) {
  using Ending = BuildEnding;

  // 1-3. Layout, family tables, the manifest difference and the path's limit.
  if (!use_bucketed_format()) return Ending::declined("the flat layout is written");
  if (!family_tables_present(prior_gen)) return Ending::declined("a family's table of contents is missing");
  auto edited = edited_entries(in);
  if (!edited) return Ending::declined(std::move(edited).error());
  if (path.admit && !path.admit(edited->entries)) return Ending::declined("more edited files than the path takes");

  // 4. Racy files: unedited files too close to the prior manifest's time to
  // be trusted by size and time are re-hashed against their prior products.
  std::shared_ptr<const ProductPack> products;
  if (auto st = racy_files_hold(in, prior_gen, *edited, products); !st) return Ending::declined(std::move(st).error());

  // 5. Co-change inputs.
  const bool cochange_unchanged = in.cochange_unchanged
                                      ? *in.cochange_unchanged
                                      : cochange_inputs_unchanged(in.root_text, path_join(index_dir, "cochange.cache"));
  if (!cochange_unchanged) {
    phase_trace(with_prefix(path.name, ": ineligible (co-change inputs moved)"));
    return Ending::declined("the co-change inputs moved");
  }

  // 6. The prior products (the pack opened for the racy files serves).
  if (auto st = open_prior_pack(in, prior_gen, products); !st) return Ending::declined(std::move(st).error());

  // 7. Re-extraction file by file, or the path's own step.
  if ((!path.per_file && !path.edited_step) || !path.surgery) return Ending::declined("the path has no steps");
  std::vector<EditedFile> files;
  if (path.edited_step) {
    std::optional<std::vector<EditedFile>> stepped = path.edited_step(edited->entries, *products);
    if (!stepped) return Ending::declined("the path's step over the edited files declined");
    files = std::move(*stepped);
  } else {
    files.reserve(edited->entries.size());
    for (const ManifestEntry* e : edited->entries) {
      std::optional<EditedFile> f = reextract_file(*e, rules, in.file_size_limit, in.touched);
      if (!f) return Ending::declined("an edited file does not re-extract");
      if (!path.per_file(*f, *products)) return Ending::declined("the path's per-file step declined");
      files.push_back(std::move(*f));
    }
  }

  // 8. Staging, held in use until the commit has placed it; any way out
  // short of the commit removes it.
  auto staging = StagingDir::create(index_dir);
  if (!staging) return fail(std::move(staging).error());
  const std::string stage = staging->path();

  // 9-10. The products pack and the surgery side by side: the writer runs
  // on its own thread and is fed every edited file before the surgery
  // starts (no send waits on a reader that has not started), and it is
  // joined before anything is reported or removed. The surgery writes the
  // store families, the writer only "products/", so neither sees the
  // other's files. Failures are reported in the order the two steps run in
  // alone: the surgery's first (a refusal declines, a failure of the file
  // system fails), then the writer's.
  PackWriterLink link = make_pack_writer_link(stage, products, in.root_text, true);
  std::vector<std::string> manifest_paths;
  manifest_paths.reserve(in.manifest->entries.size());
  for (const ManifestEntry& e : in.manifest->entries) manifest_paths.push_back(e.path);
  auto writer = PackWriterHandle::start(std::move(link), std::move(manifest_paths));
  bool sink_closed = false;
  if (writer) {
    const PackSink sink = pack_sink(writer->sender());
    for (EditedFile& f : files)
      if (!sink(f.entry->path, std::move(f.fresh))) {
        sink_closed = true;
        break;
      }
    writer->close_input();
  }

  auto tally = path.surgery(stage, prior_gen);
  Status<> published = Unit{};
  if (writer) published = writer->finish();
  if (!tally && tally.error().io) return fail(std::move(tally).error());
  if (!tally) {
    phase_trace(with_prefix(path.name, ": fell back to the full pipeline: ") + tally.error().message);
    return Ending::declined(std::move(tally).error().message);
  }
  if (!writer) return fail(std::move(writer).error());
  if (sink_closed) return fail_msg(with_prefix(path.name, ": pack sink closed"));
  if (!published) return fail(std::move(published).error());

  // A build interrupted while the path worked commits nothing.
  if (stop_raised(in.stop)) return fail_msg(kInterruptedText);

  // 11-12. The manifest, then the commit.
  if (auto st = write_staged_manifest(*in.manifest, stage, CommitFlush::Everything); !st)
    return fail(std::move(st).error());
  if (auto id = commit_generation(index_dir, prior_gen, stage); !id) return fail(std::move(id).error());
  staging->release();

  // 13. The report.
  return Ending::committed(frame_report(path, in, files.size(), *tally, index_dir));
}

}  // namespace tembic
