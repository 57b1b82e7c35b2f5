/*
 * Holds the steps around a commit over the live generation. Before staging, a caller finds the
 * edited entries and passes them to the racy guard, which leaves them out; both answer a refusal
 * as a text reason. The products pack travels through a caller-owned pointer, so whichever step
 * needs it first opens it and later steps reuse it. After the commit, the report is counted from
 * the generation that has become live.
 */
#include "index/build_common/compose_steps.h"

#include <algorithm>

#include "base/atomic_file.h"
#include "base/safe_fs.h"
#include "index/build_common/reuse_decision.h"
#include "index/generation/generation.h"
#include "kg/generation_load.h"

namespace tembic {

Result<EditedEntries, std::string> edited_entries(const ComposeInputs& in, size_t most) {
  auto moved = moved_entries(*in.manifest, *in.prior_manifest, most);
  if (!moved)
    return fail(std::string(most == SIZE_MAX ? "a path was added, removed or renamed"
                                             : "a path was added, removed or renamed, or too many files moved"));
  if (moved->empty()) return fail(std::string("no file was edited"));
  EditedEntries edited;
  edited.entries = std::move(*moved);
  // The set holds views of paths and the vector holds pointers to entries, so the manifest must
  // outlive the result and keep its entries unchanged.
  for (const ManifestEntry* e : edited.entries) edited.paths.insert(e->path);
  return edited;
}

Status<std::string> racy_files_hold(const ComposeInputs& in, const std::string& prior_gen,
                                    const EditedEntries& edited, std::shared_ptr<const ProductPack>& pack) {
  // This pass looks only at times and paths, so a build without racy entries never opens the pack
  // here.
  const bool any_racy = std::any_of(in.manifest->entries.begin(), in.manifest->entries.end(), [&](const ManifestEntry& e) {
    return is_racy_entry(in.prior_manifest_mtime, edited.paths, e);
  });
  if (!any_racy) return Unit{};
  if (auto opened = open_prior_pack(in, prior_gen, pack); !opened) return opened;
  if (!racy_entries_verified_in(*in.manifest, in.prior_manifest_mtime, pack.get(), edited.paths))
    return fail(std::string("a racy file does not match its prior product"));
  return Unit{};
}

Status<std::string> open_prior_pack(const ComposeInputs& in, const std::string& prior_gen,
                                    std::shared_ptr<const ProductPack>& pack) {
  // A pack that is already open is kept as it is, even if it was opened by an earlier step; after
  // a failure the pointer is still null.
  if (!pack) pack = prior_products_of(in, prior_gen);
  if (!pack) return fail(std::string("the prior products pack does not open"));
  return Unit{};
}

Status<> write_staged_manifest(const Manifest& manifest, const std::string& stage, CommitFlush flush) {
  const std::string path = path_join(stage, "manifest.bin");
  if (auto st = write_manifest(manifest, path); !st) return fail(std::move(st).error());
  // The commit will not flush file contents in this mode, so without this call a crash could leave
  // a manifest whose name is on disk but whose bytes are not.
  if (flush == CommitFlush::DirectoriesOnly)
    if (auto st = fsync_file(path); !st) return fail(std::move(st).error());
  return Unit{};
}

BuildReport commit_report(std::string_view note, const ComposeInputs& in, uint64_t indexed,
                          const std::string& index_dir) {
  BuildReport r;
  const std::string text(note);
  r.pass_notes = {text, text, text};
  r.cache_mode = kFastStatMode;
  r.indexed = indexed;
  // The live directory is looked up here, so this has to run after the commit; earlier it would
  // count the generation being replaced.
  const std::string live = current_generation_dir(index_dir);
  const uint64_t files = files_with_products(live, in.root_text, in.manifest->entries.size());
  // The counts are unsigned, so the guard stops a wrap: 10 files with 3 indexed give 7 skipped,
  // while 2 files with 3 indexed give 0.
  r.skipped = files >= indexed ? files - indexed : 0;
  auto nodes = current_node_count(live);
  r.nodes = nodes ? *nodes : 0;
  return r;
}

}  // namespace tembic
