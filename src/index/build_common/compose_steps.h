// The steps every commit over the live generation shares: the stamp-only
// commit and the fast paths' frame (index/incremental/frame) each run them
// around their own work. The edited entries, the racy guard, the prior
// products pack, "manifest.bin" in the staging directory and the report.
// Staging and the commit itself are `StagingDir` and `commit_generation`
// (index/generation). Before staging, a step's error is the reason its
// caller declines: those steps write nothing and read only what a decline
// may leave unread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "index/build_common/build_report.h"
#include "index/build_common/compose_inputs.h"
#include "index/generation/commit.h"
#include "ingest/pipeline/manifest.h"
#include "ingest/products/products_pack.h"

namespace tembic {

// The entries of the scan whose size or time moved against the prior
// manifest, in manifest order, and their paths.
struct EditedEntries {
  std::vector<const ManifestEntry*> entries;
  std::unordered_set<std::string_view> paths;
};

// The edited entries of `in`; declined when a path was added, removed or
// renamed, more than `most` entries moved, or none did.
Result<EditedEntries, std::string> edited_entries(const ComposeInputs& in, size_t most = SIZE_MAX);

// The racy guard: the unedited entries too close to the prior manifest's
// time to be trusted by size and time are re-hashed against their products
// in the prior pack, which is opened into `pack` (when null) only if there
// is such an entry. Declined when the pack does not open or a racy file does
// not match its product.
Status<std::string> racy_files_hold(const ComposeInputs& in, const std::string& prior_gen,
                                    const EditedEntries& edited, std::shared_ptr<const ProductPack>& pack);

// The prior products pack in `pack`, opened when it is null; declined when
// it does not open.
Status<std::string> open_prior_pack(const ComposeInputs& in, const std::string& prior_gen,
                                    std::shared_ptr<const ProductPack>& pack);

// Writes `manifest` as "manifest.bin" of the staging directory `stage`, and
// flushes it where the commit will flush only the directories (`flush`).
Status<> write_staged_manifest(const Manifest& manifest, const std::string& stage, CommitFlush flush);

// The report of a commit over the live generation of `index_dir` that
// re-extracted `indexed` files and carried the rest of the files with a
// product (files_with_products of the new live generation): `note` in all
// three pass notes, fast-stat mode, the node count of the new live
// generation (0 when unreadable), nothing resolved, neither reused nor
// respanned.
BuildReport commit_report(std::string_view note, const ComposeInputs& in, uint64_t indexed,
                          const std::string& index_dir);

}  // namespace tembic
