// The reuse decision: whether the live generation is still current for a
// new manifest (the unchanged shortcut), with the two inputs it shares with
// the stamp-only commit: the usable-signatures flag and the racy-entry check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "index/build_common/build_options.h"
#include "index/build_common/build_report.h"
#include "ingest/pipeline/manifest.h"
#include "ingest/products/products_pack.h"

namespace tembic {

// Whether a scanned entry is racy: its modification time lies within
// 1,999,999,999 ns of `scan_time` either way (the distance taken as the
// unsigned difference, larger minus smaller) and its path is not among those
// this build has already re-hashed. With an empty set every entry that close
// is racy.
bool is_racy_entry(int64_t scan_time, const std::unordered_set<std::string_view>& rehashed, const ManifestEntry& entry);

// Off when the prior generation holds a signature family this build cannot
// read (traced); on when it holds none.
bool usable_signatures(const std::string& prior_gen);

// Re-hashes every racy entry of `manifest` and compares it with the content
// hash of its product in the prior generation's products. True without
// opening anything when no entry is racy; false at the first entry whose
// product is missing or invalid, whose file cannot be read, or whose bytes
// changed.
bool racy_entries_verified(const Manifest& manifest, int64_t prior_manifest_mtime, const std::string& prior_gen,
                           const std::string& root_text);
// The same over an already opened products pack (none: every racy entry
// fails), leaving out the entries whose paths are in `skip`.
bool racy_entries_verified_in(const Manifest& manifest, int64_t prior_manifest_mtime, const ProductPack* pack,
                              const std::unordered_set<std::string_view>& skip);

struct UnchangedInput {
  const Manifest* manifest = nullptr;
  const Manifest* prior_manifest = nullptr;
  int64_t prior_manifest_mtime = 0;
  std::string prior_gen;
  std::string root_text;
  bool usable_signatures = true;
  bool verified = false;
};

// The unchanged report when the test holds, else nothing. Writes nothing.
std::optional<BuildReport> unchanged_shortcut(const UnchangedInput& in);

// The files of generation `gen_dir` that carry a product: the files a build
// extracted or replayed into it, which are all a build report counts (a file
// left out for its size, an unreadable or non-UTF-8 text, or no language
// carries none). `fallback` when the products pack does not open.
uint64_t files_with_products(const std::string& gen_dir, const std::string& root_text, uint64_t fallback);

}  // namespace tembic
